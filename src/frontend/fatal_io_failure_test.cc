#include "frontend/fatal_io_failure.h"

#include <string>

#include <gtest/gtest.h>

static std::string report(ErrorNumber err, uint32_t location)
{
	char line[64];
	size_t n = format_report_line(line, err, location);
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
	const uint32_t all[] = {
		at_error_open_line, at_measure_input, at_warning_line, at_read_image,
		at_reading_line, at_close_input, at_writing_line, at_error_create_line,
		at_firmware_line, at_write_even_bytes, at_close_output, at_all_done_line,
	};
	for (size_t i = 0; i < sizeof all / sizeof all[0]; i++)
		for (size_t j = i + 1; j < sizeof all / sizeof all[0]; j++)
			EXPECT_NE(all[i], all[j]) << i << " and " << j;
}
