#include "frontend/message_line.h"

#include "platform/platform.h"

// Appends text, its control bytes shown as '?' where it is the middle
// piece; *cut is set where it did not fit.
static size_t append_piece(char *line, size_t length, const char *text, bool middle, bool *cut)
{
	for (; *text != '\0'; text++) {
		if (length == longest_message_line) {
			*cut = true;
			break;
		}
		line[length++] = middle ? shown_in_line(*text) : *text;
	}
	return length;
}

size_t join_message_line(char *line, const char *head, const char *middle, const char *tail)
{
	bool cut = false;
	size_t length = append_piece(line, 0, head, false, &cut);
	length = append_piece(line, length, middle, true, &cut);
	length = append_piece(line, length, tail, false, &cut);
	if (cut)
		length = platform_whole_characters(line, length);
	line[length++] = '\r';
	line[length++] = '\n';
	return length;
}

ErrorNumber write_message_line(const char *head, const char *middle, const char *tail)
{
	static char line[longest_message_line + 2];
	size_t length = join_message_line(line, head, middle, tail);
	return platform_write_stdout(line, length);
}
