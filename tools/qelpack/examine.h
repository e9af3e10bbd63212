// What qelpack list and verify see in a file: its PE sections, the version resource's
// strings, the tail block, and each package's header and entries, decoded by the loader's
// reader session over the file. A damaged file ends the walk with the result code that the
// loader's reader gives at that point and a sentence saying what was wrong.
#pragma once

#include "package/format.h"
#include "host/pe_resource.h"
#include "host/pe_certificate.h"
#include "host/result_name.h"
#include "tools/qelpack/branding_info.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qelpack {

struct PackageInfo {
    std::string section;          // ".qelstub", ".qelarch", or "package" for a bare package file
    uint64_t offset = 0;          // file offset of the package's first byte
    uint64_t rawSize = 0;         // the section's raw size (the rest of the file for a bare package)
    uint64_t virtualSize = 0;
    bool startRead = false;       // the 77 bytes were there
    PackageHeader header = {};
    CheckPair check = {};
    uint8_t properties[5] = {};
    bool checkHolds = false;
    unsigned lc = 0, lp = 0, pb = 0;
    uint32_t dictionarySize = 0;
    std::vector<EntryHeader> entries;
    uint64_t streamEnd = 0;       // package offset just after the LZMA stream's last byte (0 unless it ended cleanly)
    DWORD result = 0;             // 0: every entry decoded and the stream ended after the last
    std::string problem;          // what went wrong, when result is not 0
};

struct FileInfo {
    bool isImage = false;         // a PE32 image (else a bare package)
    pe::PeImage image;
    uint64_t fileSize = 0;
    bool hasPackageCodeString = false;
    std::string packageCodeString;
    bool hasArgumentsString = false;
    std::string argumentsString;  // up to the first NUL, as UTF-8
    size_t argumentsRoom = 0;
    BrandingInfo branding;        // the version resource's product strings and fixed versions
    std::vector<PackageInfo> packages;  // in file order
    bool hasTail = false;         // a tail block that the loader would find
    std::string tailEncoding;     // "ansi", "utf8" or "utf16"
    std::string tailText;         // as UTF-8
    pe::CertificateTable certificates;  // the signature's table, when the image has one
    bool hasHiddenTail = false;   // no tail at the end, but one just before the certificate
                                  // table, or before up to 7 zero bytes that end the file
    uint64_t hiddenTailGap = 0;   // the zero bytes between that block and the table or the end
    std::string hiddenTailText;   // as UTF-8
    uint32_t fileCheckSum = 0;    // the PE checksum of the file as it is
};

// Told as the walk of a package advances: its section (or "package"), the bytes of its
// compressed stream read so far and the stream's length.
using CheckProgress = std::function<void(const std::string& section, uint64_t done, uint64_t total)>;

// Reads what is there in file, the contents of the file at path (whose packages the reader
// session decodes from the file itself). false (with error, a sentence without the file
// name) only when the file is neither a PE32 image with at least one of the two sections
// nor a bare package; damage inside a package is reported in its PackageInfo. progress,
// when given, hears of each package's walk.
bool InspectFile(const std::string& path, const std::vector<uint8_t>& file, FileInfo& info, std::string& error,
                 const CheckProgress& progress = nullptr);

// Checks the start of the package at offset of file and decodes every entry of it from the
// file at path: header, check pair, properties, every entry header.
PackageInfo InspectPackage(const std::string& path, const std::vector<uint8_t>& file, uint64_t offset,
                           const std::string& section = "package", const CheckProgress& progress = nullptr);

// The tail block that the loader finds at the end of the size bytes at bytes: its
// encoding ("ansi", "utf8" or "utf16") and its text as UTF-8; false when there is none.
bool FindTailIn(const uint8_t* bytes, uint64_t size, std::string& encoding, std::string& text);

// ".qelstub package", ".qelarch package", or "the package" for a bare package file.
std::string PackageTitle(const PackageInfo& package);

// Windows FILETIME as "YYYY-MM-DD HH:MM:SS" UTC; "-" for 0.
std::string FormatFileTime(FILETIME time);
uint64_t FileTimeValue(FILETIME time);
// major.minor.build.revision
std::string FormatVersion(uint64_t version);

}  // namespace qelpack
