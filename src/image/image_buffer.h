// The image and all file work of a run. The operations are listed in the
// order the run calls them; output_length, last, is the QZ7 rule on its own.
#ifndef ZELMOAR_IMAGE_BUFFER_H
#define ZELMOAR_IMAGE_BUFFER_H

#include <stddef.h>
#include <stdint.h>

#include "image/refusal.h"
#include "platform/platform.h"

// read_image's number for a read that delivered fewer bytes than it asked
// for, and write_even_bytes' for a write request that took no byte.
const ErrorNumber error_short_read = 100;
const ErrorNumber error_nothing_written = 101;

// The most bytes of an input that count; the rest is never read.
const int32_t image_capacity = 1048576;
// The same in decimal, as the size warning shows it.
const char image_capacity_decimal[] = "1048576";
// The longest input path open_input accepts.
const size_t longest_input_path = 255;
// The longest output name; derive_output_name cuts a longer one.
const size_t longest_output_name = 255;

// Read-write, never created, its attributes asked anew; a path longer than
// longest_input_path is refused unopened. error_input_is_stdout where
// standard output writes to the file the path names, whether it opened or
// not, or to a block device.
ErrorNumber open_input(const char *path);
// Whether standard error writes to the input (or to what its path names,
// where it did not open) or to a block device: a fatal report would land in
// it. Known once open_input ran.
bool report_reaches_input(void);
// Sets the length, at most image_capacity; *capped tells whether the file
// was longer.
ErrorNumber measure_input(bool *capped);
// One read request for the whole length; error_short_read when it delivers
// less.
ErrorNumber read_image(void);
ErrorNumber close_input(void);
// The path through its first "." plus "bin", cut to longest_output_name.
const char *derive_output_name(const char *path);
// Created, or an existing one judged by the bytes it shows: refused where
// they may be the input's, left as it is where they already are this run's
// output, emptied otherwise. Never the input, a standard stream's file or a
// block device.
ErrorNumber create_output(const char *name);
// Whether the image is a QZ7 image. Changes nothing: the output's length
// follows from the image's (output_length).
bool apply_firmware_rule(void);
// The bytes at even offsets, in whole write requests, a short one
// completed; error_nothing_written when a request takes no byte. None
// where the output already holds them.
ErrorNumber write_even_bytes(void);
ErrorNumber close_output(void);

// A 1024-byte image is a QZ7 image: only its first 512 bytes count.
const int32_t qz7_image_length = 1024;
const int32_t qz7_counted_length = 512;
// The bytes the output of an image of length bytes holds: the even ones of
// those that count.
size_t output_length(int32_t length);

#endif
