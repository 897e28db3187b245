// The names a run works with: how long the input's path may be, and the
// output's name that the path gives.
#ifndef ZELMOAR_NAMES_H
#define ZELMOAR_NAMES_H

#include <stddef.h>

// The longest input path, in bytes: a longer one is refused before any file
// is opened.
const size_t longest_input_path = 255;
// The longest output name: derive_output_name cuts a longer one.
const size_t longest_output_name = 255;

// The path through its first "." plus "bin", cut to longest_output_name.
// The name stays until the next call.
const char *derive_output_name(const char *path);

#endif
