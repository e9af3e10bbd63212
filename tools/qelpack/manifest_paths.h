// The installed paths of an installer's archive entries, from the manifest that heads its
// `.qelarch` package, read with the core's reader session and the standard runtime's own
// manifest reader, so that qelpack shows the paths exactly as the runtime would take them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace qelpack {

// Entry id ((idHigh << 32) | idLow) -> manifest path (UTF-8, '\' between the parts). Empty
// when the package at offset of the file has no manifest first, or one the runtime refuses.
std::map<uint64_t, std::string> ReadManifestPaths(const std::string& path, uint64_t offset);

// The bytes of the manifest entry that heads the package at offset of the file; false when
// the package does not start with one or it cannot be decoded.
bool ReadManifestEntry(const std::string& path, uint64_t offset, std::vector<uint8_t>& bytes);

// Why the standard runtime's reader refuses the manifest bytes, with the path or line it is
// about: "two names that are one on Windows (case folded) (docs\\A.txt; line 7: docs\\a.txt)";
// "" when it reads them.
std::string ManifestRefusal(const std::vector<uint8_t>& bytes);

// "product NAME: product id {...}, version A.B.C.D, scope machine|user" from the manifest
// that heads the package at offset; empty when there is none the runtime takes.
std::string ReadProductLine(const std::string& path, uint64_t offset);

// A manifest text (UTF-16) as UTF-8.
std::string Utf8Of(LPCWSTR text);

}  // namespace qelpack
