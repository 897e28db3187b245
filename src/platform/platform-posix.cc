#include "platform/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

const ErrorNumber error_name_too_long = ENAMETOOLONG;
const ErrorNumber error_inexact_argument = EILSEQ;

static int file = -1;
// Who the input was, so that the output can never truncate it.
static struct stat input;
static bool input_known;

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

// Stores the descriptor in *fd, or returns the error. No O_CLOEXEC: the
// tool starts no other program, and musl pays a system call for it.
static ErrorNumber open_file(const char *path, int flags, int *fd)
{
	int opened = open(path, flags, 0666);
	if (opened < 0)
		return errno;
	*fd = above_standard_streams(opened);
	if (*fd < 0)
		return errno;
	return 0;
}

static bool same_file(const struct stat &a, const struct stat &b)
{
	return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether standard stream fd writes to or reads from the file f.
static bool is_stream(int fd, const struct stat &f)
{
	struct stat st;
	return fstat(fd, &st) == 0 && same_file(f, st);
}

static ErrorNumber refuse(ErrorNumber err)
{
	close(file);
	file = -1;
	return err;
}

ErrorNumber file_open_existing(const char *path)
{
	ErrorNumber err = open_file(path, O_RDWR, &file);
	if (err != 0)
		return err;
	if (fstat(file, &input) < 0)
		return refuse(errno);
	// A message line or the report would land inside the input.
	if (is_stream(STDOUT_FILENO, input))
		return refuse(error_input_is_stdout);
	if (is_stream(STDERR_FILENO, input))
		return refuse(EEXIST);
	input_known = true;
	return 0;
}

// The output must never be the input, nor the file of a standard stream:
// the lines or the report would land inside the image, or the tool would
// read its own output through standard input.
static bool forbidden_output(const struct stat &output)
{
	if (input_known && same_file(output, input))
		return true;
	for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++)
		if (is_stream(fd, output))
			return true;
	return false;
}

// Whether fd, read from its start, holds the count bytes at head.
static bool starts_with(int fd, const void *head, size_t count)
{
	static unsigned char chunk[65536];
	const unsigned char *expected = static_cast<const unsigned char *>(head);
	while (count > 0) {
		ssize_t n = read(fd, chunk, count < sizeof chunk ? count : sizeof chunk);
		if (n <= 0 || memcmp(chunk, expected, (size_t)n) != 0)
			return false;
		expected += n;
		count -= (size_t)n;
	}
	return true;
}

// An overlay and its upper directory, or a FUSE mirror and what it mirrors,
// show one file under two identities; its bytes are the only sign left. An
// output of the input's length that starts with the input's bytes is taken
// for the input. It is read through an opening of its own, since the
// output's is write-only; one that cannot be read is not refused. Returns
// EEXIST for the input, 0 for another file.
static ErrorNumber holds_input(const char *path, const struct stat &output, const InputBytes &input)
{
	if (output.st_size == 0 || output.st_size != input.length)
		return 0;
	int fd = open(path, O_RDONLY | O_NONBLOCK);
	if (fd < 0)
		return 0;
	struct stat st;
	ErrorNumber err = 0;
	if (fstat(fd, &st) < 0)
		err = errno;
	else if (!same_file(st, output))
		err = EAGAIN;  // replaced between the two looks: refused, not guessed
	else if (starts_with(fd, input.head, input.count))
		err = EEXIST;
	close(fd);
	return err;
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

ErrorNumber file_create(const char *path, const InputBytes &input)
{
	// A FIFO opened read-write makes the tool its own reader, and the image
	// vanishes into it. It is opened write-only and without blocking, so
	// that one nobody reads fails (ENXIO) instead of swallowing the bytes.
	struct stat st;
	bool fifo = stat(path, &st) == 0 && S_ISFIFO(st.st_mode);
	// Opened without O_TRUNC: the file is truncated only once it is known
	// to be neither the input nor a standard stream's.
	ErrorNumber err = open_file(path, O_WRONLY | (fifo ? O_NONBLOCK : O_CREAT), &file);
	if (err != 0)
		return err;
	if (fstat(file, &st) < 0)
		err = errno;
	else if (S_ISFIFO(st.st_mode) != fifo)
		err = EAGAIN;  // replaced between the two looks: refused, not guessed
	else if (forbidden_output(st))
		err = EEXIST;
	else if (fifo)
		err = block_again(file);
	// Devices such as /dev/null are written as they are, like O_TRUNC does.
	else if (S_ISREG(st.st_mode)) {
		err = holds_input(path, st, input);
		if (err == 0 && ftruncate(file, 0) < 0)
			err = errno;
	}
	if (err != 0)
		return refuse(err);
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
