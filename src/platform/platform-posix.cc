#include "platform/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

const ErrorNumber error_name_too_long = ENAMETOOLONG;
const ErrorNumber error_inexact_argument = EILSEQ;
const ErrorNumber error_file_exists = EEXIST;
const ErrorNumber error_file_changed = EAGAIN;

static int file = -1;
static int look = -1;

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

void platform_exit(ErrorNumber status)
{
	_exit((int)status);
}

// ---- What the file system tells of a file ----------------------------------

static FileIdentity identity_of(const struct stat &st)
{
	static_assert(sizeof st.st_ino <= sizeof FileIdentity().id, "a file number fits");
	FileIdentity identity = {};
	identity.kind = S_ISREG(st.st_mode)   ? kind_regular
	                : S_ISFIFO(st.st_mode) ? kind_fifo
	                : S_ISCHR(st.st_mode)  ? kind_character_device
	                : S_ISBLK(st.st_mode)  ? kind_block_device
	                                       : kind_other;
	identity.volume = st.st_dev;
	memcpy(identity.id, &st.st_ino, sizeof st.st_ino);
	if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
		identity.device = st.st_rdev;
	return identity;
}

// Stores the identity of fd, or returns the error.
static ErrorNumber identify(int fd, FileIdentity *identity)
{
	struct stat st;
	if (fstat(fd, &st) < 0)
		return errno;
	*identity = identity_of(st);
	return 0;
}

FileIdentity stream_identity(StandardStream stream)
{
	static const int fds[] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
	FileIdentity identity = {};
	if (identify(fds[stream], &identity) != 0)
		identity.kind = kind_unknown;  // closed
	return identity;
}

bool path_identity(const char *path, FileIdentity *identity)
{
	struct stat st;
	if (stat(path, &st) < 0)
		return false;
	*identity = identity_of(st);
	return true;
}

// ---- The file ---------------------------------------------------------------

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

// Opens path into *fd and hands back its identity, or returns the error
// with *fd closed again. No O_CLOEXEC: the tool starts no other program,
// and musl pays a system call for it.
static ErrorNumber open_file(const char *path, int flags, int *fd, FileIdentity *identity)
{
	int opened = open(path, flags, 0666);
	if (opened < 0)
		return errno;
	*fd = above_standard_streams(opened);
	if (*fd < 0)
		return errno;
	ErrorNumber err = identify(*fd, identity);
	if (err != 0) {
		close(*fd);
		*fd = -1;
	}
	return err;
}

ErrorNumber file_open_existing(const char *path, FileIdentity *identity)
{
	return open_file(path, O_RDWR, &file, identity);
}

// The writes to a FIFO wait for its reader, as they would on any pipe.
static ErrorNumber block_again(int fd)
{
	int flags = fcntl(fd, F_GETFL);
	if (flags < 0)
		return errno;
	if (fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0)
		return errno;
	return 0;
}

ErrorNumber file_create(const char *path, FileIdentity *identity, bool *created)
{
	// A FIFO opened read-write makes the tool its own reader, and the image
	// vanishes into it. It is opened write-only and without blocking, so
	// that one nobody reads fails (ENXIO) instead of swallowing the bytes.
	struct stat st;
	int looked = stat(path, &st);
	bool missing = looked < 0 && errno == ENOENT;
	bool fifo = looked == 0 && S_ISFIFO(st.st_mode);
	// What was missing is made exclusively, so that the run knows it made
	// it; a name that came meanwhile, or a link to nowhere, is opened as
	// it stands.
	ErrorNumber err = missing ? open_file(path, O_WRONLY | O_CREAT | O_EXCL, &file, identity) : EEXIST;
	*created = err == 0;
	if (err == EEXIST)
		err = open_file(path, O_WRONLY | (fifo ? O_NONBLOCK : O_CREAT), &file, identity);
	if (err != 0)
		return err;
	if ((identity->kind == kind_fifo) != fifo)
		err = error_file_changed;  // replaced between the two looks
	else if (fifo)
		err = block_again(file);
	if (err != 0)
		file_abandon();
	return err;
}

ErrorNumber file_truncate(void)
{
	if (ftruncate(file, 0) < 0)
		return errno;
	return 0;
}

ErrorNumber file_length(int64_t *length)
{
	off_t here = lseek(file, 0, SEEK_CUR);
	if (here < 0)
		return errno;
	off_t end = lseek(file, 0, SEEK_END);
	if (end < 0)
		return errno;
	if (lseek(file, here, SEEK_SET) < 0)
		return errno;
	*length = end;
	return 0;
}

ErrorNumber file_read(void *buffer, size_t count, size_t *delivered)
{
	ssize_t n = read(file, buffer, count);
	if (n < 0)
		return errno;
	*delivered = (size_t)n;
	return 0;
}

ErrorNumber file_write(const void *buffer, size_t count, size_t *taken)
{
	ssize_t n = write(file, buffer, count);
	if (n < 0)
		return errno;
	*taken = (size_t)n;
	return 0;
}

ErrorNumber file_close(void)
{
	int fd = file;
	file = -1;
	if (close(fd) < 0)
		return errno;
	return 0;
}

void file_abandon(void)
{
	close(file);
	file = -1;
}

ErrorNumber look_open(const char *path, FileIdentity *identity)
{
	// Without blocking: a FIFO put in the file's place must not hang the run.
	return open_file(path, O_RDONLY | O_NONBLOCK, &look, identity);
}

ErrorNumber look_read(void *buffer, size_t count, size_t *delivered)
{
	ssize_t n = read(look, buffer, count);
	if (n < 0)
		return errno;
	*delivered = (size_t)n;
	return 0;
}

void look_close(void)
{
	close(look);
	look = -1;
}
