// Byte layouts and constants of a package: the 64-byte package header, the check pair and
// the 5-byte LZMA properties block at its start, and the 64-byte header before each entry
// in the decoded stream. All integers are little-endian; the records below are laid out
// exactly as stored, so they are read and written as they stand on x86.
#pragma once

#include "platform/win32.h"

// Four bytes of a tag as a little-endian word: the first character in the lowest byte.
#define PACKAGE_FOURCC(a, b, c, d) \
    ((DWORD)(BYTE)(a) | ((DWORD)(BYTE)(b) << 8) | ((DWORD)(BYTE)(c) << 16) | ((DWORD)(BYTE)(d) << 24))

static const DWORD PACKAGE_MAGIC = PACKAGE_FOURCC('o', 'b', 'x', '3');
static const DWORD PACKAGE_FORMAT_VERSION = 0x0009003D;  // 9.61
static const DWORD PACKAGE_FLAG_ENCRYPTED = 0x00000001;
// check0 XOR check1 of a plain package; shared by every writer and reader.
static const DWORD PLAIN_PACKAGE_MARK = 0x214C4551;
static const DWORD ENTRY_MAGIC = PACKAGE_FOURCC('o', 'b', 'f', '3');

// The installer's two package sections: the runtime library, then the archive it installs.
static const char STUB_SECTION_NAME[] = ".qelstub";
static const char ARCHIVE_SECTION_NAME[] = ".qelarch";
// Each package starts at a file offset that is a multiple of this, one page, so that the
// image loader can map its section from the file.
static const DWORD PACKAGE_RAW_ALIGNMENT = 4096;

static const DWORD PACKAGE_HEADER_SIZE = 64;
static const DWORD CHECK_PAIR_SIZE = 8;
static const DWORD PROPERTIES_SIZE = 5;
static const DWORD PACKAGE_STREAM_OFFSET = PACKAGE_HEADER_SIZE + CHECK_PAIR_SIZE + PROPERTIES_SIZE;  // 77
static const DWORD ENTRY_HEADER_SIZE = 64;
// Properties bytes from this value on are refused: (pb * 5 + lp) * 9 + lc with pb, lp <= 4, lc <= 8.
static const DWORD PROPERTIES_BYTE_LIMIT = 225;

// A 64-bit entry identifier, kept as two words, low first; compared for equality only.
struct EntryId {
    DWORD idLow;
    DWORD idHigh;
};

static const EntryId ENTRY_ID_RUNTIME_LIBRARY = {0xFFFF000Fu, 0xFFFFFFFFu};
// The first entry of `.qelarch`: the manifest of the files that the runtime installs.
static const EntryId ENTRY_ID_MANIFEST = {0xFFFF0001u, 0xFFFFFFFFu};
// Right after the manifest when it has a `licence` line: the licence agreement, UTF-8 text.
static const EntryId ENTRY_ID_LICENCE = {0xFFFF0002u, 0xFFFFFFFFu};
// Reserved ids have this high word and a low word of the form FFFF00nn.
static const DWORD ENTRY_ID_RESERVED_HIGH = 0xFFFFFFFFu;
static const DWORD ENTRY_ID_RESERVED_LOW_BASE = 0xFFFF0000u;

// The 16-byte memory layout of a Windows GUID.
struct PackageGuid {
    DWORD data1;
    WORD data2;
    WORD data3;
    BYTE data4[8];
};

#pragma pack(push, 1)

struct PackageHeader {
    BYTE packageTag[16];      // differs from package to package; never interpreted
    DWORD magic;              // PACKAGE_MAGIC
    DWORD formatVersion;      // PACKAGE_FORMAT_VERSION, the only value accepted
    DWORD flags;              // bit 0: enciphered; consulted only when the check pair fails
    DWORD reserved1;
    ULONGLONG packageSize;    // whole package through the last byte of the LZMA stream
    ULONGLONG reserved2;
    PackageGuid packageCode;  // the installer's package code, the same in both packages
};

struct CheckPair {
    DWORD check0;
    DWORD check1;  // check0 XOR PLAIN_PACKAGE_MARK in a plain package
};

struct EntryHeader {
    DWORD magic;               // ENTRY_MAGIC
    DWORD reserved1;
    DWORD idLow;               // EntryId, low word
    DWORD idHigh;              // EntryId, high word
    ULONGLONG size;            // data bytes that follow this header in the decoded stream
    FILETIME creationTime;     // informational only
    FILETIME lastWriteTime;    // given to the extracted file
    DWORD attributes;          // given to the extracted file after it is closed
    DWORD reserved2;
    ULONGLONG productVersion;  // (major << 48) | (minor << 32) | (build << 16) | revision
    ULONGLONG fileVersion;
};

#pragma pack(pop)

static_assert(sizeof(EntryId) == 8, "EntryId is two words");
static_assert(sizeof(PackageGuid) == 16, "a GUID is 16 bytes");
static_assert(sizeof(PackageHeader) == 64, "PackageHeader is 64 bytes");
static_assert(offsetof(PackageHeader, magic) == 16, "magic at 16");
static_assert(offsetof(PackageHeader, formatVersion) == 20, "formatVersion at 20");
static_assert(offsetof(PackageHeader, flags) == 24, "flags at 24");
static_assert(offsetof(PackageHeader, reserved1) == 28, "reserved1 at 28");
static_assert(offsetof(PackageHeader, packageSize) == 32, "packageSize at 32");
static_assert(offsetof(PackageHeader, reserved2) == 40, "reserved2 at 40");
static_assert(offsetof(PackageHeader, packageCode) == 48, "packageCode at 48");
static_assert(sizeof(CheckPair) == CHECK_PAIR_SIZE, "check pair is 8 bytes");
static_assert(PACKAGE_STREAM_OFFSET == 77, "the LZMA stream starts at 77");
static_assert(sizeof(EntryHeader) == ENTRY_HEADER_SIZE, "EntryHeader is 64 bytes");
static_assert(offsetof(EntryHeader, reserved1) == 4, "reserved1 at 4");
static_assert(offsetof(EntryHeader, idLow) == 8, "idLow at 8");
static_assert(offsetof(EntryHeader, idHigh) == 12, "idHigh at 12");
static_assert(offsetof(EntryHeader, size) == 16, "size at 16");
static_assert(offsetof(EntryHeader, creationTime) == 24, "creationTime at 24");
static_assert(offsetof(EntryHeader, lastWriteTime) == 32, "lastWriteTime at 32");
static_assert(offsetof(EntryHeader, attributes) == 40, "attributes at 40");
static_assert(offsetof(EntryHeader, reserved2) == 44, "reserved2 at 44");
static_assert(offsetof(EntryHeader, productVersion) == 48, "productVersion at 48");
static_assert(offsetof(EntryHeader, fileVersion) == 56, "fileVersion at 56");
static_assert(PACKAGE_FOURCC('o', 'b', 'x', '3') == 0x3378626F, "magic bytes in file order");
