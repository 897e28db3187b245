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

#include "run.h"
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

class HeldBackRun : public RunDirectory {
protected:
	void SetUp() override
	{
		RunDirectory::SetUp();
		if (!have_command("strace"))
			GTEST_SKIP() << "needs strace to hold an opening back";
		if (emulated)
			GTEST_SKIP() << "strace would see the emulator's calls";
		spit(dir / "fw.qvx", image);
	}
	void expect_refused(const Result &result, bool held)
	{
		EXPECT_TRUE(held) << "the opening was not held back: the case shows nothing";
		compare_streams(refused_create(), {}, result, scratch);
		EXPECT_TRUE(slurp(dir / "fw.qvx") == image) << "the input changed";
	}
	const std::string image = image_bytes(2048);
};

// The output replaced by another file between its opening for writing and
// its reading back: what was read is not what would be truncated, so the
// output is refused. Here the file opened for writing is a copy of the
// input, standing for the input under a second identity.
TEST_F(HeldBackRun, OutputReplacedBetweenItsTwoOpeningsIsRefused)
{
	spit(dir / "fw.bin", image);
	spit(dir / "other", "another file");
	bool held;
	Result result = with_opening_held_back(
		dir, scratch, 2, "O_RDONLY", [&] { fs::rename(dir / "other", dir / "fw.bin"); }, &held);
	expect_refused(result, held);
	EXPECT_EQ(slurp(dir / "fw.bin"), "another file");
}

// Its name removed before the look opens it: the opening fails, and an
// output that cannot be read back is not truncated. A second name keeps
// the file to show that.
TEST_F(HeldBackRun, OutputRemovedBeforeItsLookIsRefused)
{
	spit(dir / "fw.bin", image);
	fs::create_hard_link(dir / "fw.bin", dir / "kept");
	bool held;
	Result result = with_opening_held_back(
		dir, scratch, 2, "O_RDONLY", [&] { fs::remove(dir / "fw.bin"); }, &held);
	expect_refused(result, held);
	EXPECT_TRUE(slurp(dir / "kept") == image) << "the output was written";
}

// A copy of the input put where no output was, while the run creates it:
// the exclusive creation fails, and the copy is read back and refused.
TEST_F(HeldBackRun, CopyOfTheInputPutWhileTheOutputIsCreatedIsRefused)
{
	spit(dir / "copy", image);
	bool held;
	Result result = with_opening_held_back(
		dir, scratch, 1, "O_EXCL", [&] { fs::rename(dir / "copy", dir / "fw.bin"); }, &held);
	expect_refused(result, held);
	EXPECT_TRUE(slurp(dir / "fw.bin") == image) << "the copy changed";
}

// A FIFO put in the output's place before its look opens it: the look does
// not wait for a writer, and what it opened is not the output.
TEST_F(HeldBackRun, FifoPutInTheOutputsPlaceBeforeItsLookIsRefused)
{
	spit(dir / "fw.bin", image);
	ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0666), 0);
	bool held;
	Result result = with_opening_held_back(
		dir, scratch, 2, "O_RDONLY", [&] { fs::rename(dir / "fifo", dir / "fw.bin"); }, &held);
	expect_refused(result, held);
}

// A FIFO with a reader put in place of an existing output while the run
// opens it: not the file the run looked at, so its reader gets nothing.
TEST_F(HeldBackRun, FifoPutInTheOutputsPlaceWhileItOpensIsRefused)
{
	spit(dir / "fw.bin", "earlier");
	ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0666), 0);
	int reader = open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	ASSERT_GE(reader, 0);
	bool held;
	Result result = with_opening_held_back(
		dir, scratch, 1, "O_WRONLY", [&] { fs::rename(dir / "fifo", dir / "fw.bin"); }, &held);
	char byte;
	ssize_t got = read(reader, &byte, 1);
	close(reader);
	expect_refused(result, held);
	EXPECT_LE(got, 0) << "the FIFO's reader got bytes";
}
#endif

}  // namespace
