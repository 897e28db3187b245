// What the operating system tells of files, as plain data: the facts the
// refusal rule decides over. This header declares no call, so that a unit
// that includes only it cannot touch a file.
#ifndef ZELMOAR_FILE_FACTS_H
#define ZELMOAR_FILE_FACTS_H

#include <stdint.h>

#include "platform/error_number.h"

// The system's codes that prove a path names no file, ended by 0: nothing
// of that name, a part of it that is no folder, a name too long or not
// valid to be any file's; each platform's file gives them. Any other
// failure to look at a path (no permission, a loop of links, an input or
// output error) proves nothing.
extern const ErrorNumber no_such_file_errors[];

// kind_none: no file to fear there: a closed stream, nothing at that path,
// or on Windows a console or anything but a disk file. kind_unidentified: a
// file is open or may be there, but the system would not tell which, so it
// may be any, the input too.
enum FileKind {
	kind_none,
	kind_regular,
	kind_fifo,
	kind_character_device,
	kind_block_device,
	kind_other,
	kind_unidentified,
};

// Who a file is, as far as the system tells: its volume (st_dev, or the
// volume's serial number), its number there (st_ino, or the file id), and
// for a device file the device it names (st_rdev).
struct FileIdentity {
	FileKind kind;
	bool any_volume;  // the volume is unknown (Wine gives serial number 0)
	uint64_t volume;
	unsigned char id[16];
	uint64_t device;
};

// How the output's opening went.
struct OutputOpening {
	bool created;   // this opening made the file
	bool was_fifo;  // the name was a FIFO when looked at, just before
	// The name it was opened by is not the existing entry's own name in
	// its folder, case apart, but an alias of it: a short name on
	// Windows. Also where the entry cannot be read.
	bool named_otherwise;
};

#endif
