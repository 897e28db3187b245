#include "frontend/message_line.h"

#include <string>

#include <gtest/gtest.h>

static std::string join(const std::string &head, const std::string &path, const std::string &tail)
{
	char line[longest_message_line + 2];
	size_t n = join_message_line(line, head.c_str(), path.c_str(), tail.c_str());
	return std::string(line, n);
}

TEST(JoinMessageLine, EndsInCarriageReturnLineFeed)
{
	EXPECT_EQ(join("Reading ", "fw.qvx", "..."), "Reading fw.qvx...\r\n");
	EXPECT_EQ(join("All done", "", ""), "All done\r\n");
	EXPECT_EQ(join("", "", ""), "\r\n");
}

TEST(JoinMessageLine, CutsTheJoinedLineAt255)
{
	// 8 + 244 + 3 = 255 fits; one more character is cut from the tail.
	std::string fits = join("Reading ", std::string(244, 'a'), "...");
	EXPECT_EQ(fits, "Reading " + std::string(244, 'a') + "...\r\n");
	std::string cut = join("Reading ", std::string(245, 'a'), "...");
	EXPECT_EQ(cut, "Reading " + std::string(245, 'a') + "..\r\n");
	std::string huge = join("Error open file: ", std::string(1000, 'b'), "");
	EXPECT_EQ(huge, "Error open file: " + std::string(238, 'b') + "\r\n");
	EXPECT_EQ(join(std::string(300, 'h'), "p", "t"), std::string(255, 'h') + "\r\n");
}

// A name cannot fake a line of its own: its control bytes show as '?',
// the rest as they are, the line's own pieces untouched.
TEST(JoinMessageLine, ShowsThePathsControlBytesAsQuestionMarks)
{
	EXPECT_EQ(join("Reading ", "x\r\nAll done\r\n.qvx", "..."), "Reading x??All done??.qvx...\r\n");
	EXPECT_EQ(join("Reading ", std::string("a\x01\x1F\x7F\x20~b", 7), "..."), "Reading a??? ~b...\r\n");
	EXPECT_EQ(join("Reading ", "caf\xC3\xA9\x80\xFF", "..."), "Reading caf\xC3\xA9\x80\xFF...\r\n");
	EXPECT_EQ(join("A\r\n\r\nB", "\t", ""), "A\r\n\r\nB?\r\n");
	// The same length, so the same cut.
	std::string cut = join("Reading ", std::string(245, '\n'), "...");
	EXPECT_EQ(cut, "Reading " + std::string(245, '?') + "..\r\n");
}
