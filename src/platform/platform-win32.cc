#include "platform/platform.h"

#include <string.h>
#include <windows.h>

#include "platform/command_line.h"

const ErrorNumber error_name_too_long = ERROR_FILENAME_EXCED_RANGE;
const ErrorNumber error_inexact_argument = ERROR_NO_UNICODE_TRANSLATION;

static HANDLE file = INVALID_HANDLE_VALUE;
// Who the input was, so that the output can never truncate it.
static FILE_ID_INFO input_identity;
static bool input_known;

// A command line holds at most 32767 UTF-16 units; an OEM code page needs up
// to three bytes for one of them (UTF-8 as the console's code page).
static char command_line[3 * 32768];
static char arguments[sizeof command_line];
static char arguments_again[sizeof command_line];
// A path as the file system takes it, without the \\?\ prefix.
static wchar_t wide_path[MAX_PATH];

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
	// line it was started with itself, in the console's OEM code page.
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

void platform_exit(ErrorNumber status)
{
	ExitProcess(status);
}

// A file's identity: its volume's serial number and its file id. This
// needs no access right, so it works on a handle open for writing only.
static bool identify(HANDLE h, FILE_ID_INFO *id)
{
	if (GetFileInformationByHandleEx(h, FileIdInfo, id, sizeof *id))
		return true;
	// Before Windows 8: the 64-bit file index.
	BY_HANDLE_FILE_INFORMATION info;
	if (!GetFileInformationByHandle(h, &info))
		return false;
	ZeroMemory(id, sizeof *id);
	id->VolumeSerialNumber = info.dwVolumeSerialNumber;
	const DWORD index[2] = {info.nFileIndexLow, info.nFileIndexHigh};
	memcpy(id->FileId.Identifier, index, sizeof index);
	return true;
}

// Serial number 0 is an unknown volume (Wine gives it for a handle that it
// inherited from Unix): the same file id then counts as the same file,
// refused rather than guessed apart.
static bool same_file(const FILE_ID_INFO &a, const FILE_ID_INFO &b)
{
	bool volume = a.VolumeSerialNumber == b.VolumeSerialNumber || a.VolumeSerialNumber == 0 ||
	              b.VolumeSerialNumber == 0;
	return volume && memcmp(&a.FileId, &b.FileId, sizeof a.FileId) == 0;
}

// The path, in the OEM code page as typed, goes to the file system in
// UTF-16: every character reaches it exactly, or the open fails.
static ErrorNumber open_exact(const char *path, DWORD access, DWORD disposition, HANDLE *h)
{
	// open_input and derive_output_name keep it shorter than MAX_PATH; a
	// longer one would fail here for want of room, never overflow.
	size_t length = strlen(path);
	int n = MultiByteToWideChar(CP_OEMCP, MB_ERR_INVALID_CHARS, path, (int)length + 1, wide_path,
	                            (int)(sizeof wide_path / sizeof wide_path[0]));
	if (n == 0)
		return GetLastError();
	*h = CreateFileW(wide_path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, disposition,
	                 FILE_ATTRIBUTE_NORMAL, NULL);
	if (*h == INVALID_HANDLE_VALUE)
		return GetLastError();
	return 0;
}

// Whether standard handle which is the file with that identity.
static bool is_stream(DWORD which, const FILE_ID_INFO &f)
{
	FILE_ID_INFO st;
	return identify(GetStdHandle(which), &st) && same_file(f, st);
}

static ErrorNumber refuse(ErrorNumber err)
{
	CloseHandle(file);
	file = INVALID_HANDLE_VALUE;
	return err;
}

ErrorNumber file_open_existing(const char *path)
{
	ErrorNumber err = open_exact(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, &file);
	if (err != 0)
		return err;
	// Consoles and devices have no identity; they cannot be the output.
	input_known = identify(file, &input_identity);
	// A message line or the report would land inside the input.
	if (input_known && is_stream(STD_OUTPUT_HANDLE, input_identity))
		return refuse(error_input_is_stdout);
	if (input_known && is_stream(STD_ERROR_HANDLE, input_identity))
		return refuse(ERROR_ALREADY_EXISTS);
	return 0;
}

// The output must never be the input, nor the file of a standard stream:
// the lines or the report would land inside the image.
static bool forbidden_output(const FILE_ID_INFO &identity)
{
	static const DWORD streams[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
	if (input_known && same_file(identity, input_identity))
		return true;
	for (DWORD which : streams)
		if (is_stream(which, identity))
			return true;
	return false;
}

// Whether h, read from its start, holds the count bytes at head.
static bool starts_with(HANDLE h, const void *head, size_t count)
{
	static unsigned char chunk[65536];
	const unsigned char *expected = static_cast<const unsigned char *>(head);
	while (count > 0) {
		DWORD n;
		if (!ReadFile(h, chunk, (DWORD)(count < sizeof chunk ? count : sizeof chunk), &n, NULL) || n == 0 ||
		    memcmp(chunk, expected, n) != 0)
			return false;
		expected += n;
		count -= n;
	}
	return true;
}

// A drive mapped to a share of the same PC shows a file under a second
// identity; its bytes are the only sign left. An output of the input's
// length that starts with the input's bytes is taken for the input. It is
// read through an opening of its own, since the output's is write-only;
// one that cannot be read is not refused. Returns ERROR_ALREADY_EXISTS for
// the input, 0 for another file.
static ErrorNumber holds_input(const char *path, const FILE_ID_INFO &output, const InputBytes &input)
{
	LARGE_INTEGER size;
	if (!GetFileSizeEx(file, &size))
		return GetLastError();
	if (size.QuadPart == 0 || size.QuadPart != input.length)
		return 0;
	HANDLE h = INVALID_HANDLE_VALUE;
	if (open_exact(path, GENERIC_READ, OPEN_EXISTING, &h) != 0)
		return 0;
	FILE_ID_INFO identity;
	ErrorNumber err = 0;
	if (!identify(h, &identity))
		err = GetLastError();
	else if (!same_file(identity, output))
		err = ERROR_RETRY;  // replaced between the two looks: refused, not guessed
	else if (starts_with(h, input.head, input.count))
		err = ERROR_ALREADY_EXISTS;
	CloseHandle(h);
	return err;
}

ErrorNumber file_create(const char *path, const InputBytes &input)
{
	// Opened without truncating: the file is truncated only once it is
	// known to be neither the input nor a standard stream's.
	ErrorNumber err = open_exact(path, GENERIC_WRITE, OPEN_ALWAYS, &file);
	if (err != 0)
		return err;
	// A reserved name (NUL, AUX, COM1, ...) reaches a device in any folder,
	// and a FIFO makes the tool its own reader: the user never chose those.
	if (GetFileType(file) != FILE_TYPE_DISK)
		return refuse(ERROR_NOT_SUPPORTED);
	// Without its identity, nobody can tell it from the input.
	FILE_ID_INFO identity;
	if (!identify(file, &identity))
		return refuse(GetLastError());
	if (forbidden_output(identity))
		return refuse(ERROR_ALREADY_EXISTS);
	err = holds_input(path, identity, input);
	if (err != 0)
		return refuse(err);
	if (!SetEndOfFile(file))
		return refuse(GetLastError());
	return 0;
}

ErrorNumber file_length(int64_t *length)
{
	LARGE_INTEGER zero, here, end;
	zero.QuadPart = 0;
	if (!SetFilePointerEx(file, zero, &here, FILE_CURRENT))
		return GetLastError();
	if (!SetFilePointerEx(file, zero, &end, FILE_END))
		return GetLastError();
	if (!SetFilePointerEx(file, here, NULL, FILE_BEGIN))
		return GetLastError();
	*length = end.QuadPart;
	return 0;
}

ErrorNumber file_read(void *buffer, size_t count, size_t *delivered)
{
	DWORD n;
	if (!ReadFile(file, buffer, (DWORD)count, &n, NULL))
		return GetLastError();
	*delivered = n;
	return 0;
}

ErrorNumber file_write(const void *buffer, size_t count, size_t *taken)
{
	DWORD n;
	if (!WriteFile(file, buffer, (DWORD)count, &n, NULL))
		return GetLastError();
	*taken = n;
	return 0;
}

ErrorNumber file_close(void)
{
	HANDLE h = file;
	file = INVALID_HANDLE_VALUE;
	if (!CloseHandle(h))
		return GetLastError();
	return 0;
}
