// The sweep of private folders that earlier runs left in the temporary directory: a run
// whose runtime crashed, called ExitProcess itself or was killed leaves its folder and
// library behind, and nothing else would ever remove them.
#pragma once

#include "platform/win32.h"

// How old a folder's last change must be before it counts as left behind: one hour, in the
// 100 ns units of a FILETIME.
static const ULONGLONG SWEEP_MIN_AGE = 36000000000ull;

// Removes from tempDirectory (a path that ends in a backslash, at most 488 units) every
// folder named Qel%08lX.tmp (eight upper-case hexadecimal digits) that is a real folder, not
// a link or junction, whose last change is at least SWEEP_MIN_AGE before now, and that holds
// nothing but the library Qel%08lX.dll of the same value, or nothing at all. The library
// is deleted first; one that cannot be deleted (still loaded by a run in progress, say)
// keeps its folder and its attributes. Everything else is left alone. Silent: nothing is
// reported and a failure changes nothing else.
void SweepEarlierFolders(const WCHAR* tempDirectory, FILETIME now);
