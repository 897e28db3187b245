#include "run/refusal.h"

#include <string.h>

static bool is_device(FileKind kind) { return kind == kind_character_device || kind == kind_block_device; }

static bool known(FileKind kind) { return kind != kind_none && kind != kind_unidentified; }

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

bool proves_no_such_file(ErrorNumber look_error)
{
	for (const ErrorNumber *e = no_such_file_errors; *e != 0; e++)
		if (*e == look_error)
			return true;
	return false;
}

// A path that could not be looked at may name any file on its nearest
// folder's file system, or on any where none could be looked at; a
// terminal, a pipe, or a file the system shows elsewhere is none of them.
static bool may_be_unseen_input(const FileIdentity &stream, const FileIdentity &folder)
{
	if (stream.kind != kind_regular)
		return false;
	return !(folder.kind == kind_regular || folder.kind == kind_other) || folder.any_volume || stream.any_volume ||
	       folder.volume == stream.volume;
}

// Writing to stream writes to the input, or may: a disk may hold it, a
// file the system will not name may be it, and so may a file that an
// input path that could not be looked at (unseen) may name.
static bool reaches_input(const FileIdentity &stream, const InputIdentity &input, bool unseen)
{
	return stream.kind == kind_block_device || stream.kind == kind_unidentified || is_input(stream, input) ||
	       (unseen && may_be_unseen_input(stream, input.folder));
}

bool input_may_open(const InputFacts &facts) { return facts.exact && facts.path_length <= longest_input_path; }

InputVerdict judge_input(const InputFacts &facts, const InputIdentity &input, const StreamFiles &streams)
{
	const bool unseen = facts.exact && facts.look_error != 0 && !proves_no_such_file(facts.look_error);
	bool out = reaches_input(streams.out, input, unseen), err = reaches_input(streams.err, input, unseen);
	// A loop whose chain of backing files is too long to follow could hold
	// any file's bytes: no stream or output can be told from it.
	bool unfollowed = input.backing.kind == kind_unidentified;
	// A line on standard output would land in the input, even one that did
	// not open; one on standard error's would not.
	bool refused = !input_may_open(facts) || facts.open_error != 0 || err || unfollowed;
	InputDecision decision = out ? input_refused_without_a_line : refused ? input_refused : input_read;
	return {decision, err};
}

OutputDecision judge_output(const FileIdentity &output, const OutputOpening &how, const InputIdentity &input,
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
	// Standard input's file, which the system would not name, may be this
	// one; a file this opening made is none.
	if (!how.created && streams.in.kind == kind_unidentified)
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

size_t offset_read_back_wanted(const ReadBack &seen, size_t image_length)
{
	if (seen.offset == 0 || seen.offset_read_error != 0 || seen.offset_ended || seen.offset_differs_from_image ||
	    seen.offset_shown >= image_length)
		return 0;
	return image_length - seen.offset_shown;
}

OutputDecision judge_read_back(const ReadBack &seen, const FileIdentity &output, size_t output_length)
{
	if (seen.open_error != 0 || seen.refresh_error != 0 || seen.read_error != 0 || seen.offset_read_error != 0 ||
	    !same_file(seen.reopened, output))
		return output_refused;
	// The input's own bytes where it lives in its backing file.
	if (seen.offset > 0 && seen.offset_shown > 0 && !seen.offset_differs_from_image)
		return output_refused;
	if (seen.ended && seen.shown == output_length && !seen.differs_from_output)
		return seen.differs_from_image ? output_touched : output_kept_as_is;
	if (seen.shown > 0 && !seen.differs_from_image)
		return output_refused;
	return output_emptied;
}

OutputDecision judge_prepared(OutputDecision decision, ErrorNumber preparation_error)
{
	return preparation_error != 0 ? output_refused : decision;
}

bool output_takes_bytes(OutputDecision decision) { return decision == output_written || decision == output_emptied; }
