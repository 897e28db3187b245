// The image and all file work of a run. The operations are listed in the
// order the run calls them; firmware_length, last, is the rule on its own.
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

// Read-write, never created; a path longer than longest_input_path is
// refused unopened. error_input_is_stdout where standard output writes to
// the file the path names, whether it opened or not.
ErrorNumber open_input(const char *path);
// Sets the length, at most image_capacity; *capped tells whether the file
// was longer.
ErrorNumber measure_input(bool *capped);
// One read request for the whole length; error_short_read when it delivers
// less.
ErrorNumber read_image(void);
ErrorNumber close_input(void);
// The path through its first "." plus "bin", cut to longest_output_name.
const char *derive_output_name(const char *path);
// Created or truncated; never the input (nor a file that starts with the
// input's bytes: it may be the input under another identity), nor the file
// of a standard stream.
ErrorNumber create_output(const char *name);
// A 1024-byte image is a QZ7 image: only its first 512 bytes count.
bool apply_firmware_rule(void);
// The bytes at even offsets, in whole write requests, a short one
// completed; error_nothing_written when a request takes no byte.
ErrorNumber write_even_bytes(void);
ErrorNumber close_output(void);

// The length an image of length bytes counts with: 512 for a QZ7 image.
int32_t firmware_length(int32_t length);

#endif
