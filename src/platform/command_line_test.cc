#include "platform/command_line.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_line_testing.h"

struct SplitCase {
	const char *line;
	std::vector<std::string> args;
};

TEST(SplitCommandLine, FollowsEveryRule)
{
	const SplitCase cases[] = {
		{"", {}},
		{" \t\r\n ", {}},
		{"zelmoar", {"zelmoar"}},
		{"zelmoar fw.qvx", {"zelmoar", "fw.qvx"}},
		{"  zelmoar\t\tfw.qvx  ", {"zelmoar", "fw.qvx"}},
		{"zelmoar\x01"
	         "fw.qvx\x1f"
	         "x",
	         {"zelmoar", "fw.qvx", "x"}},
		{"zelmoar a b c", {"zelmoar", "a", "b", "c"}},
		// Quoted stretches keep blanks and lose their quotes.
		{"zelmoar \"my fw.qvx\"", {"zelmoar", "my fw.qvx"}},
		{"\"C:\\Program Files\\zelmoar.exe\" fw.qvx", {"C:\\Program Files\\zelmoar.exe", "fw.qvx"}},
		{"zelmoar dir\\\"a b\"\\fw.qvx", {"zelmoar", "dir\\a b\\fw.qvx"}},
		{"zelmoar \"a\"\"b\"", {"zelmoar", "ab"}},
		{"zelmoar a\"b c\"d e", {"zelmoar", "ab cd", "e"}},
		{"zelmoar \"unterminated stretch", {"zelmoar", "unterminated stretch"}},
		{"zelmoar \" \"", {"zelmoar", " "}},
		// An empty pair where an argument would begin is skipped with the
		// separators after it.
		{"zelmoar \"\"", {"zelmoar"}},
		{"zelmoar \"\" fw.qvx", {"zelmoar", "fw.qvx"}},
		{"zelmoar \"\"\"\"  \"\" fw.qvx", {"zelmoar", "fw.qvx"}},
		{"zelmoar \"\"fw.qvx", {"zelmoar", "fw.qvx"}},
		{"zelmoar fw\"\".qvx", {"zelmoar", "fw.qvx"}},
		{"\"\" zelmoar", {"zelmoar"}},
		// A lone quote at the very end is no argument.
		{"zelmoar \"", {"zelmoar"}},
		{"zelmoar fw.qvx \"", {"zelmoar", "fw.qvx"}},
		// No escapes: a backslash before a quote stays, the quote opens.
		{"zelmoar a\\\"b c\"", {"zelmoar", "a\\b c"}},
		{"zelmoar \\\\server\\share\\", {"zelmoar", "\\\\server\\share\\"}},
		// Characters above 127 belong to the argument.
		{"zelmoar caf\x82.qvx\xff", {"zelmoar", "caf\x82.qvx\xff"}},
		{"zelmoar \xa0x", {"zelmoar", "\xa0x"}},
	};
	for (const SplitCase &c : cases)
		EXPECT_EQ(split(c.line), c.args) << "command line: [" << c.line << "]";
}

TEST(SplitCommandLine, StoresNoMoreThanAsked)
{
	char storage[32];
	const char *args[2];
	ASSERT_EQ(split_command_line("a b c d", storage, args, 2), 2);
	EXPECT_STREQ(args[0], "a");
	EXPECT_STREQ(args[1], "b");
}
