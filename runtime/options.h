// The standard runtime's command line: the program token, then options separated by blanks,
// case-insensitive, later ones overriding earlier ones (the build-time texts come before the
// user's): /S silent, /DIR=path or /DIR="path with blanks", /LOG=file, /DOWNGRADE, /? the usage, and
// /d:"path", the installer's own path, which the loader appends last.
#pragma once

#include "platform/win32.h"

// Why a command line was refused; OPTIONS_OK when it was not.
enum OptionsFault {
    OPTIONS_OK,
    OPTIONS_UNKNOWN,         // a token that is no option of the runtime
    OPTIONS_EMPTY_VALUE,     // /DIR= or /LOG= without a value
    OPTIONS_BAD_QUOTES,      // a quote that does not close, or text glued to a closing quote
    OPTIONS_NO_INSTALLER,    // no /d:"..." at all
    OPTIONS_NO_MEMORY,
};

struct RuntimeOptions {
    bool silent;
    bool usage;
    bool downgrade;        // /DOWNGRADE: an older version may replace a newer one
    LPWSTR folder;         // owned; null: the manifest's default
    LPWSTR logPath;        // owned; null: no log
    LPWSTR installerPath;  // owned; from the last /d:"..."
    LPWSTR cleanup;        // owned; /CLEANUP=HANDLE, given only to the uninstaller's copy that
                           // removes the uninstaller (runtime/self_removal.h)
    OptionsFault fault;
    LPWSTR faultToken;     // owned; the refused token, for the message
};

// Fills options (zeroed first) from the command line. Returns 0, ERROR_INVALID_PARAMETER
// (87) for a refused line with fault and faultToken set (logPath still set from a /LOG=
// anywhere on the line, so that the refusal reaches the log), or ERROR_NOT_ENOUGH_MEMORY.
DWORD ParseRuntimeOptions(LPCWSTR commandLine, RuntimeOptions* options);
// Frees what options own; safe on a zeroed or already freed record.
void FreeRuntimeOptions(RuntimeOptions* options);
