// The files a run opens, and what the refusal rule (refusal.h) makes of
// them: the input and the streams (an InputFile), the image read from the
// input and its even bytes written to the output (an OutputFile). Each
// step takes what an earlier one found as an argument; main.cc takes them
// in their order.
#ifndef ZELMOAR_RUN_FILES_H
#define ZELMOAR_RUN_FILES_H

#include <stddef.h>

#include "image/image_buffer.h"
#include "platform/platform.h"
#include "run/refusal.h"

struct InputFile {
	File file;               // open from open_input to close_input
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
// The input's image: at most image_capacity bytes of it count.
ErrorNumber measure_input(const InputFile &input, Image *image, bool *capped);
// One read request for the whole length; error_short_read when it delivers
// less.
ErrorNumber read_image(const InputFile &input, const Image &image);
ErrorNumber close_input(InputFile *input);

struct OutputFile {
	File file;
	bool takes_bytes;  // write_even_bytes is to write them; not where it already holds them
	bool created;      // this run made it: its folder's entry is new too
};

// Creates the output, or opens an existing one and judges it by the bytes
// it shows beside the image's: refused where they may be the input's, left
// as it is where they already are this run's output, emptied otherwise;
// never the input, a standard stream's file or a block device. The
// decision: output_refused where it cannot be created or is refused (then
// nothing is left open), else what becomes of it.
OutputDecision create_output(const char *name, const InputFile &input, const Image &image, OutputFile *output);
// The image's even bytes, in whole write requests, a short one completed
// from the first byte not taken; error_nothing_written when a request takes
// no byte. The image's own bytes are gone after it.
ErrorNumber write_even_bytes(const OutputFile &output, Image image);
// The output's bytes, written or kept, reach the medium; and for an output
// the run created, its entry in its folder too.
ErrorNumber sync_output(const OutputFile &output);
ErrorNumber sync_output_entry(const char *name, const OutputFile &output);
ErrorNumber close_output(OutputFile *output);

#endif
