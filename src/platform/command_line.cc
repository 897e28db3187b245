#include "platform/command_line.h"

// A character from 1 to 32; a byte above 127 is none, whether char is
// signed or not.
template <typename Char> static bool separates(Char c) { return c >= 1 && c <= 32; }

template <typename Char> static int split(const Char *line, Char *storage, const Char **args, int max_args)
{
	const Char *p = line;
	Char *out = storage;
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
		Char *arg = out;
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

int split_command_line(const char *line, char *storage, const char **args, int max_args)
{
	return split(line, storage, args, max_args);
}

int split_command_line(const wchar_t *line, wchar_t *storage, const wchar_t **args, int max_args)
{
	return split(line, storage, args, max_args);
}
