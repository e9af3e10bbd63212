// What qelpack learns about an installer beyond its packages: its Authenticode certificate
// table and a tail block that a signature appended after it hides from the loader (for list
// and verify), and the checks verify adds on the whole file: the PE checksum, the
// certificate table, the hidden tail block and the packed runtime library.
#pragma once

#include "tools/qelpack/examine.h"

#include <string>
#include <vector>

namespace qelpack {

// Fills the certificate table, the hidden tail block and the file's own checksum of info,
// an inspected PE image.
void InspectSignature(const std::vector<uint8_t>& file, FileInfo& info);

// "signed (certificate table at OFFSET, SIZE bytes)" or "not signed".
std::string SignatureText(const FileInfo& info);

// The first fault of the file as a whole that verify reports, or an empty text: a checksum
// that is not the file's, a damaged certificate table, a hidden tail block, a runtime
// library the loader could not call (decoded from the file at path by the reader session).
std::string WholeFileFault(const std::string& path, const FileInfo& info);

// Prints a warning on stderr when the PE checksum of info (InspectSignature filled) is not
// the file's: list and extract tell it and go on, verify fails on it.
void WarnOfChecksum(const std::string& path, const FileInfo& info);

}  // namespace qelpack
