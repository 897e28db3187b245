#include "platform/command_line.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/command_line_testing.h"

namespace {

struct SplitCase {
	const char *line;
	std::vector<std::string> args;
};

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
	// Explorer quotes only a name with a blank: cmd's and a C runtime's
	// special characters are a name's own.
	{"drop C:\\w\\c^d.qvx x%OS%.qvx e!x!.qvx i;j,k=l.qvx a&b(1)[2]'~.qvx",
         {"drop", "C:\\w\\c^d.qvx", "x%OS%.qvx", "e!x!.qvx", "i;j,k=l.qvx", "a&b(1)[2]'~.qvx"}},
};

}  // namespace

TEST(SplitCommandLine, FollowsEveryRule)
{
	for (const SplitCase &c : cases)
		EXPECT_EQ(split(c.line), c.args) << "command line: [" << c.line << "]";
}

// A UTF-16 line splits as the same line of bytes: each byte a character.
TEST(SplitCommandLine, SplitsWideLinesTheSameWay)
{
	auto wide = [](const std::string &text) {
		std::wstring w;
		for (char c : text)
			w += (wchar_t)(unsigned char)c;
		return w;
	};
	for (const SplitCase &c : cases) {
		std::wstring line = wide(c.line);
		std::vector<wchar_t> storage(line.size() + 1);
		std::vector<const wchar_t *> args(line.size() + 2);
		int n = split_command_line(line.c_str(), storage.data(), args.data(), (int)args.size());
		std::vector<std::wstring> expected, got(args.begin(), args.begin() + n);
		for (const std::string &a : c.args)
			expected.push_back(wide(a));
		EXPECT_TRUE(got == expected) << "command line: [" << c.line << "]";
	}
	// A character past the bytes' range is the name's, never a separator.
	const wchar_t line[] = L"drop \u0120\u2028x.qvx";
	wchar_t storage[sizeof line / sizeof line[0]];
	const wchar_t *args[3];
	ASSERT_EQ(split_command_line(line, storage, args, 3), 2);
	EXPECT_STREQ(args[1], L"\u0120\u2028x.qvx");
}

TEST(SplitCommandLine, StoresNoMoreThanAsked)
{
	char storage[32];
	const char *args[2];
	ASSERT_EQ(split_command_line("a b c d", storage, args, 2), 2);
	EXPECT_STREQ(args[0], "a");
	EXPECT_STREQ(args[1], "b");
}
