// The room on the drive of an installation folder, which need not exist yet: the nearest
// folder of its path that exists is asked, as GetDiskFreeSpaceExW wants one that exists.
#pragma once

#include "platform/win32.h"

// Bytes free to this user (quotas counted) on folder's drive; false when no part of the path
// is a folder the system can tell about.
bool FreeSpaceFor(LPCWSTR folder, ULONGLONG* bytes);
