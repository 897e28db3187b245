// The one way a run ends when an input or output operation fails unexpectedly.
#ifndef ZELMOAR_FATAL_IO_FAILURE_H
#define ZELMOAR_FATAL_IO_FAILURE_H

#include <stddef.h>
#include <stdint.h>

#include "platform/error_number.h"

// Which check failed: one fixed value per check of the run, printed in the
// report. The second-to-last byte (0B in 00000B01) is the step of the run.
// The enum and the list of every location come from this one table.
#define ZELMOAR_FAILURE_LOCATIONS(X)        \
	X(at_error_open_line, 0x00000201)   \
	X(at_measure_input, 0x00000301)     \
	X(at_warning_line, 0x00000302)      \
	X(at_read_image, 0x00000401)        \
	X(at_reading_line, 0x00000501)      \
	X(at_close_input, 0x00000601)       \
	X(at_writing_line, 0x00000801)      \
	X(at_error_create_line, 0x00000901) \
	X(at_firmware_line, 0x00000A01)     \
	X(at_write_even_bytes, 0x00000B01)  \
	X(at_sync_output, 0x00000B02)       \
	X(at_sync_output_entry, 0x00000B03) \
	X(at_close_output, 0x00000C01)      \
	X(at_all_done_line, 0x00000D01)

#define ZELMOAR_ENUMERATOR(name, value) name = (value),
enum FailureLocation : uint32_t { ZELMOAR_FAILURE_LOCATIONS(ZELMOAR_ENUMERATOR) };
#undef ZELMOAR_ENUMERATOR

#define ZELMOAR_LISTED(name, value) name,
inline constexpr FailureLocation failure_locations[] = {ZELMOAR_FAILURE_LOCATIONS(ZELMOAR_LISTED)};
#undef ZELMOAR_LISTED

// "Runtime error N at XXXXXXXX TID=1." plus CR LF into line, which holds 64
// bytes. Returns the length.
size_t format_report_line(char *line, ErrorNumber err, uint32_t location);

// From now on no report is written: standard error reaches the input.
void withhold_report(void);

// Closes standard input and output, reports on standard error unless the
// report is withheld, and ends the process with err as its status.
[[noreturn]] void fatal_io_failure(ErrorNumber err, FailureLocation location);

// The check after each checked operation: a failure ends the run.
inline void check_or_end_run(ErrorNumber err, FailureLocation location)
{
	if (err != 0)
		fatal_io_failure(err, location);
}

#endif
