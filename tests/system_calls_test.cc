// What a run asks of the system, as strace sees it: nothing written where
// the output already holds its bytes, one call for a local input's file
// system, the report's closes and its one write.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "what_the_tool_says.h"

namespace {

class SystemCalls : public RunDirectory {};

// Converting again over its own earlier output writes nothing: the output
// already holds the even bytes. Its time becomes now, for make, except
// where its bytes are the image's own too (a blank or 1-byte image): the
// output may then be the input under another view, whose time must stay.
TEST_F(SystemCalls, ConvertingAgainOverItsOwnOutputWritesNothing)
{
	const bool traced = !on_wine && !emulated && have_command("strace");
	// clang-format off
	const struct {
		const char *what;
		std::string image;
		bool timed;
	} images[] = {
		{"a random image", image_bytes(2048), true},
		// Its output read back past the first chunk.
		{"a random image of 20000 bytes", image_bytes(20000), true},
		{"a blank image", std::string(2048, '\xFF'), false},
		{"a zeroed QZ7 image", std::string(1024, '\0'), false},
		{"a blank capped image", std::string(2000000, '\xFF'), false},
		{"a 1-byte image", image_bytes(1), false},
		{"a random QZ7 image", image_bytes(1024), true},
	};
	// clang-format on
	for (const auto &c : images) {
		SCOPED_TRACE(c.what);
		const fs::path here = dir / c.what;
		fs::create_directories(here);
		spit(here / "fw.qvx", c.image);
		const std::string counted = c.image.substr(0, c.image.size() == 1024 ? 512 : 1048576),
				  even = even_bytes(counted);
		spit(here / "fw.bin", even);
		const fs::file_time_type old = fs::last_write_time(here / "fw.qvx") - std::chrono::hours(24);
		fs::last_write_time(here / "fw.qvx", old);
		fs::last_write_time(here / "fw.bin", old);
		Build b;
		const fs::path log = scratch / "strace.log";
		if (traced)
			b.prefix = {"strace", "-qq",
			            "-o",     log.string(),
			            "-P",     (here / "fw.bin").string(),
			            "-e",     "trace=write,pwrite64,writev,pwritev,ftruncate,truncate,fallocate"};

		Result result = run_tool({.dir = here, .scratch = scratch, .args = {"fw.qvx"}, .build = b});
		std::string lines = c.image.size() > 1048576 ? warning : "";
		lines.append(fw_lines).append(c.image.size() == 1024 ? qz7 : "").append(all_done);
		compare_streams({lines, "", 0}, {}, result, scratch);
		EXPECT_TRUE(slurp(here / "fw.bin") == even) << "fw.bin does not hold the even bytes";
		EXPECT_TRUE(slurp(here / "fw.qvx") == c.image) << "the input changed";
		if (traced) {
			EXPECT_EQ(slurp(log), "") << "fw.bin was written";
		}
		if (c.timed) {
			EXPECT_TRUE(fs::last_write_time(here / "fw.bin") > fs::last_write_time(here / "fw.qvx"))
				<< "fw.bin is not newer than its input";
		} else {
			EXPECT_TRUE(fs::last_write_time(here / "fw.bin") == old) << "fw.bin's time changed";
		}
		EXPECT_TRUE(fs::last_write_time(here / "fw.qvx") == old) << "the input's time changed";
	}
}

#ifndef ZELMOAR_WINE
// On a local file system the input's cached bytes are its own: a run asks
// for the file system's kind once, and forgets nothing.
TEST_F(SystemCalls, ALocalInputCostsOneCallForTheFileSystemsKind)
{
	if (!have_command("strace"))
		GTEST_SKIP() << "needs strace to see the calls";
	if (emulated)
		GTEST_SKIP() << "strace would see the emulator's calls";
	spit(dir / "fw.qvx", image_bytes(2048));
	const fs::path log = scratch / "strace.log";
	Result result = run_tool({.dir = dir,
	                          .scratch = scratch,
	                          .args = {"fw.qvx"},
	                          .build = under_strace({"-qq", "-o", log.string(), "-P", (dir / "fw.qvx").string(),
	                                                 "-e", "trace=fstatfs,statfs,fadvise64"})});
	compare_streams(done(), {}, result, scratch);
	std::vector<std::string> calls;
	std::stringstream lines(slurp(log));
	for (std::string line; std::getline(lines, line);)
		calls.push_back(line.substr(0, line.find('(')));
	EXPECT_EQ(calls, std::vector<std::string>{"fstatfs"}) << slurp(log);
}

// On a kernel before statx, which refuses statx's own flags in fstatat,
// the identities come from fstatat with the flags it knows: every decision
// that needs them holds.
TEST_F(SystemCalls, OnAKernelBeforeStatxTheIdentitiesComeFromFstatat)
{
	if (emulated)
		GTEST_SKIP() << "the filter would answer the emulator's calls";
	// clang-format off
	const struct {
		const char *what;
		std::function<void(const fs::path &)> setup;
		Streams streams;
		Expected expected;
	} runs[] = {
		{"a conversion", {}, {}, done()},
		{"over an earlier output", [](const fs::path &here) { spit(here / "fw.bin", even_bytes(slurp(here / "fw.qvx"))); },
		 {}, done()},
		{"over a copy of the input", [](const fs::path &here) { spit(here / "fw.bin", slurp(here / "fw.qvx")); }, {},
		 refused_create()},
		{"standard output appends to the input", {}, {.out = appended, .file = "fw.qvx"}, silent(2)},
		{"output is a symbolic link to the input", [](const fs::path &here) { fs::create_symlink("fw.qvx", here / "fw.bin"); },
		 {}, refused_create()},
	};
	// clang-format on
	for (const auto &c : runs) {
		SCOPED_TRACE(c.what);
		const fs::path here = dir / c.what;
		fs::create_directories(here);
		spit(here / "fw.qvx", image_bytes(2048));
		if (c.setup)
			c.setup(here);
		const Snapshot before = snapshot(here);
		Build b;
		b.prefix = {ZELMOAR_BEFORE_STATX};
		Result result = run_tool(
			{.dir = here, .scratch = scratch, .args = {"fw.qvx"}, .streams = c.streams, .build = b});
		compare_streams(c.expected, c.streams, result, scratch);
		compare_files(c.expected, c.streams, here, before, snapshot(here));
	}
}

// All done means the bytes are on the medium: the output is synced after
// its last write (or, kept as it was, with none), and a new output's folder
// after it, for its new entry; then the output is closed, and only then
// is All done written.
TEST_F(SystemCalls, AllDoneComesAfterTheOutputIsSynced)
{
	if (!have_command("strace"))
		GTEST_SKIP() << "needs strace to see the order of the calls";
	if (emulated)
		GTEST_SKIP() << "strace would see the emulator's calls";
	const std::string image = image_bytes(2048);
	// clang-format off
	const struct {
		const char *what;
		std::function<void(const fs::path &)> setup;
		// From the output's opening on, each call and its first argument; an
		// existing output's read-back opens it again (4).
		std::vector<std::string> calls;
	} runs[] = {
		{"a new output", {},
		 {"openat fw.bin", "write 3", "fdatasync 3", "openat .", "fsync 4", "close 4", "close 3", "write 1"}},
		{"over another image's output", [](const fs::path &here) { spit(here / "fw.bin", image_bytes(300)); },
		 {"openat fw.bin", "openat fw.bin", "close 4", "ftruncate 3", "write 3", "fdatasync 3", "close 3", "write 1"}},
		{"again over its own output", [&](const fs::path &here) { spit(here / "fw.bin", even_bytes(image)); },
		 {"openat fw.bin", "openat fw.bin", "close 4", "fdatasync 3", "close 3", "write 1"}},
	};
	// clang-format on
	for (const auto &c : runs) {
		SCOPED_TRACE(c.what);
		const fs::path here = dir / c.what, log = scratch / "strace.log";
		fs::create_directories(here);
		spit(here / "fw.qvx", image);
		if (c.setup)
			c.setup(here);
		Result result =
			run_tool({.dir = here,
		                  .scratch = scratch,
		                  .args = {"fw.qvx"},
		                  .build = under_strace({"-qq", "-o", log.string(), "-e",
		                                         "trace=open,openat,write,ftruncate,fdatasync,fsync,close"})});
		compare_streams(done(), {}, result, scratch);
		EXPECT_TRUE(slurp(here / "fw.bin") == even_bytes(image)) << "fw.bin is not the even bytes";
		// Each call as its name and its first argument, a path without
		// its quotes, from the output's opening for writing on.
		std::vector<std::string> calls;
		std::stringstream lines(slurp(log));
		for (std::string line; std::getline(lines, line);) {
			const size_t open = line.find('('), end = line.find_first_of(",)", open);
			std::string first = line.substr(open + 1, end - open - 1);
			if (first == "AT_FDCWD") {
				const size_t quote = line.find('"', end);
				first = line.substr(quote + 1, line.find('"', quote + 1) - quote - 1);
			}
			if (first.size() >= 2 && first.front() == '"')
				first = first.substr(1, first.size() - 2);
			// musl's open is glibc's openat.
			const std::string name = line.substr(0, open);
			std::string call = (name == "open" ? "openat" : name) + " " + first;
			if (call == "openat fw.bin" && line.find("O_WRONLY") != std::string::npos)
				calls.clear();
			calls.push_back(call);
		}
		EXPECT_EQ(calls, c.calls) << slurp(log);
	}
}

const Streams stdout_full = {.out = dev_full};

// The report: standard input and output closed first, then one write of
// the whole line to standard error, and nothing after it.
TEST_F(SystemCalls, ReportClosesStandardInputAndOutputThenWritesOnce)
{
	if (!have_command("strace"))
		GTEST_SKIP() << "needs strace to see the order of the calls";
	if (emulated)
		GTEST_SKIP() << "strace would see the emulator's calls";
	spit(dir / "fw.qvx", image_bytes(100));
	Result result = run_tool({.dir = dir,
	                          .scratch = scratch,
	                          .args = {"fw.qvx"},
	                          .streams = stdout_full,
	                          .build = under_strace({"-qq", "-s", "64", "-o", (scratch / "strace.log").string(),
	                                                 "-e", "trace=close,write"})});
	compare_streams(fatal("", ENOSPC, at_reading_line), stdout_full, result, scratch);

	// Without strace's padding before the results.
	std::string log = std::regex_replace(slurp(scratch / "strace.log"), std::regex("\\) +="), ") =");
	size_t failed = log.rfind("write(1, ");
	ASSERT_NE(failed, std::string::npos) << log;
	size_t next = log.find('\n', failed);
	ASSERT_NE(next, std::string::npos) << log;
	const std::string line = reading("fw.qvx"), line_report = report(ENOSPC, at_reading_line);
	EXPECT_EQ(log.substr(failed, next - failed), "write(1, \"Reading fw.qvx...\\r\\n\", " +
	                                                     std::to_string(line.size()) +
	                                                     ") = -1 ENOSPC (No space left on device)");
	EXPECT_EQ(log.substr(next + 1),
	          "close(0) = 0\n"
	          "close(1) = 0\n"
	          "write(2, \"Runtime error 28 at 00000501 TID=1.\\r\\n\", " +
	                  std::to_string(line_report.size()) + ") = " + std::to_string(line_report.size()) + "\n");
}
#endif

}  // namespace
