// CRC-32 four bytes per step ("slicing by 4"): four 256-entry tables made at compile time
// (4 KiB of constant data in the images that use it). The installation checks every file
// it writes, so the check's speed is part of what the user waits for: bit by bit it
// would take a fifth of the time of a large installation under Wine.
#include "base/crc32.h"

namespace {

struct CrcTables {
    DWORD entries[4][256];
};

constexpr CrcTables MakeTables() {
    CrcTables tables = {};
    for (DWORD i = 0; i < 256; ++i) {
        DWORD crc = i;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ ((crc & 1) ? 0xEDB88320u : 0u);
        }
        tables.entries[0][i] = crc;
    }
    for (DWORD i = 0; i < 256; ++i) {
        for (int k = 1; k < 4; ++k) {
            const DWORD previous = tables.entries[k - 1][i];
            tables.entries[k][i] = (previous >> 8) ^ tables.entries[0][previous & 0xFF];
        }
    }
    return tables;
}

constexpr CrcTables TABLES = MakeTables();

}  // namespace

DWORD UpdateCrc32(DWORD crc, const BYTE* bytes, DWORD count) {
    const DWORD(&t)[4][256] = TABLES.entries;
    crc = ~crc;
    DWORD i = 0;
    for (; i + 4 <= count; i += 4) {
        crc ^= static_cast<DWORD>(bytes[i]) | (static_cast<DWORD>(bytes[i + 1]) << 8) |
               (static_cast<DWORD>(bytes[i + 2]) << 16) | (static_cast<DWORD>(bytes[i + 3]) << 24);
        crc = t[3][crc & 0xFF] ^ t[2][(crc >> 8) & 0xFF] ^ t[1][(crc >> 16) & 0xFF] ^ t[0][crc >> 24];
    }
    for (; i < count; ++i) {
        crc = (crc >> 8) ^ t[0][(crc ^ bytes[i]) & 0xFF];
    }
    return ~crc;
}
