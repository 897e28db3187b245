// platform.h on a POSIX system: the calls that every POSIX system has. How
// a file is identified, what it caches and what a device is a view of are
// each system's own (posix.h, platform-linux.cc).
#include "platform/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix.h"

const ErrorNumber no_such_file_errors[] = {ENOENT, ENOTDIR, ENAMETOOLONG, 0};

void platform_start(void)
{
	// A broken pipe and a file-size limit then fail the write with EPIPE
	// and EFBIG, which the run reports, instead of killing the process.
	// Cannot fail: both signals exist and may be ignored.
	(void)signal(SIGPIPE, SIG_IGN);
	(void)signal(SIGXFSZ, SIG_IGN);
}

const char *platform_input_path(int argc, char **argv, bool *exact)
{
	*exact = true;  // the bytes as given
	if (argc < 2 || argv[1][0] == '\0')
		return NULL;
	return argv[1];
}

size_t platform_whole_characters(const char *text, size_t length)
{
	(void)text;
	return length;
}

ErrorNumber platform_write_stdout(const char *text, size_t length)
{
	while (length > 0) {
		ssize_t n = write(STDOUT_FILENO, text, length);
		if (n < 0)
			return errno;
		if (n == 0)
			return EIO;
		text += n;
		length -= (size_t)n;
	}
	return 0;
}

void platform_write_stderr(const char *text, size_t length)
{
	ssize_t n = write(STDERR_FILENO, text, length);
	(void)n;
}

void platform_close_stdin_stdout(void)
{
	close(STDIN_FILENO);
	close(STDOUT_FILENO);
}

void platform_exit(uint32_t status) { _exit((int)status); }

// ---- What the file system tells of a file ----------------------------------

FileIdentity stream_identity(StandardStream stream)
{
	static const int fds[] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
	FileIdentity identity = {};
	ErrorNumber err = identify_open_file(fds[stream], &identity);
	// Only a descriptor that is not open is closed; any other failure
	// leaves an open file that may be any.
	// A sandbox or a tracer may answer EBADF for an open one: only the
	// descriptor's own flags tell.
	if (err != 0) {
		identity = {};
		bool closed = err == EBADF && fcntl(fds[stream], F_GETFD) < 0 && errno == EBADF;
		identity.kind = closed ? kind_none : kind_unidentified;
	}
	return identity;
}

ErrorNumber path_identity(const char *path, FileIdentity *identity) { return identify_path(path, identity); }

// The folder that holds the last part of the first n bytes of path, as a
// string in folder (which may be path): "a" of "a/b", "/" of "/b", "." of
// "b". Returns its length.
static size_t folder_of(const char *path, size_t n, char *folder)
{
	while (n > 0 && path[n - 1] == '/')
		n--;
	while (n > 0 && path[n - 1] != '/')
		n--;
	while (n > 1 && path[n - 1] == '/')
		n--;
	if (n == 0)
		folder[n++] = '.';
	else if (folder != path)
		memcpy(folder, path, n);
	folder[n] = '\0';
	return n;
}

bool nearest_folder_identity(const char *path, FileIdentity *folder)
{
	// Each folder above the path's last part in turn, up to its first part,
	// then the current folder, or the root for a full path.
	static char above[4096];
	size_t n = strlen(path);
	if (n >= sizeof above)
		return false;
	memcpy(above, path, n + 1);
	for (;;) {
		n = folder_of(above, n, above);
		if (identify_path(above, folder) == 0)
			return true;
		if (n == 1 && (above[0] == '.' || above[0] == '/'))
			return false;
	}
}

// ---- Files ------------------------------------------------------------------

// Descriptors 0 to 2 stay the standard streams even when the tool was
// started without them: a message line must never land in a file. Returns
// the descriptor to use, or -1 with errno set.
static int above_standard_streams(int fd)
{
	if (fd > STDERR_FILENO)
		return fd;
	int moved = fcntl(fd, F_DUPFD, STDERR_FILENO + 1);
	int err = errno;
	close(fd);
	errno = err;
	return moved;
}

// Opens path into *file and hands back its identity, or returns the error
// with nothing left open. No O_CLOEXEC: the tool starts no other program,
// and musl pays a system call for it.
static ErrorNumber open_file(const char *path, int flags, File *file, FileIdentity *identity)
{
	int opened = open(path, flags, 0666);
	if (opened < 0)
		return errno;
	int fd = above_standard_streams(opened);
	if (fd < 0)
		return errno;
	ErrorNumber err = identify_open_file(fd, identity);
	if (err != 0) {
		close(fd);
		return err;
	}
	*file = fd;
	return 0;
}

ErrorNumber file_open_read_write(const char *path, File *file, FileIdentity *identity)
{
	return open_file(path, O_RDWR, file, identity);
}

static ErrorNumber block_again(int fd)
{
	int flags = fcntl(fd, F_GETFL);
	if (flags < 0)
		return errno;
	if (fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0)
		return errno;
	return 0;
}

ErrorNumber file_create(const char *path, File *file, FileIdentity *identity, OutputOpening *how)
{
	// A FIFO opened read-write makes the tool its own reader, and the image
	// vanishes into it. Write-only and without blocking, one nobody reads
	// fails (ENXIO) instead of swallowing the bytes, or hanging the run.
	struct stat st;
	int looked = stat(path, &st);
	bool missing = looked < 0 && errno == ENOENT;
	how->was_fifo = looked == 0 && S_ISFIFO(st.st_mode);
	how->named_otherwise = false;  // a name is the file's own
	// What was missing is made exclusively, so that the run knows it made
	// it; a name that came meanwhile, or a link to nowhere, is opened as
	// it stands.
	const int flags = O_WRONLY | O_CREAT | O_NONBLOCK;
	ErrorNumber err = missing ? open_file(path, flags | O_EXCL, file, identity) : EEXIST;
	how->created = err == 0;
	if (err == EEXIST)
		err = open_file(path, flags, file, identity);
	if (err != 0)
		return err;
	// Writes wait for a FIFO's reader, as they would on any pipe, and for a
	// device; a regular file never makes them wait.
	if (identity->kind != kind_regular)
		err = block_again((int)*file);
	if (err != 0)
		file_abandon(*file);
	return err;
}

ErrorNumber file_open_read_only(const char *path, File *file, FileIdentity *identity)
{
	return open_file(path, O_RDONLY | O_NONBLOCK, file, identity);
}

ErrorNumber file_truncate(File file)
{
	if (ftruncate((int)file, 0) < 0)
		return errno;
	return 0;
}

ErrorNumber file_touch(File file)
{
	if (futimens((int)file, NULL) < 0)
		return errno;
	return 0;
}

ErrorNumber file_length(File file, int64_t *length)
{
	int fd = (int)file;
	off_t here = lseek(fd, 0, SEEK_CUR);
	if (here < 0)
		return errno;
	off_t end = lseek(fd, 0, SEEK_END);
	if (end < 0)
		return errno;
	if (lseek(fd, here, SEEK_SET) < 0)
		return errno;
	*length = end;
	return 0;
}

ErrorNumber file_read(File file, void *buffer, size_t count, size_t *delivered)
{
	ssize_t n = read((int)file, buffer, count);
	if (n < 0)
		return errno;
	*delivered = (size_t)n;
	return 0;
}

ErrorNumber file_read_at(File file, void *buffer, size_t count, uint64_t offset, size_t *delivered)
{
	ssize_t n = pread((int)file, buffer, count, (off_t)offset);
	if (n < 0)
		return errno;
	*delivered = (size_t)n;
	return 0;
}

ErrorNumber file_write(File file, const void *buffer, size_t count, size_t *taken)
{
	ssize_t n = write((int)file, buffer, count);
	if (n < 0)
		return errno;
	*taken = (size_t)n;
	return 0;
}

ErrorNumber file_sync(File file)
{
	// A FIFO, a socket or a device that keeps nothing answers EINVAL or
	// EROFS: it holds no bytes to sync.
	if (fdatasync((int)file) < 0 && errno != EINVAL && errno != EROFS)
		return errno;
	return 0;
}

ErrorNumber folder_sync(const char *path)
{
	static char folder[4096];
	size_t n = strlen(path);
	if (n >= sizeof folder)
		return ENAMETOOLONG;
	(void)folder_of(path, n, folder);
	int fd = open(folder, O_RDONLY | O_DIRECTORY);
	if (fd < 0)
		return errno == EACCES ? 0 : errno;
	ErrorNumber err = fsync(fd) < 0 && errno != EINVAL && errno != EROFS ? errno : 0;
	close(fd);  // read-only, synced: nothing of it to lose
	return err;
}

ErrorNumber file_close(File file)
{
	if (close((int)file) < 0)
		return errno;
	return 0;
}

void file_abandon(File file) { close((int)file); }
