/*
 * Runs one table of paths through both forms of the name rule: as bytes through
 * derive_output_name, and widened through output_name_of.
 */
#include "run/names.h"

#include <string>

#include <gtest/gtest.h>

TEST(DeriveOutputName, KeepsThePathThroughItsFirstDot)
{
	// clang-format off
	const struct {
		std::string path, name;
	} cases[] = {
		{"fw.qvx", "fw.bin"},
		{"fw.tar.qvx", "fw.bin"},
		{"fw", "bin"},
		{"fw.", "fw.bin"},
		{"..\\fw.qvx", ".bin"},
		{"dir.old\\fw.qvx", "dir.bin"},
		{"dir.old/fw.qvx", "dir.bin"},
		{"fw.bin", "fw.bin"},
		{".qvx", ".bin"},
		{"C:\\fw\\image.qvx", "C:\\fw\\image.bin"},
		{"my fw.qvx", "my fw.bin"},
		// Cut to 255 characters.
		{std::string(251, 'a') + ".qvx", std::string(251, 'a') + ".bin"},
		{std::string(252, 'a') + ".qvx", std::string(252, 'a') + ".bi"},
		{std::string(253, 'a') + ".", std::string(253, 'a') + ".b"},
		{std::string(254, 'a') + ".", std::string(254, 'a') + "."},
		{std::string(255, 'a'), "bin"},
		{std::string(300, 'a') + ".qvx", std::string(255, 'a')},
	};
	// clang-format on
	for (const auto &c : cases) {
		EXPECT_EQ(derive_output_name(c.path.c_str()), c.name) << "path: " << c.path;
		// The drop target's UTF-16 names follow the same rule.
		std::wstring wide(c.path.begin(), c.path.end()), name(longest_output_name + 1, L'#');
		output_name_of(wide.c_str(), name.data());
		// The buffer began as '#' throughout, so the first zero is the one output_name_of wrote.
		// Had it written none, find would give npos and resize would throw.
		name.resize(name.find(L'\0'));
		EXPECT_EQ(name, std::wstring(c.name.begin(), c.name.end())) << "path: " << c.path;
	}
	// The accented letter stands before the first dot, so it must come through unchanged, not
	// narrowed to a byte.
	wchar_t name[longest_output_name + 1];
	output_name_of(L"caf\u00e9.v1.qvx", name);
	EXPECT_EQ(std::wstring(name), L"caf\u00e9.bin");
}
