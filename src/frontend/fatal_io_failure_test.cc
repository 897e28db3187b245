/*
 * Pins the exact text of the fatal report and keeps the failure locations distinct, so that a
 * reported number leads back to one check. Where a manual page is configured, its table is
 * rendered, parsed back into numbers and compared with the array that comes from the same table as
 * the enum.
 */
#include "frontend/fatal_io_failure.h"

#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rendered_page.h"

static std::string report(ErrorNumber err, uint32_t location)
{
	char line[64];
	size_t n = format_report_line(line, err, location);
	// The line carries no terminating zero, so the string is built from the returned length.
	return std::string(line, n);
}

TEST(FormatReportLine, DecimalNumberAndEightUpperCaseHexDigits)
{
	EXPECT_EQ(report(100, 0x1A2B), "Runtime error 100 at 00001A2B TID=1.\r\n");
	EXPECT_EQ(report(1, 0), "Runtime error 1 at 00000000 TID=1.\r\n");
	EXPECT_EQ(report(28, at_write_even_bytes), "Runtime error 28 at 00000B01 TID=1.\r\n");
	EXPECT_EQ(report(4294967295u, 0xFFFFFFFFu), "Runtime error 4294967295 at FFFFFFFF TID=1.\r\n");
	EXPECT_EQ(report(0x80070070u, 0xABCDEF01u), "Runtime error 2147942512 at ABCDEF01 TID=1.\r\n");
}

TEST(FailureLocation, EveryCheckHasItsOwn)
{
	// An enum accepts two names with one value, so each pair is compared here.
	const size_t n = sizeof failure_locations / sizeof failure_locations[0];
	for (size_t i = 0; i < n; i++)
		for (size_t j = i + 1; j < n; j++)
			EXPECT_NE(failure_locations[i], failure_locations[j]) << i << " and " << j;
}

#ifdef ZELMOAR_MANUAL_PAGE
// The manual page's table of failure locations, as users read it, is this
// one, in its order.
TEST(FailureLocation, TheManualPageListsEveryOneInOrder)
{
	const std::string styled = rendered_page(ZELMOAR_MANUAL_PAGE);
	ASSERT_FALSE(styled.empty()) << "mandoc did not render " << ZELMOAR_MANUAL_PAGE;
	const std::vector<std::string> plain = lines_of(without_overstrikes(styled));
	std::vector<uint32_t> listed;
	// Indent, eight upper-case hex digits, at least two spaces, then lower-case text; a location
	// laid out otherwise is not collected and the comparison fails.
	const std::regex row("^ +([0-9A-F]{8})  +[a-z].*");
	std::smatch m;
	for (const std::string &line : section_lines(plain, plain, "Fatal input and output failures", true))
		if (std::regex_match(line, m, row))
			listed.push_back((uint32_t)std::stoul(m[1].str(), nullptr, 16));
	EXPECT_EQ(listed, std::vector<uint32_t>(std::begin(failure_locations), std::end(failure_locations)));
}
#endif
