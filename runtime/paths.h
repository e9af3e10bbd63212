// The checks on a manifest path before anything is written. A path is relative, its parts separated by '\'; each
// part is a name Windows accepts: no forbidden character, no device name, no trailing dot
// or blank, so that no path can leave the folder or name something other than a file in it.
#pragma once

#include "platform/win32.h"

// The longest relative path: with the folder it must stay within the 32,767 units that the
// long form of a path holds; the installation checks the joined length again.
static const DWORD RELATIVE_PATH_LIMIT = 32000;

// True when path (length units, no NUL needed) is a relative path of valid names.
bool IsSafeRelativePath(LPCWSTR path, DWORD length);
// True for CON, PRN, AUX, NUL, COM1-9, LPT1-9 in any case, alone or before a dot.
bool IsDeviceName(LPCWSTR name, DWORD length);
