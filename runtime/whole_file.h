// The runtime's own small files (the journal, the install record, the uninstaller's image,
// a saved programs-list entry) read and written whole.
#pragma once

#include "platform/win32.h"

// Reads the file at path into a new block (*bytes, freed with FreeBlock; one zero byte past
// its *size bytes) of at most limit bytes. Returns 0, ERROR_INVALID_DATA for a larger file
// or one that ends before its size, ERROR_NOT_ENOUGH_MEMORY, or the system's error.
DWORD ReadWholeFile(LPCWSTR path, DWORD limit, BYTE** bytes, DWORD* size);

// Writes all count bytes at the file's position. Returns 0, or the error: a full disk
// (however the system words it, or a write that takes nothing) is ERROR_DISK_FULL, a
// failure that gives no error ERROR_WRITE_FAULT.
DWORD WriteAll(HANDLE file, const BYTE* bytes, DWORD count);
