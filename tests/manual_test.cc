// The manual page against the tool, by running it, on the page as its users
// read it: mandoc's rendering (the ZIP's README.txt for the Windows build).
// Every display is run as it shows; every .Ql and .Dl literal, display,
// message line and row of the naming table must show exactly as the source
// means it; DIAGNOSTICS and EXIT STATUS are held against what runs print,
// and DIAGNOSTICS against every message line the tests know of
// (what_the_tool_says.h). The source gives only what users never see: the
// files a display needs. The page is the one this build configured
// (ZELMOAR_MANUAL_PAGE); no other text of the tool's is copied here, so the
// page and the tool are compared with each other.

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/rendered_page_testing.h"
#include "harness.h"
#include "what_the_tool_says.h"

namespace {

using Lines = std::vector<std::string>;

bool starts(const std::string &text, const std::string &prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

std::string trimmed(const std::string &line)
{
	size_t from = line.find_first_not_of(' '), to = line.find_last_not_of(' ');
	return from == std::string::npos ? "" : line.substr(from, to - from + 1);
}

// Runs of blanks and line ends as one blank: where mandoc breaks a line.
std::string flowing(const std::string &text) { return std::regex_replace(text, std::regex("[ \n]+"), " "); }

// ---- The page as users read it ------------------------------------------------

struct Page {
	Lines source;         // the mdoc source, as this system's page shows it
	Lines styled, plain;  // mandoc's rendering, with and without overstrikes
	Lines users;          // what users of this build read: the rendering, or README.txt
	Lines groff;          // groff's rendering, plain
};

// The source with every line that this system's page does not show made
// empty, the lines of its conditions too, so that each keeps its number.
// The page knows one condition: its register windows, set or not.
Lines as_shown_here(const Lines &source)
{
	const std::regex set(R"(^\.nr windows ([01])$)"), begins(R"(^\.if (!?)\\n\[windows\] \\\{\\$)");
	bool windows = false;
	// Whether each block the line stands in shows, the outermost first.
	std::vector<bool> blocks;
	auto shows = [&] { return std::find(blocks.begin(), blocks.end(), false) == blocks.end(); };
	Lines out;
	std::smatch m;
	for (const std::string &line : source) {
		if (std::regex_match(line, m, set)) {
			windows = m[1] == "1";
			out.push_back("");
		} else if (std::regex_match(line, m, begins)) {
			blocks.push_back((m[1] == "!") != windows);
			out.push_back("");
		} else if (line == R"(.\})") {
			EXPECT_FALSE(blocks.empty()) << R"(a .\} that ends no block)";
			if (!blocks.empty())
				blocks.pop_back();
			out.push_back("");
		} else {
			EXPECT_FALSE(starts(line, ".if") || starts(line, ".ie") || starts(line, ".el"))
				<< "a condition of the page that the tests do not know: " << line;
			out.push_back(shows() ? line : "");
		}
	}
	EXPECT_TRUE(blocks.empty()) << "a block of the page that does not end";
	return out;
}

const Page &page()
{
	static const Page p = [] {
		Page loaded;
		std::ifstream in(ZELMOAR_MANUAL_PAGE);
		Lines source;
		for (std::string line; std::getline(in, line);)
			source.push_back(line);
		loaded.source = as_shown_here(source);
		std::string styled = rendered_page(ZELMOAR_MANUAL_PAGE);
		loaded.styled = lines_of(styled);
		loaded.plain = lines_of(without_overstrikes(styled));
#ifdef ZELMOAR_README_TXT
		loaded.users = lines_of(std::regex_replace(slurp(ZELMOAR_README_TXT), std::regex("\r\n"), "\n"));
#else
		loaded.users = loaded.plain;
#endif
		loaded.groff = lines_of(groff_page(ZELMOAR_MANUAL_PAGE));
		return loaded;
	}();
	return p;
}

// A section (or a subsection) of what users read.
Lines users_section(const std::string &heading, bool subsection = false)
{
	return section_lines(page().users, page().users, heading, subsection);
}

class ManualPage : public RunDirectory {
protected:
	void SetUp() override
	{
		RunDirectory::SetUp();
		ASSERT_FALSE(page().source.empty()) << "no manual page at " << ZELMOAR_MANUAL_PAGE;
		ASSERT_FALSE(page().plain.empty()) << "mandoc did not render " << ZELMOAR_MANUAL_PAGE;
#ifdef ZELMOAR_README_TXT
		ASSERT_FALSE(page().users.empty()) << "no README.txt at " << ZELMOAR_README_TXT;
#endif
	}
};

// ---- What the source means -----------------------------------------------------

// Text as mdoc writes it, its escapes undone.
std::string unescaped(const std::string &text)
{
	static const std::pair<std::string, std::string> escapes[] = {
		{"\\e", "\\"}, {"\\&", ""}, {"\\(dq", "\""}, {"\\-", "-"}, {"\\ ", " "}};
	std::string out;
	for (size_t i = 0; i < text.size();) {
		bool replaced = false;
		for (const auto &[from, to] : escapes)
			if (!replaced && text.compare(i, from.size(), from) == 0) {
				out += to;
				i += from.size();
				replaced = true;
			}
		if (!replaced)
			out += text[i++];
	}
	return out;
}

// The words of a macro line as written, a quoted one whole and without its
// quotes, escapes kept.
std::vector<std::string> raw_words(const std::string &line)
{
	std::vector<std::string> out;
	for (size_t i = 0; i < line.size();) {
		if (line[i] == ' ') {
			i++;
		} else if (line[i] == '"') {
			size_t end = line.find('"', i + 1);
			out.push_back(line.substr(i + 1, end - i - 1));
			i = end == std::string::npos ? line.size() : end + 1;
		} else {
			// An escaped blank, "\\ ", is part of the word.
			size_t end = i;
			while (end < line.size() && line[end] != ' ')
				end += line[end] == '\\' && end + 1 < line.size() ? 2 : 1;
			out.push_back(line.substr(i, end - i));
			i = end;
		}
	}
	return out;
}

// What a literal macro's words mean: mdoc's delimiters that stand apart at
// either end are punctuation around it; the rest, joined by blanks, is the
// literal, a lone "." in the middle included.
std::string meant(std::vector<std::string> words)
{
	auto delimiter = [](const std::string &w) { return w.size() == 1 && strchr(".,:;)]?!([", w[0]) != nullptr; };
	while (!words.empty() && delimiter(words.back()))
		words.pop_back();
	size_t first = 0;
	while (first < words.size() && delimiter(words[first]))
		first++;
	std::string text;
	for (size_t i = first; i < words.size(); i++)
		text.append(i > first ? " " : "").append(unescaped(words[i]));
	return text;
}

// Tabs of a display line as mandoc sets them: to the next of every eight
// columns of the display.
std::string tabs_expanded(const std::string &line)
{
	std::string out;
	for (char c : line)
		if (c == '\t')
			out.append(8 - out.size() % 8, ' ');
		else
			out += c;
	return out;
}

// ---- The displays ---------------------------------------------------------------

// How far a display stands in from the left margin of the page.
const size_t display_indent = 11;

// A display of the page, as its source lays it out and as users read it.
struct Display {
	size_t line;                                             // in the source, for the report
	std::vector<std::pair<std::string, std::string>> files;  // its "files:" comment: name, size, "dir" or "text"
	std::string text_name;                                   // its "file:" comment: it is the text of this file
	std::vector<size_t> texts;                               // the texts since the display before, by index
	Lines source;                                            // what the source means, tabs set
	Lines shown;                                             // as users read it
};

// Every display of the page, in order: from the source, its comments and
// what it means; from what users read, its lines, found after the display
// before it by its first line.
std::vector<Display> displays()
{
	std::vector<Display> out;
	Display next = {};
	std::vector<size_t> texts;
	const Lines &source = page().source;
	for (size_t i = 0; i < source.size(); i++) {
		const std::string &line = source[i];
		if (starts(line, ".\\\" files: ")) {
			std::string list = line.substr(11) + "; ";
			for (size_t at = 0, end; (end = list.find("; ", at)) != std::string::npos; at = end + 2) {
				std::string entry = list.substr(at, end - at);
				size_t blank = entry.rfind(' ');
				next.files.push_back({entry.substr(0, blank), entry.substr(blank + 1)});
			}
		} else if (starts(line, ".\\\" file: ")) {
			next.text_name = line.substr(10);
		} else if (starts(line, ".Bd -literal")) {
			next.line = i + 1;
			while (++i < source.size() && source[i] != ".Ed")
				next.source.push_back(tabs_expanded(unescaped(source[i])));
			if (next.text_name.empty()) {
				next.texts = texts;
				texts.clear();
			} else {
				texts.push_back(out.size());
			}
			out.push_back(next);
			next = {};
		}
	}
	const Lines &users = page().users;
	const std::string margin(display_indent, ' ');
	size_t at = 0;
	for (Display &d : out) {
		if (d.source.empty())
			continue;
		while (at < users.size() && users[at] != margin + d.source[0])
			at++;
		for (size_t k = 0; k < d.source.size() && at < users.size(); k++, at++)
			d.shown.push_back(users[at].substr(std::min(display_indent, users[at].size())));
	}
	return out;
}

// What a terminal shows: the carriage returns before line feeds are not
// seen.
std::string as_shown(const std::string &text) { return std::regex_replace(text, std::regex("\r\n"), "\n"); }

// cmd.exe's prompt names a folder a user may write, which stands for the
// one a display runs in.
const std::string shell_prompt = "$ ", cmd_folder = "C:\\Users\\ann\\fw", cmd_prompt = cmd_folder + "> ", more = "> ";

// text with every from replaced by to.
std::string replace_all(std::string text, const std::string &from, const std::string &to)
{
	for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
		text.replace(at, from.size(), to);
	return text;
}

// A display's commands and what they print, split at its prompts.
struct Session {
	bool cmd;  // cmd.exe's prompt, not the shell's
	std::vector<std::string> commands;
	std::string expected;
};

Session session_of(const Display &d)
{
	Session s = {starts(d.shown.at(0), cmd_prompt), {}, ""};
	const std::string &prompt = s.cmd ? cmd_prompt : shell_prompt;
	for (const std::string &l : d.shown) {
		if (starts(l, prompt))
			s.commands.push_back(l.substr(prompt.size()));
		else if (starts(l, more) && !s.commands.empty())
			s.commands.back().append("\n").append(l, more.size());
		else
			s.expected += l + "\n";
	}
	return s;
}

bool runs_commands(const Display &d)
{
	return d.text_name.empty() && !d.shown.empty() &&
	       (starts(d.shown[0], shell_prompt) || starts(d.shown[0], cmd_prompt));
}

std::string joined(const Lines &lines)
{
	std::string text;
	for (const std::string &l : lines)
		text += l + "\n";
	return text;
}

class Manual : public ManualPage {
protected:
	// A fresh folder for display d, with its files made and the texts
	// shown before it.
	fs::path prepared(const Display &d, const std::vector<Display> &all, const std::string &name)
	{
		fs::path here = dir / name;
		fs::create_directories(here);
		for (size_t t : d.texts)
			write_text(here / all[t].text_name, all[t]);
		for (const auto &entry : d.files) {
			const std::string &file = entry.first, &size = entry.second;
			fs::create_directories((here / file).parent_path());
			if (size == "dir") {
				fs::create_directories(here / file);
			} else if (size == "text") {
				auto text = std::find_if(all.begin(), all.end(),
				                         [&](const Display &t) { return t.text_name == file; });
				if (text == all.end())
					ADD_FAILURE_AT(ZELMOAR_MANUAL_PAGE, (int)d.line)
						<< "no display is the text of " << file;
				else
					write_text(here / file, *text);
			} else {
				spit(here / file, image_bytes(std::stoul(size)));
			}
		}
		return here;
	}

	// The text of a "file:" display; a batch file's lines end in CR LF.
	static void write_text(const fs::path &to, const Display &text)
	{
		std::string bytes = joined(text.shown);
		if (to.extension() == ".bat")
			bytes = std::regex_replace(bytes, std::regex("\n"), "\r\n");
		spit(to, bytes);
	}

	// A folder whose zelmoar is the build under test, for the front of PATH.
	std::string tool_folder()
	{
		fs::path bin = scratch / "bin", wrapper = bin / "zelmoar";
		fs::create_directories(bin);
		spit(wrapper, std::string("#!/bin/sh\nexec ") + emulator + " '" + ZELMOAR_BINARY + "' \"$@\"\n");
		fs::permissions(wrapper, fs::perms(0755));
		return bin.string();
	}

	// The environment of a shell a user runs commands in: the tool first on
	// PATH, the test's own PATH behind it without relative folders, which
	// find's -execdir refuses.
	std::vector<std::string> users_environment()
	{
		std::string path = tool_folder();
		const char *inherited = getenv("PATH");
		std::stringstream folders(inherited ? inherited : "/usr/bin:/bin");
		for (std::string folder; std::getline(folders, folder, ':');)
			if (starts(folder, "/"))
				path += ":" + folder;
		return {"PATH=" + path, "LC_ALL=C"};
	}

	// The session's commands in one shell, both streams in one pipe, as a
	// terminal shows them.
	std::string shell_output(const std::string &shell, const Session &s, const fs::path &here)
	{
		std::string script = "exec 2>&1\n";
		for (const std::string &c : s.commands)
			script += c + "\n";
		Launch r;
		r.argv = {shell, "-c", script};
		r.env = users_environment();
		r.cwd = here;
		r.streams = {.out = piped, .err = piped};
		return run(r, scratch).out;
	}

	// The session's commands typed at one prompt of cmd.exe, which finds
	// zelmoar.exe and zelmoar-drop.exe on PATH, as a console shows them:
	// without the banner with which cmd begins. The prompt's folder is
	// here, in the commands and in what they print.
	std::string cmd_output(const Session &s, const fs::path &here)
	{
		std::string typed;
		for (const std::string &c : s.commands)
			typed += replace_all(c, cmd_folder, on_z(here)) + "\r\n";
		const fs::path commands = scratch / "commands.txt";
		spit(commands, typed);
		const std::string file = commands.string();
		Result result = run_tool({.dir = here,
		                          .scratch = scratch,
		                          .streams = {.in = rewritten, .file = file.c_str()},
		                          .windows = {.typed = true}});
		const std::string banner = "Microsoft Windows ";
		std::string out = result.out;
		if (starts(out, banner))
			out.erase(0, out.find("\r\n") + 2);
		return replace_all(out + result.err, on_z(here), cmd_folder);
	}
};

// Each display shows what its source means, so that what users read and
// run is what was meant.
TEST_F(Manual, EveryDisplayShowsWhatItsSourceMeans)
{
	for (const Display &d : displays()) {
		if (d.shown != d.source)
			ADD_FAILURE_AT(ZELMOAR_MANUAL_PAGE, (int)d.line)
				<< "the display reads\n"
				<< joined(d.shown) << "where its source means\n"
				<< joined(d.source);
	}
}

// Every display of commands runs as it shows: the shell's on Linux, in dash
// and in bash, cmd.exe's on Windows.
TEST_F(Manual, EveryExamplePrintsWhatThePageShows)
{
	const std::vector<Display> all = displays();
	const std::string first = "zelmoar fw.qvx";
	bool first_ran = false;
	for (const Display &d : all) {
		if (!runs_commands(d))
			continue;
		const Session s = session_of(d);
		if (s.cmd != on_wine)
			continue;
		const std::vector<std::string> shells =
			s.cmd ? std::vector<std::string>{"cmd"} : std::vector<std::string>{"sh", "bash"};
		for (const std::string &shell : shells) {
			fs::path here = prepared(d, all, "display-" + std::to_string(d.line) + "-" + shell);
			std::string shown = as_shown(s.cmd ? cmd_output(s, here) : shell_output(shell, s, here));
			EXPECT_EQ(shown, s.expected)
				<< "the display at line " << d.line << " of the page, in " << shell << ", in " << here;
		}
		first_ran = first_ran || s.commands.at(0) == first;
	}
	EXPECT_TRUE(first_ran) << "the display whose first command is " << first << " was not found";
}

// Whether an inotifywait of the process group leader has set its watch:
// events before that are lost.
bool watch_set(pid_t leader)
{
	for (const auto &process : fs::directory_iterator("/proc")) {
		std::string stat = slurp(process.path() / "stat");
		size_t name_end = stat.rfind(')');
		if (stat.find("(inotifywait)") == std::string::npos || name_end == std::string::npos)
			continue;
		// After the name: the state, the parent, the process group.
		std::stringstream fields(stat.substr(name_end + 2));
		std::string state;
		long parent = 0, group = 0;
		fields >> state >> parent >> group;
		std::error_code gone;
		if (group != leader)
			continue;
		for (const auto &fd : fs::directory_iterator(process.path() / "fdinfo", gone))
			if (slurp(fd.path()).find("inotify wd:") != std::string::npos)
				return true;
	}
	return false;
}

// The watcher of Batch use converts each image once it is saved, whole,
// in dash and in bash: not while it is written, never again for the close
// of the input that its own run causes, and a failed run is told. What
// one conversion prints is what a run of the tool prints for it elsewhere.
TEST_F(Manual, TheWatcherConvertsEachSavedImageOnceAndWhole)
{
	if (on_wine)
		GTEST_SKIP() << "a shell recipe";
	if (!have_command("inotifywait"))
		GTEST_SKIP() << "needs inotifywait (inotify-tools)";
	const std::vector<Display> all = displays();
	auto watcher = std::find_if(all.begin(), all.end(), [](const Display &d) { return d.text_name == "watch.sh"; });
	ASSERT_NE(watcher, all.end()) << "the watcher, watch.sh, was not found";
	const std::string image = image_bytes(1048576), other = image_bytes(4096);
	// The image written in place in 64 KiB pieces, as dd bs=65536 writes it.
	auto in_pieces = [](const fs::path &to, const std::string &bytes) {
		FILE *f = fopen(to.c_str(), "wb");
		ASSERT_NE(f, nullptr);
		for (size_t at = 0; at < bytes.size(); at += 65536) {
			ASSERT_EQ(fwrite(bytes.data() + at, 1, std::min<size_t>(65536, bytes.size() - at), f),
			          std::min<size_t>(65536, bytes.size() - at));
			ASSERT_EQ(fflush(f), 0);
			usleep(20000);
		}
		ASSERT_EQ(fclose(f), 0);
	};
	auto moved_in = [](const fs::path &to, const std::string &bytes) {
		spit(to.parent_path() / "fw.tmp", bytes);
		fs::rename(to.parent_path() / "fw.tmp", to);
	};
	// clang-format off
	const struct {
		const char *what;
		std::function<void(const fs::path &)> before;  // the folder before the watcher starts
		std::vector<std::pair<std::function<void(const fs::path &, const std::string &)>, std::string>> saves;
	} situations[] = {
		{"an image written in 64 KiB pieces", {}, {{in_pieces, image}}},
		{"an image moved in", {}, {{moved_in, image}}},
		{"an image saved twice", {}, {{in_pieces, other}, {moved_in, image}}},
		{"an image whose run fails", [](const fs::path &here) { fs::create_directory(here / "fw.bin"); },
		 {{moved_in, image}}},
	};
	// clang-format on
	for (const auto &c : situations)
		for (const char *shell : {"sh", "bash"}) {
			SCOPED_TRACE(testing::Message() << c.what << ", in " << shell);
			const fs::path here = dir / c.what / shell,
				       reference = dir / c.what / (shell + std::string("-reference"));
			fs::create_directories(here);
			fs::create_directories(reference);
			if (c.before) {
				c.before(here);
				c.before(reference);
			}
			write_text(here / "watch.sh", *watcher);
			// What the watcher must have logged after each save: its run, and
			// its status where the run failed.
			std::vector<std::string> expected;
			for (const auto &save : c.saves) {
				spit(reference / "fw.qvx", save.second);
				Result by_hand = run_tool({.dir = reference, .scratch = scratch, .args = {"fw.qvx"}});
				std::string status =
					by_hand.status == 0 ? ""
							    : "fw.qvx: status " + std::to_string(by_hand.status) + "\n";
				expected.push_back((expected.empty() ? "" : expected.back()) + by_hand.out +
				                   by_hand.err + status);
			}
			const fs::path log = scratch / "watcher.log";
			spit(log, "");
			const std::string log_path = log.string();
			std::atomic<pid_t> pid = 0;
			Launch r;
			r.argv = {shell, "watch.sh"};
			r.env = users_environment();
			r.cwd = here;
			r.streams = {.out = appended, .err = appended, .file = log_path.c_str()};
			r.pid = &pid;
			r.own_process_group = true;  // so that the whole pipeline ends at once
			std::thread watching([&] { (void)run(r, scratch); });
			bool set = false;
			for (int waited = 0; waited < 1000 && !set; waited++) {
				usleep(10000);
				set = pid != 0 && watch_set(pid);
			}
			for (size_t k = 0; k < c.saves.size(); k++) {
				c.saves[k].first(here / "fw.qvx", c.saves[k].second);
				for (int waited = 0; waited < 1000 && slurp(log).size() < expected[k].size(); waited++)
					usleep(10000);
			}
			// Long enough for a run that its own close set off.
			std::this_thread::sleep_for(std::chrono::seconds(1));
			const std::string logged = slurp(log);
			kill(-pid, SIGTERM);
			watching.join();
			EXPECT_TRUE(set) << "the watcher set no watch";
			EXPECT_EQ(logged, expected.back());
			if (fs::is_regular_file(reference / "fw.bin")) {
				EXPECT_TRUE(slurp(here / "fw.bin") == slurp(reference / "fw.bin"))
					<< "fw.bin does not hold the even bytes of the last image";
			}
		}
}

// The Python recipe of Batch use reads the lines as bytes: a name that
// holds a Unicode line end cannot fake the last line, one that is not UTF-8
// shows its bytes as escapes, and the script ends with the tool's status.
TEST_F(Manual, ThePythonRecipeShowsTheLastLineOfAnyName)
{
	if (on_wine)
		GTEST_SKIP() << "a shell recipe";
	if (!have_command("python3"))
		GTEST_SKIP() << "needs python3";
	const std::vector<Display> all = displays();
	auto script =
		std::find_if(all.begin(), all.end(), [](const Display &d) { return d.text_name == "convert.py"; });
	ASSERT_NE(script, all.end()) << "the Python recipe, convert.py, was not found";
	// clang-format off
	const struct {
		const char *what;
		std::string name;
		bool exists;
		std::string printed;
		long long status;
	} names[] = {
		{"a missing name", "missing.qvx", false, "2 Error open file: missing.qvx\n", 2},
		{"a name with U+2028 before All done", "missing\xE2\x80\xA8" "All done.qvx", false,
		 "2 Error open file: missing\xE2\x80\xA8" "All done.qvx\n", 2},
		{"a name with U+0085 before All done", "missing\xC2\x85" "All done.qvx", false,
		 "2 Error open file: missing\xC2\x85" "All done.qvx\n", 2},
		{"a missing name that is not UTF-8", "caf\xE9.qvx", false, "2 Error open file: caf\\xe9.qvx\n", 2},
		{"a name that is not UTF-8", "caf\xE9.qvx", true, "0 All done\n", 0},
	};
	// clang-format on
	for (const auto &c : names) {
		SCOPED_TRACE(c.what);
		const fs::path here = dir / c.what;
		fs::create_directories(here);
		write_text(here / "convert.py", *script);
		if (c.exists)
			spit(here / c.name, image_bytes(100));
		Launch r;
		r.argv = {"python3", "convert.py", c.name};
		r.env = users_environment();
		r.cwd = here;
		r.streams = {.out = piped, .err = piped};
		Result result = run(r, scratch);
		EXPECT_EQ(result.out, c.printed);
		EXPECT_EQ(result.err, "");
		EXPECT_EQ(result.status, c.status);
	}
}

// The batch file of Batch use ends with the status of the run that failed,
// as cmd /c hands it on, and leaves an error level that a batch file that
// calls it can test. (Wine's call turns any failure into 1.)
TEST_F(Manual, TheBatchFileEndsWithTheFailingRunsStatus)
{
	if (!on_wine)
		GTEST_SKIP() << "a cmd.exe recipe";
	const std::vector<Display> all = displays();
	auto batch =
		std::find_if(all.begin(), all.end(), [](const Display &d) { return d.text_name == "convert.bat"; });
	ASSERT_NE(batch, all.end()) << "the batch file, convert.bat, was not found";
	// clang-format off
	const struct {
		const char *what;
		bool failing;  // b.bin is a directory, so that b.qvx fails
	} folders[] = {
		{"every image converts", false},
		{"the second image fails", true},
	};
	// clang-format on
	for (const auto &c : folders) {
		SCOPED_TRACE(c.what);
		const fs::path here = dir / c.what, reference = dir / (c.what + std::string(", by hand"));
		for (const fs::path &folder : {here, reference}) {
			fs::create_directories(folder);
			spit(folder / "a.qvx", image_bytes(100));
			spit(folder / "b.qvx", image_bytes(200));
			spit(folder / "c.qvx", image_bytes(300));
			if (c.failing)
				fs::create_directory(folder / "b.bin");
		}
		write_text(here / "convert.bat", *batch);
		spit(here / "caller.bat",
		     "@echo off\r\ncall convert.bat >nul\r\nif errorlevel 1 exit /b 1\r\nexit /b 0\r\n");
		// The status the batch file must end with: the first failing run's.
		long long status = 0;
		for (const char *image : {"a.qvx", "b.qvx", "c.qvx"})
			if (status == 0)
				status = run_tool({.dir = reference, .scratch = scratch, .args = {image}}).status;
		ASSERT_EQ(status != 0, c.failing);
		for (const char *line : {"convert.bat", "caller.bat"}) {
			SCOPED_TRACE(line);
			fs::remove(here / "a.bin");
			Result result = run_tool(
				{.dir = here, .scratch = scratch, .windows = {.command_line = line, .cmd = true}});
			EXPECT_EQ(result.status, line == std::string("convert.bat") ? status : status != 0);
			EXPECT_EQ(fs::exists(here / "c.bin"), !c.failing) << "the batch file went on after a failure";
		}
	}
}

// ---- Literals ---------------------------------------------------------------------

// How often text occurs in lines, each line apart.
size_t occurrences(const std::string &text, const Lines &lines)
{
	size_t n = 0;
	for (const std::string &line : lines)
		for (size_t at = line.find(text); at != std::string::npos; at = line.find(text, at + 1))
			n++;
	return n;
}

// A rendering of the page and how it quotes a .Ql literal.
struct Rendering {
	const char *what;
	const Lines &lines;
	const char *open, *close;
};

// The renderings users read: mandoc's (README.txt for the Windows build),
// whose ASCII quotes are a grave accent and an apostrophe, and on Linux
// groff's, which man shows, with two apostrophes.
std::vector<Rendering> renderings()
{
	std::vector<Rendering> out = {{"mandoc's rendering", page().users, "`", "'"}};
	if (!on_wine)
		out.push_back({"groff's rendering", page().groff, "'", "'"});
	return out;
}

// Every .Ql, .Li and .Dl literal shows as its source means it, and never
// broken across two lines: a user types what the page shows. On Windows
// nothing to type is quoted.
TEST_F(ManualPage, EveryLiteralShowsWhatItsSourceMeansOnOneLine)
{
	const Lines &source = page().source;
	bool checked_ql = false, checked_li = false, checked_dl = false;
	for (const Rendering &r : renderings()) {
		ASSERT_FALSE(r.lines.empty()) << "no " << r.what;
		const std::string text = flowing(joined(r.lines));
		for (size_t i = 0; i < source.size(); i++) {
			std::vector<std::string> w = raw_words(source[i]);
			auto ql = std::find(w.begin(), w.end(), "Ql");
			std::string literal;
			if (!w.empty() && (w[0] == ".Ql" || (w[0].size() == 3 && w[0][0] == '.' && ql != w.end()))) {
				std::vector<std::string> after(w[0] == ".Ql" ? w.begin() + 1 : ql + 1, w.end());
				literal = r.open + meant(after) + r.close;
				checked_ql = checked_ql || meant(after) == "bin";
				// cmd.exe takes a quoted command for a program's name: what
				// a Windows user types is never quoted.
				if (on_wine && meant(after).find(' ') != std::string::npos)
					ADD_FAILURE_AT(ZELMOAR_MANUAL_PAGE, (int)i + 1)
						<< literal
						<< " quotes what a user types; a .Li or .Dl shows it as it is typed";
			} else if (!w.empty() && (w[0] == ".Li" || w[0] == ".Dl")) {
				literal = meant({w.begin() + 1, w.end()});
				checked_li = checked_li || w[0] == ".Li";
				checked_dl = checked_dl || w[0] == ".Dl";
			} else {
				continue;
			}
			size_t anywhere = occurrences(literal, {text}), on_one_line = occurrences(literal, r.lines);
			if (anywhere == 0)
				ADD_FAILURE_AT(ZELMOAR_MANUAL_PAGE, (int)i + 1) << literal << " is not in " << r.what;
			else if (on_one_line < anywhere)
				ADD_FAILURE_AT(ZELMOAR_MANUAL_PAGE, (int)i + 1)
					<< literal << " breaks across two lines in " << r.what;
		}
	}
	EXPECT_TRUE(checked_ql) << "the literal `bin' was not found in the source";
	EXPECT_TRUE(checked_li) << "no .Li literal was found in the source";
	EXPECT_TRUE(checked_dl) << "the report's example, a .Dl, was not found in the source";
}

// Every line users read, the displays' included, fits a terminal of 80
// columns.
TEST_F(ManualPage, EveryLineFitsEightyColumns)
{
	const size_t columns = 80;
	for (const Rendering &r : renderings()) {
		ASSERT_FALSE(r.lines.empty()) << "no " << r.what;
		for (const std::string &line : r.lines)
			EXPECT_LE(line.size(), columns) << "in " << r.what << ":\n" << line;
	}
}

// ---- Message lines and exit statuses --------------------------------------------

// Runs that between them print every message line and end with every
// status.
struct Scenario {
	const char *what;
	std::vector<std::string> args;
	std::vector<std::pair<std::string, size_t>> images;
	const char *directory = nullptr;
	Streams streams = {};
	bool sparse_giant = false;  // fw.qvx grown to 4 GiB, over any cap
};
// clang-format off
const Scenario scenarios[] = {
	{"no argument", {}, {}},
	{"a conversion", {"fw.qvx"}, {{"fw.qvx", 2048}}},
	{"a QZ7 image", {"fw.qvx"}, {{"fw.qvx", 1024}}},
	{"an image over the cap", {"fw.qvx"}, {{"fw.qvx", 100}}, nullptr, {}, true},
	{"a missing input", {"missing.qvx"}, {}},
	{"a directory named like the output", {"fw.qvx"}, {{"fw.qvx", 100}}, "fw.bin"},
	{"standard output full", {"fw.qvx"}, {{"fw.qvx", 100}}, nullptr, {.out = dev_full}},
};
// clang-format on

struct Ran {
	const Scenario *scenario;
	Result result;
};

// A message line of DIAGNOSTICS as a pattern: its words as shown, and
// anything for an argument, which the page underlines.
struct MessageLine {
	std::string text;
	std::regex pattern;
	std::string body;  // what the page says of it, flowing
	bool printed = false;
};

std::string regex_quoted(const std::string &text)
{
	return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// The items of the list of message lines: each tag, at the list's left
// margin, stands on a line of its own with what is said of it indented
// below.
std::vector<MessageLine> message_lines()
{
	const Lines styled = section_lines(page().plain, page().styled, "Message lines", true);
	const Lines plain = section_lines(page().plain, page().plain, "Message lines", true);
	std::vector<MessageLine> out;
	for (size_t i = 0; i + 1 < plain.size(); i++) {
		if (plain[i].empty() || indent_of(plain[i]) != indent_of(plain[0]) ||
		    indent_of(plain[i + 1]) <= indent_of(plain[i]))
			continue;
		std::string text, pattern;
		const std::string &tag = styled[i];
		for (size_t c = indent_of(plain[i]); c < tag.size();) {
			bool underlined = tag[c] == '_' && c + 2 < tag.size() && tag[c + 1] == '\b';
			if (underlined) {
				std::string word;
				while (c + 2 < tag.size() && tag[c] == '_' && tag[c + 1] == '\b') {
					word += tag[c + 2];
					c += 3;
				}
				text += "<" + word + ">";
				pattern += ".+";
			} else {
				char shown = c + 2 < tag.size() && tag[c + 1] == '\b' ? tag[c + 2] : tag[c];
				c += c + 2 < tag.size() && tag[c + 1] == '\b' ? 3 : 1;
				text += shown;
				pattern += regex_quoted(std::string(1, shown));
			}
		}
		std::string body;
		for (size_t k = i + 1;
		     k < plain.size() && (plain[k].empty() || indent_of(plain[k]) > indent_of(plain[i])); k++)
			body += plain[k] + "\n";
		out.push_back({text, std::regex(pattern), flowing(body)});
	}
	return out;
}

// The report's form, from its example under DIAGNOSTICS: any number for its
// number, any eight hexadecimal digits for its location, and the line end
// of every line.
std::regex report_form()
{
	std::vector<std::string> parts;
	for (const std::string &line : users_section("Fatal input and output failures", true))
		if (starts(trimmed(line), "Runtime error ") && parts.empty()) {
			std::stringstream words(trimmed(line));
			for (std::string w; words >> w;)
				parts.push_back(std::regex_match(w, std::regex("[0-9]+"))        ? "[0-9]+"
				                : std::regex_match(w, std::regex("[0-9A-F]{8}")) ? "[0-9A-F]{8}"
				                                                                 : regex_quoted(w));
		}
	EXPECT_FALSE(parts.empty()) << "no example of the report under DIAGNOSTICS";
	std::string pattern;
	for (const std::string &part : parts)
		pattern.append(pattern.empty() ? "" : " ").append(part);
	return std::regex(pattern.append("\r\n"));
}

class ManualRuns : public ManualPage {
protected:
	void SetUp() override
	{
		ManualPage::SetUp();
		if (HasFatalFailure())
			return;
		for (const Scenario &s : scenarios) {
			fs::path here = dir / s.what;
			fs::create_directories(here);
			for (const auto &[name, size] : s.images)
				spit(here / name, image_bytes(size));
			if (s.directory)
				fs::create_directories(here / s.directory);
			if (s.sparse_giant)
				fs::resize_file(here / "fw.qvx", (uintmax_t)1 << 32);
			runs.push_back(
				{&s,
			         run_tool({.dir = here, .scratch = scratch, .args = s.args, .streams = s.streams})});
		}
	}
	std::vector<Ran> runs;
};

TEST_F(ManualRuns, EveryMessageLineIsOneTheToolPrints)
{
	std::vector<MessageLine> page_lines = message_lines();
	ASSERT_FALSE(page_lines.empty()) << "no message line found under DIAGNOSTICS";
	// The first is the usage text: its title, an empty line, and a last
	// line that what the page says of it shows.
	const std::string &usage_text = runs[0].result.out;
	size_t title_end = usage_text.find("\r\n\r\n");
	ASSERT_NE(title_end, std::string::npos) << usage_text;
	EXPECT_EQ(usage_text.substr(0, title_end), page_lines[0].text);
	const std::string last = usage_text.substr(title_end + 4, usage_text.size() - title_end - 6);
	EXPECT_NE(page_lines[0].body.find(last), std::string::npos)
		<< "the usage text's last line, " << last << ", is not in its item of DIAGNOSTICS";
	EXPECT_EQ(usage_text.substr(usage_text.size() - 2), "\r\n");
	page_lines[0].printed = true;
	for (size_t r = 1; r < runs.size(); r++) {
		const std::string &out = runs[r].result.out;
		ASSERT_TRUE(out.empty() || out.substr(out.size() - 2) == "\r\n") << runs[r].scenario->what;
		for (size_t at = 0, end; (end = out.find("\r\n", at)) != std::string::npos; at = end + 2) {
			std::string line = out.substr(at, end - at);
			std::vector<std::string> matching;
			for (MessageLine &m : page_lines)
				if (std::regex_match(line, m.pattern)) {
					m.printed = true;
					matching.push_back(m.text);
				}
			if (matching.empty()) {
				const std::string told =
					"\"" + line + "\", printed for " + runs[r].scenario->what +
					", is no message line of DIAGNOSTICS: " + where_message_lines_stand;
				GTEST_NONFATAL_FAILURE_(told.c_str());
				continue;
			}
			EXPECT_EQ(matching, std::vector<std::string>{matching[0]})
				<< "\"" << line << "\", printed for " << runs[r].scenario->what
				<< ", is more than one item";
		}
	}
	for (const MessageLine &m : page_lines)
		if (!m.printed)
			GTEST_NONFATAL_FAILURE_(
				("\"" + m.text +
			         "\" of the manual page's DIAGNOSTICS was printed by no run: a message line "
			         "stands there and in tests/what_the_tool_says.h, and a changed one changes "
			         "both")
					.c_str());
	// And it lists every line the tool can print, also one that no run
	// here prints.
	std::set<std::string> listed, known(every_message_line.begin(), every_message_line.end());
	for (const MessageLine &m : page_lines)
		listed.insert(m.text);
	const struct {
		const std::set<std::string> &lines, &other;
		const char *of, *not_in;
	} sides[] = {{known, listed, "tests/what_the_tool_says.h", "DIAGNOSTICS"},
	             {listed, known, "DIAGNOSTICS", "tests/what_the_tool_says.h"}};
	for (const auto &side : sides)
		for (const std::string &text : side.lines)
			if (!side.other.count(text)) {
				std::string told =
					"\"" + text + "\" of " + side.of + " is not in " + side.not_in + ": ";
				told += where_message_lines_stand;
				GTEST_NONFATAL_FAILURE_(told.c_str());
			}
	// As the Windows build's README.txt shows them too.
	const Lines shown = users_section("Message lines", true);
	for (const MessageLine &m : page_lines) {
		std::string plain = std::regex_replace(m.text, std::regex("<([^>]*)>"), "$1");
		bool found = std::any_of(shown.begin(), shown.end(),
		                         [&](const std::string &l) { return trimmed(l) == plain; });
		EXPECT_TRUE(found) << "\"" << plain << "\" is not among the message lines users read";
	}
}

TEST_F(ManualRuns, ExitStatusListsTheStatusesTheToolEndsWith)
{
	std::set<long long> listed, ended;
	bool fatal_item = false;
	const Lines items = users_section("EXIT STATUS");
	for (const std::string &line : items) {
		if (line.empty() || indent_of(line) != indent_of(items[0]))
			continue;
		std::string first = trimmed(line).substr(0, trimmed(line).find(' '));
		if (!first.empty() && first.find_first_not_of("0123456789") == std::string::npos)
			listed.insert(std::stoll(first));
		fatal_item = fatal_item || starts(trimmed(line), "any other");
	}
	std::regex report_pattern = report_form();
	bool reported = false;
	for (const Ran &r : runs) {
		if (r.result.err.empty()) {
			ended.insert(r.result.status);
			continue;
		}
		EXPECT_TRUE(std::regex_match(r.result.err, report_pattern)) << r.result.err;
		EXPECT_NE(r.result.status, 0) << r.scenario->what;
		reported = true;
	}
	EXPECT_EQ(listed, ended) << "the statuses of EXIT STATUS are not the ones the tool ended with";
	EXPECT_TRUE(reported);
	EXPECT_TRUE(fatal_item) << "EXIT STATUS has no item for a fatal failure's error number";
}

// ---- The naming table ------------------------------------------------------------

TEST_F(ManualPage, EveryRowOfTheNamingTableGivesItsOutputName)
{
	const Lines lines = users_section("Output name", true);
	auto header = std::find_if(lines.begin(), lines.end(),
	                           [](const std::string &l) { return starts(trimmed(l), "input path"); });
	ASSERT_NE(header, lines.end()) << "no naming table under Output name";
	bool row_for_tar = false;
	size_t n = 0;
	for (auto row = header + 1; row != lines.end() && !row->empty(); ++row) {
		std::stringstream columns(*row);
		std::string path, name;
		columns >> path >> name;
		SCOPED_TRACE(testing::Message() << path << " gives " << name);
		row_for_tar = row_for_tar || (path == "fw.tar.qvx" && name == "fw.bin");
		// Deep enough for a path that climbs.
		fs::path here = dir / ("row-" + std::to_string(++n)) / "a" / "b";
		fs::create_directories(here);
		// Windows drops a name's trailing dot, and its folders end in a
		// backslash.
		std::string file = path, output = name;
		while (on_wine && file.back() == '.')
			file.pop_back();
		// A path into the system's own name of a drive, \\.\C:\, is run with
		// the run's folder for C:\; its output, the name of a network
		// computer, cannot be created, as the page says below the table.
		const std::string drive = "\\\\.\\C:\\";
		const bool network_output = on_wine && starts(name, "\\\\");
		if (on_wine && starts(path, drive)) {
			file = path.substr(drive.size());
			path = "\\\\.\\" + on_z(here) + "\\" + file;
		}
		if (on_wine) {
			std::replace(file.begin(), file.end(), '\\', '/');
			std::replace(output.begin(), output.end(), '\\', '/');
		}
		fs::path input = (here / file).lexically_normal();
		fs::create_directories(input.parent_path());
		const std::string image = image_bytes(64);
		spit(input, image);
		const Snapshot before = snapshot(dir);
		Result result = run_tool({.dir = here, .scratch = scratch, .args = {path}});
		if (network_output) {
			const std::string line = "Error create file " + name + "\r\n";
			EXPECT_EQ(result.status, 3) << result.out;
			EXPECT_TRUE(result.out.size() > line.size() &&
			            result.out.substr(result.out.size() - line.size()) == line)
				<< result.out;
			EXPECT_TRUE(snapshot(dir) == before) << "a file appeared for " << path;
			continue;
		}
		EXPECT_EQ(result.status, 0) << result.out;
		EXPECT_TRUE(fs::exists(here / output) && slurp(here / output) == even_bytes(image)) << "no " << name;
	}
	EXPECT_TRUE(row_for_tar) << "the naming table's row for fw.tar.qvx was not found";
}

}  // namespace
