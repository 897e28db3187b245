/*
 * Gives output_name_of a static buffer, so callers free nothing.
 */
#include "run/names.h"

const char *derive_output_name(const char *path)
{
	static char output_name[longest_output_name + 1];
	output_name_of(path, output_name);
	return output_name;
}
