#include "image/refusal.h"

#include <string.h>

#include <gtest/gtest.h>

namespace {

FileIdentity file(FileKind kind, uint64_t volume, uint8_t number, uint64_t device = 0)
{
	FileIdentity f = {};
	f.kind = kind;
	f.volume = volume;
	f.id[0] = number;
	f.device = device;
	return f;
}
FileIdentity regular(uint64_t volume, uint8_t number) { return file(kind_regular, volume, number); }
FileIdentity on_any_volume(uint8_t number)
{
	FileIdentity f = regular(0, number);
	f.any_volume = true;
	return f;
}
const FileIdentity none = {};

TEST(SameFile, OneIdentityOrOneDevice)
{
	const struct {
		const char *what;
		FileIdentity a, b;
		bool same;
	} cases[] = {
		{"one file", regular(1, 7), regular(1, 7), true},
		{"the same number on another volume", regular(1, 7), regular(2, 7), false},
		{"another number on the volume", regular(1, 7), regular(1, 8), false},
		{"the same number where one volume is unknown", regular(1, 7), on_any_volume(7), true},
		{"an unknown volume and another number", on_any_volume(7), regular(1, 8), false},
		{"nothing known of either", none, none, false},
		{"nothing known of one", regular(0, 0), none, false},
		{"two nodes of one block device", file(kind_block_device, 1, 7, 0x700), file(kind_block_device, 2, 9, 0x700),
		 true},
		{"two nodes of one character device", file(kind_character_device, 1, 7, 0x103),
		 file(kind_character_device, 1, 9, 0x103), true},
		{"a block and a character device of one number", file(kind_block_device, 1, 7, 0x103),
		 file(kind_character_device, 1, 9, 0x103), false},
		{"two block devices", file(kind_block_device, 1, 7, 0x700), file(kind_block_device, 1, 9, 0x701), false},
		{"a regular file and a device that both say 0", regular(1, 7), file(kind_character_device, 1, 9, 0), false},
		{"one FIFO", file(kind_fifo, 1, 7), file(kind_fifo, 1, 7), true},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(same_file(c.a, c.b), c.same) << c.what;
		EXPECT_EQ(same_file(c.b, c.a), c.same) << c.what << ", the other way round";
	}
}

TEST(InputRefusal, StandardOutputOrErrorOnTheInput)
{
	const FileIdentity input = regular(1, 7), other = regular(1, 8);
	const struct {
		const char *what;
		StreamFiles streams;
		ErrorNumber refusal;
	} cases[] = {
		{"streams elsewhere", {other, other, other}, 0},
		{"streams closed", {none, none, none}, 0},
		{"standard input on the input", {input, other, other}, 0},
		{"standard output on the input", {other, input, other}, error_input_is_stdout},
		{"standard error on the input", {other, other, input}, error_file_exists},
		{"both on the input", {other, input, input}, error_input_is_stdout},
	};
	for (const auto &c : cases)
		EXPECT_EQ(input_refusal(input, c.streams), c.refusal) << c.what;
}

TEST(OutputForbidden, TheInputOrAStreamsFileOrUnknown)
{
	const FileIdentity input = regular(1, 7), output = regular(1, 8), other = regular(1, 9);
	const StreamFiles elsewhere = {other, other, other};
	const struct {
		const char *what;
		FileIdentity output, input;
		StreamFiles streams;
		bool forbidden;
	} cases[] = {
		{"another file", output, input, elsewhere, false},
		{"the input", input, input, elsewhere, true},
		{"the input's device through another node", file(kind_block_device, 1, 3, 0x700),
		 file(kind_block_device, 2, 4, 0x700), elsewhere, true},
		{"standard input's file", output, input, {output, other, other}, true},
		{"standard output's file", output, input, {other, output, other}, true},
		{"standard error's file", output, input, {other, other, output}, true},
		{"no identity", none, input, elsewhere, true},
		{"an input of no identity", output, none, elsewhere, false},
		{"streams closed", output, input, {none, none, none}, false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(output_forbidden(c.output, c.input, c.streams), c.forbidden) << c.what;
}

TEST(HoldsInput, TheImagesBytesUnlessTheyStartThisRunsOutput)
{
	// Sixteen bytes whose even bytes differ from their start, sixteen of
	// 0xFF, and a zeroed QZ7 image of 1024 bytes, whose output is 256.
	static unsigned char random[16], blank[16], qz7[1024];
	for (size_t i = 0; i < sizeof random; i++)
		random[i] = (unsigned char)(i * 37 + 11);
	memset(blank, 0xFF, sizeof blank);
	const struct {
		const char *what;
		const unsigned char *image;
		size_t written, n;
		bool input;
	} cases[] = {
		{"a copy", random, 8, 16, true},
		{"a copy cut to the output's length", random, 8, 8, true},
		{"the first byte, which starts the output too", random, 8, 1, false},
		{"the first two bytes", random, 8, 2, true},
		{"nothing", random, 8, 0, false},
		{"a copy of a blank image", blank, 8, 16, true},
		{"a blank image's earlier output", blank, 8, 8, false},
		{"a blank image's bytes, one more than its output", blank, 8, 9, true},
		{"a zeroed QZ7 image's earlier output", qz7, 256, 256, false},
		{"a zeroed QZ7 image's first 512 bytes", qz7, 256, 512, true},
		{"a copy of a zeroed QZ7 image", qz7, 256, 1024, true},
	};
	for (const auto &c : cases)
		EXPECT_EQ(holds_input(c.image, c.written, c.n), c.input) << c.what;
}

}  // namespace
