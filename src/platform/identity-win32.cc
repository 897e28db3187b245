/*
 * Tells which disk file an open handle refers to, by volume and file id; a pipe or console keeps
 * the zeroed identity.
 */
#include "platform/win32.h"

#include <string.h>

FileIdentity identify_handle(HANDLE h)
{
	FileIdentity identity = {};
	DWORD type = GetFileType(h);
	// GetFileType returns this value on failure too, so the last error decides; an invalid handle
	// counts as no file.
	if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR && GetLastError() != ERROR_INVALID_HANDLE)
		identity.kind = kind_unidentified;
	if (type != FILE_TYPE_DISK)
		return identity;
	identity.kind = kind_unidentified;
	FILE_ID_INFO info;
	if (GetFileInformationByHandleEx(h, FileIdInfo, &info, sizeof info)) {
		static_assert(sizeof info.FileId <= sizeof identity.id, "a file id fits");
		identity.volume = info.VolumeSerialNumber;
		memcpy(identity.id, &info.FileId, sizeof info.FileId);
	} else {
		// Before Windows 8: the 64-bit file index.
		BY_HANDLE_FILE_INFORMATION old;
		if (!GetFileInformationByHandle(h, &old))
			return identity;  // kind_unidentified
		identity.volume = old.dwVolumeSerialNumber;
		// Low half first, as a little-endian 64-bit index lies in memory; the rest of id stays
		// zero, so ids compare whole.
		const DWORD index[2] = {old.nFileIndexLow, old.nFileIndexHigh};
		memcpy(identity.id, index, sizeof index);
	}
	identity.kind = kind_regular;
	// Wine gives serial number 0 for a handle that it inherited from Unix.
	identity.any_volume = identity.volume == 0;
	return identity;
}
