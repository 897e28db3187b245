// The files a run opens, and what the refusal rule (refusal.h) makes of
// them. The steps, in the order the run takes them; each takes what an
// earlier one found as an argument:
//
//   1. open_input: the input, the files of the standard streams, and what
//      they allow (an InputFile). The image is then measured and read from
//      InputFile.file (measure_input, read_image in image_buffer.h).
//   2. close_input.
//   3. create_output, with the InputFile and the Image: the output, judged
//      against the input and the streams, and an existing one by the bytes
//      it shows beside the image's (an OutputFile). Its even bytes then go
//      to OutputFile.file where OutputFile.takes_bytes (write_even_bytes in
//      image_buffer.h).
//   4. sync_output, sync_output_entry: on the medium, not only in a cache.
//   5. close_output.
#ifndef ZELMOAR_RUN_FILES_H
#define ZELMOAR_RUN_FILES_H

#include <stddef.h>

#include "image/image_buffer.h"
#include "platform/platform.h"
#include "run/refusal.h"

struct InputFile {
	File file;               // open from open_input to close_input
	InputFacts facts;        // what the path and its opening showed
	InputIdentity identity;  // who the input is, after it closed too
	StreamFiles streams;     // the files of the standard streams
	bool report_withheld;    // standard error writes to the input: no report
};

// Opens the input read-write, never creating it, its attributes asked anew
// and, where its cached bytes may be stale, those forgotten; where exact is
// false (a character of the argument was substituted), or the path is longer
// than longest_input_path, it is refused unopened. Only input_read leaves
// it open. Where it did not open, what an exact path names is judged in its
// place, so that no line lands in it.
InputDecision open_input(const char *path, bool exact, InputFile *input);
ErrorNumber close_input(InputFile *input);

struct OutputFile {
	File file;
	bool takes_bytes;  // write_even_bytes is to write them; not where it already holds them
	bool created;      // this run made it: its folder's entry is new too
};

// Creates the output, or opens an existing one and judges it by the bytes
// it shows beside image's, which must not be gathered yet: refused where
// they may be the input's, left as it is where they already are this run's
// output, emptied otherwise; never the input, a standard stream's file or a
// block device. 0, or why it cannot be created or was refused (then nothing
// is left open).
ErrorNumber create_output(const char *name, const InputFile &input, const Image &image, OutputFile *output);
// The output's bytes, written or kept, reach the medium; and for an output
// the run created, its entry in its folder too.
ErrorNumber sync_output(const OutputFile &output);
ErrorNumber sync_output_entry(const char *name, const OutputFile &output);
ErrorNumber close_output(OutputFile *output);

#endif
