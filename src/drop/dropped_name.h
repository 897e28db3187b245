// What the text of a dropped name tells, before any file is looked at: the
// name as the file system takes it exactly, its bare name, its kind by its
// ending, and whether Windows takes the bare name for a device. Names are
// UTF-16, as Explorer hands them over; nothing here calls the system.
#ifndef ZELMOAR_DROPPED_NAME_H
#define ZELMOAR_DROPPED_NAME_H

#include <stddef.h>

// Whether name is a full path: a drive's (C:\), a share's (\\server\share)
// or one of the \\?\ and \\.\ namespaces. Any other is relative to a
// folder.
bool is_full_path(const wchar_t *name);

// The \\?\ form of the full path full, into exact, which holds size
// characters: the one form that Windows hands to the file system
// unchanged. Its folders' "." and ".." are taken as Windows takes them, and
// "/" as "\", but nothing else changes: the dots and blanks at the end of a
// name, which Windows would drop, and a device's name stay, so that the
// form names the file that was dropped. A path already in the \\?\ form is
// kept as it is. False where full is no full path, or exact too short.
bool exact_form(const wchar_t *full, wchar_t *exact, size_t size);

// The bare name of a path: what follows its last "\" or "/".
const wchar_t *bare_name_of(const wchar_t *path);

// Whether name ends in ending, ASCII letters in any case.
bool ends_in(const wchar_t *name, const wchar_t *ending);

// Whether Windows opens a device for the bare name in any folder: CON, PRN,
// AUX, NUL, COM1 to COM9 and LPT1 to LPT9, COM and LPT also with a
// superscript 1, 2 or 3, in any case and with any extension; blanks before
// the extension count for none.
bool is_device_name(const wchar_t *bare);

#endif
