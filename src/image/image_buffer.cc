#include "image/image_buffer.h"

#include <string.h>

// The image, one per process, filled once; only this file touches it.
struct ImageBuffer {
	unsigned char bytes[image_capacity];
	int32_t length;  // bytes of the input taken into account
};

static ImageBuffer image;
static char output_name[longest_output_name + 1];

ErrorNumber measure_input(File input, bool *capped)
{
	int64_t length;
	ErrorNumber err = file_length(input, &length);
	if (err != 0)
		return err;
	*capped = length > image_capacity;
	image.length = *capped ? image_capacity : (int32_t)length;
	return 0;
}

ErrorNumber read_image(File input)
{
	if (image.length == 0)
		return 0;
	size_t delivered;
	ErrorNumber err = file_read(input, image.bytes, (size_t)image.length, &delivered);
	if (err != 0)
		return err;
	if (delivered < (size_t)image.length)
		return error_short_read;
	return 0;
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

bool is_qz7_image(void) { return image.length == qz7_image_length; }

size_t output_length(int32_t length)
{
	return ((size_t)(length == qz7_image_length ? qz7_counted_length : length) + 1) / 2;
}

size_t image_length(void) { return (size_t)image.length; }

size_t image_output_length(void) { return output_length(image.length); }

static size_t at_most(size_t a, size_t b) { return a < b ? a : b; }

bool differs_from_image(const unsigned char *bytes, size_t at, size_t n)
{
	size_t length = image_length();
	return at < length && memcmp(bytes, image.bytes + at, at_most(n, length - at)) != 0;
}

// Whether the n bytes at bytes differ from the even ones of the 2n at
// even. Out of line: inlined into the run, which link-time optimisation
// takes for code that runs once, the loop stayed scalar: 9 times the
// instructions of a run again over its own 1 MiB output.
__attribute__((noinline)) static bool differs_from_even(const unsigned char *__restrict bytes,
                                                        const unsigned char *__restrict even, size_t n)
{
	unsigned char differing = 0;
	for (size_t i = 0; i < n; i++)
		differing |= bytes[i] ^ even[2 * i];
	return differing != 0;
}

bool differs_from_output(const unsigned char *bytes, size_t at, size_t n)
{
	size_t length = image_output_length();
	if (at >= length)
		return false;
	// The output's byte k is the image's byte 2k.
	return differs_from_even(bytes, image.bytes + 2 * at, at_most(n, length - at));
}

// The even bytes of the 2n at from, into the n at to.
static void gather(unsigned char *__restrict to, const unsigned char *__restrict from, size_t n)
{
	for (size_t i = 0; i < n; i++)
		to[i] = from[2 * i];
}

ErrorNumber write_even_bytes(File output)
{
	// Gathered in place at the start of the buffer: the image is not read
	// again, so no second buffer is needed. Blocks of n bytes from k on,
	// n at most k, read only past what they write, so each is a copy
	// between two separate stretches, which the compiler vectorises
	// whatever it can prove of the whole buffer.
	size_t count = image_output_length();
	for (size_t k = 1, n = 1; k < count; k += n) {
		n = k < count - k ? k : count - k;
		gather(&image.bytes[k], &image.bytes[2 * k], n);
	}
	// A short request is completed from the first byte the system did not
	// take, so a cut output holds exactly the bytes before the failure.
	for (size_t done = 0; done < count;) {
		size_t taken;
		ErrorNumber err = file_write(output, &image.bytes[done], count - done, &taken);
		if (err != 0)
			return err;
		if (taken == 0)
			return error_nothing_written;
		done += taken;
	}
	return 0;
}
