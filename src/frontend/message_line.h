// Message lines: text plus CR LF, one write request to standard output each.
#ifndef ZELMOAR_MESSAGE_LINE_H
#define ZELMOAR_MESSAGE_LINE_H

#include <stddef.h>

#include "platform/error_number.h"

// How a character of a name shows in a line: a control character (below
// 0x20, or 0x7F), which a terminal takes for a command (a line end, a
// carriage return, an escape), as '?', so that a name cannot fake a line of
// its own. The tool's lines are bytes, the drop target's UTF-16.
inline char shown_in_line(char c) { return (unsigned char)c < 0x20 || c == 0x7F ? '?' : c; }
inline wchar_t shown_in_line(wchar_t c) { return (unsigned)c < 0x20 || c == 0x7F ? L'?' : c; }

// The longest message line, its CR LF not counted; a longer one is cut.
const size_t longest_message_line = 255;

// Joins head, middle and tail, cut to longest_message_line bytes, or fewer
// where a character would be cut in two (platform_whole_characters), and
// ends it with CR LF in line, which holds longest_message_line + 2 bytes.
// The middle is a path, a name or a number: a byte of it below 0x20, or
// 0x7F, shows as '?'. Returns the length written.
size_t join_message_line(char *line, const char *head, const char *middle, const char *tail);

// Writes the joined line in one request.
ErrorNumber write_message_line(const char *head, const char *middle = "", const char *tail = "");

#endif
