// The splitting of a command line given as one string (on Windows).
#ifndef ZELMOAR_COMMAND_LINE_H
#define ZELMOAR_COMMAND_LINE_H

// Splits line into its arguments, argument 0 (the tool itself) included.
// Blanks and control characters separate; double quotes enclose stretches
// taken verbatim and are dropped; a backslash is an ordinary character.
// storage must hold strlen(line) + 1 bytes. Stores at most max_args
// arguments in args and returns how many it stored.
int split_command_line(const char *line, char *storage, const char **args, int max_args);

#endif
