// The files a run opens, and what the refusal rule (refusal.h) makes of
// them. The steps, in the order the run takes them; each takes what an
// earlier one found as an argument:
//
//   1. open_input: the input, the files of the standard streams, and what
//      they allow (an InputFile). The image is then loaded from
//      InputFile.file (measure_input, read_image in image_buffer.h).
//   2. close_input.
//   3. create_output, with the InputFile: the output, judged against the
//      input and the streams, and an existing one by the bytes it shows
//      beside the image, which must still be as it was read (an
//      OutputFile). Its even bytes then go to OutputFile.file where
//      OutputFile.takes_bytes (write_even_bytes in image_buffer.h), which
//      gathers them in place.
//   4. close_output.
#ifndef ZELMOAR_RUN_FILES_H
#define ZELMOAR_RUN_FILES_H

#include <stddef.h>

#include "image/refusal.h"
#include "platform/platform.h"

// The longest input path open_input accepts.
const size_t longest_input_path = 255;

struct InputFile {
	File file;               // open from open_input to close_input
	InputIdentity identity;  // who the input is, after it closed too
	StreamFiles streams;     // the files of the standard streams
	bool report_withheld;    // standard error writes to the input: no report
};

// Opens the input read-write, never creating it, its attributes asked anew
// and, on a file system that is not local, its cached bytes forgotten; a
// path longer than longest_input_path is refused unopened. Only
// input_read leaves it open. Where it did not open, what its path names
// is judged in its place, so that no line lands in it.
InputDecision open_input(const char *path, InputFile *input);
ErrorNumber close_input(InputFile *input);

struct OutputFile {
	File file;
	bool takes_bytes;  // write_even_bytes is to write them; not where it already holds them
};

// Creates the output, or opens an existing one and judges it by the bytes
// it shows: refused where they may be the input's, left as it is where they
// already are this run's output, emptied otherwise; never the input, a
// standard stream's file or a block device. 0, or why it cannot be
// created or was refused (then nothing is left open).
ErrorNumber create_output(const char *name, const InputFile &input, OutputFile *output);
ErrorNumber close_output(OutputFile *output);

#endif
