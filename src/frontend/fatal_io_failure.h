// The one way a run ends when an input or output operation fails unexpectedly.
#ifndef ZELMOAR_FATAL_IO_FAILURE_H
#define ZELMOAR_FATAL_IO_FAILURE_H

#include <stddef.h>
#include <stdint.h>

#include "platform/platform.h"

// Which check failed: one fixed value per check of the run, printed in the
// report. The second-to-last byte is the step of the run.
enum FailureLocation : uint32_t {
	at_error_open_line = 0x00000201,
	at_measure_input = 0x00000301,
	at_warning_line = 0x00000302,
	at_read_image = 0x00000401,
	at_reading_line = 0x00000501,
	at_close_input = 0x00000601,
	at_writing_line = 0x00000801,
	at_error_create_line = 0x00000901,
	at_firmware_line = 0x00000A01,
	at_write_even_bytes = 0x00000B01,
	at_close_output = 0x00000C01,
	at_all_done_line = 0x00000D01,
};

// "Runtime error N at XXXXXXXX TID=1." plus CR LF into line, which holds 64
// bytes. Returns the length.
size_t format_report_line(char *line, ErrorNumber err, uint32_t location);

// Closes standard input and output, reports on standard error and ends the
// process with err as its status.
[[noreturn]] void fatal_io_failure(ErrorNumber err, uint32_t location);

// The check after each checked operation.
inline void check(ErrorNumber err, uint32_t location)
{
	if (err != 0)
		fatal_io_failure(err, location);
}

#endif
