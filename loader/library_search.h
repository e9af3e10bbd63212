// The library search path of the loader process, restricted before any library is loaded:
// an installer runs from the user's download folder, where other downloads lie, and a
// system library that loads another by name would otherwise look there first.
#pragma once

#include "platform/win32.h"

// Where kernel32 has SetDefaultDllDirectories (Windows 8; Vista and 7 with the update that
// added it), only the system directory is searched from now on; elsewhere the current
// directory is taken out of the search (SetDllDirectoryW(L""), XP SP1 and later) and the
// libraries in LIBRARIES_LOADED_AHEAD are loaded from the system directory, so that a later
// load by name finds them loaded and searches nothing. Both calls are looked up at run time.
// Returns the flags to load the runtime library with by its full path: its own folder and
// then the system directory are searched for its imports.
DWORD RestrictLibrarySearch();

// The libraries loaded ahead where the search path cannot be set, each with its leading
// separator; they stay loaded until the process ends.
extern const WCHAR* const LIBRARIES_LOADED_AHEAD[];
extern const DWORD LIBRARIES_LOADED_AHEAD_COUNT;
