// The checks on a manifest path before anything is written, and the joining of a checked
// path to the installation folder. A path is relative, its parts separated by '\'; each
// part is a name Windows accepts: no forbidden character, no device name, no trailing dot
// or blank, so that no path can leave the folder or name something other than a file in it.
#pragma once

#include "platform/win32.h"

// The suffix of a moved-aside copy; a joined path leaves room for it.
static const WCHAR ASIDE_SUFFIX[] = WIDE(".qel-old");
static const DWORD ASIDE_SUFFIX_LENGTH = 8;
// The longest joined path: its moved-aside name and NUL still fit in MAX_PATH.
static const DWORD JOINED_PATH_LIMIT = MAX_PATH - 1 - ASIDE_SUFFIX_LENGTH;

// True when path (length units, no NUL needed) is a relative path of valid names.
bool IsSafeRelativePath(LPCWSTR path, DWORD length);
// True for CON, PRN, AUX, NUL, COM1-9, LPT1-9 in any case, alone or before a dot.
bool IsDeviceName(LPCWSTR name, DWORD length);

// folder + '\' (unless it ends in one) + relative into a new block; ERROR_INVALID_DATA when
// the result would be longer than JOINED_PATH_LIMIT, ERROR_NOT_ENOUGH_MEMORY.
DWORD JoinInstallPath(LPCWSTR folder, LPCWSTR relative, LPWSTR* joined);
