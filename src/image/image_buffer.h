// The image: the buffer it is loaded into, the output's name, the QZ7 rule
// and the even bytes. The files it is loaded from and written to are
// opened, judged and closed by run_files.h, in the order its steps give.
#ifndef ZELMOAR_IMAGE_BUFFER_H
#define ZELMOAR_IMAGE_BUFFER_H

#include <stddef.h>
#include <stdint.h>

#include "platform/platform.h"

// read_image's number for a read that delivered fewer bytes than it asked
// for, and write_even_bytes' for a write request that took no byte.
const ErrorNumber error_short_read = 100;
const ErrorNumber error_nothing_written = 101;

// The most bytes of an input that count; the rest is never read.
const int32_t image_capacity = 1048576;
// The same in decimal, as the size warning shows it.
const char image_capacity_decimal[] = "1048576";
// The longest output name; derive_output_name cuts a longer one.
const size_t longest_output_name = 255;

// A 1024-byte image is a QZ7 image: only its first 512 bytes count.
const int32_t qz7_image_length = 1024;
const int32_t qz7_counted_length = 512;

// Sets the image's length from the input's, at most image_capacity;
// *capped tells whether the file was longer.
ErrorNumber measure_input(File input, bool *capped);
// One read request for the whole length; error_short_read when it delivers
// less.
ErrorNumber read_image(File input);
// The path through its first "." plus "bin", cut to longest_output_name.
const char *derive_output_name(const char *path);
// Whether the image is a QZ7 image. Changes nothing: the output's length
// follows from the image's.
bool is_qz7_image(void);

// The bytes the output of an image of length bytes holds: the even ones of
// those that count.
size_t output_length(int32_t length);
// The loaded image's length, and its output's.
size_t image_length(void);
size_t image_output_length(void);

// Whether the n bytes of a file at offset at differ from the image's at
// the same offsets, or from the output's, where the image or the output
// has bytes there. Only until write_even_bytes, which gathers the even
// bytes in place.
bool differs_from_image(const unsigned char *bytes, size_t at, size_t n);
bool differs_from_output(const unsigned char *bytes, size_t at, size_t n);

// The bytes at even offsets of those that count, in whole write requests,
// a short one completed; error_nothing_written when a request takes no
// byte.
ErrorNumber write_even_bytes(File output);

#endif
