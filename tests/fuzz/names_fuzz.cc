// Properties of the output naming on any path.
#include "run/names.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string path(reinterpret_cast<const char *>(data), size);
	path.resize(strlen(path.c_str()));

	std::string name = derive_output_name(path.c_str());
	if (name.size() > 255)
		abort();
	size_t dot = path.find('.');
	std::string kept = dot == std::string::npos ? "" : path.substr(0, dot + 1);
	std::string whole = kept + "bin";
	if (whole.size() <= 255) {
		if (name != whole)
			abort();
	} else if (name.size() != 255 || whole.compare(0, 255, name) != 0) {
		abort();  // cut: the first 255 characters of the whole name
	}
	return 0;
}
