// split_command_line as the unit test and the fuzz target call it.
#ifndef ZELMOAR_COMMAND_LINE_TESTING_H
#define ZELMOAR_COMMAND_LINE_TESTING_H

#include <string>
#include <vector>

#include "platform/command_line.h"

// Every argument of line, argument 0 included, with room for more than the
// line can hold.
inline std::vector<std::string> split(const std::string &line)
{
	std::vector<char> storage(line.size() + 1);
	std::vector<const char *> args(line.size() + 2);
	int n = split_command_line(line.c_str(), storage.data(), args.data(), (int)args.size());
	return std::vector<std::string>(args.begin(), args.begin() + n);
}

#endif
