#include "image/refusal.h"

#include <errno.h>
#include <string.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace {

// Zeroes the whole identity first, so whatever a caller does not name stays empty: any_volume is
// false and the id bytes past the number are 0. Two results with equal arguments are therefore
// equal in every field.
FileIdentity file(FileKind kind, uint64_t volume, uint64_t number, uint64_t device = 0)
{
	FileIdentity f = {};
	f.kind = kind;
	f.volume = volume;
	// The number fills the first eight bytes of the id in the machine's own byte order. Which byte
	// holds which part of the number can differ between machines, so no test here relies on it.
	memcpy(f.id, &number, sizeof number);
	f.device = device;
	return f;
}
FileIdentity regular(uint64_t volume, uint64_t number) { return file(kind_regular, volume, number); }
// The flag, not the volume of 0, is what makes the volume unknown. Number 7 here matches number 7
// on volume 1, but still not number 8.
FileIdentity on_any_volume(uint64_t number)
{
	FileIdentity f = regular(0, number);
	f.any_volume = true;
	return f;
}
// A 128-bit id (NTFS's and ReFS's) with one byte changed.
FileIdentity with_id_byte(FileIdentity f, size_t at, unsigned char value)
{
	// The identity came in by value, so the caller's copy keeps its byte and can serve as the base
	// for the next change.
	f.id[at] = value;
	return f;
}
// Volume and number are the same for each call, so block(0x700) and block(0x701) are told apart by
// the device number alone.
FileIdentity block(uint64_t device) { return file(kind_block_device, 5, 40, device); }
// The same empty value that open_input stores when neither the file nor its path could be looked
// at. It stands for a closed stream, a missing backing file and an unseen input, and it has to
// match nothing, not even another none.
const FileIdentity none = {};

// Device nodes are one file when kind and device number agree, whatever volume and number their
// nodes have. Other kinds go by volume and number, and their device field must not count: a
// regular file with device 0 is not the character device 0.
TEST(SameFile, OneIdentityOrOneDevice)
{
	// clang-format off
	const struct {
		const char *what;
		FileIdentity a, b;
		bool same;
	} cases[] = {
		{"one file", regular(1, 7), regular(1, 7), true},
		{"the same number on another volume", regular(1, 7), regular(2, 7), false},
		{"another number on the volume", regular(1, 7), regular(1, 8), false},
		// An overlay with xino=on numbers its files from the top bit down.
		{"numbers apart only in their top bit", regular(1, 0x8000000000000004), regular(1, 4), false},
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
	// clang-format on
	for (const auto &c : cases) {
		EXPECT_EQ(same_file(c.a, c.b), c.same) << c.what;
		// The rule has to be symmetric, since callers may pass the known and the unknown side in
		// either order. An any_volume flag honoured only on the first argument would pass the line
		// above and fail here.
		EXPECT_EQ(same_file(c.b, c.a), c.same) << c.what << ", the other way round";
	}
}

// Every byte of the id and of the volume counts, not only the first.
TEST(SameFile, IdentitiesApartInAnyOneByteAreTwoFiles)
{
	// The volume and the first eight id bytes are all nonzero and differ from one another, so a
	// comparison that skips, repeats or swaps bytes has less chance to pass by luck.
	const FileIdentity a = regular(0x0102030405060708, 0x1112131415161718);
	for (size_t at = 0; at < sizeof a.id; at++) {
		// Flipping the top bit with XOR is sure to change the byte, whatever it held: 0x18 becomes
		// 0x98 and 0x00 becomes 0x80. Storing a fixed value could leave a byte as it was.
		FileIdentity b = with_id_byte(a, at, (unsigned char)(a.id[at] ^ 0x80));
		EXPECT_FALSE(same_file(a, b)) << "ids apart in byte " << at;
	}
	for (int shift = 0; shift < 64; shift += 8) {
		FileIdentity b = a;
		// The cast comes before the shift because 0x80 is an int, too narrow for shifts up to 56.
		// With shift 8 the volume's byte 0x07 becomes 0x87 and the others stay.
		b.volume ^= (uint64_t)0x80 << shift;
		EXPECT_FALSE(same_file(a, b)) << "volumes apart in the byte at bit " << shift;
	}
}

TEST(JudgeInput, AStreamOnTheInputOrOnABlockDevice)
{
	const FileIdentity opened = regular(1, 7), other = regular(1, 8), loop = block(0x700), backing = regular(3, 70);
	const InputIdentity input = {opened, none}, loop_input = {block(0x701), backing};
	// clang-format off
	const struct {
		const char *what;
		InputIdentity input;
		StreamFiles streams;
		ErrorNumber refusal;
		bool report_withheld;
	} cases[] = {
		{"streams elsewhere", input, {other, other, other}, 0, false},
		{"streams closed", input, {none, none, none}, 0, false},
		{"standard input on the input", input, {opened, other, other}, 0, false},
		{"standard input on a block device", input, {loop, other, other}, 0, false},
		{"standard output on the input", input, {other, opened, other}, error_input_is_stdout, false},
		{"standard error on the input", input, {other, other, opened}, error_file_exists, true},
		{"both on the input", input, {other, opened, opened}, error_input_is_stdout, true},
		{"standard output on a block device", input, {other, loop, other}, error_input_is_stdout, false},
		{"standard error on a block device", input, {other, other, loop}, error_file_exists, true},
		{"standard output on the input's device through another node", {block(0x700), none},
		 {other, loop, other}, error_input_is_stdout, false},
		{"an input that could not be looked at, streams elsewhere", {none, none}, {other, other, other}, 0, false},
		{"an input that could not be looked at, streams closed", {none, none}, {none, none, none}, 0, false},
		{"an input that could not be looked at, standard output on a block device", {none, none},
		 {other, loop, other}, error_input_is_stdout, false},
		{"an input that could not be looked at, standard error on a block device", {none, none},
		 {other, other, loop}, error_file_exists, true},
		// A loop device's backing file is the input too.
		{"a loop input, streams elsewhere", loop_input, {other, other, other}, 0, false},
		{"a loop input, standard output on its backing file", loop_input, {other, backing, other},
		 error_input_is_stdout, false},
		{"a loop input, standard error on its backing file", loop_input, {other, other, backing},
		 error_file_exists, true},
		{"a loop input, standard input on its backing file", loop_input, {backing, other, other}, 0, false},
	};
	// clang-format on
	for (const auto &c : cases) {
		InputVerdict verdict = judge_input(c.input, c.streams);
		EXPECT_EQ(verdict.refusal, c.refusal) << c.what;
		EXPECT_EQ(verdict.report_withheld, c.report_withheld) << c.what;
	}
}

TEST(JudgeOutput, WhichOutputsAreRefusedWrittenOrReadBack)
{
	const FileIdentity output = regular(1, 8), other = regular(1, 9), backing = regular(3, 70);
	const InputIdentity input = {regular(1, 7), none}, loop_input = {block(0x701), backing};
	const FileIdentity null_device = file(kind_character_device, 1, 20, 0x103), fifo = file(kind_fifo, 1, 21);
	const StreamFiles elsewhere = {other, other, other};
	const Creation made = {true, false, false}, existed = {false, false, false}, fifo_before = {false, true, false},
		       aliased = {false, false, true}, made_aliased = {true, false, true};
	// clang-format off
	const struct {
		const char *what;
		FileIdentity output;
		Creation how;
		InputIdentity input;
		StreamFiles streams;
		OutputDecision decision;
	} cases[] = {
		{"a file this run made", output, made, input, elsewhere, output_written},
		{"an existing file", output, existed, input, elsewhere, output_read_back},
		{"the input", input.file, existed, input, elsewhere, output_refused},
		{"the input's device through another node", file(kind_character_device, 2, 4, 0x500), existed,
		 {file(kind_character_device, 1, 3, 0x500), none}, elsewhere, output_refused},
		{"a loop input's backing file", backing, existed, loop_input, elsewhere, output_refused},
		{"another file than a loop input's backing file", output, existed, loop_input, elsewhere, output_read_back},
		// A short name that is another file's alias.
		{"an existing file that the file system names otherwise", output, aliased, input, elsewhere, output_refused},
		{"a new file, named otherwise", output, made_aliased, input, elsewhere, output_written},
		{"a character device", null_device, existed, input, elsewhere, output_written},
		{"a block device", block(0x701), existed, input, elsewhere, output_refused},
		{"a block device that is the input too", block(0x700), existed, {block(0x700), none}, elsewhere,
		 output_refused},
		{"a FIFO that was one", fifo, fifo_before, input, elsewhere, output_written},
		{"a FIFO that was not one", fifo, existed, input, elsewhere, output_refused},
		{"a FIFO that came where nothing was", fifo, made, input, elsewhere, output_refused},
		{"a file that was a FIFO", output, fifo_before, input, elsewhere, output_refused},
		{"standard input's file", output, existed, input, {output, other, other}, output_refused},
		{"standard output's file", output, existed, input, {other, output, other}, output_refused},
		{"standard error's file", output, existed, input, {other, other, output}, output_refused},
		{"a file this run made on standard output's identity", output, made, input, {other, output, other},
		 output_refused},
		{"no identity", none, existed, input, elsewhere, output_refused},
		{"no identity, made by this run", none, made, input, elsewhere, output_refused},
		{"an input of no identity", output, existed, {none, none}, elsewhere, output_read_back},
		{"streams closed", output, existed, input, {none, none, none}, output_read_back},
	};
	// clang-format on
	for (const auto &c : cases)
		EXPECT_EQ(judge_output(c.output, c.how, c.input, c.streams), c.decision) << c.what;
}

// Works as input_decision_name does: the order of the names must follow the values of
// OutputDecision, from refused at 0 to kept as is at 5.
const char *decision_name(OutputDecision d)
{
	static const char *const names[] = {"refused", "written", "read back", "emptied", "kept", "kept as is"};
	return names[d];
}

TEST(JudgeReadBack, TheBytesItShowsDecide)
{
	const FileIdentity output = regular(1, 8);
	// Facts for an output of 8 bytes from an image of 16.
	const ReadBack ours = {0, output, 0, 0, 8, true, true, false};
	const ReadBack blank_ours = {0, output, 0, 0, 8, true, false, false};
	auto with = [](ReadBack r, const std::function<void(ReadBack &)> &change) {
		change(r);
		return r;
	};
	// clang-format off
	const struct {
		const char *what;
		ReadBack seen;
		size_t output_length;
		OutputDecision decision;
	} cases[] = {
		{"exactly this run's output", ours, 8, output_kept},
		{"exactly this run's output, the image's bytes too", blank_ours, 8, output_kept_as_is},
		{"this run's output and a byte more", with(ours, [](ReadBack &r) { r.shown = 9, r.ended = false; }), 8,
		 output_emptied},
		{"this run's output, the image's bytes too, and a byte more",
		 with(blank_ours, [](ReadBack &r) { r.shown = 9, r.ended = false; }), 8, output_refused},
		{"this run's output and more, its end not reached", with(ours, [](ReadBack &r) { r.ended = false; }), 8,
		 output_emptied},
		{"this run's output cut short", with(ours, [](ReadBack &r) { r.shown = 7; }), 8, output_emptied},
		{"the image's bytes, cut shorter than the output",
		 with(blank_ours, [](ReadBack &r) { r.shown = 2; }), 8, output_refused},
		{"a copy of the image", {0, output, 0, 0, 16, false, false, true}, 8, output_refused},
		// As long as the output, and ended there, but the image's own bytes.
		{"the image's first bytes, as many as the output's", {0, output, 0, 0, 8, true, false, true}, 8,
		 output_refused},
		{"the image's first byte alone", {0, output, 0, 0, 1, true, false, true}, 8, output_refused},
		{"a byte apart from both", {0, output, 0, 0, 1, false, true, true}, 8, output_emptied},
		{"another image's output", {0, output, 0, 0, 4096, false, true, true}, 8, output_emptied},
		{"nothing, where the output holds bytes", {0, output, 0, 0, 0, true, false, false}, 8, output_emptied},
		// An empty image writes nothing.
		{"nothing, where the output holds none", {0, output, 0, 0, 0, true, false, false}, 0, output_kept_as_is},
		{"a byte, where the image is empty", {0, output, 0, 0, 1, false, false, true}, 0, output_refused},
		{"a byte, where the image is empty, the end seen", {0, output, 0, 0, 1, true, false, true}, 0,
		 output_refused},
		// What cannot be read back cannot be told from the input.
		{"denied", with(ours, [](ReadBack &r) { r.opened = EACCES; }), 8, output_refused},
		{"gone by its name", with(ours, [](ReadBack &r) { r.opened = ENOENT; }), 8, output_refused},
		{"no descriptor left", with(ours, [](ReadBack &r) { r.opened = EMFILE; }), 8, output_refused},
		{"interrupted", with(ours, [](ReadBack &r) { r.opened = EINTR; }), 8, output_refused},
		{"another file opened", with(ours, [](ReadBack &r) { r.look = regular(1, 9); }), 8, output_refused},
		{"another file of no identity", with(ours, [](ReadBack &r) { r.look = none; }), 8, output_refused},
		{"its cached bytes not forgotten", with(ours, [](ReadBack &r) { r.refreshed = EIO; }), 8, output_refused},
		{"a read that failed", with(ours, [](ReadBack &r) { r.read = EIO; }), 8, output_refused},
		{"a read that failed after bytes apart from both",
		 {0, output, 0, EIO, 4096, false, true, true}, 8, output_refused},
	};
	// clang-format on
	for (const auto &c : cases)
		EXPECT_STREQ(decision_name(judge_read_back(c.seen, output, c.output_length)), decision_name(c.decision))
			<< c.what;
}

// A failed truncation or time refuses the output, before any byte of it.
TEST(JudgePrepared, APreparationThatFailedRefuses)
{
	// clang-format off
	const struct {
		// Emptied and kept are the two decisions that create_output prepares for, by truncating
		// the file or by touching it.
		OutputDecision decision;
		// What the truncation or the touch returned, 0 for success. The value itself does not
		// matter beyond that, as either error in the table leads to the same refusal.
		ErrorNumber prepared;
		OutputDecision after;
	} cases[] = {
		{output_emptied, 0, output_emptied},
		{output_emptied, EIO, output_refused},
		{output_kept, 0, output_kept},
		{output_kept, EPERM, output_refused},
	};
	// clang-format on
	for (const auto &c : cases)
		EXPECT_STREQ(decision_name(judge_prepared(c.decision, c.prepared)), decision_name(c.after))
			<< decision_name(c.decision) << " prepared with " << c.prepared;
}

}  // namespace
