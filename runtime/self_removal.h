// How the uninstaller goes once it has ended: it cannot delete its own running file, so it
// starts a copy of itself from the temporary directory, opened there so that the system
// deletes the copy when its last handle closes (FILE_FLAG_DELETE_ON_CLOSE: the copy's own
// process holds it, inherited). The copy waits for the uninstaller's process to end, deletes
// the uninstaller and removes the folder when it is empty, and ends: nothing stays, not in
// the folder and not in the temporary directory. The calls are the runtime library's
// (system_removal.cpp, Windows only); host runs have none.
#pragma once

#include "platform/win32.h"

struct SelfRemovalCalls {
    // Starts the copy for the uninstaller at path in folder; 0 or the error.
    DWORD (*start)(LPCWSTR uninstallerPath, LPCWSTR folder);
    // In the copy: waits for the process whose inherited handle is process, then deletes
    // folder\uninstallerName and the folder when empty; 0 or the error.
    DWORD (*finish)(DWORD process, LPCWSTR folder, LPCWSTR uninstallerName);
};

#ifdef _WIN32
extern const SelfRemovalCalls SELF_REMOVAL;
#endif
