// Message lines: text plus CR LF, one write request to standard output each.
#ifndef ZELMOAR_MESSAGE_LINE_H
#define ZELMOAR_MESSAGE_LINE_H

#include <stddef.h>

#include "platform/platform.h"

// The longest message line, its CR LF not counted; a longer one is cut.
const size_t longest_message_line = 255;

// Joins head, path and tail, cut to longest_message_line bytes, or fewer
// where a character would be cut in two (platform_whole_characters), and
// ends it with CR LF in line, which holds longest_message_line + 2 bytes.
// A byte of the path below 0x20, or 0x7F, shows as '?'. Returns the length
// written.
size_t join_message_line(char *line, const char *head, const char *path, const char *tail);

// Writes the joined line in one request.
ErrorNumber write_message_line(const char *head, const char *path = "", const char *tail = "");

#endif
