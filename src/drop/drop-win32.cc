// zelmoar-drop: the target that files are dropped on in Explorer, or sent
// to. It converts each dropped .qvx file inside its own folder, by its bare
// name, so that its output lands beside it whatever the folders are called.
// Names never pass through cmd.exe: it would read ^ & % ! ; , = in them.
//
// A file is known by its identity, never by how its path is spelled: each
// name is opened as it was dropped, and only where zelmoar.exe, by the bare
// name inside that folder, reaches the very same file is it converted. Two
// files whose outputs are one file, and a stream that is a dropped file,
// are told the same way.

#include <string.h>
#include <windows.h>

#include "drop/dropped_name.h"
#include "frontend/message_line.h"
#include "platform/command_line.h"
#include "platform/win32.h"
#include "run/names.h"

// A command line, and a path, hold at most 32767 UTF-16 units.
const DWORD longest_line = 32768;
const int most_names = longest_line / 2;

static wchar_t storage[longest_line];
static const wchar_t *names[most_names];
static wchar_t tool[longest_line], command[2 * longest_line + 8], original_folder[longest_line];
// A name's full path, its \\?\ form, and its folder as zelmoar.exe is
// started in it.
static wchar_t full[2 * longest_line], exact[2 * longest_line + 8], folder[2 * longest_line];

// What a dropped name was found to be before anything ran: the file its
// exact form opens.
struct Look {
	DWORD error;  // 0, or why it could not be opened or identified
	bool is_folder;
	FileIdentity file;
};
static Look looks[most_names];

// A name given to zelmoar.exe, for those dropped after it: its folder, and
// its output once the run ended (kind_none where there was none).
struct Given {
	int index;
	FileIdentity folder, output;
};
static Given given[most_names];
static int given_count;

// A line in UTF-16; in the system's OEM code page, which needs up to three
// bytes for one unit (UTF-8 as that code page), and CR LF.
static wchar_t wide_line[4 * longest_line];
static char line[3 * sizeof wide_line / sizeof wide_line[0] + 2];

// Writes the pieces as one line to standard output, its control
// characters shown as '?', as the tool shows them. To a console in UTF-16,
// so that every name shows as it is; to a file or a pipe in the system's
// OEM code page, as the tool writes its own lines, a character it lacks
// as '?'. A line that cannot be written ends the run with the system's
// code, as the tool's do.
static void say(const wchar_t *a, const wchar_t *b = L"", const wchar_t *c = L"", const wchar_t *d = L"",
                const wchar_t *e = L"", const wchar_t *f = L"")
{
	const wchar_t *pieces[] = {a, b, c, d, e, f};
	size_t length = 0;
	for (const wchar_t *piece : pieces)
		for (; *piece != L'\0'; piece++)
			wide_line[length++] = shown_in_line(*piece);
	wide_line[length++] = L'\r';
	wide_line[length++] = L'\n';
	HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
	DWORD mode, taken;
	if (GetConsoleMode(out, &mode)) {
		for (DWORD done = 0; done < (DWORD)length; done += taken) {
			if (!WriteConsoleW(out, wide_line + done, (DWORD)length - done, &taken, NULL))
				ExitProcess(GetLastError());
			if (taken == 0)
				ExitProcess(ERROR_WRITE_FAULT);
		}
		return;
	}
	const bool utf8 = GetOEMCP() == CP_UTF8;  // takes no stand-in, and lacks only lone surrogates
	int n = WideCharToMultiByte(CP_OEMCP, utf8 ? 0 : WC_NO_BEST_FIT_CHARS, wide_line, (int)length, line,
	                            (int)sizeof line, NULL, NULL);
	if (n == 0)
		ExitProcess(GetLastError());
	for (DWORD done = 0; done < (DWORD)n; done += taken) {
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

static bool is_drive_letter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

// The full path of name into full, as Windows makes one from the folder
// this program started in, without the changes that Windows would make to
// its last parts; false where there is none.
static bool full_path_of(const wchar_t *name)
{
	if (is_full_path(name))
		return append(full, name) != NULL;
	wchar_t *end = full;
	if (is_drive_letter(name[0]) && name[1] == L':') {
		// A drive's own current folder, which cmd.exe keeps in the
		// variable "=C:", where that drive is not the current one.
		const bool current = (original_folder[0] | 0x20) == (name[0] | 0x20) && original_folder[1] == L':';
		wchar_t variable[] = {L'=', name[0], L':', L'\0'};
		DWORD n = current ? 0 : GetEnvironmentVariableW(variable, full, longest_line);
		if (current)
			end = append(full, original_folder);
		else if (n > 0 && n < longest_line)
			end = full + n;
		else
			end = append(full, variable + 1);
		name += 2;
	} else if (name[0] == L'\\' || name[0] == L'/') {
		// The root of the current folder's drive or share.
		const wchar_t *root = original_folder + 2;
		if (original_folder[1] != L':')
			for (int parts = 0; *root != L'\0' && parts < 2; root++)
				parts += *root == L'\\';
		for (const wchar_t *c = original_folder; c < root; c++)
			*end++ = *c;
		*end = L'\0';
	} else {
		end = append(full, original_folder);
	}
	return append(append(end, L"\\"), name) != NULL;
}

// names[i]'s exact form into exact, and the folder that zelmoar.exe is to
// run in: the exact form up to its last "\", without the \\?\ prefix
// where it has a drive or a share, so that Windows takes it as it takes
// any folder.
static bool locate(int i)
{
	if (!full_path_of(names[i]) || !exact_form(full, exact, sizeof exact / sizeof exact[0]))
		return false;
	const wchar_t *plain = exact;
	if (wcsncmp(exact, L"\\\\?\\UNC\\", 8) == 0) {
		folder[0] = L'\\';
		plain = exact + 7;
	} else if (is_drive_letter(exact[4]) && exact[5] == L':') {
		plain = exact + 4;
	}
	wchar_t *end = append(folder + (plain == exact + 7 ? 1 : 0), plain);
	while (end > folder && end[-1] != L'\\')
		end--;
	*end = L'\0';
	return true;
}

// A handle opened for no access at all, which no other opening of the file
// can block, and a folder opens too; a link leads to its target, as it
// does for zelmoar.exe.
static HANDLE open_to_look(const wchar_t *path, DWORD flags)
{
	return CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING, flags,
	                   NULL);
}

// What path names: 0 and its identity, or why it cannot be told.
static DWORD identity_of(const wchar_t *path, DWORD flags, FileIdentity *identity, bool *is_folder)
{
	HANDLE h = open_to_look(path, flags);
	if (h == INVALID_HANDLE_VALUE)
		return GetLastError();
	*identity = identify_handle(h);
	DWORD err = identity->kind == kind_regular ? 0 : ERROR_INVALID_FUNCTION;
	FILE_BASIC_INFO basic;
	if (err == 0 && is_folder != NULL) {
		if (GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic))
			*is_folder = (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
		else
			err = GetLastError();
	}
	(void)CloseHandle(h);  // opened for no access: nothing of it to lose
	return err;
}

// Whether two identities are one file. Wine gives serial number 0 to a
// handle that it inherited from Unix, which then matches any volume.
static bool same_file(const FileIdentity &a, const FileIdentity &b)
{
	return a.kind == kind_regular && b.kind == kind_regular &&
	       (a.volume == b.volume || a.any_volume || b.any_volume) && memcmp(a.id, b.id, sizeof a.id) == 0;
}

// Whether the current folder tells names apart by case (Windows 10's
// per-folder case sensitivity, FileCaseSensitiveInfo). Where it cannot
// tell, it does not: the file system's own rule.
static bool folder_is_case_sensitive(void)
{
	const FILE_INFO_BY_HANDLE_CLASS case_sensitive_info = static_cast<FILE_INFO_BY_HANDLE_CLASS>(23);
	const ULONG case_sensitive_folder = 0x1;
	struct {
		ULONG flags;
	} info;
	HANDLE h = open_to_look(L".", FILE_FLAG_BACKUP_SEMANTICS);
	if (h == INVALID_HANDLE_VALUE)
		return false;
	bool sensitive = GetFileInformationByHandleEx(h, case_sensitive_info, &info, sizeof info) &&
	                 (info.flags & case_sensitive_folder) != 0;
	(void)CloseHandle(h);  // opened for no access: nothing of it to lose
	return sensitive;
}

// Whether standard output or standard error writes to a dropped file, or
// to a disk file that cannot be told from one.
static bool a_stream_is_dropped(int count)
{
	static const DWORD streams[] = {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
	for (DWORD which : streams) {
		HANDLE h = GetStdHandle(which);
		if (h == NULL || h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_DISK)
			continue;
		FileIdentity stream = identify_handle(h);
		if (stream.kind != kind_regular)
			return true;
		for (int i = 1; i < count; i++)
			if (looks[i].error == 0 && same_file(stream, looks[i].file))
				return true;
	}
	return false;
}

// names[i]'s output name, as zelmoar.exe gives it to the bare name.
static void output_of(int i, wchar_t *output)
{
	if (locate(i))
		output_name_of(bare_name_of(exact), output);
	else
		output[0] = L'\0';
}

// The name of a file given before this one whose output is this one's,
// or NULL. Where both outputs exist, their identities decide; otherwise
// the folder's identity and the output names, as that folder compares
// them.
static const wchar_t *earlier_with_output(const FileIdentity &folder_now, const FileIdentity &output_now,
                                          const wchar_t *output, bool case_sensitive)
{
	static wchar_t earlier_output[longest_output_name + 1];
	for (int k = 0; k < given_count; k++) {
		const Given &g = given[k];
		bool clash;
		if (output_now.kind == kind_regular && g.output.kind == kind_regular) {
			clash = same_file(output_now, g.output);
		} else {
			output_of(g.index, earlier_output);
			clash = same_file(folder_now, g.folder) &&
			        (case_sensitive
			                 ? wcscmp(output, earlier_output) == 0
			                 : CompareStringOrdinal(output, -1, earlier_output, -1, TRUE) == CSTR_EQUAL);
		}
		if (clash)
			return names[g.index];
	}
	return NULL;
}

// Runs zelmoar.exe on the bare name, quoted, in the current folder, with
// this program's console and standard handles, as cmd.exe starts a
// program. Returns its exit code, or false where it did not start.
static bool convert(const wchar_t *bare, DWORD *status)
{
	append(append(append(append(append(command, L"\""), tool), L"\" \""), bare), L"\"");
	STARTUPINFOW start;
	ZeroMemory(&start, sizeof start);
	start.cb = sizeof start;
	PROCESS_INFORMATION run;
	if (!CreateProcessW(tool, command, NULL, NULL, TRUE, 0, NULL, NULL, &start, &run))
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

// Waits for a key that types (Enter, Escape and Space among them), never
// for Shift, Ctrl or Alt alone, a key's release, Alt+Tab or a change of
// focus: the window must not close before its lines are read.
static void wait_for_a_key(void)
{
	say(L"Press any key to close this window.");
	HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
	// Keys pressed while the runs went on are not the answer.
	if (!FlushConsoleInputBuffer(in))
		return;
	INPUT_RECORD record;
	DWORD n;
	while (ReadConsoleInputW(in, &record, 1, &n)) {
		if (n != 1 || record.EventType != KEY_EVENT)
			continue;
		const KEY_EVENT_RECORD &key = record.Event.KeyEvent;
		const DWORD alt = LEFT_ALT_PRESSED | RIGHT_ALT_PRESSED, ctrl = LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED;
		// AltGr, which types characters, is Alt and Ctrl together.
		const bool alt_alone = (key.dwControlKeyState & alt) != 0 && (key.dwControlKeyState & ctrl) == 0;
		if (key.bKeyDown && key.uChar.UnicodeChar != 0 && !alt_alone)
			return;
	}
}

[[noreturn]] static void end_with(DWORD status)
{
	if (own_console())
		wait_for_a_key();
	ExitProcess(status);
}

int main()
{
	SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
	const int count = split_command_line(GetCommandLineW(), storage, names, most_names);
	DWORD n = GetCurrentDirectoryW(longest_line, original_folder);
	if (n == 0 || n >= longest_line)
		ExitProcess(n == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER);
	if (n > 0 && original_folder[n - 1] == L'\\')
		original_folder[n - 1] = L'\0';  // a drive's root: "C:\"

	// Every dropped name, opened as it was dropped, before any line.
	for (int i = 1; i < count; i++) {
		Look &look = looks[i];
		look.error = locate(i) ? identity_of(exact, FILE_FLAG_BACKUP_SEMANTICS, &look.file, &look.is_folder)
		                       : ERROR_BAD_PATHNAME;
	}
	// A line, or a run's, would land in a dropped file: nothing is done.
	if (a_stream_is_dropped(count))
		ExitProcess(2);

	// zelmoar.exe beside this program, never one that the current folder
	// or Path would find.
	n = GetModuleFileNameW(NULL, tool, longest_line);
	if (n == 0 || n >= longest_line)
		ExitProcess(n == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER);
	while (n > 0 && tool[n - 1] != L'\\')
		n--;
	append(tool + n, L"zelmoar.exe");
	DWORD attributes = GetFileAttributesW(tool);
	if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
		say(L"There is no zelmoar.exe beside zelmoar-drop.exe, in ", tool);
		say(L"Extract both from the ZIP into one folder, and drop files on zelmoar-drop.exe there or on a "
		    L"shortcut to it; an antivirus may have quarantined zelmoar.exe.");
		end_with(2);
	}

	DWORD status = 0, converted = 0, failed = 0, skipped = 0;
	wchar_t code[12];
	static wchar_t bare[longest_line], output[longest_output_name + 1];
	if (count < 2)
		say(L"Drop .qvx files on zelmoar-drop.exe to convert them, each beside itself.");
	for (int i = 1; i < count; i++) {
		const wchar_t *name = names[i];
		const Look &look = looks[i];
		skipped++;
		number(code, look.error);
		if (look.error == ERROR_FILE_NOT_FOUND || look.error == ERROR_PATH_NOT_FOUND) {
			say(L"Skipped ", name, L": no such file");
			continue;
		}
		if (look.error != 0) {
			say(L"Skipped ", name, L": cannot be opened, Win32 error ", code);
			continue;
		}
		if (look.is_folder) {
			say(L"Skipped ", name, L": a folder, not a file");
			continue;
		}
		// The bare name and folder of the name as dropped: locate found
		// them once already, and the earlier names' outputs reuse its
		// buffers.
		(void)locate(i);
		append(bare, bare_name_of(exact));
		if (ends_in(bare, L".lnk")) {
			say(L"Skipped ", name, L": a shortcut; drop the file it leads to");
			continue;
		}
		if (!ends_in(bare, L".qvx")) {
			say(L"Skipped ", name, L": not a .qvx file");
			continue;
		}
		if (is_device_name(bare)) {
			say(L"Skipped ", name, L": Windows takes that name for a device; rename it");
			continue;
		}
		bool twice = false;
		for (int k = 0; k < given_count && !twice; k++)
			twice = same_file(look.file, looks[given[k].index].file);
		if (twice) {
			say(L"Skipped ", name, L": dropped twice");
			continue;
		}
		if (!SetCurrentDirectoryW(folder)) {
			number(code, GetLastError());
			say(L"Skipped ", name, L": its folder cannot be entered, Win32 error ", code);
			continue;
		}
		// What zelmoar.exe opens by the bare name, as Windows reads it
		// there, must be the file dropped.
		FileIdentity reached = {}, here = {}, output_now = {};
		if (identity_of(bare, 0, &reached, NULL) != 0 || !same_file(reached, look.file)) {
			say(L"Skipped ", name,
			    L": Windows would open another file in its place; rename it, or its folder");
			continue;
		}
		output_name_of(bare, output);
		const bool case_sensitive = folder_is_case_sensitive();
		if (identity_of(L".", FILE_FLAG_BACKUP_SEMANTICS, &here, NULL) != 0)
			here = {};
		if (identity_of(output, FILE_FLAG_BACKUP_SEMANTICS, &output_now, NULL) != 0)
			output_now = {};
		const wchar_t *earlier = earlier_with_output(here, output_now, output, case_sensitive);
		if (earlier != NULL) {
			say(L"Skipped ", name, L": ", earlier, L", dropped before it, writes ", output);
			continue;
		}
		skipped--;
		say(L"Converting ", name);
		DWORD run = 2;  // as for an input that cannot be opened
		if (!convert(bare, &run)) {
			number(code, GetLastError());
			say(L"zelmoar.exe did not start, Win32 error ", code,
			    L": it may be damaged, blocked or quarantined; extract it from the ZIP again");
		}
		Given &g = given[given_count++];
		g = {i, here, {}};
		if (identity_of(output, FILE_FLAG_BACKUP_SEMANTICS, &g.output, NULL) != 0)
			g.output = {};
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
	end_with(status);
}
