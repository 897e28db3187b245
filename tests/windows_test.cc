// What only a Windows user meets, under Wine: a run that Wine never starts,
// a batch file that logs a run, and zelmoar-drop.exe as Explorer starts it
// for files dropped on it.

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "harness.h"
#include "run/names.h"
#include "what_the_tool_says.h"

namespace {

class WindowsRun : public RunDirectory {};

#ifdef ZELMOAR_WINE
// A launcher that Wine cannot start is tried again, then fails the test
// with a message that says so, never as a result of the tool.
ToolRun unstartable;
TEST_F(WindowsRun, ARunThatWineNeverStartsFailsWithAMessage)
{
	unstartable = {.dir = dir, .scratch = scratch, .args = {"fw.qvx"}};
	unstartable.build.launcher = (scratch / "no-such-launcher.exe").string();
	EXPECT_NONFATAL_FAILURE((void)run_tool(unstartable), "Wine did not start the run in 3 attempts");
}

// A batch file as a Windows user writes one: both streams into a log, the
// status read back from %ERRORLEVEL%, which cmd expands line by line.
TEST_F(WindowsRun, BatchFileLogsBothStreamsAndReadsTheErrorLevel)
{
	// clang-format off
	const struct {
		const char *path;
		size_t size;
		std::string log;
		const char *errorlevel;
	} runs[] = {
		{"fw.qvx", 2048, fw_lines + all_done, "0"},
		{"missing.qvx", 0, error_open("missing.qvx"), "2"},
	};
	// clang-format on
	for (const auto &c : runs) {
		fs::remove_all(dir);
		fs::create_directory(dir);
		if (c.size > 0)
			spit(dir / c.path, image_bytes(c.size));
		spit(dir / "convert.bat", "@echo off\r\nzelmoar %1 > log.txt 2>&1\r\necho %ERRORLEVEL%\r\n");
		const std::string line = std::string("convert.bat ") + c.path;
		SCOPED_TRACE(c.path);
		Result result = run_tool(
			{.dir = dir, .scratch = scratch, .windows = {.command_line = line.c_str(), .cmd = true}});
		// cmd /c ends with the batch file's last error level.
		compare_streams({std::string(c.errorlevel) + "\r\n", "", std::stoll(c.errorlevel)}, {}, result,
		                scratch);
		EXPECT_EQ(slurp(dir / "log.txt"), c.log);
		if (c.size > 0) {
			EXPECT_TRUE(slurp(dir / "fw.bin") == even_bytes(image_bytes(c.size)));
		}
	}
}

// All done means the bytes are on the medium: the output is flushed after
// its last write and before the All done line, as Wine's relay trace shows
// the calls of the tool's thread (Wine cannot make the flush fail).
TEST_F(WindowsRun, AllDoneComesAfterTheOutputIsFlushed)
{
	spit(dir / "fw.qvx", image_bytes(2048));
	Build b;
	b.prefix = {"env", "WINEDEBUG=+relay"};
	Result result = run_tool({.dir = dir, .scratch = scratch, .args = {"fw.qvx"}, .build = b});
	EXPECT_EQ(result.out, fw_lines + all_done);
	EXPECT_EQ(result.status, 0);
	EXPECT_TRUE(slurp(dir / "fw.bin") == even_bytes(image_bytes(2048))) << "fw.bin is not the even bytes";
	// The output's one write of its 1024 bytes names the thread and the
	// handle; each call is "THREAD:Call KERNEL32.NAME(ARGUMENTS) ret=...".
	std::vector<std::string> calls;
	std::stringstream lines(result.err);
	for (std::string line; std::getline(lines, line);)
		if (line.find(":Call KERNEL32.") == 4)
			calls.push_back(line);
	auto output_write = std::find_if(calls.begin(), calls.end(), [](const std::string &c) {
		return c.find("KERNEL32.WriteFile(") != std::string::npos && c.find(",00000400,") != std::string::npos;
	});
	ASSERT_NE(output_write, calls.end()) << "no write of the output in the relay trace";
	const std::string thread = output_write->substr(0, 4),
			  handle = output_write->substr(output_write->find('(') + 1, 8);
	std::vector<std::string> after;  // the tool's calls after that write, by name and first argument
	for (auto c = output_write + 1; c != calls.end(); ++c)
		if (c->compare(0, 4, thread) == 0) {
			std::string name = c->substr(c->find("KERNEL32.") + 9, c->find('(') - c->find("KERNEL32.") - 9);
			std::string first = c->substr(c->find('(') + 1, 8);
			if (name == "WriteFile" || name == "FlushFileBuffers" || name == "CloseHandle")
				after.push_back(name + (first == handle                              ? " output"
				                        : c->find(",0000000a,") != std::string::npos ? " All done"
				                                                                     : " other"));
		}
	const auto at = [&](const std::string &call) {
		return std::find(after.begin(), after.end(), call) - after.begin();
	};
	EXPECT_LT(at("FlushFileBuffers output"), at("CloseHandle output")) << testing::PrintToString(after);
	EXPECT_LT(at("CloseHandle output"), at("WriteFile All done")) << testing::PrintToString(after);
	EXPECT_LT(at("WriteFile All done"), (long)after.size()) << testing::PrintToString(after);
	EXPECT_EQ(std::count(after.begin(), after.end(), "WriteFile output"), 0) << "written after its write";
}

// What a dropped file comes to.
enum Fate {
	converts,          // the tool converts it: its output appears
	failed_to_open,    // the tool runs, and refuses it: Error open file
	failed_to_create,  // the tool runs, and its output is a folder: Error create file
	failed_to_start,   // zelmoar.exe does not start
	// Not given to the tool, for the reason each line gives.
	skipped_as_missing,
	skipped_as_folder,
	skipped_as_shortcut,
	skipped_as_not_qvx,
	skipped_as_device,
	skipped_as_another_file,  // by its bare name, Windows opens another file
	skipped_as_twice,
	skipped_as_clash,  // its output is that of a name dropped before it
	not_reached,       // the program stops before it
};

struct Dropped {
	std::string name;  // under the run's directory, or a path of its own (C:\)
	Fate fate;
	// How the command line spells it, where not as its full path: {Z} is
	// the run's directory on Z:, {Y} the same on Y:, another letter for
	// the same folder, and {short:NAME} the short form of NAME there.
	std::string spelled = "";
	int clashes_with = -1;  // the earlier one whose output it has; -1: the one before it
};

// Where the two programs lie.
enum Programs {
	beside_the_build,
	drop_alone,                      // a copy of zelmoar-drop.exe alone in a folder
	beside_a_folder_named_the_tool,  // ... beside a folder named zelmoar.exe
	beside_an_empty_tool,            // ... beside a zelmoar.exe of 0 bytes
	beside_a_text_file_tool,         // ... beside a zelmoar.exe that is a text file
	in_a_folder_with_a_blank,        // copies of both
};

// The Windows path of a name under dir, or the name itself where it is one.
std::string windows_path(const fs::path &dir, const std::string &name)
{
	return name.size() >= 2 && name[1] == ':' ? name : on_z(dir / name);
}

// A name as the lines show it, in code page 437: é is byte 0x82, ø is not
// there.
std::string shown_in_437(std::string name)
{
	for (const auto &[utf8, oem] : {std::pair<std::string, std::string>{"\xC3\xA9", "\x82"}, {"\xC3\xB8", "?"}})
		for (size_t at; (at = name.find(utf8)) != std::string::npos;)
			name.replace(at, utf8.size(), oem);
	return name;
}

std::string bare_name(const std::string &path) { return path.substr(path.find_last_of("/\\") + 1); }

// The tool's output name for a bare name, by the tool's own rule.
std::string output_of(const std::string &bare)
{
	char name[longest_output_name + 1];
	output_name_of(bare.c_str(), name);
	return name;
}

// text with every from replaced by to.
std::string replaced(std::string text, const std::string &from, const std::string &to)
{
	for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
		text.replace(at, from.size(), to);
	return text;
}

// The short form (8.3) of a Windows path, as Windows gives it.
std::string short_path(const std::string &path, const fs::path &scratch)
{
	Launch l;
	l.argv = {wine_env, std::string(wine_prefixes) + "/user", "wine", wine_launcher};
	l.env = {"ZELMOAR_LAUNCH_SHORT=" + path};
	l.cwd = scratch;
	l.streams = {.out = piped, .err = piped};
	Result r = run(l, scratch);
	EXPECT_EQ(r.status, 0) << "no short form of " << path << ": " << r.err;
	return r.out;
}

// A dropped name as the command line spells it.
std::string spelling(const Dropped &d, const fs::path &dir, const fs::path &scratch)
{
	if (d.spelled.empty())
		return windows_path(dir, d.name);
	std::string text = replaced(replaced(d.spelled, "{Z}", on_z(dir)), "{Y}", "Y" + on_z(dir).substr(1));
	const size_t at = text.find("{short:");
	if (at != std::string::npos) {
		const size_t end = text.find('}', at);
		const std::string name = text.substr(at + 7, end - at - 7);
		text.replace(at, end - at + 1, short_path(on_z(dir / name), scratch));
	}
	return text;
}

// zelmoar-drop.exe as Explorer starts it for files dropped on it, or sent to
// it: CreateProcessW with its own path quoted and each file's full path,
// quoted where it holds a blank (and again with every one quoted), from a
// folder of its own, standard input not a console. Each .qvx file is
// converted inside its own folder by its bare name, which no shell reads,
// and only where that bare name opens the very file dropped; a name that
// cannot be opened, a folder, another kind of file, a device's name, a
// file dropped twice, and a second image of one output, its folder and its
// output known by their identities, are skipped; nothing else is written,
// nothing is written where a stream is a dropped file, and it never waits
// for a key.
TEST_F(WindowsRun, DropTargetConvertsEachDroppedImageBesideItselfAndNothingElse)
{
	const fs::path beside_the_tool = fs::path(ZELMOAR_BINARY).parent_path() / "zelmoar-drop.exe";
	// A folder on C:, another drive than the run's Z:.
	std::string other_drive = (fs::path(wine_prefixes) / "user/drive_c/zelmoar-drop-XXXXXX").string();
	ASSERT_NE(mkdtemp(other_drive.data()), nullptr);
	// Removed however the test ends: the prefix outlives it.
	struct Removed {
		fs::path path;
		~Removed()
		{
			std::error_code ignored;
			fs::remove_all(path, ignored);
		}
	} removed = {other_drive};
	const std::string on_c = "C:\\" + fs::path(other_drive).filename().string();
	std::vector<Dropped> twenty;
	for (int k = 1; k <= 20; k++)
		twenty.push_back({"f" + std::to_string(k) + "/fw.qvx", converts});
	const auto linked = [](const fs::path &top) { fs::create_directory_symlink("d", top / "dlink"); };
	// clang-format off
	const struct {
		const char *what;
		std::vector<std::pair<std::string, size_t>> files;  // under the run's directory, besides the dropped ones
		std::vector<Dropped> dropped;
		long long status;
		Programs programs = beside_the_build;
		std::function<void(const fs::path &top)> setup = nullptr;  // before the files are made
		Streams streams = {};  // the drop target's, where a stream goes to a file
		bool from_cmd = false;  // started by cmd.exe /c, which makes the streams' redirections
	} drops[] = {
		// cmd would take ^ for an escape, expand %OS% and !x!, split at ; , =
		// and run what follows &: each name reaches the tool whole.
		{"a caret beside the name without it", {{"w/cd.qvx", 100}}, {{"w/c^d.qvx", converts}}, 0},
		{"a variable beside its value", {{"w/xWindows_NT.qvx", 100}}, {{"w/x%OS%.qvx", converts}}, 0},
		{"a semicolon beside its halves", {{"w/i", 100}, {"w/j.qvx", 100}}, {{"w/i;j.qvx", converts}}, 0},
		{"a comma and an equals sign", {}, {{"w/k,l.qvx", converts}, {"w/m=n.qvx", converts}}, 0},
		{"an ampersand beside what follows it", {{"w/b.qvx", 100}}, {{"w/a&b.qvx", converts}}, 0},
		{"exclamation marks beside the name without them", {{"w/e.qvx", 100}}, {{"w/e!x!.qvx", converts}}, 0},
		{"brackets, blanks and an accent",
		 {}, {{"My Files/[v1] (copy).qvx", converts}, {"My Files/caf\xC3\xA9.QVX", converts}}, 0},
		{"a folder with a dot and a blank", {}, {{"Users/john.doe/My Files/fw.qvx", converts}}, 0},
		{"two fw.qvx in two folders", {}, {{"a/fw.qvx", converts}, {"b/fw.qvx", converts}}, 0},
		{"a folder inside the one before", {}, {{"w/fw.qvx", converts}, {"w/x/fw.qvx", converts}}, 0},
		{"two folders apart only in case", {}, {{"A/fw.qvx", converts}, {"a/fw.qvx", converts}}, 0},
		{"two images apart only in case, each output there already", {{"w/A.bin", 7}, {"w/a.bin", 8}},
		 {{"w/A.qvx", converts}, {"w/a.qvx", converts}}, 0},
		{"two images of one output", {}, {{"w/board.rev2.qvx", converts}, {"w/board.rev3.qvx", skipped_as_clash}}, 2},
		// One folder, spelled two ways: its identity tells.
		{"one folder and a link to it", {},
		 {{"d/fw.v1.qvx", converts}, {"dlink/fw.v2.qvx", skipped_as_clash}}, 2, beside_the_build, linked},
		{"one folder by its long and its short name", {},
		 {{"Long Folder Name/fw.v1.qvx", converts},
		  {"Long Folder Name/fw.v2.qvx", skipped_as_clash, "{short:Long Folder Name}\\fw.v2.qvx"}}, 2},
		{"one folder plainly and as \\\\?\\", {},
		 {{"w/fw.v1.qvx", converts}, {"w/fw.v2.qvx", skipped_as_clash, "\\\\?\\{Z}\\w\\fw.v2.qvx"}}, 2},
		{"one folder on two drive letters", {},
		 {{"w/fw.v1.qvx", converts}, {"w/fw.v2.qvx", skipped_as_clash, "{Y}\\w\\fw.v2.qvx"}}, 2},
		{"one image dropped twice", {}, {{"w/fw.qvx", converts}, {"w/fw.qvx", skipped_as_twice}}, 2},
		{"one image dropped twice, spelled two ways", {},
		 {{"w/fw.qvx", converts}, {"w/fw.qvx", skipped_as_twice, "{Y}\\w\\.\\fw.qvx"}}, 2},
		// A name that Windows' path rules would turn into another's.
		{"a trailing dot beside the name without it", {{"x/fw.qvx", 100}, {"x/fw.bin", 7}},
		 {{"x/fw.qvx.", skipped_as_not_qvx}}, 2},
		{"a trailing blank beside the name without it", {{"x/fw.qvx", 100}, {"x/fw.bin", 7}},
		 {{"x/fw.qvx ", skipped_as_not_qvx}}, 2},
		{"a folder with a trailing dot beside the one without it", {{"t/fw.qvx", 100}, {"t/fw.bin", 7}},
		 {{"t./fw.qvx", skipped_as_another_file}}, 2},
		{"a device's name", {}, {{"dev/com1.qvx", skipped_as_device}, {"dev/NUL.v1.qvx", skipped_as_device}}, 2},
		{"a device's name as \\\\?\\", {},
		 {{"dev/com1.qvx", skipped_as_device, "\\\\?\\{Z}\\dev\\com1.qvx"},
		  {"dev/nul.qvx", skipped_as_device, "\\\\?\\{Z}\\dev\\nul.qvx"}}, 2},
		{"a shortcut beside an output", {{"w/fw.bin", 7}}, {{"w/fw.qvx - Shortcut.lnk", skipped_as_shortcut}}, 2},
		{"a text file before an image of its output", {}, {{"w/fw.txt", skipped_as_not_qvx}, {"w/fw.qvx", converts}}, 2},
		{"a folder", {{"w/fw.qvx", 100}}, {{"w", skipped_as_folder}}, 2},
		{"a drive root", {}, {{"C:\\", skipped_as_folder}}, 2},
		{"a file on another drive, and one on this", {},
		 {{on_c + "\\fw.qvx", converts}, {"w/fw.qvx", converts}}, 0},
		{"20 files in 20 folders", {}, twenty, 0},
		{"a name the code page lacks", {}, {{"w/\xC3\xB8.qvx", failed_to_open}, {"w/fw.qvx", converts}}, 2},
		{"a name that is no file", {}, {{"w/missing.qvx", skipped_as_missing}, {"w/fw.qvx", converts}}, 2},
		{"two files, the second failing", {}, {{"a/fw.qvx", converts}, {"b/fw.qvx", failed_to_create}}, 3},
		{"two files, the first failing", {}, {{"a/fw.qvx", failed_to_create}, {"b/fw.qvx", converts}}, 3},
		{"two files failing, each its own way", {},
		 {{"a/fw.qvx", failed_to_create}, {"b/\xC3\xB8.qvx", failed_to_open}}, 3},
		{"a file failing after one skipped", {}, {{"w/x.txt", skipped_as_not_qvx}, {"w/fw.qvx", failed_to_create}}, 3},
		{"no file", {}, {}, 0},
		// Standard output or error is a dropped file: no line, no run.
		{"standard output appended to a dropped file", {}, {{"w/a.qvx", not_reached}, {"w/b.qvx", not_reached}},
		 2, beside_the_build, nullptr, {.out = appended, .file = "../w/a.qvx"}},
		{"standard error appended to a dropped file", {}, {{"w/a.qvx", not_reached}, {"w/b.qvx", not_reached}},
		 2, beside_the_build, nullptr, {.err = appended, .file = "../w/b.qvx"}},
		{"cmd's redirection of standard output to a dropped file", {},
		 {{"w/a.qvx", not_reached}, {"w/b.qvx", not_reached}},
		 2, beside_the_build, nullptr, {.out = appended, .file = "..\\w\\a.qvx"}, true},
		{"the program alone in a folder", {}, {{"w/fw.qvx", not_reached}}, 2, drop_alone},
		{"the program beside a folder named zelmoar.exe", {}, {{"w/fw.qvx", not_reached}}, 2,
		 beside_a_folder_named_the_tool},
		{"the program beside a zelmoar.exe of 0 bytes", {}, {{"w/fw.qvx", failed_to_start}}, 2,
		 beside_an_empty_tool},
		{"the program beside a zelmoar.exe that is text", {}, {{"a/fw.qvx", failed_to_start}, {"b/fw.qvx", failed_to_start}},
		 2, beside_a_text_file_tool},
		{"both programs in a folder with a blank", {}, {{"w/fw.qvx", converts}}, 0, in_a_folder_with_a_blank},
	};
	// clang-format on
	for (const auto &c : drops)
		for (bool every_name_quoted : {false, true}) {
			SCOPED_TRACE(testing::Message() << c.what << (every_name_quoted ? ", every name quoted" : ""));
			fs::remove_all(dir);
			fs::create_directories(dir / "elsewhere");
			for (const fs::path &made : fs::directory_iterator(other_drive))
				fs::remove_all(made);
			if (c.setup) {
				fs::create_directories(dir / "d");
				c.setup(dir);
			}
			for (const auto &[name, size] : c.files) {
				fs::create_directories((dir / name).parent_path());
				spit(dir / name, image_bytes(size));
			}
			// What each file must hold afterwards, by its Unix path.
			std::map<std::string, std::string> outputs;
			Build b;
			b.binary = beside_the_tool.string();
			if (c.programs != beside_the_build) {
				const fs::path folder =
					scratch / (c.programs == in_a_folder_with_a_blank ? "with blank" : "alone");
				fs::create_directories(folder);
				b.binary = (folder / "zelmoar-drop.exe").string();
				fs::copy_file(beside_the_tool, b.binary, fs::copy_options::overwrite_existing);
				const fs::path tool = folder / "zelmoar.exe";
				fs::remove_all(tool);
				if (c.programs == in_a_folder_with_a_blank)
					fs::copy_file(ZELMOAR_BINARY, tool);
				else if (c.programs == beside_a_folder_named_the_tool)
					fs::create_directory(tool);
				else if (c.programs == beside_an_empty_tool)
					spit(tool, "");
				else if (c.programs == beside_a_text_file_tool)
					spit(tool, "@echo off\r\necho not a program\r\n");
			}
			b.prefix = {"timeout", "-s", "KILL", "60"};  // a wait that never ends fails the row
			std::string line = "\"" + on_z(b.binary) + "\"", lines;
			int converted_files = 0, failed_runs = 0, skipped_files = 0;
			std::vector<std::string> spelled;
			for (size_t k = 0; k < c.dropped.size(); k++) {
				const Dropped &d = c.dropped[k];
				const bool on_c_drive = d.name.rfind(on_c, 0) == 0;
				const fs::path unix_path =
					on_c_drive ? fs::path(other_drive) / bare_name(d.name) : dir / d.name;
				if (d.fate == skipped_as_folder) {
					fs::create_directories(d.name == "C:\\" ? dir : unix_path);
				} else if (d.fate != skipped_as_missing) {
					fs::create_directories(unix_path.parent_path());
					if (!fs::exists(unix_path))
						spit(unix_path, image_bytes(1000 + k));
				}
				if (d.fate == failed_to_create)
					fs::create_directory(unix_path.parent_path() / output_of(bare_name(d.name)));
				spelled.push_back(spelling(d, dir, scratch));
				const std::string &path = spelled.back();
				line += every_name_quoted || path.find(' ') != std::string::npos ? " \"" + path + "\""
				                                                                 : " " + path;
				const std::string bare = shown_in_437(bare_name(d.name)), shown = shown_in_437(path);
				const std::string output = output_of(bare);
				const std::string skipped = "Skipped " + shown + ": ";
				if (d.fate >= skipped_as_missing && d.fate <= skipped_as_clash)
					skipped_files++;
				switch (d.fate) {
				case converts:
					lines += "Converting " + shown + "\r\n" + converted(bare, output) + all_done;
					outputs[(unix_path.parent_path() / output_of(bare_name(d.name))).string()] =
						even_bytes(slurp(unix_path));
					converted_files++;
					break;
				case failed_to_open:
					lines += "Converting " + shown + "\r\n" + error_open(bare);
					failed_runs++;
					break;
				case failed_to_create:
					lines += "Converting " + shown + "\r\n" + converted(bare, output) +
					         error_create(output);
					failed_runs++;
					break;
				case failed_to_start:
					lines += "Converting " + shown + "\r\n" +
					         "zelmoar.exe did not start, Win32 error 193: it may be damaged, "
					         "blocked or "
					         "quarantined; extract it from the ZIP again\r\n";
					failed_runs++;
					break;
				case skipped_as_missing:
					lines += skipped + "no such file\r\n";
					break;
				case skipped_as_folder:
					lines += skipped + "a folder, not a file\r\n";
					break;
				case skipped_as_shortcut:
					lines += skipped + "a shortcut; drop the file it leads to\r\n";
					break;
				case skipped_as_not_qvx:
					lines += skipped + "not a .qvx file\r\n";
					break;
				case skipped_as_device:
					lines += skipped + "Windows takes that name for a device; rename it\r\n";
					break;
				case skipped_as_another_file:
					lines += skipped +
					         "Windows would open another file in its place; rename it, or its "
					         "folder\r\n";
					break;
				case skipped_as_twice:
					lines += skipped + "dropped twice\r\n";
					break;
				case skipped_as_clash:
					lines += skipped +
					         shown_in_437(spelled.at(d.clashes_with < 0 ? k - 1
					                                                    : (size_t)d.clashes_with)) +
					         ", dropped before it, writes " + output + "\r\n";
					break;
				case not_reached:
					break;
				}
			}
			const bool to_a_dropped_file = to_file(c.streams.out) || to_file(c.streams.err);
			if (to_a_dropped_file) {
				lines = "";
			} else if (c.programs == drop_alone || c.programs == beside_a_folder_named_the_tool) {
				lines = "There is no zelmoar.exe beside zelmoar-drop.exe, in " +
				        on_z(scratch / "alone/zelmoar.exe") + "\r\n" +
				        "Extract both from the ZIP into one folder, and drop files on zelmoar-drop.exe "
				        "there or on a shortcut to it; an antivirus may have quarantined "
				        "zelmoar.exe.\r\n";
			} else if (c.dropped.empty()) {
				lines = "Drop .qvx files on zelmoar-drop.exe to convert them, each beside itself.\r\n";
			} else {
				lines += std::to_string(converted_files) + " converted, " +
				         std::to_string(failed_runs) + " failed, " + std::to_string(skipped_files) +
				         " skipped\r\n";
			}
			if (c.from_cmd)
				line = "\"" + line + "\"";  // cmd /c drops the first quote and the last
			const Snapshot before = snapshot(dir), before_on_c = snapshot(other_drive);
			Result result = run_tool({.dir = dir / "elsewhere",
			                          .scratch = scratch,
			                          .streams = c.streams,
			                          .windows = {.command_line = line.c_str(), .cmd = c.from_cmd},
			                          .build = b});
			compare_streams({lines, "", c.status}, c.streams, result, scratch);
			if (to_a_dropped_file) {
				EXPECT_EQ(result.out, "");
			}
			// Every file as it was, but the outputs, which hold their
			// inputs' even bytes.
			for (const auto &[top, was] : {std::pair{dir, before}, {fs::path(other_drive), before_on_c}}) {
				Snapshot now = snapshot(top);
				for (const auto &[name, bytes] : now) {
					auto output = outputs.find((top / name).string());
					auto old = was.find(name);
					if (output != outputs.end()) {
						EXPECT_TRUE(bytes == output->second)
							<< name << " does not hold its input's even bytes";
						outputs.erase(output);
					} else if (old == was.end()) {
						ADD_FAILURE() << name << " appeared";
					} else {
						EXPECT_TRUE(bytes == old->second) << name << " changed";
					}
				}
				for (const auto &[name, bytes] : was)
					EXPECT_TRUE(now.count(name)) << name << " vanished";
			}
			for (const auto &[name, bytes] : outputs)
				ADD_FAILURE() << "no output " << name;
		}
}

// An X server of the test's own, for console windows: Xvfb on a display of
// the process's own number, ended with the test.
class XServer {
public:
	XServer()
	{
		if (!have_command("Xvfb"))
			return;
		// The first free display from one of the process's own.
		int number = 300 + getpid() % 4000;
		while (fs::exists("/tmp/.X11-unix/X" + std::to_string(number)))
			number++;
		display = ":" + std::to_string(number);
		const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
		std::vector<std::string> words = {"Xvfb", display, "-screen", "0", "1024x768x24", "-nolisten", "tcp"};
		std::vector<char *> argv;
		for (std::string &w : words)
			argv.push_back(w.data());
		argv.push_back(nullptr);
		if (posix_spawnp(&pid, "Xvfb", nullptr, nullptr, argv.data(), environ) != 0)
			pid = 0;
		for (int waited = 0; pid != 0 && waited < 500 && !fs::exists(socket); waited++)
			usleep(10000);
	}
	~XServer()
	{
		if (pid == 0)
			return;
		kill(pid, SIGTERM);
		int status;
		(void)waitpid(pid, &status, 0);
	}
	bool running() const { return pid != 0; }
	std::string display;

private:
	pid_t pid = 0;
};

// zelmoar-drop.exe in a console window of its own, as Explorer opens one
// for a drop, Send To or a double-click: after its last line the window
// asks for a key and waits for one that types, so that its lines can be
// read (Shift, Alt, Alt+Tab, a key's release or a change of focus do not
// end it), also where zelmoar.exe is missing beside it. Its lines show
// every name as it is. Started inside a console that is not its own (from
// cmd.exe), or with standard input not its console, it never waits. The
// window needs a display, and a Wine prefix whose desktop is on it.
// Lines as a console window of 80 columns shows them: a longer one goes on
// in the next row. Each line here is shorter than a multiple of 80 (one of
// exactly 80 would also leave an empty row).
std::string in_a_window(const std::string &lines)
{
	const size_t columns = 80;
	std::string rows;
	for (size_t start = 0, end; (end = lines.find("\r\n", start)) != std::string::npos; start = end + 2) {
		const std::string line = lines.substr(start, end - start);
		size_t column = 0;
		for (size_t i = 0; i < line.size(); i++) {
			// A character begins at each byte that is not a UTF-8 continuation.
			if (((unsigned char)line[i] & 0xC0) != 0x80 && column++ == columns) {
				rows += "\r\n";
				column = 1;
			}
			rows += line[i];
		}
		rows += "\r\n";
	}
	return rows;
}

TEST_F(WindowsRun, DropTargetWaitsForAKeyThatTypesInAWindowOfItsOwnOnly)
{
	const XServer x;
	if (!x.running())
		GTEST_SKIP() << "needs Xvfb for a console window";
	const fs::path beside_the_tool = fs::path(ZELMOAR_BINARY).parent_path() / "zelmoar-drop.exe";
	const fs::path alone = scratch / "alone/zelmoar-drop.exe";
	fs::create_directories(alone.parent_path());
	fs::copy_file(beside_the_tool, alone);
	// A prefix of its own: its desktop lives on this X server.
	const OwnWinePrefix own("console", x.display);
	ASSERT_TRUE(own.made) << "no Wine prefix in " << own.path;
	const std::string drop = "\"" + on_z(beside_the_tool) + "\"", input = on_z(dir / "a/fw.qvx");
	const std::string unshown = on_z(dir / "a/\xC3\xB8.qvx");  // a name code page 437 lacks
	const std::string wait = "Press any key to close this window.\r\n", waited = "[waited for a key]\r\n",
			  did_not_wait = "[ended without waiting]\r\n";
	const std::string image = image_bytes(2048);
	const std::string lines =
		"Converting " + input + "\r\n" + fw_lines + all_done + "1 converted, 0 failed, 0 skipped\r\n";
	// clang-format off
	const struct {
		const char *what;
		std::string line;
		std::string window;
		long long status;
		bool from_cmd = false;
		bool output_is_a_folder = false;
		bool handed = false;  // its console its own, but standard input a file
		fs::path program = "";  // where not beside zelmoar.exe
	} starts[] = {
		{"a drop", drop + " " + input, lines + wait + waited, 0},
		{"a double-click", drop,
		 "Drop .qvx files on zelmoar-drop.exe to convert them, each beside itself.\r\n" + wait + waited, 0},
		{"a drop that fails", drop + " " + input,
		 "Converting " + input + "\r\n" + fw_lines + error_create("fw.bin") + "0 converted, 1 failed, 0 skipped\r\n" + wait +
		 waited, 3, false, true},
		// The window shows every name as it is; zelmoar.exe's own lines
		// stay in the code page.
		{"a name outside the code page", drop + " " + unshown,
		 "Converting " + unshown + "\r\n" + error_open("?.qvx") + "0 converted, 1 failed, 0 skipped\r\n" + wait + waited, 2},
		{"a copy without zelmoar.exe beside it", "\"" + on_z(alone) + "\" " + input,
		 in_a_window("There is no zelmoar.exe beside zelmoar-drop.exe, in " + on_z(alone.parent_path() / "zelmoar.exe") + "\r\n"
		 "Extract both from the ZIP into one folder, and drop files on zelmoar-drop.exe there or on a shortcut "
		 "to it; an antivirus may have quarantined zelmoar.exe.\r\n") + wait + waited, 2, false, false, false, alone},
		// The window closes as cmd ends: nothing of it is left to read.
		{"cmd.exe in a window of its own", "\"" + drop + " " + input + "\"", did_not_wait, 0, true},
		{"a window of its own, standard input a file", drop + " " + input, lines + did_not_wait, 0, false, false, true},
	};
	// clang-format on
	for (const auto &c : starts) {
		SCOPED_TRACE(c.what);
		fs::remove_all(dir);
		fs::create_directories(dir / "a");
		spit(dir / "a/fw.qvx", image);
		spit(dir / "a/\xC3\xB8.qvx", image);
		if (c.output_is_a_folder)
			fs::create_directory(dir / "a/fw.bin");
		Build b;
		b.binary = c.program.empty() ? beside_the_tool.string() : c.program.string();
		b.prefix = {"timeout", "-s", "KILL", "120"};  // a wait that never ends fails the row
		b.wine_prefix = own.path;
		Result result = run_tool({.dir = dir,
		                          .scratch = scratch,
		                          .windows = {.command_line = c.line.c_str(),
		                                      .cmd = c.from_cmd,
		                                      .own_console_on = x.display.c_str(),
		                                      .own_console_handed = c.handed},
		                          .build = b});
		compare_streams({c.window, "", c.status}, {}, result, scratch);
		const bool converts_it = c.status == 0 && c.line != drop;
		EXPECT_EQ(fs::exists(dir / "a/fw.bin"), converts_it || c.output_is_a_folder) << "a/fw.bin";
		if (fs::is_regular_file(dir / "a/fw.bin")) {
			EXPECT_TRUE(slurp(dir / "a/fw.bin") == even_bytes(image)) << "a/fw.bin is not the even bytes";
		}
	}
}
#endif

}  // namespace
