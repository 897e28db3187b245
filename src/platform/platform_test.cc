// platform.h's contracts, on the real file system of a temporary folder:
// what each opening hands back, and what each call leaves as it was. Run
// on Linux and, built for Windows, under Wine.
#include "platform/platform.h"

#include <string.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

const ErrorNumber succeeded = 0;

// A fresh folder for each test, removed after it.
class Platform : public testing::Test {
protected:
	void SetUp() override
	{
		// Another build's tests may run at the same time in the same
		// temporary folder (the x64 and x86 ones in one Wine prefix).
#ifdef _WIN32
		const unsigned long process = GetCurrentProcessId();
#else
		const unsigned long process = (unsigned long)getpid();
#endif
		static int made = 0;
		dir = fs::temp_directory_path() /
		      ("zelmoar-platform-" + std::to_string(process) + "-" + std::to_string(++made));
		fs::remove_all(dir);
		fs::create_directories(dir);
	}
	void TearDown() override
	{
		std::error_code ignored;
		fs::remove_all(dir, ignored);
	}
	// A path for the calls, which take the system's own code page: the
	// folder is ASCII.
	std::string at(const std::string &name) const { return (dir / name).string(); }
	void spit(const std::string &name, const std::string &bytes) const
	{
		std::ofstream out(dir / name, std::ios::binary);
		out << bytes;
	}
	std::string slurp(const std::string &name) const
	{
		std::ifstream in(dir / name, std::ios::binary);
		std::ostringstream s;
		s << in.rdbuf();
		return s.str();
	}
	fs::path dir;
};

bool same_identity(const FileIdentity &a, const FileIdentity &b)
{
	return a.kind == b.kind && (a.volume == b.volume || a.any_volume || b.any_volume) &&
	       memcmp(a.id, b.id, sizeof a.id) == 0;
}

TEST_F(Platform, CreateTellsANewFileFromAnExistingOne)
{
	File made = no_file, again = no_file;
	FileIdentity first, second;
	OutputOpening how;
	ASSERT_EQ(file_create(at("out.bin").c_str(), &made, &first, &how), succeeded);
	EXPECT_TRUE(how.created);
	EXPECT_FALSE(how.named_otherwise);
	EXPECT_EQ(first.kind, kind_regular);
	ASSERT_EQ(file_close(made), succeeded);
	spit("out.bin", "kept");
	ASSERT_EQ(file_create(at("out.bin").c_str(), &again, &second, &how), succeeded);
	EXPECT_FALSE(how.created);
	EXPECT_FALSE(how.named_otherwise);
	EXPECT_TRUE(same_identity(first, second)) << "another file after the second opening";
	ASSERT_EQ(file_close(again), succeeded);
	EXPECT_EQ(slurp("out.bin"), "kept") << "an opening truncated the file";
}

TEST_F(Platform, AHardLinkIsTheSameFileAndACopyIsNot)
{
	spit("fw.qvx", "image");
	fs::create_hard_link(dir / "fw.qvx", dir / "link.qvx");
	fs::copy_file(dir / "fw.qvx", dir / "copy.qvx");
	FileIdentity file, link, copy;
	ASSERT_EQ(path_identity(at("fw.qvx").c_str(), &file), succeeded);
	ASSERT_EQ(path_identity(at("link.qvx").c_str(), &link), succeeded);
	ASSERT_EQ(path_identity(at("copy.qvx").c_str(), &copy), succeeded);
	EXPECT_EQ(file.kind, kind_regular);
	EXPECT_TRUE(same_identity(file, link));
	EXPECT_FALSE(same_identity(file, copy));
	// An opening hands back what a look at the path finds.
	File opened = no_file;
	FileIdentity by_opening;
	ASSERT_EQ(file_open_read_write(at("link.qvx").c_str(), &opened, &by_opening), succeeded);
	EXPECT_TRUE(same_identity(file, by_opening));
	ASSERT_EQ(file_close(opened), succeeded);
}

TEST_F(Platform, OpeningReadWriteNeverCreates)
{
	File f = no_file;
	FileIdentity identity;
	EXPECT_NE(file_open_read_write(at("missing.qvx").c_str(), &f, &identity), succeeded);
	EXPECT_EQ(f, no_file);
	EXPECT_FALSE(fs::exists(dir / "missing.qvx"));
	EXPECT_NE(file_open_read_only(at("missing.qvx").c_str(), &f, &identity), succeeded);
	EXPECT_FALSE(fs::exists(dir / "missing.qvx"));
}

TEST_F(Platform, LengthLeavesThePositionAlone)
{
	spit("fw.qvx", "0123456789");
	File f = no_file;
	FileIdentity identity;
	ASSERT_EQ(file_open_read_write(at("fw.qvx").c_str(), &f, &identity), succeeded);
	char bytes[4] = {};
	size_t delivered = 0;
	ASSERT_EQ(file_read(f, bytes, 3, &delivered), succeeded);
	ASSERT_EQ(std::string(bytes, delivered), "012");
	int64_t length = -1;
	ASSERT_EQ(file_length(f, &length), succeeded);
	EXPECT_EQ(length, 10);
	ASSERT_EQ(file_read(f, bytes, 3, &delivered), succeeded);
	EXPECT_EQ(std::string(bytes, delivered), "345") << "the length moved the position";
	ASSERT_EQ(file_close(f), succeeded);
}

TEST_F(Platform, WriteTruncateAndReadBackWhatWasWritten)
{
	spit("out.bin", "an older and longer output");
	File f = no_file;
	FileIdentity identity;
	OutputOpening how;
	ASSERT_EQ(file_create(at("out.bin").c_str(), &f, &identity, &how), succeeded);
	ASSERT_EQ(file_truncate(f), succeeded);
	size_t taken = 0;
	ASSERT_EQ(file_write(f, "even", 4, &taken), succeeded);
	EXPECT_EQ(taken, strlen("even")) << "a write to a file was taken in part";
	ASSERT_EQ(file_touch(f), succeeded);
	ASSERT_EQ(file_close(f), succeeded);
	EXPECT_EQ(slurp("out.bin"), "even");
	// The read-only opening of the same file, and the end of its bytes.
	File look = no_file;
	FileIdentity seen;
	ASSERT_EQ(file_open_read_only(at("out.bin").c_str(), &look, &seen), succeeded);
	EXPECT_TRUE(same_identity(identity, seen));
	char bytes[8];
	size_t delivered = 0;
	ASSERT_EQ(file_read(look, bytes, sizeof bytes, &delivered), succeeded);
	EXPECT_EQ(std::string(bytes, delivered), "even");
	ASSERT_EQ(file_read(look, bytes, sizeof bytes, &delivered), succeeded);
	EXPECT_TRUE(delivered == 0) << "a read past the file's bytes delivered some";
	EXPECT_EQ(file_forget_cached_bytes(look, seen), succeeded);
	file_abandon(look);
}

TEST_F(Platform, AClosedStreamIsNoFile)
{
#ifdef _WIN32
	HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
	ASSERT_TRUE(SetStdHandle(STD_INPUT_HANDLE, NULL));
	FileIdentity closed = stream_identity(standard_input);
	ASSERT_TRUE(SetStdHandle(STD_INPUT_HANDLE, in));
#else
	int in = dup(0);
	ASSERT_GE(in, 0);
	ASSERT_EQ(close(0), 0);
	FileIdentity closed = stream_identity(standard_input);
	ASSERT_EQ(dup2(in, 0), 0);
	ASSERT_EQ(close(in), 0);
#endif
	EXPECT_EQ(closed.kind, kind_none);
}

#ifndef _WIN32
// A FIFO put where a file was looked for must not hang the run: the
// read-only opening does not wait for a writer, and the output's opening
// fails where nobody reads.
TEST_F(Platform, AFifoBlocksNoOpening)
{
	ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
	File f = no_file;
	FileIdentity identity;
	ASSERT_EQ(file_open_read_only(at("fifo").c_str(), &f, &identity), succeeded);
	EXPECT_EQ(identity.kind, kind_fifo);
	file_abandon(f);
	OutputOpening how;
	EXPECT_NE(file_create(at("fifo").c_str(), &f, &identity, &how), succeeded) << "a FIFO nobody reads was opened";
}

// A block device is none of the files a run writes; a character device has
// the device it names.
TEST_F(Platform, ADeviceNamesItsDevice)
{
	FileIdentity null_device, again;
	ASSERT_EQ(path_identity("/dev/null", &null_device), succeeded);
	EXPECT_EQ(null_device.kind, kind_character_device);
	struct stat st;
	ASSERT_EQ(stat("/dev/null", &st), 0);
	EXPECT_EQ(null_device.device, (uint64_t)st.st_rdev);
	File f = no_file;
	ASSERT_EQ(file_open_read_only("/dev/null", &f, &again), succeeded);
	FileIdentity backing;
	uint64_t offset = 0;
	EXPECT_FALSE(file_backing_identity(f, &backing, &offset)) << "/dev/null is a view of a file";
	file_abandon(f);
}
#endif

}  // namespace
