// Readers of the two texts stored in the installer when it was built: the Arguments value of the
// loader's version resource and the tail block at the very end of its file. Both are
// silent: every failure gives null, which the caller takes as the empty text.
#pragma once

#include "platform/win32.h"

// A new heap string (AllocZeroed) with the Arguments value of the first translation, or null.
LPWSTR ReadVersionArguments(LPCWSTR ownPath);
// A new heap string with the text of the tail block "<|text|>" ending the file, or null.
LPWSTR ReadTailArguments(LPCWSTR ownPath);
