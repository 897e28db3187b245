#include "run/run_files.h"

#include <string.h>

static size_t at_most(size_t a, size_t b) { return a < b ? a : b; }

InputDecision open_input(const char *path, bool exact, InputFile *input)
{
	*input = {};
	input->file = no_file;
	input->streams = {stream_identity(standard_input), stream_identity(standard_output),
	                  stream_identity(standard_error)};
	InputFacts facts = {exact, strlen(path), 0, 0};
	InputIdentity &who = input->identity;
	if (input_may_open(facts))
		facts.open_error = file_open_read_write(path, &input->file, &who.file);
	// Its bytes are read fresh from where they live, as an output's are.
	if (input->file != no_file)
		facts.open_error = file_forget_cached_bytes(input->file, who.file);
	// Writing a loop device's backing file writes the device.
	if (facts.open_error == 0 && who.file.kind == kind_block_device &&
	    !file_backing_identity(input->file, &who.backing, &who.backing_offset)) {
		who.backing = {};
		who.backing_offset = 0;
	}
	// Not opened (a sharing violation, a write-only file, a long path), it
	// may be a stream's file all the same: what the path names is looked
	// at. A path that is not the one typed names no file of the user's,
	// and one that names nothing, none; one that cannot be looked at for
	// any other reason may name any file on its nearest folder's file
	// system.
	if (input->file == no_file && exact) {
		facts.look_error = path_identity(path, &who.file);
		if (facts.look_error != 0)
			who.file = {};
		if (facts.look_error != 0 && !proves_no_such_file(facts.look_error) &&
		    !nearest_folder_identity(path, &who.folder))
			who.folder = {};
	}
	InputVerdict verdict = judge_input(facts, who, input->streams);
	input->report_withheld = verdict.report_withheld;
	// Only a file that is read stays open; an error is never read.
	if (verdict.decision != input_read && input->file != no_file) {
		file_abandon(input->file);
		input->file = no_file;
	}
	return verdict.decision;
}

ErrorNumber measure_input(const InputFile &input, Image *image, bool *capped)
{
	int64_t length;
	ErrorNumber err = file_length(input.file, &length);
	if (err != 0)
		return err;
	*image = image_of_length(length, capped);
	return 0;
}

ErrorNumber read_image(const InputFile &input, const Image &image)
{
	if (image.length == 0)
		return 0;
	size_t delivered;
	ErrorNumber err = file_read(input.file, image.bytes, (size_t)image.length, &delivered);
	if (err != 0)
		return err;
	if (delivered < (size_t)image.length)
		return error_short_read;
	return 0;
}

ErrorNumber close_input(InputFile *input)
{
	ErrorNumber err = file_close(input->file);
	input->file = no_file;
	return err;
}

// Reads the output back from its start through an opening of its own,
// since its own is write-only, as far as read_back_wanted asks, and
// compares each byte with the image's and the output's: every byte the
// run read counts, the QZ7 rule's last 512 included.
static ReadBack read_back(const char *name, const Image &image, uint64_t input_offset)
{
	static unsigned char chunk[65536];
	ReadBack seen = {};
	seen.offset = input_offset;
	File second = no_file;
	seen.open_error = file_open_read_only(name, &second, &seen.reopened);
	if (seen.open_error != 0)
		return seen;
	seen.refresh_error = file_forget_cached_bytes(second, seen.reopened);
	const size_t length = (size_t)image.length, output = output_length(image.length);
	// An earlier output of another image differs within its first bytes: a
	// small first request spares the faults of a chunk's untouched pages.
	size_t request = 4096;
	for (size_t wanted; (wanted = read_back_wanted(seen, length, output)) > 0; request = sizeof chunk) {
		size_t n;
		seen.read_error = file_read(second, chunk, at_most(wanted, request), &n);
		if (seen.read_error != 0)
			break;
		seen.ended = n == 0;
		// A difference once found stays: the rest of the file is not
		// compared for it again.
		seen.differs_from_image = seen.differs_from_image || differs_from_image(image, chunk, seen.shown, n);
		seen.differs_from_output = seen.differs_from_output || differs_from_output(image, chunk, seen.shown, n);
		seen.shown += n;
	}
	// Where the input lives in its backing file, that file holds the image.
	for (size_t wanted; (wanted = offset_read_back_wanted(seen, length)) > 0;) {
		size_t n;
		seen.offset_read_error =
			file_read_at(second, chunk, at_most(wanted, sizeof chunk), seen.offset + seen.offset_shown, &n);
		if (seen.offset_read_error != 0)
			break;
		seen.offset_ended = n == 0;
		seen.offset_differs_from_image =
			seen.offset_differs_from_image || differs_from_image(image, chunk, seen.offset_shown, n);
		seen.offset_shown += n;
	}
	file_abandon(second);  // read-only: nothing of it to lose
	return seen;
}

OutputDecision create_output(const char *name, const InputFile &input, const Image &image, OutputFile *output)
{
	*output = {no_file, false, false};
	FileIdentity identity;
	OutputOpening how;
	// One that cannot be created is refused as one that may not be.
	if (file_create(name, &output->file, &identity, &how) != 0)
		return output_refused;
	OutputDecision decision = judge_output(identity, how, input.identity, input.streams);
	if (decision == output_read_back)
		decision = judge_read_back(read_back(name, image, input.identity.backing_offset), identity,
		                           output_length(image.length));
	if (decision == output_emptied)
		decision = judge_prepared(decision, file_truncate(output->file));
	else if (decision == output_touched)
		decision = judge_prepared(decision, file_touch(output->file));  // fresh for make
	if (decision == output_refused) {
		file_abandon(output->file);
		output->file = no_file;
		return decision;
	}
	output->takes_bytes = output_takes_bytes(decision);
	output->created = how.created;
	return decision;
}

ErrorNumber write_even_bytes(const OutputFile &output, Image image)
{
	const EvenBytes even = gather_even_bytes(image);
	for (size_t done = 0; done < even.count;) {
		size_t taken;
		ErrorNumber err = file_write(output.file, &even.bytes[done], even.count - done, &taken);
		if (err != 0)
			return err;
		if (taken == 0)
			return error_nothing_written;
		done += taken;
	}
	return 0;
}

ErrorNumber sync_output(const OutputFile &output) { return file_sync(output.file); }

ErrorNumber sync_output_entry(const char *name, const OutputFile &output)
{
	return output.created ? folder_sync(name) : 0;
}

ErrorNumber close_output(OutputFile *output)
{
	ErrorNumber err = file_close(output->file);
	output->file = no_file;
	return err;
}
