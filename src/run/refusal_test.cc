/*
 * Checks the decisions of refusal.h on made-up facts, so no case opens a file or needs a device.
 * Small helpers build file identities, and most tests walk a table whose rows name a situation,
 * its facts and the decision expected, with the row's text printed on failure. The read-back tests
 * go further: they play a file as a string, feed read_back_wanted the facts after each byte, and
 * hand the facts at the stop to judge_read_back. One of them does so for every short file over
 * three letters, which ties the two functions to each other and not only to chosen examples.
 */
#include "run/refusal.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// The number goes into the first bytes of the id in the machine's own byte order. That is enough
// here, since same_file compares ids for equality and never reads a number back. any_volume stays
// false, so the volume counts unless a helper sets it.
FileIdentity file(FileKind kind, uint64_t volume, uint64_t number, uint64_t device = 0)
{
	// Zeroed first because same_file compares the whole id: the bytes past the number must be
	// equal in two identities built alike, or regular(1, 7) would not match another regular(1, 7).
	FileIdentity f = {};
	f.kind = kind;
	f.volume = volume;
	memcpy(f.id, &number, sizeof number);
	f.device = device;
	return f;
}
FileIdentity regular(uint64_t volume, uint64_t number) { return file(kind_regular, volume, number); }
FileIdentity on_any_volume(uint64_t number)
{
	// The volume 0 is a filler. Once any_volume is set on either side, same_file leaves the
	// volumes out and the id alone decides, so this matches regular(1, 7) as well as regular(2, 7)
	// for the number 7.
	FileIdentity f = regular(0, number);
	f.any_volume = true;
	return f;
}
// A 128-bit id (NTFS's and ReFS's) with one byte changed.
FileIdentity with_id_byte(FileIdentity f, size_t at, unsigned char value)
{
	// The index is not checked: it must be below the size of the id.
	f.id[at] = value;
	return f;
}
// The volume and number are fixed, so two identities from here share volume and id, and same_file
// finds them one file even where their device numbers differ. A case that needs two devices told
// apart must use file() with different numbers.
FileIdentity block(uint64_t device) { return file(kind_block_device, 5, 40, device); }
// Used wherever a case needs kind_none: a closed stream, an input that names nothing, a loop
// input's missing backing file. same_file gives false for it even against itself, so two unknowns
// never count as one file.
const FileIdentity none = {};
// An open file the system would not name.
const FileIdentity unidentified = {kind_unidentified};

// same_file decides in three steps, and the rows cover each: both kinds must be known, then two
// devices of one kind match by device number, then volume and id must both agree. The block and
// character device of number 0x103 fall through the second step, as their kinds differ, and their
// numbers 7 and 9 keep them apart in the third. The regular file beside a device of number 0 shows
// that the device field counts for devices alone.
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
		{"two files the system would not name", unidentified, unidentified, false},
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
		// The rule must not depend on which side is which. The row with one unknown volume would
		// fail here if only the first argument's any_volume were looked at.
		EXPECT_EQ(same_file(c.b, c.a), c.same) << c.what << ", the other way round";
	}
}

// Every byte of the id and of the volume counts, not only the first.
TEST(SameFile, IdentitiesApartInAnyOneByteAreTwoFiles)
{
	// The bytes of each number differ from one another, so none of them can stand in for its
	// neighbour. The bytes of the id past the number are zero, and the loop changes those too.
	const FileIdentity a = regular(0x0102030405060708, 0x1112131415161718);
	for (size_t at = 0; at < sizeof a.id; at++) {
		// Flipping the top bit changes a byte whatever it holds: 0x18 becomes 0x98, and 0 becomes
		// 0x80. The two ids therefore differ in exactly one byte.
		FileIdentity b = with_id_byte(a, at, (unsigned char)(a.id[at] ^ 0x80));
		EXPECT_FALSE(same_file(a, b)) << "ids apart in byte " << at;
	}
	for (int shift = 0; shift < 64; shift += 8) {
		FileIdentity b = a;
		// Widened to 64 bits before the shift: 0x80 is an int, which could not hold the bit once
		// it moved past the low half. The shifts 0 to 56 reach the eight bytes of the volume in
		// turn.
		b.volume ^= (uint64_t)0x80 << shift;
		EXPECT_FALSE(same_file(a, b)) << "volumes apart in the byte at bit " << shift;
	}
}

const char *input_decision_name(InputDecision d)
{
	// Indexed by the enumerator's value, so the order must be that of InputDecision, and a new
	// decision needs its name at the same place. An index past the last name would read outside
	// the array.
	static const char *const names[] = {"read", "refused", "refused without a line"};
	return names[d];
}

// The codes that prove a path names no file are the system's own: on
// POSIX nothing of that name, a part that is no folder, a name too long;
// any other failure to look proves nothing.
TEST(ProvesNoSuchFile, OnlyTheSystemsCodesForNoFile)
{
#ifdef _WIN32
	// The 0 among the others is the code of a look that succeeded. proves_no_such_file walks a
	// list that ends in 0 and stops there before comparing, so 0 is never found in it.
	const ErrorNumber proving[] = {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_INVALID_NAME},
			  some[] = {ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION, 0};
#else
	// ELOOP and EACCES leave open that a file is there: the look stopped on the way to it.
	// Counting either as proof would let a line go to a stream that may be on the input.
	const ErrorNumber proving[] = {ENOENT, ENOTDIR, ENAMETOOLONG}, some[] = {EACCES, ELOOP, EIO, EPERM, 0};
#endif
	for (ErrorNumber e : proving)
		EXPECT_TRUE(proves_no_such_file(e)) << e;
	for (ErrorNumber e : some)
		EXPECT_FALSE(proves_no_such_file(e)) << e;
}

// The limit is inclusive: a path of 255 bytes opens and one of 256 does not. The inexact path is
// short, so its refusal can come from exact alone. Both error fields are 0, as input_may_open is
// asked before any opening and reads neither.
TEST(InputMayOpen, AnExactPathOfAtMostTheLongestLength)
{
	// clang-format off
	const struct {
		bool exact;
		size_t path_length;
		bool opens;
	} cases[] = {
		{true, 1, true}, {true, longest_input_path, true}, {true, longest_input_path + 1, false}, {false, 6, false},
	};
	// clang-format on
	for (const auto &c : cases)
		EXPECT_EQ(input_may_open({c.exact, c.path_length, 0, 0}), c.opens) << c.exact << " " << c.path_length;
}

// judge_input settles two things apart from each other. The decision looks at standard output
// first: where that may reach the input the run is refused without a line, whatever else is wrong.
// Otherwise a bad path, a failed opening, standard error on the input or an unfollowed loop gives
// a refusal with its line. report_withheld follows standard error alone, so it can be true beside
// either refusal.
TEST(JudgeInput, WhichInputsAreReadAndWhichStreamsGetALine)
{
	// other shares volume 1 with opened and differs in its number alone. It is therefore another
	// file where the input is known, yet a possible input where only the folder's volume is known.
	const FileIdentity opened = regular(1, 7), other = regular(1, 8), loop = block(0x700), backing = regular(3, 70);
	// Fields left out are zero, so unseen has no folder: a path that could not be looked at may
	// then be a regular file on any volume. unseen_in_folder has one on volume 1, of kind_other,
	// one of the two kinds whose volume may_be_unseen_input trusts to rule a stream out.
	const InputIdentity input = {.file = opened, .backing = none},
			    loop_input = {.file = block(0x701), .backing = backing},
			    unseen = {.file = none, .backing = none},
			    unseen_in_folder = {.file = none, .backing = none, .folder = file(kind_other, 1, 2)};
	// Elsewhere means another file than the input, not another file system: these streams are on
	// volume 1. Rows that need a different volume use elsewhere_file.
	const StreamFiles elsewhere = {.in = other, .out = other, .err = other};
	// The terminal and the pipe are on volume 1 like the folder, so their volume cannot clear
	// them. What does is their kind: a path that could not be looked at is matched with regular
	// files only.
	const FileIdentity elsewhere_file = regular(2, 8), terminal = file(kind_character_device, 1, 30, 0x8801),
			   pipe = file(kind_fifo, 1, 31);
	// clang-format off
	const struct {
		const char *what;
		// Stated the other way round from InputFacts, so that a row which leaves it out describes
		// an exact path. The loop below negates it.
		bool inexact = false;  // a character of the argument was substituted
		// Any length within the limit would do for the rows that are not about length.
		size_t path_length = 6;
		// A failed opening does not by itself make the input unseen. Rows that set this and leave
		// look_error 0 are refused, but their streams on regular files are still judged by
		// identity alone.
		ErrorNumber open_error = 0;
		// An error here makes the path unseen only if the path is exact and the code is not one
		// that proves no such file. So EACCES withholds the line from standard output on volume 1,
		// ENOENT in its place would not, and EACCES beside an inexact path does not either.
		ErrorNumber look_error = 0;  // where it did not open: why its path could not be looked at
		// For an input that did not open this is what its path names, so a stream on that file
		// still counts as a stream on the input.
		InputIdentity input;
		StreamFiles streams;
		// Standard input appears in several rows and changes no decision here: reading the input
		// from two places harms nothing. It matters to judge_output.
		InputDecision decision;
		// Expected true exactly where standard error may write to the input. In the row with no
		// folder looked at, both streams are regular files, so both may be the input: no line and
		// no report.
		bool report_withheld;
	} cases[] = {
		// Refused unopened: an argument that is not what was typed, or a
		// path too long. Only standard output's file keeps the line away.
		{.what = "an argument not as typed", .inexact = true, .input = unseen, .streams = elsewhere,
		 .decision = input_refused, .report_withheld = false},
		{.what = "an argument not as typed, standard output on a block device", .inexact = true, .input = unseen,
		 .streams = {.in = other, .out = loop, .err = other}, .decision = input_refused_without_a_line,
		 .report_withheld = false},
		{.what = "a path of the longest length", .path_length = longest_input_path, .input = input, .streams = elsewhere,
		 .decision = input_read, .report_withheld = false},
		{.what = "a path a byte longer", .path_length = longest_input_path + 1, .input = input,
		 .streams = elsewhere, .decision = input_refused, .report_withheld = false},
		{.what = "a path a byte longer, standard output on what it names", .path_length = longest_input_path + 1,
		 .input = input, .streams = {.in = other, .out = opened, .err = other},
		 .decision = input_refused_without_a_line, .report_withheld = false},
		{.what = "streams elsewhere", .input = input, .streams = elsewhere, .decision = input_read, .report_withheld = false},
		{.what = "streams closed", .input = input, .streams = {none, none, none}, .decision = input_read, .report_withheld = false},
		{.what = "standard input on the input", .input = input, .streams = {.in = opened, .out = other, .err = other},
		 .decision = input_read, .report_withheld = false},
		{.what = "standard input on a block device", .input = input, .streams = {.in = loop, .out = other, .err = other},
		 .decision = input_read, .report_withheld = false},
		{.what = "standard output on the input", .input = input, .streams = {.in = other, .out = opened, .err = other},
		 .decision = input_refused_without_a_line, .report_withheld = false},
		{.what = "standard error on the input", .input = input, .streams = {.in = other, .out = other, .err = opened},
		 .decision = input_refused, .report_withheld = true},
		{.what = "both on the input", .input = input, .streams = {.in = other, .out = opened, .err = opened},
		 .decision = input_refused_without_a_line, .report_withheld = true},
		{.what = "standard output on a block device", .input = input, .streams = {.in = other, .out = loop, .err = other},
		 .decision = input_refused_without_a_line, .report_withheld = false},
		{.what = "standard error on a block device", .input = input, .streams = {.in = other, .out = other, .err = loop},
		 .decision = input_refused, .report_withheld = true},
		// An open stream whose file the system would not name may be the
		// input; a closed one is none.
		{.what = "standard output unidentified", .input = input, .streams = {.in = other, .out = unidentified, .err = other},
		 .decision = input_refused_without_a_line, .report_withheld = false},
		{.what = "standard error unidentified", .input = input, .streams = {.in = other, .out = other, .err = unidentified},
		 .decision = input_refused, .report_withheld = true},
		{.what = "standard input unidentified", .input = input, .streams = {.in = unidentified, .out = other, .err = other},
		 .decision = input_read, .report_withheld = false},
		{.what = "not opened, standard output unidentified", .open_error = ENOENT, .input = unseen,
		 .streams = {.in = other, .out = unidentified, .err = other}, .decision = input_refused_without_a_line,
		 .report_withheld = false},
		{.what = "standard output on the input's device through another node", .input = {block(0x700), none},
		 .streams = {.in = other, .out = loop, .err = other}, .decision = input_refused_without_a_line,
		 .report_withheld = false},
		// Not opened: the line, unless standard output writes to what the
		// path names.
		{.what = "not opened, streams elsewhere", .open_error = EACCES, .input = input, .streams = elsewhere,
		 .decision = input_refused, .report_withheld = false},
		{.what = "not opened, standard output on what its path names", .open_error = EBUSY, .input = input,
		 .streams = {.in = other, .out = opened, .err = other}, .decision = input_refused_without_a_line,
		 .report_withheld = false},
		{.what = "not opened, standard error on what its path names", .open_error = EBUSY, .input = input,
		 .streams = {.in = other, .out = other, .err = opened}, .decision = input_refused, .report_withheld = true},
		{.what = "not opened nor looked at, streams elsewhere", .open_error = ENOENT, .input = unseen,
		 .streams = elsewhere, .decision = input_refused, .report_withheld = false},
		{.what = "not opened nor looked at, streams closed", .open_error = ENOENT, .input = unseen,
		 .streams = {none, none, none}, .decision = input_refused, .report_withheld = false},
		{.what = "not opened nor looked at, standard output on a block device", .open_error = ENOENT,
		 .input = unseen, .streams = {.in = other, .out = loop, .err = other},
		 .decision = input_refused_without_a_line, .report_withheld = false},
		{.what = "not opened nor looked at, standard error on a block device", .open_error = ENOENT,
		 .input = unseen, .streams = {.in = other, .out = other, .err = loop}, .decision = input_refused,
		 .report_withheld = true},
		// A loop device's backing file is the input too.
		{.what = "a loop input, streams elsewhere", .input = loop_input, .streams = elsewhere, .decision = input_read,
		 .report_withheld = false},
		{.what = "a loop input, standard output on its backing file", .input = loop_input,
		 .streams = {.in = other, .out = backing, .err = other}, .decision = input_refused_without_a_line,
		 .report_withheld = false},
		{.what = "a loop input, standard error on its backing file", .input = loop_input,
		 .streams = {.in = other, .out = other, .err = backing}, .decision = input_refused, .report_withheld = true},
		{.what = "a loop input whose chain of backing files is too long", .input = {block(0x701), unidentified},
		 .streams = elsewhere, .decision = input_refused, .report_withheld = false},
		{.what = "a loop input, standard input on its backing file", .input = loop_input,
		 .streams = {.in = backing, .out = other, .err = other}, .decision = input_read, .report_withheld = false},
		// A path that could not be looked at but for want of such a file may
		// name any file on its nearest folder's file system (volume 1 here).
		{.what = "not looked at, standard output on its folder's file system", .open_error = EACCES,
		 .look_error = EACCES, .input = unseen_in_folder, .streams = {.in = other, .out = other, .err = elsewhere_file},
		 .decision = input_refused_without_a_line, .report_withheld = false},
		{.what = "not looked at, standard error on its folder's file system", .open_error = EACCES,
		 .look_error = EACCES, .input = unseen_in_folder, .streams = {.in = other, .out = elsewhere_file, .err = other},
		 .decision = input_refused, .report_withheld = true},
		{.what = "not looked at, streams on another file system", .open_error = EACCES, .look_error = EACCES,
		 .input = unseen_in_folder, .streams = {.in = other, .out = elsewhere_file, .err = elsewhere_file},
		 .decision = input_refused, .report_withheld = false},
		{.what = "not looked at, streams a terminal and a pipe", .open_error = ELOOP, .look_error = ELOOP,
		 .input = unseen_in_folder, .streams = {.in = other, .out = terminal, .err = pipe},
		 .decision = input_refused, .report_withheld = false},
		{.what = "not looked at, no folder looked at either, streams on files", .open_error = EIO, .look_error = EIO,
		 .input = unseen, .streams = {.in = other, .out = elsewhere_file, .err = other},
		 .decision = input_refused_without_a_line, .report_withheld = true},
		{.what = "not looked at, standard output on any volume", .open_error = EACCES, .look_error = EACCES,
		 .input = unseen_in_folder, .streams = {.in = other, .out = on_any_volume(9), .err = elsewhere_file},
		 .decision = input_refused_without_a_line, .report_withheld = false},
		// Each of the system's codes that prove no such file.
		{.what = "no such file, streams there", .open_error = no_such_file_errors[0],
		 .look_error = no_such_file_errors[0], .input = unseen, .streams = elsewhere, .decision = input_refused,
		 .report_withheld = false},
		{.what = "a part of the path no folder, streams there", .open_error = no_such_file_errors[1],
		 .look_error = no_such_file_errors[1], .input = unseen, .streams = elsewhere, .decision = input_refused,
		 .report_withheld = false},
		{.what = "a name that can be no file's, streams there", .open_error = no_such_file_errors[2],
		 .look_error = no_such_file_errors[2], .input = unseen, .streams = elsewhere, .decision = input_refused,
		 .report_withheld = false},
		{.what = "not as typed and not looked at, streams on a file system", .inexact = true, .look_error = EACCES,
		 .input = unseen, .streams = elsewhere, .decision = input_refused, .report_withheld = false},
	};
	// clang-format on
	for (const auto &c : cases) {
		// The facts go in by position: exact, path length, opening error, look error. For the row
		// with standard error on the folder's file system, EACCES makes the path unseen, standard
		// output on volume 2 is cleared, standard error on volume 1 is not, and the verdict is a
		// refusal with its line and the report withheld.
		InputVerdict verdict =
			judge_input({!c.inexact, c.path_length, c.open_error, c.look_error}, c.input, c.streams);
		// Compared as text so that a failure prints the decision's name and not its number.
		EXPECT_STREQ(input_decision_name(verdict.decision), input_decision_name(c.decision)) << c.what;
		EXPECT_EQ(verdict.report_withheld, c.report_withheld) << c.what;
	}
}

const char *decision_name(OutputDecision d)
{
	// In the order of OutputDecision, which gives the index. A decision added in the middle of the
	// enum would shift the names after it, and failures would then print the wrong ones.
	static const char *const names[] = {"refused", "written", "read back", "emptied", "touched", "kept as is"};
	return names[d];
}

// judge_output refuses on the first check that fails: no known identity or a block device, a
// change to or from a FIFO, an alias of an existing file, the input or a stream's file, and
// standard input unidentified beside an existing file. What passes is read back if it is an
// existing regular file and written otherwise. Most rows break one check and keep the rest
// satisfied, so a missing check shows up as a row that is written or read back.
TEST(JudgeOutput, WhichOutputsAreRefusedWrittenOrReadBack)
{
	// output, other and the input of number 7 are all on volume 1, so only their numbers tell them
	// apart. backing is on another volume, as a loop's file may be.
	const FileIdentity output = regular(1, 8), other = regular(1, 9), backing = regular(3, 70);
	// The loop input is reached by two identities, the device and the file behind it. An output on
	// either must be refused, since is_input tries both.
	const InputIdentity input = {.file = regular(1, 7), .backing = none},
			    loop_input = {.file = block(0x701), .backing = backing};
	// Neither is a regular file, so neither is read back, even when it existed before: there are
	// no stored bytes to compare, and both are written as they opened.
	const FileIdentity null_device = file(kind_character_device, 1, 20, 0x103), fifo = file(kind_fifo, 1, 21);
	// All three streams on one file that is not the output, so a row changes just the stream it is
	// about.
	const StreamFiles elsewhere = {.in = other, .out = other, .err = other};
	// Fields left out are false, so existed has none set. made differs from it in created, which
	// lifts two checks, the alias and the unidentified standard input, as a file that this opening
	// made can be no older one. It does not lift the identity checks: the new file on standard
	// output's identity is still refused.
	const OutputOpening made = {.created = true}, existed = {.created = false}, fifo_before = {.was_fifo = true},
			    aliased = {.named_otherwise = true},
			    made_aliased = {.created = true, .named_otherwise = true};
	// clang-format off
	const struct {
		const char *what;
		FileIdentity output;
		// was_fifo must agree with the kind of the output that opened. A FIFO with existed or made
		// was not one when its name was looked at, and a regular file with fifo_before was: each
		// disagreement is a refusal.
		OutputOpening how;
		InputIdentity input;
		// A closed stream has kind_none and matches nothing. An unidentified one matches nothing
		// in same_file either, so standard input needs a check of its own, which also refuses an
		// existing character device.
		StreamFiles streams;
		OutputDecision decision;
	} cases[] = {
		{.what = "a file this run made", .output = output, .how = made, .input = input, .streams = elsewhere,
		 .decision = output_written},
		{.what = "an existing file", .output = output, .how = existed, .input = input, .streams = elsewhere,
		 .decision = output_read_back},
		{.what = "the input", .output = input.file, .how = existed, .input = input, .streams = elsewhere,
		 .decision = output_refused},
		{.what = "the input's device through another node", .output = file(kind_character_device, 2, 4, 0x500),
		 .how = existed, .input = {file(kind_character_device, 1, 3, 0x500), none}, .streams = elsewhere,
		 .decision = output_refused},
		{.what = "a loop input's backing file", .output = backing, .how = existed, .input = loop_input,
		 .streams = elsewhere, .decision = output_refused},
		{.what = "another file than a loop input's backing file", .output = output, .how = existed,
		 .input = loop_input, .streams = elsewhere, .decision = output_read_back},
		// A short name that is another file's alias.
		{.what = "an existing file that the file system names otherwise", .output = output, .how = aliased,
		 .input = input, .streams = elsewhere, .decision = output_refused},
		{.what = "a new file, named otherwise", .output = output, .how = made_aliased, .input = input,
		 .streams = elsewhere, .decision = output_written},
		{.what = "a character device", .output = null_device, .how = existed, .input = input, .streams = elsewhere,
		 .decision = output_written},
		{.what = "a block device", .output = block(0x701), .how = existed, .input = input, .streams = elsewhere,
		 .decision = output_refused},
		{.what = "a block device that is the input too", .output = block(0x700), .how = existed,
		 .input = {block(0x700), none}, .streams = elsewhere, .decision = output_refused},
		{.what = "a FIFO that was one", .output = fifo, .how = fifo_before, .input = input, .streams = elsewhere,
		 .decision = output_written},
		{.what = "a FIFO that was not one", .output = fifo, .how = existed, .input = input, .streams = elsewhere,
		 .decision = output_refused},
		{.what = "a FIFO that came where nothing was", .output = fifo, .how = made, .input = input,
		 .streams = elsewhere, .decision = output_refused},
		{.what = "a file that was a FIFO", .output = output, .how = fifo_before, .input = input, .streams = elsewhere,
		 .decision = output_refused},
		{.what = "standard input's file", .output = output, .how = existed, .input = input,
		 .streams = {.in = output, .out = other, .err = other}, .decision = output_refused},
		{.what = "standard output's file", .output = output, .how = existed, .input = input,
		 .streams = {.in = other, .out = output, .err = other}, .decision = output_refused},
		{.what = "standard error's file", .output = output, .how = existed, .input = input,
		 .streams = {.in = other, .out = other, .err = output}, .decision = output_refused},
		{.what = "a file this run made on standard output's identity", .output = output, .how = made,
		 .input = input, .streams = {.in = other, .out = output, .err = other}, .decision = output_refused},
		{.what = "no identity", .output = none, .how = existed, .input = input, .streams = elsewhere,
		 .decision = output_refused},
		{.what = "no identity, made by this run", .output = none, .how = made, .input = input, .streams = elsewhere,
		 .decision = output_refused},
		{.what = "a file the system would not name", .output = unidentified, .how = made, .input = input,
		 .streams = elsewhere, .decision = output_refused},
		{.what = "an input of no identity", .output = output, .how = existed, .input = {none, none},
		 .streams = elsewhere, .decision = output_read_back},
		{.what = "streams closed", .output = output, .how = existed, .input = input, .streams = {none, none, none},
		 .decision = output_read_back},
		// Standard input's file that the system would not name may be any
		// existing one.
		{.what = "an existing file, standard input unidentified", .output = output, .how = existed, .input = input,
		 .streams = {.in = unidentified, .out = other, .err = other}, .decision = output_refused},
		{.what = "a file this run made, standard input unidentified", .output = output, .how = made, .input = input,
		 .streams = {.in = unidentified, .out = other, .err = other}, .decision = output_written},
		{.what = "an existing device, standard input unidentified", .output = null_device, .how = existed,
		 .input = input, .streams = {.in = unidentified, .out = other, .err = other}, .decision = output_refused},
	};
	// clang-format on
	for (const auto &c : cases)
		EXPECT_STREQ(decision_name(judge_output(c.output, c.how, c.input, c.streams)),
		             decision_name(c.decision))
			<< c.what;
}

// The order of the checks matters. Errors and a different file come first, so flags gathered
// before a failure count for nothing. The image's bytes at the offset come next, ahead of the test
// for this run's own output. Then an exact, ended output is kept or touched, a start that is
// wholly the image's is refused, and the rest is emptied.
TEST(JudgeReadBack, TheBytesItShowsDecide)
{
	// Most rows reopen this same identity, because judge_read_back refuses when the read-only
	// opening reached another file. The flags left out are false, which means no byte was seen to
	// differ.
	const FileIdentity output = regular(1, 8);
	// Facts for an output of 8 bytes from an image of 16.
	const ReadBack ours = {.reopened = output, .shown = 8, .ended = true, .differs_from_image = true},
		       blank_ours = {.reopened = output, .shown = 8, .ended = true},
		       other_output = {.reopened = output,
	                               .shown = 4096,
	                               .differs_from_image = true,
	                               .differs_from_output = true};
	// The facts are taken by value, so a change made for one row does not reach ours, blank_ours
	// or other_output, which later rows start from.
	auto with = [](ReadBack r, const std::function<void(ReadBack &)> &change) {
		change(r);
		return r;
	};
	// clang-format off
	const struct {
		const char *what;
		// shown counts bytes and ended says that the file stops after them; both are needed. Eight
		// matching bytes without the end may be the start of a longer file, so that row is emptied
		// and not touched. With shown 0 nothing can be a copy of the image, so an empty file is
		// emptied where the output is 8 bytes long.
		ReadBack seen;
		// Either 8 or, for an empty image, 0. With 0, an existing empty file is already exactly
		// the output, and as no byte differs from the image it is kept with its time unchanged.
		size_t output_length;
		OutputDecision decision;
	} cases[] = {
		{"exactly this run's output", ours, 8, output_touched},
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
		{"a copy of the image", {.reopened = output, .shown = 16, .differs_from_output = true}, 8, output_refused},
		// As long as the output, and ended there, but the image's own bytes.
		{"the image's first bytes, as many as the output's",
		 {.reopened = output, .shown = 8, .ended = true, .differs_from_output = true}, 8, output_refused},
		{"the image's first byte alone", {.reopened = output, .shown = 1, .ended = true, .differs_from_output = true}, 8,
		 output_refused},
		{"a byte apart from both", {.reopened = output, .shown = 1, .differs_from_image = true, .differs_from_output = true},
		 8, output_emptied},
		{"another image's output",
		 {.reopened = output, .shown = 4096, .differs_from_image = true, .differs_from_output = true}, 8, output_emptied},
		{"nothing, where the output holds bytes", {.reopened = output, .shown = 0, .ended = true}, 8, output_emptied},
		// An empty image writes nothing.
		{"nothing, where the output holds none", {.reopened = output, .shown = 0, .ended = true}, 0, output_kept_as_is},
		{"a byte, where the image is empty", {.reopened = output, .shown = 1, .differs_from_output = true}, 0,
		 output_refused},
		{"a byte, where the image is empty, the end seen",
		 {.reopened = output, .shown = 1, .ended = true, .differs_from_output = true}, 0, output_refused},
		// What cannot be read back cannot be told from the input.
		{"denied", with(ours, [](ReadBack &r) { r.open_error = EACCES; }), 8, output_refused},
		{"gone by its name", with(ours, [](ReadBack &r) { r.open_error = ENOENT; }), 8, output_refused},
		{"no descriptor left", with(ours, [](ReadBack &r) { r.open_error = EMFILE; }), 8, output_refused},
		{"interrupted", with(ours, [](ReadBack &r) { r.open_error = EINTR; }), 8, output_refused},
		{"another file opened", with(ours, [](ReadBack &r) { r.reopened = regular(1, 9); }), 8, output_refused},
		{"another file of no identity", with(ours, [](ReadBack &r) { r.reopened = none; }), 8, output_refused},
		{"its cached bytes not forgotten", with(ours, [](ReadBack &r) { r.refresh_error = EIO; }), 8,
		 output_refused},
		{"a read that failed", with(ours, [](ReadBack &r) { r.read_error = EIO; }), 8, output_refused},
		{"a read that failed after bytes apart from both",
		 {.reopened = output, .read_error = EIO, .shown = 4096, .differs_from_image = true, .differs_from_output = true},
		 8, output_refused},
		// Where the input lives at an offset into its backing file: the
		// image's bytes there are the input's.
		{"another image's output, the image at the input's offset",
		 with(other_output, [](ReadBack &r) { r.offset = 512, r.offset_shown = 16, r.offset_ended = true; }), 8,
		 output_refused},
		{"another image's output, the image's first byte alone at the input's offset",
		 with(other_output, [](ReadBack &r) { r.offset = 512, r.offset_shown = 1, r.offset_ended = true; }), 8,
		 output_refused},
		{"another image's output, a byte apart from the image at the input's offset",
		 with(other_output, [](ReadBack &r) { r.offset = 512, r.offset_shown = 1, r.offset_differs_from_image = true; }),
		 8, output_emptied},
		{"another image's output, ended before the input's offset",
		 with(other_output, [](ReadBack &r) { r.offset = 512, r.offset_ended = true; }), 8, output_emptied},
		{"exactly this run's output, ended before the input's offset",
		 with(ours, [](ReadBack &r) { r.offset = 512, r.offset_ended = true; }), 8, output_touched},
		{"a read at the input's offset that failed",
		 with(other_output, [](ReadBack &r) { r.offset = 512, r.offset_read_error = EIO; }), 8, output_refused},
	};
	// clang-format on
	for (const auto &c : cases)
		EXPECT_STREQ(decision_name(judge_read_back(c.seen, output, c.output_length)), decision_name(c.decision))
			<< c.what;
}

// ---- How far an existing output is read back ---------------------------------

// An image of bytes 'a' and 'b', and a file of those and of 'x', which no
// image holds: enough to show a byte that is the image's, the output's,
// both's or neither's at its offset.
struct Picture {
	// The letters matter only in being equal or not at an offset. A byte of the file past the end
	// of the image differs from nothing there.
	std::string image;
	// Must not be more than the image's length, as output_of indexes the image up to it.
	size_t counted;  // the bytes that count for the output: all, or fewer for a QZ7 image
};

// Works out the output separately from the code under test: the bytes at offsets 0, 2, 4 and so on
// below counted. "abab" with 4 gives "aa", and "aabb" with 3 gives "ab".
std::string output_of(const Picture &p)
{
	std::string out;
	// An odd count still takes its last byte, so the output is half of counted rounded up: 3 bytes
	// give 2, and 1 gives 1.
	for (size_t k = 0; k < p.counted; k += 2)
		out += p.image[k];
	return out;
}

// The facts after a read of the file's first shown bytes, ended where the
// read after them found the end, as run_files.cc gathers them.
ReadBack read_back_of(const Picture &p, const std::string &file, size_t shown, bool ended)
{
	// Taken from the picture on each call, as are the flags below. Nothing carries over from an
	// earlier, shorter read, so the facts depend on the arguments alone.
	const std::string output = output_of(p);
	// The identity is the one that stop_of and whole_of pass as the output's, and the errors are
	// left at 0, so the bytes alone decide.
	ReadBack seen = {.reopened = regular(1, 8), .shown = shown, .ended = ended};
	// shown must not exceed the file's size. The caller counts it up to there and reports the end
	// separately.
	for (size_t i = 0; i < shown; i++) {
		// The length check keeps bytes past the image from counting as a difference. For the image
		// "abab" and the file "ababx", the x leaves this flag false, and so a grown copy is still
		// refused.
		seen.differs_from_image |= i < p.image.size() && file[i] != p.image[i];
		// The same for the output: in "aax" beside the output "aa", no byte differs from it. The
		// extra one shows in shown, which is then 3 against a length of 2.
		seen.differs_from_output |= i < output.size() && file[i] != output[i];
	}
	return seen;
}

// Where a read-back ends and what it then decides. shown counts delivered bytes, so a last read
// that only finds the end does not raise it.
struct Stop {
	size_t shown;
	OutputDecision decision;
};

// Where the read-back of file stops, one byte a read, and what it decides
// there.
Stop stop_of(const Picture &p, const std::string &file)
{
	const size_t output = output_of(p).size();
	size_t shown = 0;
	bool ended = false;
	// The facts are built anew before each question. Only whether more is wanted counts here, not
	// how much: reading one byte at a time finds the earliest point at which the answer becomes 0.
	while (read_back_wanted(read_back_of(p, file, shown, ended), p.image.size(), output) > 0) {
		// Once the end is found read_back_wanted must give 0. If it did not, nothing in the loop
		// would change any more and it would never finish, so the failure is recorded and the loop
		// left.
		if (ended) {
			ADD_FAILURE() << "reads on past the end";
			break;
		}
		// The end takes a read of its own after the last byte. For the image "abab" and the file
		// "aa", two bytes are read, two more are wanted, the next read finds the end, and the stop
		// is at 2 with the output touched.
		if (shown == file.size())
			ended = true;
		else
			shown++;
	}
	// Judged on the same facts on which the reading stopped, with nothing added from the part of
	// the file that was not read.
	return {shown, judge_read_back(read_back_of(p, file, shown, ended), regular(1, 8), output)};
}

// What the whole file, read to its end, decides.
OutputDecision whole_of(const Picture &p, const std::string &file)
{
	// Does not ask read_back_wanted at all, so it can serve as the measure for where stop_of
	// stopped. The end is given as found, as a reader of the whole file would have it.
	return judge_read_back(read_back_of(p, file, file.size(), true), regular(1, 8), output_of(p).size());
}

// Each row fixes both the stopping point and the decision. A read-back that stops too early may
// still decide rightly by luck, and one that reads too far decides rightly but reads bytes it has
// no use for.
TEST(ReadBackWanted, StopsWhereTheBytesDecide)
{
	// qz7_like: fewer of its bytes count for the output, as a QZ7 image's.
	const Picture image_of_4 = {"abab", 4}, qz7_like = {"aabb", 3}, one_byte = {"a", 1}, empty = {"", 0};
	// clang-format off
	const struct {
		const char *what;
		Picture picture;
		std::string file;
		// For "aaa" beside the image "abab", the second byte differs from the image but still
		// matches the output "aa", so reading goes on. The third makes the file longer than the
		// output, which settles it as emptied at 3. For "ababx" the limit is the larger of 4 and 2
		// + 1, so the x is never read.
		Stop stop;
	} cases[] = {
		{"the output, ended", image_of_4, "aa", {2, output_touched}},
		{"the output and more", image_of_4, "aax", {3, output_emptied}},
		{"a copy of the image, one byte past it", image_of_4, "ababx", {4, output_refused}},
		{"a byte apart from both at once", image_of_4, "xabab", {1, output_emptied}},
		{"the image's byte, then one apart from both", image_of_4, "axab", {2, output_emptied}},
		{"apart from the image, longer than the output", image_of_4, "aaa", {3, output_emptied}},
		{"a QZ7-like image's output, ended", qz7_like, "ab", {2, output_touched}},
		{"a QZ7-like image's first bytes, as many as its output's", qz7_like, "aa", {2, output_refused}},
		{"a QZ7-like image's copy", qz7_like, "aabb", {4, output_refused}},
		{"a QZ7-like image's output and its next image byte", qz7_like, "abb", {3, output_emptied}},
		{"a 1-byte image's own byte, ended", one_byte, "a", {1, output_kept_as_is}},
		{"a 1-byte image's own byte and one more", one_byte, "aa", {2, output_refused}},
		{"a byte beside an empty image", empty, "x", {1, output_refused}},
		{"nothing beside an empty image", empty, "", {0, output_kept_as_is}},
	};
	// clang-format on
	for (const auto &c : cases) {
		Stop stop = stop_of(c.picture, c.file);
		// Checked apart from the decision, so that a failure tells whether the distance or the
		// judgement is wrong.
		EXPECT_EQ(stop.shown, c.stop.shown) << c.what;
		EXPECT_STREQ(decision_name(stop.decision), decision_name(c.stop.decision)) << c.what;
	}
}

// Every file of up to two bytes past the most a decision reads, beside
// small images: the read-back never stops before the decision is settled
// (two files that share what it read decide alike), and never reads a
// byte that could not change it (before its stop, some file that shares
// what was read decides otherwise).
TEST(ReadBackWanted, AgreesWithTheDecisionOnEveryFile)
{
	// Chosen for their relations: an empty image, one whose output is itself, equal bytes
	// throughout, an odd length, and one where fewer bytes count than the image has. They stay
	// short because the number of files triples with each further byte.
	const Picture pictures[] = {{"", 0}, {"a", 1}, {"ab", 2}, {"aa", 2}, {"aba", 3}, {"abab", 4}, {"aabb", 3}};
	for (const Picture &p : pictures) {
		// The larger term is the most that read_back_wanted ever asks for. For "abab" that is 4,
		// so files grow to 6 bytes, which leaves some that go on past the last byte a decision may
		// read.
		const size_t longest = std::max(p.image.size(), output_of(p).size() + 1) + 2;
		// Starts from the empty file, from which each longer one is made by adding a letter.
		std::vector<std::string> files = {""};
		// The list grows while it is walked, so it is walked by index: an iterator or a reference
		// could be left dangling when the vector moves its elements. Each file shorter than the
		// limit adds three, so a limit of 6 gives 1093 files in all.
		for (size_t n = 0; n < files.size(); n++)
			if (files[n].size() < longest)
				for (char c : {'a', 'b', 'x'})
					files.push_back(files[n] + c);
		for (const std::string &candidate : files) {
			// Names the image and the file in any failure within this pass, as the checks below
			// print neither.
			SCOPED_TRACE("image \"" + p.image + "\", file \"" + candidate + "\"");
			Stop stop = stop_of(p, candidate);
			// Shows that the stop was not too early. Files with the same first bytes stop at the
			// same place with the same facts, so if each agrees with its own whole file, the
			// unread rest could not have changed the decision.
			EXPECT_STREQ(decision_name(stop.decision), decision_name(whole_of(p, candidate)));
			// Goes through the points before the stop, where one more byte was read. At the stop
			// itself nothing has to be unsettled, so shown is left out.
			for (size_t at = 0; at < stop.shown; at++) {
				// Looks for a witness: a file with the same first bytes whose whole content
				// decides otherwise. The file that ends right at this point is a candidate too, so
				// a read needed just to tell whether the file goes on is also accounted for.
				bool unsettled = std::any_of(files.begin(), files.end(), [&](const std::string &other) {
					return other.compare(0, at, candidate, 0, at) == 0 && other.size() >= at &&
					       whole_of(p, other) != stop.decision;
				});
				// Without a witness every file that begins this way is decided alike, and the read
				// at this point was wasted. For "xabab" beside "abab" the only point is 0, where
				// "aa" is a witness: it would be touched, not emptied.
				EXPECT_TRUE(unsettled) << "read a byte past " << at << " that no file needs";
			}
		}
	}
}

// At the input's offset in its backing file, the read-back goes on for as
// many bytes as the image holds, until a failure, the end or a byte apart.
TEST(OffsetReadBackWanted, TheImagesLengthAtTheOffset)
{
	// clang-format off
	const struct {
		const char *what;
		// An offset of 0 means that nothing is read there, whatever the other fields say. 512 only
		// has to be other than 0 here, since the function never counts with it.
		ReadBack seen;
		// Out of an image of 16 bytes: 10 read leave 6. The rows that expect 0 with bytes still
		// missing each set one reason to stop.
		size_t wanted;
	} cases[] = {
		{"no offset", {}, 0},
		{"nothing read yet", {.offset = 512}, 16},
		{"some read", {.offset = 512, .offset_shown = 10}, 6},
		{"the image's length read", {.offset = 512, .offset_shown = 16}, 0},
		{"the end found", {.offset = 512, .offset_shown = 10, .offset_ended = true}, 0},
		{"a byte apart", {.offset = 512, .offset_shown = 1, .offset_differs_from_image = true}, 0},
		{"a failure", {.offset = 512, .offset_read_error = EIO}, 0},
	};
	// clang-format on
	for (const auto &c : cases)
		EXPECT_EQ(offset_read_back_wanted(c.seen, 16), c.wanted) << c.what;
}

// A failed truncation or time refuses the output, before any byte of it.
TEST(JudgePrepared, APreparationThatFailedRefuses)
{
	// clang-format off
	const struct {
		OutputDecision decision;
		// Which error it is plays no part: any code other than 0 refuses, and 0 passes the
		// decision through unchanged.
		ErrorNumber prepared;
		OutputDecision after;
	} cases[] = {
		{output_emptied, 0, output_emptied},
		{output_emptied, EIO, output_refused},
		{output_touched, 0, output_touched},
		{output_touched, EPERM, output_refused},
	};
	// clang-format on
	for (const auto &c : cases)
		EXPECT_STREQ(decision_name(judge_prepared(c.decision, c.prepared)), decision_name(c.after))
			<< decision_name(c.decision) << " prepared with " << c.prepared;
}

// Only an output that is written, as it opened or emptied, takes the bytes.
TEST(OutputTakesBytes, WhereTheOutputIsWritten)
{
	// Touched and kept outputs are left out because they already hold the bytes, and read back
	// because it is not yet a final decision: judge_read_back has still to replace it.
	const OutputDecision taking[] = {output_written, output_emptied};
	// Lists the whole of OutputDecision, so a decision that wrongly takes bytes is caught as well
	// as one that wrongly does not. A decision added to the enum has to be added here by hand.
	for (OutputDecision d :
	     {output_refused, output_written, output_read_back, output_emptied, output_touched, output_kept_as_is})
		EXPECT_EQ(output_takes_bytes(d), std::find(std::begin(taking), std::end(taking), d) != std::end(taking))
			<< decision_name(d);
}

}  // namespace
