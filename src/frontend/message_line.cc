#include "frontend/message_line.h"

static size_t append(char *line, size_t length, const char *text)
{
	while (*text != '\0' && length < longest_message_line)
		line[length++] = *text++;
	return length;
}

size_t join_message_line(char *line, const char *head, const char *path, const char *tail)
{
	size_t length = append(line, 0, head);
	length = append(line, length, path);
	length = append(line, length, tail);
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
