// The splitting of a command line given as one string (on Windows): the
// tool's, in the system's OEM code page, and the drop target's, in UTF-16.
#ifndef ZELMOAR_COMMAND_LINE_H
#define ZELMOAR_COMMAND_LINE_H

#include <stddef.h>

// Splits line into its arguments, argument 0 (the program itself) included.
// Blanks and control characters separate; double quotes enclose stretches
// taken verbatim and are dropped; a backslash is an ordinary character.
// storage must hold as many characters as line, its end included. Stores at
// most max_args arguments in args and returns how many it stored.
int split_command_line(const char *line, char *storage, const char **args, int max_args);
int split_command_line(const wchar_t *line, wchar_t *storage, const wchar_t **args, int max_args);

#endif
