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
//   ZELMOAR_LAUNCH_CONSOLE  "new": the program gets a console of its own, as
//                           Explorer gives a drop (it needs a display);
//                           where it still runs after six seconds, the
//                           launcher gives its window what must not end a
//                           wait (Shift, Alt and Alt+Tab, a key's release,
//                           a change of focus), then presses Space, and
//                           writes what the window showed to its own
//                           standard output; then a line that tells whether
//                           the program waited, and for which. "handed":
//                           a console of its own too, but the launcher's
//                           standard handles are the program's
//   ZELMOAR_LAUNCH_SHORT    a path: the launcher writes its short form
//                           (GetShortPathNameW), in UTF-8, and starts
//                           nothing
//
// The launcher's own standard handles become the program's; its exit code is
// the program's too, of which Wine's Unix side sees only the low 8 bits.

#include <windows.h>

#include <stdio.h>
#include <wchar.h>

static wchar_t program[32768], line[32768], status_path[32768], streams[16], hold[32768], folder[32768];
static wchar_t old_path[32768], path[2 * 32768 + 1], console[16];

// What the console window shows: its rows up to the last that holds
// anything, each with the blanks at its end dropped and ended by CR LF.
static bool window_text(HANDLE out, wchar_t *text, DWORD size)
{
	CONSOLE_SCREEN_BUFFER_INFO info;
	if (!GetConsoleScreenBufferInfo(out, &info))
		return false;
	DWORD n = 0, shown = 0, width = (DWORD)info.dwSize.X;
	for (SHORT row = 0; row <= info.dwCursorPosition.Y && n + width + 2 < size; row++) {
		DWORD got;
		COORD at = {0, row};
		if (!ReadConsoleOutputCharacterW(out, text + n, width, at, &got))
			return false;
		while (got > 0 && text[n + got - 1] == L' ')
			got--;
		n += got;
		text[n++] = L'\r';
		text[n++] = L'\n';
		if (got > 0)
			shown = n;
	}
	text[shown] = L'\0';
	return true;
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

// Runs the program in a console of its own and answers its window as a
// user would. A program that asks whether its console is its own must not
// see the launcher there: the launcher attaches only once the program has
// run for long enough to wait, reads its window, presses a key, and reads
// the window again when the program has ended. One that ends by itself
// takes its window with it. Returns the program's exit code, or 121 where
// its window could not be read.
static DWORD in_a_console_of_its_own(bool handed)
{
	STARTUPINFOW start;
	ZeroMemory(&start, sizeof start);
	start.cb = sizeof start;
	if (handed) {
		start.dwFlags = STARTF_USESTDHANDLES;
		start.hStdInput = inheritable(STD_INPUT_HANDLE);
		start.hStdOutput = inheritable(STD_OUTPUT_HANDLE);
		start.hStdError = inheritable(STD_ERROR_HANDLE);
	}
	PROCESS_INFORMATION child;
	if (!CreateProcessW(program, line, NULL, NULL, handed, CREATE_NEW_CONSOLE, NULL, NULL, &start, &child))
		return 126;
	HANDLE own_output = GetStdHandle(STD_OUTPUT_HANDLE);
	static wchar_t text[256 * 1024];
	text[0] = L'\0';
	// Six seconds, far longer than a drop of a small file takes.
	bool waiting = WaitForSingleObject(child.hProcess, 6000) == WAIT_TIMEOUT;
	// With the launcher's handles, a program must not wait: it is ended,
	// and the line says so.
	if (handed && waiting) {
		(void)TerminateProcess(child.hProcess, 120);
		waiting = false;
	}
	if (waiting) {
		(void)FreeConsole();
		if (!AttachConsole(child.dwProcessId))
			return 121;
		HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
		                         NULL, OPEN_EXISTING, 0, NULL);
		HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
		                        NULL, OPEN_EXISTING, 0, NULL);
		if (out == INVALID_HANDLE_VALUE || in == INVALID_HANDLE_VALUE)
			return 121;
		// What a user does who has not read the window yet: none of it
		// types a character.
		struct Key {
			WORD code;
			wchar_t typed;
			BOOL down;
			DWORD state;
		};
		static const Key untyped[] = {
			{VK_SHIFT, 0, TRUE, SHIFT_PRESSED},
			{VK_SHIFT, 0, FALSE, 0},
			{VK_SPACE, L' ', FALSE, 0},  // a release alone
			{VK_MENU, 0, TRUE, LEFT_ALT_PRESSED},
			{VK_TAB, L'\t', TRUE, LEFT_ALT_PRESSED},
			{VK_TAB, L'\t', FALSE, LEFT_ALT_PRESSED},
			{VK_MENU, 0, FALSE, 0},
			{VK_CONTROL, 0, TRUE, LEFT_CTRL_PRESSED},
			{VK_CONTROL, 0, FALSE, 0},
		};
		INPUT_RECORD records[sizeof untyped / sizeof untyped[0] + 2];
		ZeroMemory(records, sizeof records);
		DWORD n = 0;
		for (const Key &k : untyped) {
			INPUT_RECORD &r = records[n++];
			r.EventType = KEY_EVENT;
			r.Event.KeyEvent.bKeyDown = k.down;
			r.Event.KeyEvent.wRepeatCount = 1;
			r.Event.KeyEvent.wVirtualKeyCode = k.code;
			r.Event.KeyEvent.uChar.UnicodeChar = k.typed;
			r.Event.KeyEvent.dwControlKeyState = k.state;
		}
		records[n].EventType = FOCUS_EVENT;
		records[n++].Event.FocusEvent.bSetFocus = FALSE;
		DWORD written;
		if (!WriteConsoleInputW(in, records, n, &written))
			return 121;
		// Ended by any of them, the program did not wait for a key that
		// types.
		bool untyped_ended = WaitForSingleObject(child.hProcess, 2000) == WAIT_OBJECT_0;
		if (!untyped_ended) {
			INPUT_RECORD &space = records[0];
			ZeroMemory(&space, sizeof space);
			space.EventType = KEY_EVENT;
			space.Event.KeyEvent.bKeyDown = TRUE;
			space.Event.KeyEvent.wRepeatCount = 1;
			space.Event.KeyEvent.wVirtualKeyCode = VK_SPACE;
			space.Event.KeyEvent.uChar.UnicodeChar = L' ';
			if (!WriteConsoleInputW(in, &space, 1, &written))
				return 121;
			if (WaitForSingleObject(child.hProcess, 30000) != WAIT_OBJECT_0)
				return 127;
		}
		if (!window_text(out, text, sizeof text / sizeof text[0]))
			return 121;
		if (untyped_ended)
			wcscat(text, L"[ended before a key that types]\r\n");
	}
	DWORD code;
	if (WaitForSingleObject(child.hProcess, INFINITE) != WAIT_OBJECT_0 ||
	    !GetExitCodeProcess(child.hProcess, &code))
		return 127;
	wcscat(text, waiting ? L"[waited for a key]\r\n" : L"[ended without waiting]\r\n");
	static char bytes[sizeof text];
	int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, bytes, (int)sizeof bytes, NULL, NULL);
	DWORD written;
	if (n == 0 || !WriteFile(own_output, bytes, (DWORD)n - 1, &written, NULL))
		return 121;
	return code;
}

static bool take(const wchar_t *name, wchar_t *value, DWORD size)
{
	DWORD n = GetEnvironmentVariableW(name, value, size);
	SetEnvironmentVariableW(name, NULL);  // the program sees a clean environment
	return n > 0 && n < size;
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

// Writes the program's exit code into the status file and ends with it.
[[noreturn]] static void end_with(HANDLE status, DWORD code)
{
	char text[16];
	int length = snprintf(text, sizeof text, "%lu", (unsigned long)code);
	DWORD written;
	if (!WriteFile(status, text, (DWORD)length, &written, NULL) || !CloseHandle(status))
		ExitProcess(124);
	ExitProcess(code);
}

// Writes the short form of path, in UTF-8, to standard output.
static int write_short_path(void)
{
	static wchar_t short_path[32768];
	static char bytes[3 * 32768];
	DWORD n = GetShortPathNameW(hold, short_path, 32768);
	if (n == 0 || n >= 32768)
		return 1;
	int length = WideCharToMultiByte(CP_UTF8, 0, short_path, (int)n, bytes, (int)sizeof bytes, NULL, NULL);
	DWORD written;
	return length > 0 && WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes, (DWORD)length, &written, NULL) ? 0 : 1;
}

int main()
{
	if (take(L"ZELMOAR_LAUNCH_SHORT", hold, 32768))
		return write_short_path();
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
	if (take(L"ZELMOAR_LAUNCH_CONSOLE", console, 16) &&
	    (lstrcmpW(console, L"new") == 0 || lstrcmpW(console, L"handed") == 0))
		end_with(status, in_a_console_of_its_own(lstrcmpW(console, L"handed") == 0));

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

	end_with(status, code);
}
