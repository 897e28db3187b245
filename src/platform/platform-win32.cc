#include "platform/platform.h"

#include <string.h>
#include <windows.h>

#include "frontend/command_line.h"

const ErrorNumber error_name_too_long = ERROR_FILENAME_EXCED_RANGE;

static HANDLE file = INVALID_HANDLE_VALUE;
// Who the input was, so that the output can never truncate it.
static BY_HANDLE_FILE_INFORMATION input_identity;
static bool input_known;

// A command line holds at most 32767 UTF-16 units; an OEM code page needs up
// to three bytes for one of them (UTF-8 as the console's code page).
static char command_line[3 * 32768];
static char arguments[sizeof command_line];
// The path as the file system's ANSI code page spells it.
static char ansi_path[255 + 1];

void platform_start(void)
{
	// A failing write comes back as an error, never as a dialog box.
	SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
}

const char *platform_input_path(int argc, char **argv)
{
	// The C runtime's argv follows other quoting rules; the tool splits the
	// line it was started with itself, in the console's OEM code page.
	(void)argc;
	(void)argv;
	int n = WideCharToMultiByte(CP_OEMCP, 0, GetCommandLineW(), -1, command_line,
	                            (int)sizeof command_line, NULL, NULL);
	if (n == 0)
		return NULL;
	const char *args[2];
	if (split_command_line(command_line, arguments, args, 2) < 2)
		return NULL;
	return args[1];
}

static ErrorNumber write_handle(DWORD which, const char *text, size_t length)
{
	HANDLE h = GetStdHandle(which);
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

ErrorNumber platform_write_stdout(const char *text, size_t length)
{
	return write_handle(STD_OUTPUT_HANDLE, text, length);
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

static ErrorNumber open_ansi(const char *path, DWORD disposition)
{
	// OemToCharBuffA converts in place as well; the path is the caller's.
	size_t length = strlen(path);
	if (length > 255)
		return error_name_too_long;
	OemToCharBuffA(path, ansi_path, (DWORD)length);
	ansi_path[length] = '\0';
	file = CreateFileA(ansi_path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
	                   NULL, disposition, FILE_ATTRIBUTE_NORMAL, NULL);
	if (file == INVALID_HANDLE_VALUE)
		return GetLastError();
	return 0;
}

ErrorNumber file_open_existing(const char *path)
{
	ErrorNumber err = open_ansi(path, OPEN_EXISTING);
	if (err != 0)
		return err;
	// Consoles and devices have no identity; they cannot be the output.
	input_known = GetFileInformationByHandle(file, &input_identity) != 0;
	return 0;
}

ErrorNumber file_create(const char *path)
{
	// Opened without truncating: the file is truncated only once it is
	// known not to be the input.
	ErrorNumber err = open_ansi(path, OPEN_ALWAYS);
	if (err != 0)
		return err;
	BY_HANDLE_FILE_INFORMATION output;
	if (input_known && GetFileInformationByHandle(file, &output) &&
	    output.dwVolumeSerialNumber == input_identity.dwVolumeSerialNumber &&
	    output.nFileIndexHigh == input_identity.nFileIndexHigh &&
	    output.nFileIndexLow == input_identity.nFileIndexLow)
		err = ERROR_ALREADY_EXISTS;
	// Devices such as NUL are written as they are, like CREATE_ALWAYS does.
	else if (GetFileType(file) == FILE_TYPE_DISK && !SetEndOfFile(file))
		err = GetLastError();
	if (err != 0) {
		CloseHandle(file);
		file = INVALID_HANDLE_VALUE;
	}
	return err;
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
