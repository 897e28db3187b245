#include "image/refusal.h"

#include <string.h>

static bool is_device(FileKind kind)
{
	return kind == kind_character_device || kind == kind_block_device;
}

bool same_file(const FileIdentity &a, const FileIdentity &b)
{
	if (a.kind == kind_unknown || b.kind == kind_unknown)
		return false;
	// Writing through either node writes the one device.
	if (is_device(a.kind) && a.kind == b.kind && a.device == b.device)
		return true;
	bool volume = a.volume == b.volume || a.any_volume || b.any_volume;
	return volume && memcmp(a.id, b.id, sizeof a.id) == 0;
}

ErrorNumber input_refusal(const FileIdentity &input, const StreamFiles &streams)
{
	if (same_file(input, streams.out))
		return error_input_is_stdout;
	if (same_file(input, streams.err))
		return error_file_exists;
	return 0;
}

bool output_forbidden(const FileIdentity &output, const FileIdentity &input, const StreamFiles &streams)
{
	// The tool would read what it writes through standard input, or a line
	// or the report would land inside the image.
	return output.kind == kind_unknown || same_file(output, input) || same_file(output, streams.in) ||
	       same_file(output, streams.out) || same_file(output, streams.err);
}

bool holds_input(const unsigned char *image, size_t written, size_t n)
{
	if (n > written)
		return true;
	for (size_t k = 0; k < n; k++)
		if (image[k] != image[2 * k])
			return true;
	return false;
}
