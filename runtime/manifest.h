// The manifest reader: the first entry of `.qelarch` as UTF-8 text lines, each field
// checked, into one record whose texts live in one block. docs/format.md gives the lines.
#pragma once

#include "platform/win32.h"
#include "runtime/product.h"

// The largest manifest the runtime reads into memory.
static const DWORD MANIFEST_SIZE_LIMIT = 16u << 20;
// The largest licence agreement, likewise.
static const DWORD LICENCE_SIZE_LIMIT = 1u << 20;

struct ManifestFile {
    DWORD idLow;
    DWORD idHigh;
    ULONGLONG size;
    DWORD crc;        // CRC-32 of the file's bytes
    LPCWSTR path;     // relative, checked by IsSafeRelativePath; points into the text block
};

struct Manifest {
    LPCWSTR productName;
    WORD productVersion[4];
    LPCWSTR installDir;   // before the expansion of %NAME%
    ManifestProduct product;  // the optional product lines (runtime/product.h)
    ULONGLONG licenceSize;  // bytes of the licence entry after the manifest; 0: no licence
    LPCWSTR runAfter;     // the listed file the window offers to start at its end, or null
    ULONGLONG totalSize;  // the sum of the files' sizes
    DWORD fileCount;
    ManifestFile* files;  // owned
    DWORD folderCount;
    LPCWSTR* folders;     // owned array: folders to make even when no file lies in them
    LPWSTR text;          // owned: every text of the record
};

// Why a manifest was refused, for a tool that shows it; the runtime only needs the code.
struct ManifestFault {
    DWORD line;        // 1-based line of the fault; 0 when it is about the text as a whole
    DWORD otherLine;   // the line that line meets (two names, two ids); 0 otherwise
    const char* reason;
};

// Reads size bytes of manifest text into manifest (zeroed first). Returns 0,
// ERROR_INVALID_DATA (13) for any field out of form, ERROR_NOT_ENOUGH_MEMORY. fault, when
// not null, tells why the text was refused (the first fault found).
DWORD ParseManifest(const BYTE* bytes, DWORD size, Manifest* manifest, ManifestFault* fault = nullptr);
void FreeManifest(Manifest* manifest);
