// The names a run works with: how long the input's path may be, and the
// output's name that the path gives.
#ifndef ZELMOAR_NAMES_H
#define ZELMOAR_NAMES_H

#include <stddef.h>

// The longest input path, in bytes: a longer one is refused before it is
// opened (what it names is still looked at, for attributes alone, so that
// no line lands in it).
const size_t longest_input_path = 255;
// The longest output name: derive_output_name cuts a longer one.
const size_t longest_output_name = 255;

// The output's name of path, in characters of any width (the tool's bytes,
// the drop target's UTF-16): the path through its first "." plus "bin", cut
// to longest_output_name, into name, which holds longest_output_name + 1.
template <typename Char> void output_name_of(const Char *path, Char *name)
{
	size_t kept = 0;
	for (size_t i = 0; path[i] != 0; i++)
		if (path[i] == '.') {
			kept = i + 1;
			break;
		}
	if (kept > longest_output_name)
		kept = longest_output_name;
	for (size_t i = 0; i < kept; i++)
		name[i] = path[i];
	static const char suffix[] = "bin";
	size_t n = kept;
	for (size_t i = 0; suffix[i] != '\0' && n < longest_output_name; i++)
		name[n++] = (Char)suffix[i];
	name[n] = 0;
}

// The tool's output name of path. The name stays until the next call.
const char *derive_output_name(const char *path);

#endif
