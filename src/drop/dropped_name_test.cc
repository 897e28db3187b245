#include "drop/dropped_name.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// A name's ASCII letters for a failure's message; the rest as '?'.
std::string narrow(const std::wstring &wide)
{
	std::string text;
	for (wchar_t c : wide)
		text += c < 0x80 ? (char)c : '?';
	return text;
}

std::wstring exact(const std::wstring &full, size_t size = 300)
{
	std::wstring out(size, L'#');
	if (!exact_form(full.c_str(), out.data(), size))
		return L"(none)";
	out.resize(out.find(L'\0'));
	return out;
}

// The form that names the file dropped: the dots and blanks at the end of
// a name, and a device's name, stay; "." and ".." and "/" are taken as
// Windows takes them, never above the root.
TEST(ExactForm, KeepsEveryNameAsDropped)
{
	// clang-format off
	const struct {
		std::wstring full, exact;
	} cases[] = {
		{L"C:\\x\\fw.qvx", L"\\\\?\\C:\\x\\fw.qvx"},
		{L"C:\\x\\fw.qvx.", L"\\\\?\\C:\\x\\fw.qvx."},
		{L"C:\\x\\fw.qvx ", L"\\\\?\\C:\\x\\fw.qvx "},
		{L"C:\\t.\\fw.qvx", L"\\\\?\\C:\\t.\\fw.qvx"},
		{L"C:\\dev\\com1.qvx", L"\\\\?\\C:\\dev\\com1.qvx"},
		{L"c:/x/./y/../fw.qvx", L"\\\\?\\c:\\x\\fw.qvx"},
		{L"C:\\x\\\\fw.qvx", L"\\\\?\\C:\\x\\fw.qvx"},
		{L"C:\\..\\..\\fw.qvx", L"\\\\?\\C:\\fw.qvx"},
		{L"C:\\", L"\\\\?\\C:\\"},
		{L"C:\\x\\..", L"\\\\?\\C:\\"},
		{L"C:\\...\\fw.qvx", L"\\\\?\\C:\\...\\fw.qvx"},
		{L"\\\\server\\share\\d\\fw.qvx", L"\\\\?\\UNC\\server\\share\\d\\fw.qvx"},
		{L"//server/share/../fw.qvx", L"\\\\?\\UNC\\server\\share\\fw.qvx"},
		{L"\\\\.\\C:\\x\\..\\fw.qvx", L"\\\\?\\C:\\fw.qvx"},
		{L"\\\\?\\C:\\x\\..\\fw.qvx.", L"\\\\?\\C:\\x\\..\\fw.qvx."},
		// No full path: no form.
		{L"fw.qvx", L"(none)"},
		{L"C:fw.qvx", L"(none)"},
		{L"\\x\\fw.qvx", L"(none)"},
		{L"\\\\server", L"(none)"},
		{L"\\\\server\\", L"(none)"},
	};
	// clang-format on
	for (const auto &c : cases)
		EXPECT_EQ(exact(c.full), c.exact) << narrow(c.full);
	// Too long for the room given: no form, never a cut one.
	EXPECT_EQ(exact(L"C:\\x\\fw.qvx", 16), L"\\\\?\\C:\\x\\fw.qvx");
	EXPECT_EQ(exact(L"C:\\x\\fw.qvx", 15), L"(none)");
}

TEST(IsFullPath, TellsAFullPathFromARelativeOne)
{
	for (const wchar_t *full : {L"C:\\x", L"z:/x", L"\\\\s\\h", L"//s/h", L"\\\\?\\C:\\x", L"\\\\.\\C:"})
		EXPECT_TRUE(is_full_path(full)) << full;
	for (const wchar_t *relative : {L"fw.qvx", L"C:fw.qvx", L"\\x", L"/x", L".\\x", L"1:\\x"})
		EXPECT_FALSE(is_full_path(relative)) << relative;
}

TEST(BareNameOf, FollowsTheLastSeparator)
{
	EXPECT_STREQ(bare_name_of(L"\\\\?\\C:\\x\\fw.qvx"), L"fw.qvx");
	EXPECT_STREQ(bare_name_of(L"a/b\\fw.v1.qvx"), L"fw.v1.qvx");
	EXPECT_STREQ(bare_name_of(L"fw.qvx"), L"fw.qvx");
	EXPECT_STREQ(bare_name_of(L"C:\\"), L"");
}

TEST(EndsIn, TakesLettersInAnyCase)
{
	EXPECT_TRUE(ends_in(L"fw.qvx", L".qvx"));
	EXPECT_TRUE(ends_in(L"caf\u00e9.QvX", L".qvx"));
	EXPECT_TRUE(ends_in(L".qvx", L".qvx"));
	EXPECT_FALSE(ends_in(L"qvx", L".qvx"));
	EXPECT_FALSE(ends_in(L"fw.qvx.", L".qvx"));
	EXPECT_FALSE(ends_in(L"fw.qvx ", L".qvx"));
	EXPECT_FALSE(ends_in(L"fw.q\uff56x", L".qvx"));  // a fullwidth v is no v
}

TEST(IsDeviceName, ReservedNamesWithAnyExtension)
{
	for (const wchar_t *device : {L"con.qvx", L"PRN.qvx", L"Aux.qvx", L"nul.qvx", L"com1.qvx", L"COM9.qvx",
	                              L"lpt1.qvx", L"LPT9.tar.qvx", L"com\u00b9.qvx", L"lpt\u00b2.qvx",
	                              L"com\u00b3.qvx", L"nul", L"con .qvx", L"nul  .qvx", L"aux.", L"com1"})
		EXPECT_TRUE(is_device_name(device)) << narrow(device);
	for (const wchar_t *file : {L"fw.qvx", L"com.qvx", L"com10.qvx", L"com0.qvx", L"lpt.qvx", L"conx.qvx",
	                            L"xcon.qvx", L"com\u00b4.qvx", L"co.qvx", L" con.qvx", L"nul_.qvx", L"console.qvx"})
		EXPECT_FALSE(is_device_name(file)) << narrow(file);
}

}  // namespace
