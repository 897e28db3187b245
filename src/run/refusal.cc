#include "run/refusal.h"

#include <string.h>

static bool is_device(FileKind kind) { return kind == kind_character_device || kind == kind_block_device; }

static bool known(FileKind kind) { return kind != kind_unknown && kind != kind_unidentified; }

bool same_file(const FileIdentity &a, const FileIdentity &b)
{
	if (!known(a.kind) || !known(b.kind))
		return false;
	// Writing through either node writes the one device.
	if (is_device(a.kind) && a.kind == b.kind && a.device == b.device)
		return true;
	bool volume = a.volume == b.volume || a.any_volume || b.any_volume;
	return volume && memcmp(a.id, b.id, sizeof a.id) == 0;
}

static bool is_input(const FileIdentity &file, const InputIdentity &input)
{
	return same_file(file, input.file) || same_file(file, input.backing);
}

// Writing to stream writes to the input, or may: a disk may hold it, and a
// file the system will not name may be it.
static bool reaches_input(const FileIdentity &stream, const InputIdentity &input)
{
	return stream.kind == kind_block_device || stream.kind == kind_unidentified || is_input(stream, input);
}

bool input_may_open(const InputFacts &facts) { return facts.exact && facts.path_length <= longest_input_path; }

InputVerdict judge_input(const InputFacts &facts, const InputIdentity &input, const StreamFiles &streams)
{
	bool out = reaches_input(streams.out, input), err = reaches_input(streams.err, input);
	// A loop whose chain of backing files is too long to follow could hold
	// any file's bytes: no stream or output can be told from it.
	bool unfollowed = input.backing.kind == kind_unidentified;
	// A line on standard output would land in the input, even one that did
	// not open; one on standard error's would not.
	bool refused = !input_may_open(facts) || facts.open_error != 0 || err || unfollowed;
	InputDecision decision = out ? input_refused_without_a_line : refused ? input_refused : input_read;
	return {decision, err};
}

OutputDecision judge_output(const FileIdentity &output, const Creation &how, const InputIdentity &input,
                            const StreamFiles &streams)
{
	if (!known(output.kind) || output.kind == kind_block_device)
		return output_refused;
	// Replaced between the look at its name and its opening: not what the
	// run saw, so not guessed at.
	if ((output.kind == kind_fifo) != how.was_fifo)
		return output_refused;
	// Another file, reached through an alias of its name.
	if (!how.created && how.named_otherwise)
		return output_refused;
	// The tool would read what it writes through standard input, or a line
	// or the report would land inside the image.
	if (is_input(output, input) || same_file(output, streams.in) || same_file(output, streams.out) ||
	    same_file(output, streams.err))
		return output_refused;
	if (output.kind == kind_regular && !how.created)
		return output_read_back;
	return output_written;
}

size_t read_back_wanted(const ReadBack &seen, size_t image_length, size_t output_length)
{
	if (seen.open_error != 0 || seen.refresh_error != 0 || seen.read_error != 0 || seen.ended)
		return 0;
	// Past both, no byte can make the output's own bytes, nor differ from
	// an image that has ended.
	size_t limit = image_length > output_length + 1 ? image_length : output_length + 1;
	if (seen.shown >= limit)
		return 0;
	// Apart from the image, and from the output or longer than it: emptied,
	// whatever follows.
	if (seen.differs_from_image && (seen.differs_from_output || seen.shown > output_length))
		return 0;
	return limit - seen.shown;
}

OutputDecision judge_read_back(const ReadBack &seen, const FileIdentity &output, size_t output_length)
{
	if (seen.open_error != 0 || seen.refresh_error != 0 || seen.read_error != 0 || !same_file(seen.look, output))
		return output_refused;
	if (seen.ended && seen.shown == output_length && !seen.differs_from_output)
		return seen.differs_from_image ? output_kept : output_kept_as_is;
	if (seen.shown > 0 && !seen.differs_from_image)
		return output_refused;
	return output_emptied;
}

OutputDecision judge_prepared(OutputDecision decision, ErrorNumber preparation_error)
{
	return preparation_error != 0 ? output_refused : decision;
}

bool output_takes_bytes(OutputDecision decision) { return decision == output_written || decision == output_emptied; }
