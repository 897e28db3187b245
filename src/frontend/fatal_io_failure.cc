/*
 * Ends a run whose input or output failed: the standard streams are closed, one report line is
 * built on the stack and written to standard error unless withheld, and the error number becomes
 * the exit status.
 */
#include "frontend/fatal_io_failure.h"

#include <string.h>

#include "platform/platform.h"

static size_t append_text(char *line, size_t length, const char *text)
{
	size_t n = strlen(text);
	// NOLINTNEXTLINE(bugprone-not-null-terminated-result): a counted line, no C string
	memcpy(line + length, text, n);
	return length + n;
}

size_t format_report_line(char *line, ErrorNumber err, uint32_t location)
{
	char digits[10];
	size_t n = 0;
	// Digits come out lowest first, 28 as 8 then 2, so they are copied back in reverse; zero still
	// gives one digit.
	do {
		digits[n++] = (char)('0' + err % 10);
		err /= 10;
	} while (err != 0);

	size_t length = append_text(line, 0, "Runtime error ");
	while (n > 0)
		line[length++] = digits[--n];
	length = append_text(line, length, " at ");
	for (int shift = 28; shift >= 0; shift -= 4)
		line[length++] = "0123456789ABCDEF"[(location >> shift) & 0xF];
	return append_text(line, length, " TID=1.\r\n");
}

static bool withheld;

void withhold_report(void) { withheld = true; }

void fatal_io_failure(ErrorNumber err, FailureLocation location)
{
	// Message lines go out unbuffered, so closing standard output is all
	// that its flush needs.
	platform_close_stdin_stdout();
	if (!withheld) {
		// The longest report takes 45 bytes: 14 + 10 + 4 + 8 + 9.
		char line[64];
		size_t length = format_report_line(line, err, location);
		platform_write_stderr(line, length);
	}
	platform_exit(err);
}
