// Which files a run must never write: the input under any of its names, and
// the files of the standard streams. The rules over the facts that the
// platform reports; no file is touched here.
#ifndef ZELMOAR_REFUSAL_H
#define ZELMOAR_REFUSAL_H

#include <stddef.h>
#include <stdint.h>

#include "platform/platform.h"

// Standard output is the input: any message line would land in it, so the
// run ends without one.
const ErrorNumber error_input_is_stdout = 102;

// The files of the three standard streams, as the run found them.
struct StreamFiles {
	FileIdentity in, out, err;
};

// Whether a and b reach one file: one identity, or two nodes of one device.
// Nothing is known to be one file with a file of unknown kind.
bool same_file(const FileIdentity &a, const FileIdentity &b);

// error_input_is_stdout where standard output writes to the input,
// error_file_exists where standard error does (the line still goes to
// standard output), 0 where neither does.
ErrorNumber input_refusal(const FileIdentity &input, const StreamFiles &streams);

// Whether an output is the input or a standard stream's file, or has no
// identity to tell it from them.
bool output_forbidden(const FileIdentity &output, const FileIdentity &input, const StreamFiles &streams);

// An output read back from its start: its first n bytes, all it holds or as
// many as the image holds, are the image's first n bytes. Whether it is the
// input. Sizes can be stale, bytes cannot; but bytes that are also the
// start of what this run writes (the first of its `written` even bytes)
// are an earlier run's output, converted over.
bool holds_input(const unsigned char *image, size_t written, size_t n);

#endif
