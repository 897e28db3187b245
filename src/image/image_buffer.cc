#include "image/image_buffer.h"

#include <string.h>

// The bytes of the one image, filled once; only this file names them.
struct ImageBuffer {
	unsigned char bytes[image_capacity];
};

static ImageBuffer buffer;

ErrorNumber measure_input(File input, Image *image, bool *capped)
{
	*image = {buffer.bytes, 0, false};
	int64_t length;
	ErrorNumber err = file_length(input, &length);
	if (err != 0)
		return err;
	*capped = length > image_capacity;
	image->length = *capped ? image_capacity : (int32_t)length;
	return 0;
}

ErrorNumber read_image(File input, const Image &image)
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

bool is_qz7_image(const Image &image) { return image.length == qz7_image_length; }

size_t output_length(int32_t length)
{
	return ((size_t)(length == qz7_image_length ? qz7_counted_length : length) + 1) / 2;
}

bool differs_from_image(const Image &image, const unsigned char *bytes, size_t at, size_t n)
{
	if (image.gathered)
		return false;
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
	if (image.gathered)
		return true;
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

ErrorNumber write_even_bytes(File output, Image *image)
{
	// The even bytes are gathered in place, at the start of the buffer:
	// the image is not read again, so no second buffer is needed. Each
	// block of n bytes from k on, with n at most k, reads only bytes past
	// those it writes, so it is a copy between two separate stretches,
	// which the compiler vectorises whatever it can prove of the whole
	// buffer.
	size_t count = output_length(image->length);
	unsigned char *bytes = image->bytes;
	image->gathered = true;
	for (size_t k = 1, n = 1; k < count; k += n) {
		n = k < count - k ? k : count - k;
		gather(&bytes[k], &bytes[2 * k], n);
	}
	// A short request is completed from the first byte the system did not
	// take, so an output cut short holds exactly the bytes before the
	// failure.
	for (size_t done = 0; done < count;) {
		size_t taken;
		ErrorNumber err = file_write(output, &bytes[done], count - done, &taken);
		if (err != 0)
			return err;
		if (taken == 0)
			return error_nothing_written;
		done += taken;
	}
	return 0;
}
