// What platform-posix.cc, the calls of every POSIX system, and the file of
// one such system (platform-linux.cc) give each other. Private to those two:
// nothing above the platform layer includes it.
#ifndef ZELMOAR_PLATFORM_POSIX_H
#define ZELMOAR_PLATFORM_POSIX_H

#include <sys/types.h>

#include "platform/file_facts.h"

// From platform-posix.cc: an identity from stat's fields.
FileIdentity identity_of(mode_t mode, dev_t volume, ino_t number, dev_t device);

// From the system's own file: the identity of the open file fd, its
// attributes asked anew of the file system where the system can, or of
// what path names, its last link followed; 0, or the error. Besides these,
// it defines platform.h's file_forget_cached_bytes and
// file_backing_identity.
ErrorNumber identify_open_file(int fd, FileIdentity *identity);
ErrorNumber identify_path(const char *path, FileIdentity *identity);

#endif
