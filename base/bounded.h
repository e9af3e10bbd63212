// The length of UTF-16 text, and bounded copies of it: every copy stops at a limit that the
// caller computed from the block's size, and always ends what it wrote with a NUL.
#pragma once

#include "platform/win32.h"

// The units of text before its NUL; 0 for null.
DWORD WideLength(LPCWSTR text);
// Copies source up to its NUL, stopping at limit (the last unit that may be written, which
// takes the NUL at the latest); returns the position of the NUL it wrote.
LPWSTR CopyStringBounded(LPWSTR destination, LPCWSTR source, LPWSTR limit);
// Copies the units from begin up to end (NULs included), stopping at limit; returns the
// position of the NUL it wrote.
LPWSTR CopyRangeBounded(LPWSTR destination, LPCWSTR begin, LPCWSTR end, LPWSTR limit);
