// zelmoar-drop: the target that files are dropped on in Explorer, or sent
// to. It converts each dropped .qvx file inside its own folder, by its bare
// name, so that its output lands beside it whatever the folders are called.
// Names never pass through cmd.exe: it would read ^ & % ! ; , = in them.

#include <windows.h>

#include "platform/command_line.h"

// A command line, and a path, hold at most 32767 UTF-16 units.
const DWORD longest_line = 32768;

static wchar_t storage[longest_line];
static const wchar_t *names[longest_line / 2];
static bool given_to_tool[longest_line / 2];
static wchar_t tool[longest_line], command[2 * longest_line + 8];
// Where a dropped file is: its full path, split after the folder's last
// backslash into the folder (from the start) and the bare name.
struct Place {
	wchar_t full[longest_line];
	size_t bare;  // the bare name's offset in full
	wchar_t output[longest_line];
};
static Place here, earlier;
// A line in UTF-16, then in the system's OEM code page, which needs up to
// three bytes for one unit (UTF-8 as that code page), and CR LF.
static wchar_t wide_line[4 * longest_line];
static char line[3 * sizeof wide_line / sizeof wide_line[0] + 2];

// Writes the pieces as one line to standard output, in the system's OEM
// code page, as the tool writes its own: a character the code page lacks,
// and a control byte, show as '?'. A line that cannot be written ends the
// run with the system's code, as the tool's do.
static void say(const wchar_t *a, const wchar_t *b = L"", const wchar_t *c = L"", const wchar_t *d = L"",
                const wchar_t *e = L"", const wchar_t *f = L"")
{
	const wchar_t *pieces[] = {a, b, c, d, e, f};
	size_t length = 0;
	for (const wchar_t *piece : pieces)
		for (; *piece != L'\0'; piece++)
			wide_line[length++] = *piece;
	int n = 0;
	if (length > 0) {
		const bool utf8 = GetOEMCP() == CP_UTF8;  // takes no stand-in, and lacks only lone surrogates
		n = WideCharToMultiByte(CP_OEMCP, utf8 ? 0 : WC_NO_BEST_FIT_CHARS, wide_line, (int)length, line,
		                        (int)sizeof line - 2, NULL, NULL);
		if (n == 0)
			ExitProcess(GetLastError());
	}
	for (int i = 0; i < n; i++)
		if ((unsigned char)line[i] < 0x20 || line[i] == 0x7F)
			line[i] = '?';
	line[n++] = '\r';
	line[n++] = '\n';
	HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
	for (DWORD done = 0, taken; done < (DWORD)n; done += taken) {
		if (!WriteFile(out, line + done, (DWORD)n - done, &taken, NULL))
			ExitProcess(GetLastError());
		if (taken == 0)
			ExitProcess(ERROR_WRITE_FAULT);
	}
}

// Appends text to the string that ends at end; returns its new end.
static wchar_t *append(wchar_t *end, const wchar_t *text)
{
	while ((*end = *text++) != L'\0')
		end++;
	return end;
}

static void number(wchar_t *text, DWORD value)
{
	wchar_t digits[12];
	int n = 0;
	do {
		digits[n++] = (wchar_t)(L'0' + value % 10);
		value /= 10;
	} while (value != 0);
	while (n > 0)
		*text++ = digits[--n];
	*text = L'\0';
}

// Whether a and b are one name to the file system, case apart.
static bool same_name(const wchar_t *a, const wchar_t *b)
{
	return CompareStringOrdinal(a, -1, b, -1, TRUE) == CSTR_EQUAL;
}

// The full path of name in *p, its folder and bare name, and the tool's
// output name of that bare name: through its first '.', then "bin". False
// where the system cannot make it a full path.
static bool locate(const wchar_t *name, Place *p)
{
	DWORD n = GetFullPathNameW(name, longest_line, p->full, NULL);
	if (n == 0 || n >= longest_line)
		return false;
	p->bare = 0;
	for (DWORD i = 0; i < n; i++)
		if (p->full[i] == L'\\' || p->full[i] == L'/')
			p->bare = i + 1;
	const wchar_t *bare = p->full + p->bare, *dot = bare;
	while (*dot != L'\0' && *dot != L'.')
		dot++;
	size_t kept = *dot == L'.' ? (size_t)(dot - bare) + 1 : 0;
	for (size_t i = 0; i < kept; i++)
		p->output[i] = bare[i];
	append(p->output + kept, L"bin");
	return true;
}

// Whether p's folder is q's, case apart.
static bool same_folder(const Place &p, const Place &q)
{
	return CompareStringOrdinal(p.full, (int)p.bare, q.full, (int)q.bare, TRUE) == CSTR_EQUAL;
}

static bool is_qvx(const Place &p)
{
	const wchar_t *bare = p.full + p.bare;
	size_t length = 0;
	while (bare[length] != L'\0')
		length++;
	return length >= 4 && same_name(bare + length - 4, L".qvx");
}

// Runs zelmoar.exe on p's bare name, quoted, inside p's folder, with this
// program's console and standard handles, as cmd.exe starts a program.
// Returns its exit code, or false where it did not start.
static bool convert(const Place &p, DWORD *status)
{
	append(append(append(append(append(command, L"\""), tool), L"\" \""), p.full + p.bare), L"\"");
	// The folder alone: the path up to its last backslash.
	static wchar_t folder[longest_line];
	for (size_t i = 0; i < p.bare; i++)
		folder[i] = p.full[i];
	folder[p.bare] = L'\0';
	STARTUPINFOW start;
	ZeroMemory(&start, sizeof start);
	start.cb = sizeof start;
	PROCESS_INFORMATION run;
	if (!CreateProcessW(tool, command, NULL, NULL, TRUE, 0, NULL, folder, &start, &run))
		return false;
	bool ended = WaitForSingleObject(run.hProcess, INFINITE) == WAIT_OBJECT_0 &&
	             GetExitCodeProcess(run.hProcess, status);
	// The run is over: nothing of it is lost where a handle fails to close.
	(void)CloseHandle(run.hThread);
	(void)CloseHandle(run.hProcess);
	return ended;
}

// Whether the console is this program's alone (Explorer made it for a drop
// or Send To: it closes as the program ends) and standard input is that
// console, which a key can reach.
static bool own_console(void)
{
	DWORD processes[2], mode;
	return GetConsoleProcessList(processes, 2) == 1 && GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode);
}

static void wait_for_a_key(void)
{
	HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
	// Keys pressed while the runs went on are not the answer.
	if (!FlushConsoleInputBuffer(in))
		return;
	INPUT_RECORD key;
	DWORD n;
	while (ReadConsoleInputW(in, &key, 1, &n))
		if (n == 1 && key.EventType == KEY_EVENT && key.Event.KeyEvent.bKeyDown)
			return;
}

int main()
{
	SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
	const int count = split_command_line(GetCommandLineW(), storage, names, (int)(sizeof names / sizeof names[0]));

	// zelmoar.exe beside this program, never one that the current folder
	// or Path would find.
	DWORD n = GetModuleFileNameW(NULL, tool, longest_line);
	if (n == 0 || n >= longest_line)
		ExitProcess(GetLastError() != 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER);
	while (n > 0 && tool[n - 1] != L'\\')
		n--;
	append(tool + n, L"zelmoar.exe");
	DWORD attributes = GetFileAttributesW(tool);
	if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
		say(L"There is no zelmoar.exe beside zelmoar-drop.exe, in ", tool);
		say(L"Extract both from the ZIP into one folder, and drop files on zelmoar-drop.exe there or on a "
		    L"shortcut to it; an antivirus may have quarantined zelmoar.exe.");
		ExitProcess(2);
	}

	DWORD status = 0, converted = 0, failed = 0, skipped = 0;
	if (count < 2)
		say(L"Drop .qvx files on zelmoar-drop.exe to convert them, each beside itself.");
	for (int i = 1; i < count; i++) {
		if (!locate(names[i], &here)) {
			say(L"Skipped ", names[i], L": not a path the system can follow");
			skipped++;
			continue;
		}
		attributes = GetFileAttributesW(here.full);
		if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
			say(L"Skipped ", here.full, L": a folder, not a file");
			skipped++;
			continue;
		}
		if (!is_qvx(here)) {
			say(L"Skipped ", here.full, L": not a .qvx file");
			skipped++;
			continue;
		}
		// Two images of one output, such as board.rev2.qvx and
		// board.rev3.qvx: the second run would write over the first.
		bool clash = false;
		for (int j = 1; j < i && !clash; j++)
			clash = given_to_tool[j] && locate(names[j], &earlier) && same_folder(earlier, here) &&
			        same_name(earlier.output, here.output);
		if (clash) {
			say(L"Skipped ", here.full, L": ", earlier.full + earlier.bare, L", dropped before it, writes ",
			    here.output);
			skipped++;
			continue;
		}
		given_to_tool[i] = true;
		say(L"Converting ", here.full);
		DWORD run = 2;  // as for an input that cannot be opened
		if (!convert(here, &run)) {
			wchar_t code[12];
			number(code, GetLastError());
			say(L"zelmoar.exe did not start in that folder: Win32 error ", code);
		}
		if (run == 0) {
			converted++;
		} else {
			failed++;
			if (status == 0)
				status = run;
		}
	}
	if (count >= 2) {
		wchar_t c[12], f[12], s[12];
		number(c, converted);
		number(f, failed);
		number(s, skipped);
		say(c, L" converted, ", f, L" failed, ", s, L" skipped");
	}
	if (status == 0 && skipped > 0)
		status = 2;
	if (own_console()) {
		say(L"Press any key to close this window.");
		wait_for_a_key();
	}
	ExitProcess(status);
}
