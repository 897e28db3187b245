#include "platform/platform.h"

#include <string.h>
#include <windows.h>

#include "platform/command_line.h"
#include "platform/win32.h"

// The last of them: a path in the code page that no UTF-16 path is.
const ErrorNumber no_such_file_errors[] = {ERROR_FILE_NOT_FOUND,       ERROR_PATH_NOT_FOUND,         ERROR_INVALID_NAME,
                                           ERROR_FILENAME_EXCED_RANGE, ERROR_NO_UNICODE_TRANSLATION, 0};

// A command line holds at most 32767 UTF-16 units; an OEM code page needs up
// to three bytes for one of them (UTF-8 as the system's code page).
static char command_line[3 * 32768];
static char arguments[sizeof command_line];
static char arguments_again[sizeof command_line];
// A path as the file system takes it, without the \\?\ prefix: as long
// as a command line may be.
static wchar_t wide_path[32768];

void platform_start(void)
{
	// A failing write comes back as an error, never as a dialog box.
	SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
}

// The command line in the OEM code page, stand_in (NULL: the code page's
// own) in place of each character the code page lacks; a best-fit
// look-alike such as a for \u0101 would open an unrelated file. Returns
// argument 1, or NULL; *lossy tells whether anything was substituted.
static const char *oem_argument(const char *stand_in, char *storage, bool *lossy)
{
	BOOL used = FALSE;
	int n;
	if (GetOEMCP() == CP_UTF8) {
		// UTF-8 lacks only unpaired surrogates, and takes no stand-in.
		n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, GetCommandLineW(), -1, command_line,
		                        (int)sizeof command_line, NULL, NULL);
		if (n == 0 && GetLastError() == ERROR_NO_UNICODE_TRANSLATION) {
			used = TRUE;
			n = WideCharToMultiByte(CP_UTF8, 0, GetCommandLineW(), -1, command_line,
			                        (int)sizeof command_line, NULL, NULL);
		}
	} else {
		n = WideCharToMultiByte(CP_OEMCP, WC_NO_BEST_FIT_CHARS, GetCommandLineW(), -1, command_line,
		                        (int)sizeof command_line, stand_in, &used);
	}
	*lossy = used != FALSE;
	const char *args[2];
	if (n == 0 || split_command_line(command_line, storage, args, 2) < 2)
		return NULL;
	return args[1];
}

const char *platform_input_path(int argc, char **argv, bool *exact)
{
	// The C runtime's argv follows other quoting rules; the tool splits the
	// line it was started with itself, in the system's OEM code page,
	// which chcp does not change.
	(void)argc;
	(void)argv;
	bool lossy;
	const char *path = oem_argument(NULL, arguments, &lossy);
	*exact = true;
	if (path == NULL || !lossy)
		return path;
	// Something was substituted, perhaps only in the tool's own name: with
	// another stand-in, argument 1 reads the same unless it was hit. UTF-8
	// cannot tell, and refuses.
	const char *again = GetOEMCP() == CP_UTF8 ? NULL : oem_argument("\x7f", arguments_again, &lossy);
	*exact = again != NULL && strcmp(path, again) == 0;
	return path;
}

// The bytes of the character that c begins in code_page.
static size_t character_bytes(UINT code_page, unsigned char c)
{
	if (code_page == CP_UTF8)
		return c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
	return IsDBCSLeadByteEx(code_page, c) ? 2 : 1;
}

size_t platform_whole_characters(const char *text, size_t length)
{
	const UINT code_page = GetOEMCP();
	size_t end = 0;
	for (size_t n; end < length; end += n) {
		n = character_bytes(code_page, (unsigned char)text[end]);
		if (end + n > length)
			break;
	}
	return end;
}

ErrorNumber platform_write_stdout(const char *text, size_t length)
{
	HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
	while (length > 0) {
		DWORD n;
		if (!WriteFile(h, text, (DWORD)length, &n, NULL))
			return GetLastError();
		if (n == 0)
			return ERROR_WRITE_FAULT;
		text += n;
		length -= n;
	}
	return 0;
}

void platform_write_stderr(const char *text, size_t length)
{
	DWORD n;
	(void)WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, (DWORD)length, &n, NULL);
}

void platform_close_stdin_stdout(void)
{
	// A handle that standard error shares stays open: closing it would take
	// the report with it. Nothing is buffered, so nothing needs flushing.
	static const DWORD closed[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE};
	HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
	for (DWORD which : closed) {
		HANDLE h = GetStdHandle(which);
		if (h != NULL && h != INVALID_HANDLE_VALUE && h != err)
			(void)CloseHandle(h);
	}
}

void platform_exit(uint32_t status) { ExitProcess(status); }

// ---- What the file system tells of a file ----------------------------------

FileIdentity stream_identity(StandardStream stream)
{
	static const DWORD handles[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
	HANDLE h = GetStdHandle(handles[stream]);
	if (h == NULL || h == INVALID_HANDLE_VALUE)
		return {};  // closed
	return identify_handle(h);
}

// The path, in the OEM code page as typed, goes to the file system in
// UTF-16: every character reaches it exactly, or the open fails. Windows
// itself drops the dots and blanks that end a name.
static ErrorNumber open_exact(const char *path, DWORD access, DWORD disposition, DWORD flags, HANDLE *h)
{
	// Any path of a command line fits, a long one looked at in place of an
	// input that was refused unopened too: the system, not this buffer,
	// answers for a path longer than MAX_PATH.
	size_t length = strlen(path);
	int n = MultiByteToWideChar(CP_OEMCP, MB_ERR_INVALID_CHARS, path, (int)length + 1, wide_path,
	                            (int)(sizeof wide_path / sizeof wide_path[0]));
	if (n == 0)
		return GetLastError();
	*h = CreateFileW(wide_path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, disposition, flags, NULL);
	if (*h == INVALID_HANDLE_VALUE)
		return GetLastError();
	return 0;
}

ErrorNumber path_identity(const char *path, FileIdentity *identity)
{
	// No access right at all: whoever holds the file open cannot block this.
	HANDLE h = INVALID_HANDLE_VALUE;
	// A folder opens too: it is no file a stream could be, and refusing to
	// open it proves nothing.
	ErrorNumber err = open_exact(path, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, &h);
	if (err != 0)
		return err;
	*identity = identify_handle(h);
	CloseHandle(h);
	return 0;
}

bool nearest_folder_identity(const char *path, FileIdentity *folder)
{
	// Every user may pass through any folder (the right to bypass
	// traverse checking), so a path is rarely hidden; where one is, no
	// stream's file is taken for elsewhere.
	(void)path;
	(void)folder;
	return false;
}

// ---- Files ------------------------------------------------------------------

static HANDLE handle(File file)
{
	return (HANDLE)file;  // NOLINT(performance-no-int-to-ptr): a File holds the handle's value
}

// Opens path with access and disposition into *file and hands back its
// identity. Windows keeps no attributes that a later look would refresh.
static ErrorNumber open_file(const char *path, DWORD access, DWORD disposition, File *file, FileIdentity *identity)
{
	HANDLE h = INVALID_HANDLE_VALUE;
	ErrorNumber err = open_exact(path, access, disposition, FILE_ATTRIBUTE_NORMAL, &h);
	if (err != 0)
		return err;
	*identity = identify_handle(h);
	*file = (File)h;
	return 0;
}

ErrorNumber file_open_read_write(const char *path, File *file, FileIdentity *identity)
{
	return open_file(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, file, identity);
}

// Whether the last part of wide_path, which opened an existing file, is
// not that file's own name in its folder, case apart and without the dots
// and blanks at its end that Windows drops: then it is an alias, the 8.3
// short name of another name. The folder's entry tells, not the opened
// file's final path: a link is an entry of its own, and a long path needs
// no final name. Also where the entry cannot be read.
static bool named_otherwise(void)
{
	WIN32_FIND_DATAW entry;
	HANDLE found = FindFirstFileW(wide_path, &entry);
	if (found == INVALID_HANDLE_VALUE)
		return true;
	(void)FindClose(found);  // a search handle: nothing of it to lose
	const wchar_t *given = wide_path;
	for (const wchar_t *c = wide_path; *c != L'\0'; c++)
		if (*c == L'\\' || *c == L'/' || *c == L':')
			given = c + 1;
	int length = (int)wcslen(given);
	while (length > 0 && (given[length - 1] == L'.' || given[length - 1] == L' '))
		length--;
	return CompareStringOrdinal(entry.cFileName, -1, given, length, TRUE) != CSTR_EQUAL;
}

ErrorNumber file_create(const char *path, File *file, FileIdentity *identity, OutputOpening *how)
{
	// A reserved name (NUL, AUX, COM1, ...) or a pipe opens like a file,
	// and has no identity: it is refused above.
	HANDLE h = INVALID_HANDLE_VALUE;
	ErrorNumber err = open_exact(path, GENERIC_WRITE, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, &h);
	if (err != 0)
		return err;
	// Read before any other call sets it.
	how->created = GetLastError() != ERROR_ALREADY_EXISTS;
	how->was_fifo = false;  // Windows has no FIFO
	how->named_otherwise = !how->created && named_otherwise();
	*identity = identify_handle(h);
	*file = (File)h;
	return 0;
}

ErrorNumber file_open_read_only(const char *path, File *file, FileIdentity *identity)
{
	return open_file(path, GENERIC_READ, OPEN_EXISTING, file, identity);
}

ErrorNumber file_forget_cached_bytes(File file, const FileIdentity &identity)
{
	// A redirector's cache answers for itself (SMB's leases).
	(void)file;
	(void)identity;
	return 0;
}

bool file_backing_identity(File file, FileIdentity *backing, uint64_t *offset)
{
	// No device here is a view of a file.
	(void)file;
	(void)backing;
	(void)offset;
	return false;
}

ErrorNumber file_truncate(File file)
{
	if (!SetEndOfFile(handle(file)))
		return GetLastError();
	return 0;
}

ErrorNumber file_touch(File file)
{
	FILETIME now;
	GetSystemTimeAsFileTime(&now);
	if (!SetFileTime(handle(file), NULL, NULL, &now))
		return GetLastError();
	return 0;
}

ErrorNumber file_length(File file, int64_t *length)
{
	LARGE_INTEGER zero, here, end;
	zero.QuadPart = 0;
	HANDLE h = handle(file);
	if (!SetFilePointerEx(h, zero, &here, FILE_CURRENT))
		return GetLastError();
	if (!SetFilePointerEx(h, zero, &end, FILE_END))
		return GetLastError();
	if (!SetFilePointerEx(h, here, NULL, FILE_BEGIN))
		return GetLastError();
	*length = end.QuadPart;
	return 0;
}

ErrorNumber file_read(File file, void *buffer, size_t count, size_t *delivered)
{
	DWORD n;
	if (!ReadFile(handle(file), buffer, (DWORD)count, &n, NULL))
		return GetLastError();
	*delivered = n;
	return 0;
}

ErrorNumber file_read_at(File file, void *buffer, size_t count, uint64_t offset, size_t *delivered)
{
	// A synchronous handle reads at the offset given, and moves its
	// position after it: it is put back.
	LARGE_INTEGER zero, here;
	zero.QuadPart = 0;
	if (!SetFilePointerEx(handle(file), zero, &here, FILE_CURRENT))
		return GetLastError();
	OVERLAPPED at;
	ZeroMemory(&at, sizeof at);
	at.Offset = (DWORD)offset;
	at.OffsetHigh = (DWORD)(offset >> 32);
	DWORD n = 0;
	ErrorNumber err = 0;
	// At the end of the file: no byte, and no failure.
	if (!ReadFile(handle(file), buffer, (DWORD)count, &n, &at) && (err = GetLastError()) == ERROR_HANDLE_EOF)
		err = 0;
	if (!SetFilePointerEx(handle(file), here, NULL, FILE_BEGIN) && err == 0)
		err = GetLastError();
	*delivered = n;
	return err;
}

ErrorNumber file_write(File file, const void *buffer, size_t count, size_t *taken)
{
	DWORD n;
	if (!WriteFile(handle(file), buffer, (DWORD)count, &n, NULL))
		return GetLastError();
	*taken = n;
	return 0;
}

ErrorNumber file_sync(File file)
{
	// Writes the file's bytes and its metadata, and has the disk flush its
	// own cache. Only a disk file is an output, but one that keeps nothing
	// answers that it cannot.
	if (!FlushFileBuffers(handle(file)) && GetLastError() != ERROR_INVALID_FUNCTION)
		return GetLastError();
	return 0;
}

ErrorNumber folder_sync(const char *path)
{
	// file_sync wrote the file's entry with its metadata.
	(void)path;
	return 0;
}

ErrorNumber file_close(File file)
{
	if (!CloseHandle(handle(file)))
		return GetLastError();
	return 0;
}

void file_abandon(File file) { CloseHandle(handle(file)); }
