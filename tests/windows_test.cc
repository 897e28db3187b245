// What only a Windows user meets, under Wine: a run that Wine never starts,
// a batch file that logs a run, and zelmoar-drop.bat as Explorer starts it
// for files dropped on it.

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "run.h"
#include "what_the_tool_says.h"

namespace {

#ifdef ZELMOAR_WINE
// A launcher that Wine cannot start is tried again, then fails the test
// with a message that says so, never as a result of the tool.
ToolRun unstartable;
TEST_F(RunDirectory, ARunThatWineNeverStartsFailsWithAMessage)
{
	unstartable = {.dir = dir, .scratch = scratch, .args = {"fw.qvx"}};
	unstartable.build.launcher = (scratch / "no-such-launcher.exe").string();
	EXPECT_NONFATAL_FAILURE((void)run_tool(unstartable), "Wine did not start the run in 3 attempts");
}

// A batch file as a Windows user writes one: both streams into a log, the
// status read back from %ERRORLEVEL%, which cmd expands line by line.
TEST_F(RunDirectory, BatchFileLogsBothStreamsAndReadsTheErrorLevel)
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

// zelmoar-drop.bat as Explorer starts it for files dropped on it, or sent
// to it: cmd /c with their full paths, from a folder of its own. Each runs
// inside its own folder by its bare name; the window then waits for a
// key, which standard input other than a console gives at once.
TEST_F(RunDirectory, DropTargetConvertsEachFileBesideItself)
{
	const std::string drop = "Z:" + (fs::path(ZELMOAR_BINARY).parent_path() / "zelmoar-drop.bat").string();
	const std::string wait = "Press any key to close this window.\r\n";
	// How a dropped file fares.
	enum Fate { converted, output_is_a_directory, input_is_a_directory };
	const std::string image = image_bytes(2048);
	// clang-format off
	const struct {
		const char *what;
		std::vector<std::pair<std::string, Fate>> files;  // dropped, in this order, under the run's directory
		std::string redirection;
		std::string lines;
		long long status;
	} drops[] = {
		{"a file in folders with a dot and a blank", {{"Users/john.doe/My Files/fw.qvx", converted}}, "",
		 fw_lines + all_done + wait, 0},
		{"two files, the second failing", {{"a/fw.qvx", converted}, {"b/fw.qvx", output_is_a_directory}}, "",
		 fw_lines + all_done + fw_lines + error_create("fw.bin") + wait, 3},
		{"two files, the first failing", {{"a/fw.qvx", output_is_a_directory}, {"b/fw.qvx", converted}}, "",
		 fw_lines + error_create("fw.bin") + fw_lines + all_done + wait, 3},
		{"two files failing, each its own way", {{"a/fw.qvx", output_is_a_directory}, {"b/fw.qvx", input_is_a_directory}},
		 "", fw_lines + error_create("fw.bin") + error_open("fw.qvx") + wait, 3},
		{"standard input from NUL", {{"Users/john.doe/My Files/fw.qvx", converted}}, " < NUL",
		 fw_lines + all_done + wait, 0},
		{"no file", {}, "", "Drop .qvx files on zelmoar-drop.bat to convert them.\r\n" + wait, 0},
	};
	// clang-format on
	for (const auto &c : drops) {
		SCOPED_TRACE(c.what);
		fs::remove_all(dir);
		fs::create_directories(dir / "elsewhere");
		std::string line = "\"\"" + drop + "\"";
		for (const auto &[file, fate] : c.files) {
			fs::create_directories((dir / file).parent_path());
			if (fate == input_is_a_directory)
				fs::create_directory(dir / file);
			else
				spit(dir / file, image);
			if (fate == output_is_a_directory)
				fs::create_directory((dir / file).parent_path() / "fw.bin");
			std::string windows = "Z:" + (dir / file).string();
			std::replace(windows.begin(), windows.end(), '/', '\\');
			line += " \"" + windows + "\"";
		}
		line += c.redirection + "\"";
		Build b;
		b.prefix = {"timeout", "-s", "KILL", "60"};  // a wait that never ends fails the row
		Result result = run_tool({.dir = dir / "elsewhere",
		                          .scratch = scratch,
		                          .windows = {.command_line = line.c_str(), .cmd = true},
		                          .build = b});
		compare_streams({c.lines, "", c.status}, {}, result, scratch);
		for (const auto &[file, fate] : c.files) {
			const fs::path output = (dir / file).parent_path() / "fw.bin";
			if (fate == converted) {
				EXPECT_TRUE(slurp(output) == even_bytes(image)) << output << " is not beside its input";
			} else {
				EXPECT_EQ(fs::exists(output), fate == output_is_a_directory) << output;
			}
		}
		EXPECT_TRUE(fs::is_empty(dir / "elsewhere")) << "a file landed in the folder it started in";
	}
}
#endif

}  // namespace
