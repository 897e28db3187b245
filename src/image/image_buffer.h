// The image: the bytes of the input that count, in the one buffer they are
// loaded into; the QZ7 rule; the comparisons a read-back makes with them;
// and their even bytes. Bytes alone: the files they come from and go to are
// run_files.h's, which reads and writes them.
#ifndef ZELMOAR_IMAGE_BUFFER_H
#define ZELMOAR_IMAGE_BUFFER_H

#include <stddef.h>
#include <stdint.h>

// The most bytes of an input that count; the rest is never read.
const int32_t image_capacity = 1048576;
// The same in decimal, as the size warning shows it.
const char image_capacity_decimal[] = "1048576";

// A 1024-byte image is a QZ7 image: only its first 512 bytes count.
const int32_t qz7_image_length = 1024;
const int32_t qz7_counted_length = 512;

// The image of a run: where its bytes are, in the one static buffer
// (ImageBuffer) that is filled once, and how many of them count. A plain
// value, which the run hands from the step that measures the input on to
// the one that writes the output.
struct Image {
	unsigned char *bytes;
	int32_t length;  // bytes of the input taken into account
};

// The image of an input of file_length bytes: at most image_capacity of
// them count; *capped tells whether the file was longer.
Image image_of_length(int64_t file_length, bool *capped);
// Whether it is a QZ7 image. Changes nothing: the output's length follows
// from the image's.
bool is_qz7_image(const Image &image);

// The bytes the output of an image of length bytes holds: the even ones of
// those that count.
size_t output_length(int32_t length);

// Whether the n bytes of a file at offset at differ from the image's at
// the same offsets, or from its output's, where the image or the output
// has bytes there.
bool differs_from_image(const Image &image, const unsigned char *bytes, size_t at, size_t n);
bool differs_from_output(const Image &image, const unsigned char *bytes, size_t at, size_t n);

// The even bytes of those that count, in order: the output.
struct EvenBytes {
	const unsigned char *bytes;
	size_t count;
};
// Gathers them in place, at the start of the image's buffer: the image's
// own bytes are gone after it, so the image is handed over, and nothing is
// compared with it again.
EvenBytes gather_even_bytes(Image image);

#endif
