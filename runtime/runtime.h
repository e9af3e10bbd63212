// The standard runtime's run, from the command line the loader composed to the exit code:
// read the options, find `.qelarch` in the installer (the process's own image), read the
// manifest, install, and tell the outcome (the log in silent mode, a message box
// otherwise). Everything is refused before anything is written when the command line,
// the manifest or a path in it is at fault.
#pragma once

#include "platform/win32.h"

// Exit codes beyond the Windows errors passed on.
static const DWORD RUNTIME_SUCCESS = 0;

struct SetupWindowCalls;
struct ShellAccess;
struct SelfRemovalCalls;

// Unless /S is given and when window is set, the run asks for the folder and shows its
// progress and outcome in that window; without a window it tells in message boxes.
// Returns 0 on success, 1223 when cancelled, else the Windows error of the failure (87 a bad
// command line, 13 a damaged archive or manifest, 112 a full disk, 5 access denied, ...).
// shell opens the shell's calls for shortcuts when a run needs them; without it a product
// with shortcuts fails with 120 (ERROR_CALL_NOT_IMPLEMENTED). An image without `.qelarch` is
// the uninstaller: it removes the product recorded in its own folder and, with removal, has
// its own file and the folder removed after it ends.
DWORD RunStandardRuntime(LPCWSTR commandLine, const SetupWindowCalls* window = nullptr,
                         const ShellAccess* shell = nullptr, const SelfRemovalCalls* removal = nullptr);
