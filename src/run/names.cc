#include "run/names.h"

#include <string.h>

const char *derive_output_name(const char *path)
{
	static char output_name[longest_output_name + 1];
	const char *dot = strchr(path, '.');
	size_t kept = dot == NULL ? 0 : (size_t)(dot - path) + 1;
	if (kept > longest_output_name)
		kept = longest_output_name;
	memcpy(output_name, path, kept);
	size_t suffix = longest_output_name - kept < 3 ? longest_output_name - kept : 3;
	memcpy(output_name + kept, "bin", suffix);
	output_name[kept + suffix] = '\0';
	return output_name;
}
