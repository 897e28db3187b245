// Starts a Windows program with an exact command line, which Wine cannot
// be given from a Unix argv, and hands on the whole 32-bit exit code.
//
//   ZELMOAR_LAUNCH_PROGRAM  the .exe to start
//   ZELMOAR_LAUNCH_LINE     its command line, byte for byte as a program
//                           sees it in GetCommandLineW; U+E000 stands for
//                           the lone surrogate U+D800, which the Unix side's
//                           UTF-8 cannot carry
//   ZELMOAR_LAUNCH_PATH     a folder put in front of PATH, where cmd.exe
//                           finds a program by its name
//   ZELMOAR_LAUNCH_STATUS   a file made empty as the launcher starts, then
//                           given the exit code in decimal: where it is
//                           missing, Wine never started the launcher
//   ZELMOAR_LAUNCH_STREAMS  "shared": standard error is the very handle of
//                           standard output
//   ZELMOAR_LAUNCH_HOLD     "MODE:FILE": FILE stays open in the launcher while
//                           the program runs, open for reading and writing;
//                           MODE "exclusive" shares nothing, "read" shares
//                           reading, "write" writing, "both" both
//
// The launcher's own standard handles become the program's; its exit code is
// the program's too, of which Wine's Unix side sees only the low 8 bits.

#include <windows.h>

#include <stdio.h>
#include <wchar.h>

static wchar_t program[32768], line[32768], status_path[32768], streams[16], hold[32768], folder[32768];
static wchar_t old_path[32768], path[2 * 32768 + 1];

static bool take(const wchar_t *name, wchar_t *value, DWORD size)
{
	DWORD n = GetEnvironmentVariableW(name, value, size);
	SetEnvironmentVariableW(name, NULL);  // the program sees a clean environment
	return n > 0 && n < size;
}

static HANDLE inheritable(DWORD which)
{
	HANDLE h = GetStdHandle(which), copy = NULL;
	if (h == NULL || h == INVALID_HANDLE_VALUE)
		return NULL;
	if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
		return NULL;
	return copy;
}

static bool hold_file(void)
{
	struct Mode {
		const wchar_t *name;
		DWORD share;
	};
	static const Mode modes[] = {{L"exclusive:", 0},
	                             {L"read:", FILE_SHARE_READ},
	                             {L"write:", FILE_SHARE_WRITE},
	                             {L"both:", FILE_SHARE_READ | FILE_SHARE_WRITE}};
	for (const Mode &m : modes) {
		size_t n = wcslen(m.name);
		if (wcsncmp(hold, m.name, n) != 0)
			continue;
		HANDLE h = CreateFileW(hold + n, GENERIC_READ | GENERIC_WRITE, m.share, NULL, OPEN_EXISTING,
		                       FILE_ATTRIBUTE_NORMAL, NULL);
		return h != INVALID_HANDLE_VALUE;
	}
	return false;
}

int main()
{
	streams[0] = L'\0';
	if (!take(L"ZELMOAR_LAUNCH_PROGRAM", program, 32768) || !take(L"ZELMOAR_LAUNCH_LINE", line, 32768) ||
	    !take(L"ZELMOAR_LAUNCH_STATUS", status_path, 32768))
		return 125;
	HANDLE status = CreateFileW(status_path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
	if (status == INVALID_HANDLE_VALUE)
		return 124;
	(void)take(L"ZELMOAR_LAUNCH_STREAMS", streams, 16);
	for (wchar_t *c = line; *c; c++)
		if (*c == 0xE000)
			*c = 0xD800;
	if (take(L"ZELMOAR_LAUNCH_PATH", folder, 32768)) {
		if (GetEnvironmentVariableW(L"PATH", old_path, 32768) >= 32768)
			return 122;
		// Each part is shorter than 32768, and path holds both.
		wcscpy(path, folder);
		wcscat(path, L";");
		wcscat(path, old_path);
		if (!SetEnvironmentVariableW(L"PATH", path))
			return 122;
	}
	if (take(L"ZELMOAR_LAUNCH_HOLD", hold, 32768) && !hold_file())
		return 123;

	STARTUPINFOW start;
	ZeroMemory(&start, sizeof start);
	start.cb = sizeof start;
	start.dwFlags = STARTF_USESTDHANDLES;
	start.hStdInput = inheritable(STD_INPUT_HANDLE);
	start.hStdOutput = inheritable(STD_OUTPUT_HANDLE);
	start.hStdError = lstrcmpW(streams, L"shared") == 0 ? start.hStdOutput : inheritable(STD_ERROR_HANDLE);

	PROCESS_INFORMATION child;
	if (!CreateProcessW(program, line, NULL, NULL, TRUE, 0, NULL, NULL, &start, &child))
		return 126;
	DWORD code;
	if (WaitForSingleObject(child.hProcess, INFINITE) != WAIT_OBJECT_0 ||
	    !GetExitCodeProcess(child.hProcess, &code))
		return 127;

	char text[16];
	int length = snprintf(text, sizeof text, "%lu", (unsigned long)code);
	DWORD written;
	if (!WriteFile(status, text, (DWORD)length, &written, NULL) || !CloseHandle(status))
		return 124;
	ExitProcess(code);
}
