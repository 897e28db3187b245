/*
 * Checks the report line byte for byte, then that no two failure locations are equal and, in
 * builds that define ZELMOAR_MANUAL_PAGE, that the rendered manual page lists the same values in
 * the same order.
 */
#include "frontend/fatal_io_failure.h"

#include <stdio.h>

#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/rendered_page_testing.h"

static std::string report(ErrorNumber err, uint32_t location)
{
	char line[64];
	size_t n = format_report_line(line, err, location);
	// The line has no terminating null, so the string takes its length from n.
	return std::string(line, n);
}

TEST(FormatReportLine, DecimalNumberAndEightUpperCaseHexDigits)
{
	EXPECT_EQ(report(100, 0x1A2B), "Runtime error 100 at 00001A2B TID=1.\r\n");
	EXPECT_EQ(report(1, 0), "Runtime error 1 at 00000000 TID=1.\r\n");
	EXPECT_EQ(report(28, at_write_even_bytes), "Runtime error 28 at 00000B01 TID=1.\r\n");
	EXPECT_EQ(report(4294967295u, 0xFFFFFFFFu), "Runtime error 4294967295 at FFFFFFFF TID=1.\r\n");
	// An error number with its top bit set prints as unsigned, never with a minus sign.
	EXPECT_EQ(report(0x80070070u, 0xABCDEF01u), "Runtime error 2147942512 at ABCDEF01 TID=1.\r\n");
}

TEST(FailureLocation, EveryCheckHasItsOwn)
{
	const size_t n = sizeof failure_locations / sizeof failure_locations[0];
	for (size_t i = 0; i < n; i++)
		for (size_t j = i + 1; j < n; j++)
			EXPECT_NE(failure_locations[i], failure_locations[j]) << i << " and " << j;
}

#ifdef ZELMOAR_MANUAL_PAGE
// A location as the page shows it.
static std::string hex(uint32_t location)
{
	char digits[9];
	(void)snprintf(digits, sizeof digits, "%08X", location);
	return digits;
}

// The manual page's table of failure locations, as users read it under
// mandoc (README.txt's renderer) and, on Linux, groff (man's), is this one,
// in its order, each location beside what it names.
TEST(FailureLocation, TheManualPageListsEveryOneInOrder)
{
	std::vector<std::string> locations;
	for (uint32_t location : failure_locations)
		locations.push_back(hex(location));
	const std::string styled = rendered_page(ZELMOAR_MANUAL_PAGE);
	ASSERT_FALSE(styled.empty()) << "mandoc did not render " << ZELMOAR_MANUAL_PAGE;
	const struct {
		const char *what;
		std::string text;
	} renderings[] = {
		{"mandoc", without_overstrikes(styled)},
#ifndef _WIN32
		{"groff", groff_page(ZELMOAR_MANUAL_PAGE)},
#endif
	};
	// A table row is blanks, eight upper-case hexadecimal digits, at least two blanks, then a
	// lower-case letter; a line of any other shape is passed over.
	const std::regex row("^ +([0-9A-F]{8})  +[a-z].*");
	std::smatch m;
	for (const auto &r : renderings) {
		const std::vector<std::string> plain = lines_of(r.text);
		std::vector<std::string> listed;
		// plain is passed twice because the rows are wanted without overstrikes; true looks for a
		// subsection's heading, indented by three blanks.
		for (const std::string &line : section_lines(plain, plain, "Fatal input and output failures", true))
			if (std::regex_match(line, m, row))
				listed.push_back(m[1].str());
		// Whole lists are compared, so a missing, extra or moved row fails, and so does an empty
		// rendering from groff.
		EXPECT_EQ(listed, locations) << "as " << r.what << " renders the page";
	}
}
#endif
