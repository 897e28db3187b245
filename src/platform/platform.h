// The operating system, behind one header: the standard streams, the one
// file the tool has open at a time and a read-only look beside it, what the
// file system tells of a file, and the end of the process. Mechanics only:
// which file may be opened or written is decided above this layer.
#ifndef ZELMOAR_PLATFORM_H
#define ZELMOAR_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

// 0 for success, otherwise the operating system's own error code or one of
// the tool's own numbers, which no system call gives.
typedef uint32_t ErrorNumber;

// The system's codes for a path longer than the tool accepts, for an
// argument that platform_input_path found inexact, for a file that is
// already there, and for one that changed while the tool looked at it.
extern const ErrorNumber error_name_too_long;
extern const ErrorNumber error_inexact_argument;
extern const ErrorNumber error_file_exists;
extern const ErrorNumber error_file_changed;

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

// ---- What the file system tells of a file ----------------------------------

// kind_unknown: nothing is known, as of a closed stream, or on Windows of a
// console or anything but a disk file.
enum FileKind { kind_unknown, kind_regular, kind_fifo, kind_character_device, kind_block_device, kind_other };

// Who a file is, as far as the system tells: its volume (st_dev, or the
// volume's serial number), its number there (st_ino, or the file id), and
// for a device file the device it names (st_rdev).
struct FileIdentity {
	FileKind kind;
	bool any_volume;  // the volume is unknown (Wine gives serial number 0)
	uint64_t volume;
	unsigned char id[16];
	uint64_t device;
};

enum StandardStream { standard_input, standard_output, standard_error };

// The file behind a standard stream; kind_unknown where there is none.
FileIdentity stream_identity(StandardStream stream);
// What path names, looked at without opening it for reading or writing
// (stat on POSIX; an open for attributes only, which no sharing mode
// blocks, on Windows). False where it cannot be looked at.
bool path_identity(const char *path, FileIdentity *identity);

// ---- The file ---------------------------------------------------------------

// The file: an existing one opened read-write without creating it, or an
// output opened for writing only; never both at once. Each opening hands
// back the identity of what it opened.

ErrorNumber file_open_existing(const char *path, FileIdentity *identity);
// Opened for writing and created if missing, but not truncated; *created
// tells whether this opening made the file. A FIFO is opened without
// blocking, so that one nobody reads fails, then written with blocking
// writes; on Windows only a disk file opens.
ErrorNumber file_create(const char *path, FileIdentity *identity, bool *created);
ErrorNumber file_truncate(void);
// The file's length in bytes; the file position is unchanged.
ErrorNumber file_length(int64_t *length);
ErrorNumber file_read(void *buffer, size_t count, size_t *delivered);
ErrorNumber file_write(const void *buffer, size_t count, size_t *taken);
ErrorNumber file_close(void);
// Closes a file the run will not use, unchecked.
void file_abandon(void);

// A second opening, read-only and without blocking, beside the file: what
// a path holds from its start. Closed before anything else is opened.
ErrorNumber look_open(const char *path, FileIdentity *identity);
ErrorNumber look_read(void *buffer, size_t count, size_t *delivered);
void look_close(void);

#endif
