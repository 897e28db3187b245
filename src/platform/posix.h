// What the file of one POSIX system (platform-linux.cc) gives the calls of
// every POSIX system (platform-posix.cc), one way, and the identity both
// make from stat's fields. Private to those two: nothing above the platform
// layer includes it.
#ifndef ZELMOAR_PLATFORM_POSIX_H
#define ZELMOAR_PLATFORM_POSIX_H

#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "platform/file_facts.h"

// An identity from stat's fields, for both files alike.
inline FileIdentity identity_of(mode_t mode, dev_t volume, ino_t number, dev_t device)
{
	static_assert(sizeof number <= sizeof FileIdentity().id, "a file number fits");
	FileIdentity identity = {};
	identity.kind = S_ISREG(mode)    ? kind_regular
	                : S_ISFIFO(mode) ? kind_fifo
	                : S_ISCHR(mode)  ? kind_character_device
	                : S_ISBLK(mode)  ? kind_block_device
	                                 : kind_other;
	identity.volume = volume;
	memcpy(identity.id, &number, sizeof number);
	if (S_ISCHR(mode) || S_ISBLK(mode))
		identity.device = device;
	return identity;
}

// From the system's own file: the identity of the open file fd, its
// attributes asked anew of the file system where the system can, or of
// what path names, its last link followed; 0, or the error. Besides these,
// it defines platform.h's file_forget_cached_bytes and
// file_backing_identity.
ErrorNumber identify_open_file(int fd, FileIdentity *identity);
ErrorNumber identify_path(const char *path, FileIdentity *identity);

#endif
