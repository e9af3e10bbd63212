// Composes the command line that the runtime library receives: the program token and the
// blanks behind it, the version text, the tail text and the user arguments, each piece
// followed by one blank, in one heap block with room to spare behind the text.
#pragma once

#include "platform/win32.h"

// A new block of exactly Lc + Lv + Lt + extraRoom + 32 units, or null when it cannot be
// allocated. Its text ends with a NUL at index Lc + Lv + Lt + 3; the rest is zero.
LPWSTR BuildCommandLine(LPCWSTR ownPath, DWORD extraRoom);
