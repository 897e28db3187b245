// Which files a run may write, must leave as they are, or must refuse: an
// argument that names no file exactly, the input under any of its names,
// the files of the standard streams, a disk that may hold the input, and
// an existing output by the bytes it shows. Every decision of that rule,
// over facts that run_files.cc gathers; it includes only file_facts.h and
// names.h, which declare no call to the system, so it touches no file.
#ifndef ZELMOAR_REFUSAL_H
#define ZELMOAR_REFUSAL_H

#include <stddef.h>
#include <stdint.h>

#include "platform/file_facts.h"
#include "run/names.h"

// The files of the three standard streams, as the run found them.
struct StreamFiles {
	FileIdentity in, out, err;
};

// Who the input is: the file that opened or, where it did not open, what
// its path names (kind_none where it could not be looked at, or the path
// is not the one typed); and for a loop device the file that holds its
// bytes, which is the input too (kind_none where there is none,
// kind_unidentified where a chain of loops over loops could not be followed
// to its end: then the input is refused).
struct InputIdentity {
	FileIdentity file, backing;
	// Where the input's bytes start in the backing file: the loops'
	// offsets and a partition's start, added up.
	uint64_t backing_offset;
	// For a path that could not be looked at, the nearest folder above it
	// that could: a file inside it is on that folder's file system, as far
	// as the system shows (kind_none where no folder could be looked at).
	FileIdentity folder;
};

// Whether a failure to look at a path proves that it names no file
// (no_such_file_errors); any other leaves a file there that may be any.
bool proves_no_such_file(ErrorNumber look_error);

// Whether a and b reach one file: one identity, or two nodes of one device.
// Nothing is known to be one file with a file of unknown kind, or one the
// system would not identify.
bool same_file(const FileIdentity &a, const FileIdentity &b);

// What becomes of the input.
enum InputDecision {
	input_read,                    // opened, and no stream writes to it: the run goes on
	input_refused,                 // the Error open file line, status 2
	input_refused_without_a_line,  // status 2 alone: standard output writes to it
};

// What the input and the streams allow. A block device may be a disk that
// holds the input under any identity (a loop over it, a partition), and a
// line there overwrites the disk's first bytes: a stream on one counts as a
// stream on the input, and so does a stream whose file the system would not
// identify, and one on a file that a path that could not be looked at may
// name (one on its nearest folder's file system: not a terminal, a pipe, or
// a file elsewhere).
struct InputVerdict {
	InputDecision decision;
	// Standard error writes to the input: a fatal report must not be written.
	bool report_withheld;
};
// What the run knows of its input path, and of its opening.
struct InputFacts {
	// No character was substituted on its way from the command line: it
	// names a file the user typed.
	bool exact;
	size_t path_length;      // in bytes
	ErrorNumber open_error;  // 0 where it opened or was not opened at all; else why it did not
	// Where it did not open, and its path was looked at in its place: 0,
	// or why that failed.
	ErrorNumber look_error;
};

// Whether the input may be opened: an exact path of at most
// longest_input_path bytes. Any other is refused unopened.
bool input_may_open(const InputFacts &facts);

InputVerdict judge_input(const InputFacts &facts, const InputIdentity &input, const StreamFiles &streams);

// What becomes of the output that the run opened.
enum OutputDecision {
	output_refused,     // closed unwritten: status 3
	output_written,     // written as it opened: new, a character device or a FIFO
	output_read_back,   // an existing file: its bytes decide (judge_read_back)
	output_emptied,     // truncated, then written
	output_touched,     // holds what the run writes: left as it is, its time set to now
	output_kept_as_is,  // the same, but it may be the input: its time left too
};

// An output that is the input (or a loop input's backing file) or a
// standard stream's file, or has no identity to tell it from them, or is a
// block device, or became a FIFO or stopped being one after its name was
// looked at, or an existing file that the file system names otherwise (the
// name an alias of another file's), or an existing file where standard
// input's file is unidentified (it may be that one), is refused. An
// existing regular file is read back.
OutputDecision judge_output(const FileIdentity &output, const OutputOpening &how, const InputIdentity &input,
                            const StreamFiles &streams);

// What an existing output showed, read back from its start through a
// read-only opening of its own, as far as read_back_wanted asked.
// Where the input lives at an offset into its backing file (a loop's, a
// partition's), the output is also read there, for as many bytes as the
// image holds.
struct ReadBack {
	ErrorNumber open_error;     // 0, or why the opening failed
	FileIdentity reopened;      // what the read-only opening reached
	ErrorNumber refresh_error;  // forgetting cached bytes first: 0, or why it failed
	ErrorNumber read_error;     // 0, or why a read failed
	size_t shown;               // bytes read
	bool ended;                 // a read found the end of the file after them
	bool differs_from_image;    // a byte differs from the image's at its offset
	bool differs_from_output;   // a byte differs from this run's output at its offset
	// The same, read at the input's offset in its backing file (0: not).
	uint64_t offset;
	ErrorNumber offset_read_error;
	size_t offset_shown;
	bool offset_ended;
	bool offset_differs_from_image;  // a byte differs from the image's, counted from the offset
};

// How many more bytes a decision over what was seen may need: 0 where it
// can no longer change (a failure, the file's end, bytes that differ from
// both the image and the output, or one byte past both), otherwise the
// rest of the first max(image length, output length + 1) bytes.
size_t read_back_wanted(const ReadBack &seen, size_t image_length, size_t output_length);
// The same at the input's offset: 0 where nothing is read there, or a
// failure, the file's end or a byte apart from the image's ends it,
// otherwise the rest of the image's length.
size_t offset_read_back_wanted(const ReadBack &seen, size_t image_length);

// Sizes and the point where a read ends can be stale, shown bytes are the
// one sign. Exactly what the run writes, ended right after: kept (as is
// where those are the image's own bytes too: a blank or tiny image, whose
// output may be the input under another view). At least one byte and each
// the image's, from the start or at the input's offset: refused, a copy,
// cut or grown, or the input (its backing file) through a stale view or
// another one. A look that failed, or opened another file: refused, since
// what cannot be read back cannot be told from the input. Otherwise
// emptied.
OutputDecision judge_read_back(const ReadBack &seen, const FileIdentity &output, size_t output_length);

// What becomes of a decision once the output was prepared for it
// (emptied, or its time set), where preparation_error tells why that
// failed (0: it did not): refused, before any byte was written. A kept
// output whose time stayed would look stale to make, and one not emptied
// would keep its old tail.
OutputDecision judge_prepared(OutputDecision decision, ErrorNumber preparation_error);

// Whether the decision writes the even bytes: not where the output is
// refused or already holds them.
bool output_takes_bytes(OutputDecision decision);

#endif
