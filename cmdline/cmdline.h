// Composes the command line that the runtime library receives: the program token and the
// blanks behind it, the version text, the tail text and the user arguments, each piece
// followed by one blank, in one heap block with room to spare behind the text.
#pragma once

#include "platform/win32.h"

// A new block of exactly Lc + Lv + Lt + extraRoom + 32 units, or null when it cannot be
// allocated. Its text ends with a NUL at index Lc + Lv + Lt + 3; the rest is zero.
LPWSTR BuildCommandLine(LPCWSTR ownPath, DWORD extraRoom);

// Copies source up to its NUL, stopping at limit (the last unit that may be written, which
// takes the NUL at the latest); returns the position of the NUL it wrote.
LPWSTR CopyStringBounded(LPWSTR destination, LPCWSTR source, LPWSTR limit);
// Copies the units from begin up to end (NULs included), stopping at limit; returns the
// position of the NUL it wrote.
LPWSTR CopyRangeBounded(LPWSTR destination, LPCWSTR begin, LPCWSTR end, LPWSTR limit);
