#include "image/image_buffer.h"

#include <string.h>

// The bytes of the one image, filled once; only this file names them.
struct ImageBuffer {
	unsigned char bytes[image_capacity];
};

static ImageBuffer buffer;

static size_t at_most(size_t a, size_t b) { return a < b ? a : b; }

Image image_of_length(int64_t file_length, bool *capped)
{
	*capped = file_length > image_capacity;
	return {buffer.bytes, *capped ? image_capacity : (int32_t)file_length};
}

bool is_qz7_image(const Image &image) { return image.length == qz7_image_length; }

size_t output_length(int32_t length)
{
	return ((size_t)(length == qz7_image_length ? qz7_counted_length : length) + 1) / 2;
}

bool differs_from_image(const Image &image, const unsigned char *bytes, size_t at, size_t n)
{
	size_t length = (size_t)image.length;
	return at < length && memcmp(bytes, image.bytes + at, at_most(n, length - at)) != 0;
}

// Whether the n bytes at bytes differ from the even ones of the 2n at
// even. It stays out of line: inlined into the run, which link-time
// optimisation takes for code that runs once, the loop was not vectorised,
// and a run again over its own 1 MiB output took 9 times the instructions.
__attribute__((noinline)) static bool differs_from_even(const unsigned char *__restrict bytes,
                                                        const unsigned char *__restrict even, size_t n)
{
	unsigned char differing = 0;
	for (size_t i = 0; i < n; i++)
		differing |= bytes[i] ^ even[2 * i];
	return differing != 0;
}

bool differs_from_output(const Image &image, const unsigned char *bytes, size_t at, size_t n)
{
	size_t length = output_length(image.length);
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

EvenBytes gather_even_bytes(Image image)
{
	// In place, at the start of the buffer: the image is not read again, so
	// no second buffer is needed. Each block of n bytes from k on, with n
	// at most k, reads only bytes past those it writes, so it is a copy
	// between two separate stretches, which the compiler vectorises
	// whatever it can prove of the whole buffer.
	size_t count = output_length(image.length);
	unsigned char *bytes = image.bytes;
	for (size_t k = 1, n = 1; k < count; k += n) {
		n = k < count - k ? k : count - k;
		gather(&bytes[k], &bytes[2 * k], n);
	}
	return {bytes, count};
}
