// Conversions between Windows file times (100-nanosecond units since 1601) and Unix times,
// for the stand-in and the tools. Windows takes a file time only below 2^63, so a larger
// one has no Unix time here either.
#pragma once

#include "platform/win32.h"

#include <time.h>

// The Unix time of a file time: false, with out untouched, for a value of 2^63 or more.
bool FileTimeToUnix(FILETIME time, struct timespec* out);
// The file time of a Unix time.
FILETIME UnixToFileTime(const struct timespec& time);
