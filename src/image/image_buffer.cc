#include "image/image_buffer.h"

#include <string.h>

// The image, one per process, filled once; only this file touches it.
struct ImageBuffer {
	unsigned char bytes[image_capacity];
	int32_t length;  // bytes of the input taken into account
};

static ImageBuffer image;
// Who the input was, so that the output can never truncate it, and the
// files of the standard streams, which the run never changes.
static FileIdentity input;
static StreamFiles streams;

static char output_name[longest_output_name + 1];

ErrorNumber open_input(const char *path)
{
	streams = {stream_identity(standard_input), stream_identity(standard_output), stream_identity(standard_error)};
	ErrorNumber err = strlen(path) > longest_input_path ? error_name_too_long : file_open_existing(path, &input);
	if (err != 0) {
		// Not opened (a sharing violation, a write-only file, a long path),
		// and perhaps standard output's file all the same.
		FileIdentity named;
		if (path_identity(path, &named) && same_file(named, streams.out))
			return error_input_is_stdout;
		return err;
	}
	err = input_refusal(input, streams);
	if (err != 0)
		file_abandon();
	return err;
}

ErrorNumber measure_input(bool *capped)
{
	int64_t length;
	ErrorNumber err = file_length(&length);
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
	ErrorNumber err = file_read(image.bytes, (size_t)image.length, &delivered);
	if (err != 0)
		return err;
	if (delivered < (size_t)image.length)
		return error_short_read;
	return 0;
}

ErrorNumber close_input(void)
{
	return file_close();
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

// Reads the output back through a look of its own, since its own opening
// is write-only, for as long as it holds the image's bytes: error_file_exists
// when it is the input. Compared before the QZ7 rule, with every byte the
// run read. One that cannot be opened for reading is not compared; a read
// that fails refuses it.
static ErrorNumber compare_with_image(const char *name, const FileIdentity &output)
{
	static unsigned char chunk[65536];
	size_t count = (size_t)image.length, matched = 0;
	if (count == 0)
		return 0;
	FileIdentity seen;
	if (look_open(name, &seen) != 0)
		return 0;
	// Replaced between the two openings: refused, not guessed.
	ErrorNumber err = same_file(seen, output) ? 0 : error_file_changed;
	bool differs = false;
	// An earlier output differs from the image within its first bytes: a
	// small first request spares the faults of a chunk's untouched pages.
	size_t wanted = 4096;
	while (err == 0 && !differs && matched < count) {
		size_t asked = count - matched < wanted ? count - matched : wanted, n;
		err = look_read(chunk, asked, &n);
		if (err != 0 || n == 0)
			break;
		differs = memcmp(chunk, image.bytes + matched, n) != 0;
		matched += n;
		wanted = sizeof chunk;
	}
	look_close();
	if (err != 0)
		return err;
	size_t written = ((size_t)firmware_length(image.length) + 1) / 2;
	return !differs && holds_input(image.bytes, written, matched) ? error_file_exists : 0;
}

ErrorNumber create_output(const char *name)
{
	FileIdentity output;
	bool created;
	ErrorNumber err = file_create(name, &output, &created);
	if (err != 0)
		return err;
	if (output_forbidden(output, input, streams))
		err = error_file_exists;
	// Devices such as /dev/null are written as they are, like O_TRUNC does;
	// a file this run made holds nothing yet.
	else if (output.kind == kind_regular && !created) {
		err = compare_with_image(name, output);
		if (err == 0)
			err = file_truncate();
	}
	if (err != 0)
		file_abandon();
	return err;
}

int32_t firmware_length(int32_t length)
{
	return length == 1024 ? 512 : length;
}

bool apply_firmware_rule(void)
{
	int32_t length = firmware_length(image.length);
	bool applied = length != image.length;
	image.length = length;
	return applied;
}

// The even bytes of the 2n at from, into the n at to.
static void gather(unsigned char *__restrict to, const unsigned char *__restrict from, size_t n)
{
	for (size_t i = 0; i < n; i++)
		to[i] = from[2 * i];
}

ErrorNumber write_even_bytes(void)
{
	// Gathered in place at the start of the buffer: the image is not read
	// again, so no second buffer is needed. Blocks of n bytes from k on,
	// n at most k, read only past what they write, so each is a copy
	// between two separate stretches, which the compiler vectorises
	// whatever it can prove of the whole buffer.
	size_t count = ((size_t)image.length + 1) / 2;
	for (size_t k = 1, n = 1; k < count; k += n) {
		n = k < count - k ? k : count - k;
		gather(&image.bytes[k], &image.bytes[2 * k], n);
	}
	// A short request is completed from the first byte the system did not
	// take, so a cut output holds exactly the bytes before the failure.
	for (size_t done = 0; done < count;) {
		size_t taken;
		ErrorNumber err = file_write(&image.bytes[done], count - done, &taken);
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
	return file_close();
}
