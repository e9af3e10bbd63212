// The shell's calls for shortcuts in qelruntime.dll (Windows only): SHGetFolderPathW from
// shell32 (or, where shell32 lacks it, from shfolder.dll) for the folders, and a shell link
// object (IShellLinkW, saved through IPersistFile) from COM for the .lnk files, every
// library loaded from the system directory when the calls are opened and COM initialised
// for the thread until they are closed (the libraries stay loaded for the process).
#pragma once

#include "runtime/shortcuts.h"

#ifdef _WIN32
// Fills calls; 0, ERROR_MOD_NOT_FOUND (126) or ERROR_PROC_NOT_FOUND (127) when a library or
// a call is missing, or the failure of CoInitialize as an HRESULT. One open set of calls
// per process.
DWORD OpenSystemShell(ShellCalls* calls);
// Uninitialises COM (when this opening initialised it) and empties calls; safe on calls
// that were never opened.
void CloseSystemShell(ShellCalls* calls);
#endif
