// What the Windows platform file shares with the drop target: a handle's
// identity. Private to them: the run's floors above include platform.h.
#ifndef ZELMOAR_PLATFORM_WIN32_H
#define ZELMOAR_PLATFORM_WIN32_H

#include <windows.h>

#include "platform/file_facts.h"

// A disk file's identity (a folder's too): its volume's serial number and
// its file id. This needs no access right, so it works on a handle open
// for writing only, or for attributes only. Anything else has none
// (kind_none); a disk file, or a handle of no type, that tells no more is
// kind_unidentified.
FileIdentity identify_handle(HANDLE h);

#endif
