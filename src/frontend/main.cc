// zelmoar: turns a .qvx firmware image into a .bin image of its even bytes.

#include "frontend/fatal_io_failure.h"
#include "frontend/message_line.h"
#include "image/image_buffer.h"
#include "platform/platform.h"
#include "run/names.h"
#include "run/run_files.h"

// clang-format off
static const char usage_text[] =
	"ZELMOAR " ZELMOAR_VERSION " - QVX firmware image converter, by the ZELMOAR developers\r\n"
	"\r\n"
	"ZELMOAR <filename.qvx>";
// clang-format on

int main(int argc, char **argv)
{
	platform_start();

	bool exact;
	const char *path = platform_input_path(argc, argv, &exact);
	if (path == NULL) {
		write_message_line(usage_text);  // a failure here changes nothing
		// The run's own statuses are 1 for no path, 2 for an input not read and 3 for a refused
		// output; a failed check exits with its error number instead.
		platform_exit(1);
	}

	InputFile input;
	InputDecision decision = open_input(path, exact, &input);
	// This must precede the first check below, whose failure would already write a report.
	if (input.report_withheld)
		withhold_report();
	if (decision == input_refused)
		check_or_end_run(write_message_line("Error open file: ", path), at_error_open_line);
	// A refused input has had its message by now; any other decision but input_read ends here
	// without one from main.
	if (decision != input_read)
		platform_exit(2);
	Image image;
	bool capped;
	check_or_end_run(measure_input(input, &image, &capped), at_measure_input);
	if (capped)
		check_or_end_run(write_message_line("Warning: file size too long. Proceed only first ",
		                                    image_capacity_decimal, " bytes..."),
		                 at_warning_line);
	check_or_end_run(read_image(input, image), at_read_image);
	check_or_end_run(write_message_line("Reading ", path, "..."), at_reading_line);
	check_or_end_run(close_input(&input), at_close_input);

	const char *name = derive_output_name(path);
	check_or_end_run(write_message_line("Writing ", name, "..."), at_writing_line);
	OutputFile output;
	if (create_output(name, input, image, &output) == output_refused) {
		check_or_end_run(write_message_line("Error create file ", name), at_error_create_line);
		platform_exit(3);
	}
	// Only the message hangs on this test; output_length tests the same length itself to choose
	// the byte count.
	if (is_qz7_image(image))
		check_or_end_run(write_message_line("QZ7 firmware, skip 512 zeroes byte"), at_firmware_line);
	// An output that takes no bytes skips the write alone: it is still synced and closed.
	if (output.takes_bytes)
		check_or_end_run(write_even_bytes(output, image), at_write_even_bytes);
	// All done promises the bytes on the medium, written or kept.
	check_or_end_run(sync_output(output), at_sync_output);
	// Both syncs work on the open output, so they come before close_output.
	check_or_end_run(sync_output_entry(name, output), at_sync_output_entry);
	check_or_end_run(close_output(&output), at_close_output);

	// Even this line is checked: if it cannot be written, the status is that error, not 0,
	// although the output is already closed.
	check_or_end_run(write_message_line("All done"), at_all_done_line);
	platform_exit(0);
}
