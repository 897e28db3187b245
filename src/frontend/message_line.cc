#include "frontend/message_line.h"

// A byte that a terminal takes for a command (a line end, a carriage
// return, an escape) would let a name fake a line of its own.
static char shown(char c) { return (unsigned char)c < 0x20 || c == 0x7F ? '?' : c; }

// Appends text, its control bytes shown as '?' where it is a path; *cut
// is set where it did not fit.
static size_t append_piece(char *line, size_t length, const char *text, bool path, bool *cut)
{
	for (; *text != '\0'; text++) {
		if (length == longest_message_line) {
			*cut = true;
			break;
		}
		line[length++] = path ? shown(*text) : *text;
	}
	return length;
}

size_t join_message_line(char *line, const char *head, const char *path, const char *tail)
{
	bool cut = false;
	size_t length = append_piece(line, 0, head, false, &cut);
	length = append_piece(line, length, path, true, &cut);
	length = append_piece(line, length, tail, false, &cut);
	if (cut)
		length = platform_whole_characters(line, length);
	line[length++] = '\r';
	line[length++] = '\n';
	return length;
}

ErrorNumber write_message_line(const char *head, const char *path, const char *tail)
{
	static char line[longest_message_line + 2];
	size_t length = join_message_line(line, head, path, tail);
	return platform_write_stdout(line, length);
}
