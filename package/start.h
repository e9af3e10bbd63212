// The check of a package's first 77 bytes, over bytes in memory: the 64-byte header, the
// check pair and the properties block, split into their records and judged in the order
// the reader session reads them. The reader calls it as each piece arrives; a tool that
// holds the whole file calls it once.
#pragma once

#include "package/format.h"
#include "platform/win32.h"

// The checks a package's start can fail, as bits in the order they are made.
static const DWORD PACKAGE_START_WRONG_MAGIC = 0x1;
static const DWORD PACKAGE_START_WRONG_VERSION = 0x2;
static const DWORD PACKAGE_START_CHECK_FAILS = 0x4;

struct PackageStart {
    PackageHeader header;              // bytes 0 to 63
    CheckPair check;                   // bytes 64 to 71
    BYTE properties[PROPERTIES_SIZE];  // bytes 72 to 76, judged by PrepareDecoder, not here
    DWORD faults;                      // every check that failed, even after the first
};

// Splits the first count bytes of a package into *split and checks the records that lie
// wholly inside them: with count 64 or more the header (magic, then format version), with
// 72 or more the check pair as well. Records beyond count stay zero in *split.
// Returns the code of the first failed check, or 0 when every check made holds:
//   ERROR_INVALID_DATA (13)       wrong magic or format version, or a failing check pair
//                                 while bit 0 of the header's flags is clear;
//   ERROR_DECRYPTION_FAILED (6001) a failing check pair with PACKAGE_FLAG_ENCRYPTED set;
//   ERROR_INVALID_PARAMETER (87)  null bytes or split (nothing is written).
DWORD CheckPackageStart(const BYTE* bytes, DWORD count, PackageStart* split);
