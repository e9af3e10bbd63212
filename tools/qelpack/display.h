// Text from files and file names made safe to print on one line of a terminal: control
// characters and bytes that are not UTF-8 are shown as escapes, everything else as it is.
#pragma once

#include <string>

namespace qelpack {

// The text with \n, \r and \t for those three, \xHH for the other C0 controls, DEL and
// each byte that is not part of a valid UTF-8 sequence, and \uHHHH for the C1 controls
// and the two Unicode line separators (U+2028, U+2029). A backslash stays as it is, so
// Windows paths read naturally; `list --json` gives the exact text.
std::string EscapeForDisplay(const std::string& text);

}  // namespace qelpack
