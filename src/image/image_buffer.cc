#include "image/image_buffer.h"

#include <string.h>

// The image, one per process, filled once; only this file touches it.
struct ImageBuffer {
	unsigned char bytes[image_capacity];
	int32_t length;  // bytes of the input taken into account
};

static ImageBuffer image;
// The input's own length, as measured: an output of another length cannot
// be the input.
static int64_t input_length;

static char output_name[longest_output_name + 1];

ErrorNumber open_input(const char *path)
{
	if (strlen(path) > longest_input_path)
		return error_name_too_long;
	return file_open_existing(path);
}

ErrorNumber measure_input(bool *capped)
{
	int64_t length;
	ErrorNumber err = file_length(&length);
	if (err != 0)
		return err;
	input_length = length;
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

ErrorNumber create_output(const char *name)
{
	// Compared before the QZ7 rule, with every byte the run read.
	return file_create(name, {input_length, image.bytes, (size_t)image.length});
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

ErrorNumber write_even_bytes(void)
{
	// Gathered in place at the start of the buffer: the image is not read
	// again, so no second buffer is needed.
	size_t count = ((size_t)image.length + 1) / 2;
	for (size_t k = 1; k < count; k++)
		image.bytes[k] = image.bytes[2 * k];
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
