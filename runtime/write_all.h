// Writing a block to a file whole, for the runtime's own files (the journal, the install
// record, the uninstaller's image, a saved programs-list entry).
#pragma once

#include "platform/win32.h"

// Writes all count bytes at the file's position. Returns 0, or the error: a full disk
// (however the system words it, or a write that takes nothing) is ERROR_DISK_FULL, a
// failure that gives no error ERROR_WRITE_FAULT.
DWORD WriteAll(HANDLE file, const BYTE* bytes, DWORD count);
