// The operating system, behind one header: the standard streams, the one
// file the tool has open at a time, and the end of the process.
#ifndef ZELMOAR_PLATFORM_H
#define ZELMOAR_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

// 0 for success, otherwise the operating system's own error code or one of
// the tool's own numbers below, which no system call gives.
typedef uint32_t ErrorNumber;

// The read of the input delivered fewer bytes than it asked for.
const ErrorNumber error_short_read = 100;
// A write request to the output took no byte.
const ErrorNumber error_nothing_written = 101;
// The input is the file standard output writes to: any message line would
// land in it, so the run ends without one.
const ErrorNumber error_input_is_stdout = 102;

// What open_input answers for a path longer than the tool accepts.
extern const ErrorNumber error_name_too_long;
// What the run answers for an argument that platform_input_path found
// inexact.
extern const ErrorNumber error_inexact_argument;

// Makes a refused write come back as an error number instead of a signal.
void platform_start(void);

// Argument 1 of the command line, or NULL when there is none. POSIX takes
// argv, where an empty argument 1 counts as none; Windows splits its own
// command line, whose rule skips an empty "" (so `zelmoar "" fw.qvx` names
// fw.qvx there). *exact is false where argument 1 holds a character the
// code page lacks (Windows only): it then names no file the user typed.
const char *platform_input_path(int argc, char **argv, bool *exact);

// One write request to standard output; a short one is completed, never
// repeated.
ErrorNumber platform_write_stdout(const char *text, size_t length);
// One write request to standard error, unchecked.
void platform_write_stderr(const char *text, size_t length);
void platform_close_stdin_stdout(void);
[[noreturn]] void platform_exit(ErrorNumber status);

// The file: an existing one opened read-write without creating it, or a new
// or truncated one opened for writing; never both at once.

// What the run read of the input: its length as measured, and its first
// count bytes (as many as the image holds).
struct InputBytes {
	int64_t length;
	const void *head;
	size_t count;
};

// Refuses, closed again, an input that is the file standard output or
// standard error writes to.
ErrorNumber file_open_existing(const char *path);
// Creates the file, or truncates it if it exists. Refuses, leaving it
// untouched, the input (the file last opened by file_open_existing, or a
// non-empty regular file of the input's length that starts with its bytes)
// and the file of any standard stream; on Windows, anything but a disk file.
ErrorNumber file_create(const char *path, const InputBytes &input);
// The file's length in bytes; the file position is unchanged.
ErrorNumber file_length(int64_t *length);
ErrorNumber file_read(void *buffer, size_t count, size_t *delivered);
ErrorNumber file_write(const void *buffer, size_t count, size_t *taken);
ErrorNumber file_close(void);

#endif
