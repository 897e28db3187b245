// Races that strace holds open: an opening of the output held back a
// second while the test changes what its name names.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"
#include "what_the_tool_says.h"

namespace {

#ifndef ZELMOAR_WINE
bool starts_with(const std::string &text, const char *prefix) { return text.rfind(prefix, 0) == 0; }

// Runs the tool on fw.qvx in dir under strace, which holds the nth opening
// that names fw.bin back for a second; once strace's log shows that opening
// (its flags hold `flag`), meanwhile() changes the tree. *held tells
// whether it was seen held back, without which a case shows nothing. A run
// that hangs is killed after a minute.
Result with_opening_held_back(const fs::path &dir, const fs::path &scratch, int nth, const char *flag,
                              const std::function<void()> &meanwhile, bool *held)
{
	const fs::path log = scratch / "strace.log";
	fs::remove(log);  // an earlier run's would show its opening at once
	std::atomic<bool> seen = false;
	// A relative -P matches the calls that name the path, not only those on
	// its descriptors.
	Build b = under_strace({"--quiet=all", "-o", log.string(), "-P", "fw.bin", "-e",
	                        "inject=open,openat:delay_enter=1000000:when=" + std::to_string(nth)});
	b.prefix.insert(b.prefix.begin(), {"timeout", "-s", "KILL", "60"});
	std::thread changer([&] {
		for (int waited = 0; waited < 3000 && !seen; waited++) {
			std::stringstream lines(slurp(log));
			int openings = 0;
			for (std::string line; std::getline(lines, line) && openings < nth;)
				if (starts_with(line, "open") && ++openings == nth)
					seen = line.find(flag) != std::string::npos;
			usleep(10000);
		}
		meanwhile();
	});
	Result result = run_tool({.dir = dir, .scratch = scratch, .args = {"fw.qvx"}, .build = b});
	changer.join();
	*held = seen;
	return result;
}

class HeldBackRun : public RunDirectory {};

// Each race: the output's nth opening that names fw.bin (its flags hold
// flag) held back while the tree changes under it. What the run then
// opened or read is not what its name names, so the output is refused, the
// input and every other file untouched.
TEST_F(HeldBackRun, AnOutputChangedWhileItOpensIsRefused)
{
	if (!have_command("strace"))
		GTEST_SKIP() << "needs strace to hold an opening back";
	if (emulated)
		GTEST_SKIP() << "strace would see the emulator's calls";
	const std::string image = image_bytes(2048);
	int reader = -1;  // a FIFO's, where a row opens one
	// clang-format off
	const struct {
		const char *what;
		std::function<void(const fs::path &)> setup, meanwhile;
		int nth;
		const char *flag;
		std::function<void(const fs::path &)> after;  // what else must hold
	} races[] = {
		// The file opened for writing, a copy of the input, stands for the
		// input under a second identity; what is read back is another.
		{"the output replaced between its two openings",
		 [&](const fs::path &d) { spit(d / "fw.bin", image); spit(d / "other", "another file"); },
		 [](const fs::path &d) { fs::rename(d / "other", d / "fw.bin"); }, 2, "O_RDONLY",
		 [](const fs::path &d) { EXPECT_EQ(slurp(d / "fw.bin"), "another file"); }},
		// The look's opening fails; a second name keeps the file to show it.
		{"the output removed before its look",
		 [&](const fs::path &d) { spit(d / "fw.bin", image); fs::create_hard_link(d / "fw.bin", d / "kept"); },
		 [](const fs::path &d) { fs::remove(d / "fw.bin"); }, 2, "O_RDONLY",
		 [&](const fs::path &d) { EXPECT_TRUE(slurp(d / "kept") == image) << "the output was written"; }},
		// The exclusive creation fails, and the copy is read back.
		{"a copy of the input put where no output was, while the run creates it",
		 [&](const fs::path &d) { spit(d / "copy", image); },
		 [](const fs::path &d) { fs::rename(d / "copy", d / "fw.bin"); }, 1, "O_EXCL",
		 [&](const fs::path &d) { EXPECT_TRUE(slurp(d / "fw.bin") == image) << "the copy changed"; }},
		// The look does not wait for a writer.
		{"a FIFO put in the output's place before its look",
		 [&](const fs::path &d) { spit(d / "fw.bin", image); ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0666), 0); },
		 [](const fs::path &d) { fs::rename(d / "fifo", d / "fw.bin"); }, 2, "O_RDONLY", {}},
		// Not the file the run looked at: its reader gets nothing.
		{"a FIFO with a reader put in the output's place while it opens",
		 [&](const fs::path &d) {
			 spit(d / "fw.bin", "earlier");
			 ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0666), 0);
			 reader = open((d / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
			 ASSERT_GE(reader, 0);
		 },
		 [](const fs::path &d) { fs::rename(d / "fifo", d / "fw.bin"); }, 1, "O_WRONLY",
		 [&](const fs::path &) {
			 char byte;
			 ssize_t got = read(reader, &byte, 1);
			 close(reader);
			 EXPECT_LE(got, 0) << "the FIFO's reader got bytes";
		 }},
	};
	// clang-format on
	for (const auto &c : races) {
		SCOPED_TRACE(c.what);
		const fs::path here = dir / c.what;
		fs::create_directories(here);
		spit(here / "fw.qvx", image);
		c.setup(here);
		bool held;
		Result result = with_opening_held_back(
			here, scratch, c.nth, c.flag, [&] { c.meanwhile(here); }, &held);
		EXPECT_TRUE(held) << "the opening was not held back: the case shows nothing";
		compare_streams(refused_create(), {}, result, scratch);
		EXPECT_TRUE(slurp(here / "fw.qvx") == image) << "the input changed";
		if (c.after)
			c.after(here);
	}
}
#endif

}  // namespace
