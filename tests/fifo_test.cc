// A FIFO named like the output, whose reader the test plays: it gets exactly
// the even bytes, and a reader that leaves breaks the pipe.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"
#include "what_the_tool_says.h"

namespace {

class FifoRun : public RunDirectory {};

#ifndef ZELMOAR_WINE
// Reads the FIFO until it ends or count bytes came.
std::string read_fifo(int fd, size_t count = SIZE_MAX)
{
	std::string bytes;
	char buffer[65536];
	struct pollfd p = {fd, POLLIN, 0};
	while (bytes.size() < count && poll(&p, 1, 30000) > 0) {
		ssize_t n = read(fd, buffer, std::min(sizeof buffer, count - bytes.size()));
		if (n == 0 || (n < 0 && errno != EAGAIN))
			break;
		if (n > 0)
			bytes.append(buffer, (size_t)n);
	}
	return bytes;
}

using FifoReader = std::function<std::string(int fd, const std::atomic<pid_t> &writer)>;

// Converts image into the FIFO fw.bin, which a reader opened before the tool
// started; *received is what the reader got.
Result convert_into_fifo(const fs::path &dir, const fs::path &scratch, const std::string &image,
                         const FifoReader &reader, std::string *received)
{
	spit(dir / "fw.qvx", image);
	EXPECT_EQ(mkfifo((dir / "fw.bin").c_str(), 0666), 0);
	int fd = open((dir / "fw.bin").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	EXPECT_GE(fd, 0);
	std::atomic<pid_t> writer = 0;
	// Closing it is how the reader leaves.
	std::thread thread([&] {
		*received = reader(fd, writer);
		close(fd);
	});

	Result result = run_tool({.dir = dir, .scratch = scratch, .args = {"fw.qvx"}, .pid = &writer});
	thread.join();
	return result;
}

// More than a pipe holds, so that the write must wait for the reader. The
// reader lets the FIFO fill up first, then stops and continues the writer,
// which ends its write short: the rest must follow it, no byte twice.
TEST_F(FifoRun, FifoOutputGivesItsReaderTheEvenBytes)
{
	const std::string image = image_bytes(300000);
	std::string received;
	Result result = convert_into_fifo(
		dir, scratch, image,
		[](int fd, const std::atomic<pid_t> &writer) {
			// Before any writer the FIFO polls as empty, not as ended.
			struct pollfd p = {fd, POLLIN, 0};
			if (poll(&p, 1, 30000) <= 0)
				return std::string();
			int capacity = fcntl(fd, F_GETPIPE_SZ), queued = 0;
			for (int waited = 0; waited < 30000 && ioctl(fd, FIONREAD, &queued) == 0 && queued < capacity;
		             waited++)
				usleep(1000);
			usleep(10000);  // the writer waits for room now
			kill(writer, SIGSTOP);
			kill(writer, SIGCONT);
			return read_fifo(fd);
		},
		&received);

	compare_streams(done_into_device(), {}, result, scratch);
	EXPECT_TRUE(received == even_bytes(image)) << received.size() << " bytes received";
}

// A reader that takes 1000 bytes and leaves: the run ends with a broken
// pipe, and the reader got exactly those bytes.
TEST_F(FifoRun, FifoReaderThatLeavesEndsTheRunWithABrokenPipe)
{
	const std::string image = image_bytes(1048576);
	std::string received;
	Result result = convert_into_fifo(
		dir, scratch, image, [](int fd, const std::atomic<pid_t> &) { return read_fifo(fd, 1000); }, &received);

	compare_streams(fatal(fw_lines, EPIPE, at_write_even_bytes), {}, result, scratch);
	EXPECT_TRUE(received == even_bytes(image).substr(0, 1000)) << received.size() << " bytes received";
}
#endif

}  // namespace
