// Properties of split_command_line on any command line.
#include "platform/command_line.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/command_line_testing.h"

// The arguments' characters appear in the line in order.
static bool in_order(const std::vector<std::string> &args, const std::string &line)
{
	size_t at = 0;
	for (const std::string &arg : args)
		for (char c : arg) {
			at = line.find(c, at);
			if (at == std::string::npos)
				return false;
			at++;
		}
	return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string line(reinterpret_cast<const char *>(data), size);
	line.resize(strlen(line.c_str()));

	std::vector<std::string> args = split(line);
	if (args.size() > line.size())
		abort();  // never more arguments than characters
	for (const std::string &arg : args)
		if (arg.empty() || arg.find('"') != std::string::npos)
			abort();
	if (!in_order(args, line))
		abort();

	// Read as a list of quote-free arguments split at line feeds, quoted and
	// joined by blanks, the line splits back into that list.
	std::vector<std::string> list;
	size_t start = 0;
	while (start <= line.size()) {
		size_t end = line.find('\n', start);
		if (end == std::string::npos)
			end = line.size();
		std::string arg = line.substr(start, end - start);
		arg.erase(std::remove(arg.begin(), arg.end(), '"'), arg.end());
		if (!arg.empty())
			list.push_back(arg);
		start = end + 1;
	}
	std::string quoted;
	for (const std::string &arg : list)
		quoted += (quoted.empty() ? "\"" : " \"") + arg + "\"";
	if (split(quoted) != list)
		abort();
	return 0;
}
