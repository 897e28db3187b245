// Properties of the joined and cut message line.
#include "frontend/message_line.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// Three pieces, separated by NUL bytes.
	std::string pieces[3];
	int piece = 0;
	for (size_t i = 0; i < size; i++) {
		if (data[i] == '\0' && piece < 2)
			piece++;
		else if (data[i] != '\0')
			pieces[piece] += (char)data[i];
	}
	char line[longest_message_line + 2];
	size_t length = join_message_line(line, pieces[0].c_str(), pieces[1].c_str(), pieces[2].c_str());

	// The path's control bytes show as '?'; POSIX cuts at any byte.
	std::string path = pieces[1];
	for (char &c : path)
		if ((unsigned char)c < 0x20 || c == 0x7F)
			c = '?';
	std::string joined = (pieces[0] + path + pieces[2]).substr(0, 255);
	if (length != joined.size() + 2 || std::string(line, length) != joined + "\r\n")
		abort();
	return 0;
}
