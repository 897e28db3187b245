// The operating system, behind one header: the standard streams, the files
// a run opens and what the file system tells of them (file_facts.h), and the
// end of the process. Mechanics only: which file may be opened, kept or
// written is decided above this layer.
#ifndef ZELMOAR_PLATFORM_H
#define ZELMOAR_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

#include "platform/file_facts.h"

// Makes a refused write come back as an error number: on POSIX instead of
// a signal (SIGPIPE, SIGXFSZ), on Windows instead of a dialog box.
void platform_start(void);

// Argument 1 of the command line, or NULL when there is none. POSIX takes
// argv, where an empty argument 1 counts as none; Windows splits its own
// command line, whose rule skips an empty "" (so `zelmoar "" fw.qvx` names
// fw.qvx there). *exact is false where argument 1 holds a character the
// code page lacks (Windows only): it then names no file the user typed.
const char *platform_input_path(int argc, char **argv, bool *exact);

// The longest start of text, at most length bytes, that ends where a
// character ends: any byte on POSIX, whose paths are bytes; on Windows a
// character of the system's code page, which takes two bytes in a
// double-byte one such as 932, and up to four in UTF-8.
size_t platform_whole_characters(const char *text, size_t length);

// One write request to standard output; a short one is completed, never
// repeated.
ErrorNumber platform_write_stdout(const char *text, size_t length);
// One write request to standard error, unchecked.
void platform_write_stderr(const char *text, size_t length);
void platform_close_stdin_stdout(void);
// Ends the process with status: the run's outcome, or a fatal failure's
// error number, the whole 32-bit value where the system keeps it.
[[noreturn]] void platform_exit(uint32_t status);

// ---- What the file system tells of a file ----------------------------------

enum StandardStream { standard_input, standard_output, standard_error };

// The file behind a standard stream: kind_none where there is none (a
// closed stream; on Windows also anything but a disk file),
// kind_unidentified where the system would not tell which file it is.
FileIdentity stream_identity(StandardStream stream);
// What path names, looked at without opening it for reading or writing
// (stat on POSIX; an open for attributes only, which no sharing mode
// blocks, on Windows): 0, or why it cannot be looked at.
ErrorNumber path_identity(const char *path, FileIdentity *identity);
// The nearest folder above path that can be looked at, for a path that
// cannot: the file system a file inside it is on. False where there is
// none, and on Windows, which does not look.
bool nearest_folder_identity(const char *path, FileIdentity *folder);

// ---- Files ------------------------------------------------------------------

// An open file: a descriptor, or a Windows handle.
typedef intptr_t File;
const File no_file = -1;

// Each opening hands back the identity of what it opened. Its attributes
// come from the file system itself, not from what the kernel cached: a
// FUSE or network view may otherwise report the size of an hour ago.

// An existing file, read-write, never created.
ErrorNumber file_open_read_write(const char *path, File *file, FileIdentity *identity);

// For writing only, created if missing but never truncated. A FIFO is
// opened without blocking, so that one nobody reads fails, then written
// with blocking writes; any other file that is not regular is written with
// blocking writes too. On Windows any file opens, and only a disk file has
// an identity; an existing one's entry in its folder tells whether the name
// is its own or an alias.
ErrorNumber file_create(const char *path, File *file, FileIdentity *identity, OutputOpening *how);

// For reading only and without blocking: a FIFO put in the file's place
// must not hang the run.
ErrorNumber file_open_read_only(const char *path, File *file, FileIdentity *identity);

// The file's next reads come from where it lives: a block device's cached
// bytes are dropped first, since a loop device's may be older than its
// file's, and so are those of a file on a file system that is not local
// (FUSE, NFS, SMB, 9p and the like). Nothing on a local one, whose cache is
// the file, but the one call that tells its kind; nothing on Windows.
// identity is what the file's opening handed back.
ErrorNumber file_forget_cached_bytes(File file, const FileIdentity &identity);

// For a loop device or a partition of one, the identity of the file that
// holds its bytes, which writing that file changes, and where in that file
// its bytes start: followed through loops over loop devices to the first
// that is not one (a file, or a disk), by each loop's own status, and
// kind_unidentified where the chain is too long to follow, or a loop in it
// cannot be reached. False for any other file, and on Windows.
bool file_backing_identity(File file, FileIdentity *backing, uint64_t *offset);

ErrorNumber file_truncate(File file);
// Its modification time becomes now.
ErrorNumber file_touch(File file);
// The file's length in bytes; the file position is unchanged.
ErrorNumber file_length(File file, int64_t *length);
ErrorNumber file_read(File file, void *buffer, size_t count, size_t *delivered);
// One read at offset, the file position unchanged.
ErrorNumber file_read_at(File file, void *buffer, size_t count, uint64_t offset, size_t *delivered);
ErrorNumber file_write(File file, const void *buffer, size_t count, size_t *taken);
// The file's bytes reach the medium before this returns (fdatasync,
// FlushFileBuffers). 0 also where the file cannot be synced by its nature:
// a FIFO, a character device, a terminal.
ErrorNumber file_sync(File file);
// The entry of a file in the folder that holds path reaches the medium too
// (an fsync of that folder, opened for it alone). 0 also where the folder
// may not be opened for reading (its entry then stays the file system's to
// write), or cannot be synced by its nature; and on Windows, whose
// file_sync writes the file's entry with its bytes.
ErrorNumber folder_sync(const char *path);
ErrorNumber file_close(File file);
// Closes a file the run will not use, unchecked.
void file_abandon(File file);

#endif
