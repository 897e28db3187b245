// The image: the buffer it is loaded into, the QZ7 rule, the comparisons a
// read-back makes with it, and its even bytes. The run hands it on as a
// value (an Image), from the step that measures it to the one that writes
// it; the files it comes from and goes to are run_files.h's.
#ifndef ZELMOAR_IMAGE_BUFFER_H
#define ZELMOAR_IMAGE_BUFFER_H

#include <stddef.h>
#include <stdint.h>

#include "platform/platform.h"

// The most bytes of an input that count; the rest is never read.
const int32_t image_capacity = 1048576;
// The same in decimal, as the size warning shows it.
const char image_capacity_decimal[] = "1048576";

// A 1024-byte image is a QZ7 image: only its first 512 bytes count.
const int32_t qz7_image_length = 1024;
const int32_t qz7_counted_length = 512;

// The image of a run. One per process: its bytes are one static buffer
// (ImageBuffer), filled once; only the calls below reach them, through
// this value.
struct Image {
	unsigned char *bytes;
	int32_t length;  // bytes of the input taken into account
	// write_even_bytes gathered the even bytes at the start of the
	// buffer: the image's own bytes are gone, so nothing can be compared
	// with them any more.
	bool gathered;
};

inline size_t at_most(size_t a, size_t b) { return a < b ? a : b; }

// A new image, its length the input's, at most image_capacity; *capped
// tells whether the file was longer.
ErrorNumber measure_input(File input, Image *image, bool *capped);
// One read request for the whole length; error_short_read when it delivers
// less.
ErrorNumber read_image(File input, const Image &image);
// Whether it is a QZ7 image. Changes nothing: the output's length follows
// from the image's.
bool is_qz7_image(const Image &image);

// The bytes the output of an image of length bytes holds: the even ones of
// those that count.
size_t output_length(int32_t length);

// Whether the n bytes of a file at offset at differ from the image's at
// the same offsets, or from its output's, where the image or the output
// has bytes there. Once the image is gathered no byte can be told apart
// from it: the file is then taken for the input, which a read-back refuses.
bool differs_from_image(const Image &image, const unsigned char *bytes, size_t at, size_t n);
bool differs_from_output(const Image &image, const unsigned char *bytes, size_t at, size_t n);

// The bytes at even offsets of those that count, in whole write requests,
// a short one completed; error_nothing_written when a request takes no
// byte. Gathers them in place first, which marks the image gathered.
ErrorNumber write_even_bytes(File output, Image *image);

#endif
