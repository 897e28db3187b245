#include "platform/command_line.h"

static bool separates(char c) { return c != '\0' && (unsigned char)c <= 32; }

int split_command_line(const char *line, char *storage, const char **args, int max_args)
{
	const char *p = line;
	char *out = storage;
	int count = 0;
	while (count < max_args) {
		// An empty pair of quotes where an argument would begin is no
		// argument.
		for (;;) {
			while (separates(*p))
				p++;
			if (p[0] != '"' || p[1] != '"')
				break;
			p += 2;
		}
		if (*p == '\0')
			break;
		char *arg = out;
		while (*p != '\0' && !separates(*p)) {
			if (*p != '"') {
				*out++ = *p++;
				continue;
			}
			p++;
			while (*p != '\0' && *p != '"')
				*out++ = *p++;
			if (*p == '"')
				p++;
		}
		// Only a lone quote at the very end comes out empty.
		if (out == arg)
			break;
		*out++ = '\0';
		args[count++] = arg;
	}
	return count;
}
