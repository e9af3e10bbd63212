// Byte helpers that every part of the core shares: a plain copy, a bounded comparison and
// little-endian reads and stores at any address. The core runs without a C runtime, so
// these stand in for memcpy and memcmp, and the reads never assume alignment.
#pragma once

#include "platform/win32.h"

// Byte-by-byte copy, first to last; a count of 0 copies nothing.
void CopyBytes(BYTE* destination, const BYTE* source, DWORD count);

// Bounded comparison of count bytes: 0 when equal or the same address; otherwise -1 when
// only first is null, 1 when only second is null, else the first difference of the two
// bytes taken as unsigned values (first minus second).
LONG CompareBytes(const void* first, const void* second, DWORD count);

// A 16-bit little-endian word at any byte address.
inline WORD ReadLe16(const BYTE* at) {
    return static_cast<WORD>(at[0] | (at[1] << 8));
}

// Stores a 32-bit little-endian word at any byte address.
inline void WriteLe32(BYTE* at, DWORD value) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<BYTE>(value >> (8 * i));
    }
}

// A 32-bit little-endian word at any byte address.
inline DWORD ReadLe32(const BYTE* at) {
    return static_cast<DWORD>(at[0]) | (static_cast<DWORD>(at[1]) << 8) |
           (static_cast<DWORD>(at[2]) << 16) | (static_cast<DWORD>(at[3]) << 24);
}
