#include "image/image_buffer.h"

#include <string.h>

// The image, one per process, filled once; only this file touches it.
struct ImageBuffer {
	unsigned char bytes[image_capacity];
	int32_t length;  // bytes of the input taken into account
};

static ImageBuffer image;
// The one file open at a time: the input, then the output.
static File file = no_file;
// Who the input was, so that the output can never truncate it, and the
// files of the standard streams, which the run never changes.
static InputIdentity input;
static StreamFiles streams;
static bool report_withheld;
// What create_output decided the output needs.
static OutputDecision output_decision;

static char output_name[longest_output_name + 1];

ErrorNumber open_input(const char *path)
{
	streams = {stream_identity(standard_input), stream_identity(standard_output), stream_identity(standard_error)};
	ErrorNumber err =
		strlen(path) > longest_input_path ? error_name_too_long : file_open_existing(path, &file, &input.file);
	// Its bytes are read fresh from where they live, as an output's are.
	if (err == 0) {
		err = file_forget_cached_bytes(file);
		if (err != 0) {
			file_abandon(file);
			file = no_file;
		}
	}
	// Writing a loop device's backing file writes the device.
	if (err == 0 && input.file.kind == kind_block_device && !file_backing_identity(file, &input.backing))
		input.backing = {};
	// Not opened (a sharing violation, a write-only file, a long path), it
	// may be a stream's file all the same: what the path names is looked
	// at, kind_unknown where it cannot be.
	if (err != 0 && !path_identity(path, &input.file))
		input.file = {};
	InputVerdict verdict = judge_input(input, streams);
	report_withheld = verdict.report_withheld;
	if (err != 0)
		return verdict.refusal == error_input_is_stdout ? error_input_is_stdout : err;
	if (verdict.refusal != 0) {
		file_abandon(file);
		file = no_file;
	}
	return verdict.refusal;
}

bool report_reaches_input(void) { return report_withheld; }

ErrorNumber measure_input(bool *capped)
{
	int64_t length;
	ErrorNumber err = file_length(file, &length);
	if (err != 0)
		return err;
	*capped = length > image_capacity;
	image.length = *capped ? image_capacity : (int32_t)length;
	return 0;
}

ErrorNumber read_image(void)
{
	if (image.length == 0)
		return 0;
	size_t delivered;
	ErrorNumber err = file_read(file, image.bytes, (size_t)image.length, &delivered);
	if (err != 0)
		return err;
	if (delivered < (size_t)image.length)
		return error_short_read;
	return 0;
}

ErrorNumber close_input(void)
{
	ErrorNumber err = file_close(file);
	file = no_file;
	return err;
}

const char *derive_output_name(const char *path)
{
	const char *dot = strchr(path, '.');
	size_t kept = dot == NULL ? 0 : (size_t)(dot - path) + 1;
	if (kept > longest_output_name)
		kept = longest_output_name;
	memcpy(output_name, path, kept);
	size_t suffix = longest_output_name - kept < 3 ? longest_output_name - kept : 3;
	memcpy(output_name + kept, "bin", suffix);
	output_name[kept + suffix] = '\0';
	return output_name;
}

// Whether the n bytes at chunk differ from the output's, from its byte
// `from` on: the image's bytes at twice those offsets.
static bool differs_from_even_bytes(const unsigned char *chunk, size_t from, size_t n)
{
	unsigned char differing = 0;
	for (size_t i = 0; i < n; i++)
		differing |= chunk[i] ^ image.bytes[2 * (from + i)];
	return differing != 0;
}

static size_t at_most(size_t a, size_t b) { return a < b ? a : b; }

// Reads the output back from its start through an opening of its own,
// since its own is write-only, until the bytes decide: they differ from
// both the image and this run's output, or the file ends, or it showed
// one byte past both. Compared with every byte the run read, the QZ7
// rule's last 512 included.
static ReadBack read_back(const char *name, size_t written)
{
	static unsigned char chunk[65536];
	ReadBack seen = {};
	File look = no_file;
	seen.opened = file_open_read_only(name, &look, &seen.look);
	if (seen.opened != 0)
		return seen;
	seen.refreshed = file_forget_cached_bytes(look);
	size_t count = (size_t)image.length, limit = count > written + 1 ? count : written + 1;
	// An earlier output of another image differs within its first bytes: a
	// small first request spares the faults of a chunk's untouched pages.
	size_t wanted = 4096;
	while (seen.refreshed == 0 && !seen.ended && seen.shown < limit &&
	       !(seen.differs_from_image && (seen.differs_from_output || seen.shown > written))) {
		size_t n;
		seen.read = file_read(look, chunk, at_most(limit - seen.shown, wanted), &n);
		if (seen.read != 0)
			break;
		seen.ended = n == 0;
		if (seen.shown < count)
			seen.differs_from_image |=
				memcmp(chunk, image.bytes + seen.shown, at_most(n, count - seen.shown)) != 0;
		if (seen.shown < written)
			seen.differs_from_output |=
				differs_from_even_bytes(chunk, seen.shown, at_most(n, written - seen.shown));
		seen.shown += n;
		wanted = sizeof chunk;
	}
	file_abandon(look);  // read-only: nothing of it to lose
	return seen;
}

ErrorNumber create_output(const char *name)
{
	FileIdentity output;
	Creation how;
	ErrorNumber err = file_create(name, &file, &output, &how);
	if (err != 0)
		return err;
	size_t written = output_length(image.length);
	output_decision = judge_output(output, how, input, streams);
	if (output_decision == output_read_back)
		output_decision = judge_read_back(read_back(name, written), output, written);
	if (output_decision == output_emptied)
		output_decision = judge_prepared(output_decision, file_truncate(file));
	else if (output_decision == output_kept)
		output_decision = judge_prepared(output_decision, file_touch(file));  // fresh for make
	if (output_decision == output_refused)
		err = error_file_exists;
	if (err != 0) {
		file_abandon(file);
		file = no_file;
	}
	return err;
}

size_t output_length(int32_t length)
{
	return ((size_t)(length == qz7_image_length ? qz7_counted_length : length) + 1) / 2;
}

bool apply_firmware_rule(void) { return image.length == qz7_image_length; }

// The even bytes of the 2n at from, into the n at to.
static void gather(unsigned char *__restrict to, const unsigned char *__restrict from, size_t n)
{
	for (size_t i = 0; i < n; i++)
		to[i] = from[2 * i];
}

ErrorNumber write_even_bytes(void)
{
	if (output_decision == output_kept || output_decision == output_kept_as_is)
		return 0;
	// Gathered in place at the start of the buffer: the image is not read
	// again, so no second buffer is needed. Blocks of n bytes from k on,
	// n at most k, read only past what they write, so each is a copy
	// between two separate stretches, which the compiler vectorises
	// whatever it can prove of the whole buffer.
	size_t count = output_length(image.length);
	for (size_t k = 1, n = 1; k < count; k += n) {
		n = k < count - k ? k : count - k;
		gather(&image.bytes[k], &image.bytes[2 * k], n);
	}
	// A short request is completed from the first byte the system did not
	// take, so a cut output holds exactly the bytes before the failure.
	for (size_t done = 0; done < count;) {
		size_t taken;
		ErrorNumber err = file_write(file, &image.bytes[done], count - done, &taken);
		if (err != 0)
			return err;
		if (taken == 0)
			return error_nothing_written;
		done += taken;
	}
	return 0;
}

ErrorNumber close_output(void)
{
	ErrorNumber err = file_close(file);
	file = no_file;
	return err;
}
