// Bitwise CRC-32, four bits per step through a 16-entry table: small enough for the images
// and fast enough for the check after each installed file.
#include "base/crc32.h"

namespace {

const DWORD NIBBLE_TABLE[16] = {
    0x00000000u, 0x1DB71064u, 0x3B6E20C8u, 0x26D930ACu, 0x76DC4190u, 0x6B6B51F4u,
    0x4DB26158u, 0x5005713Cu, 0xEDB88320u, 0xF00F9344u, 0xD6D6A3E8u, 0xCB61B38Cu,
    0x9B64C2B0u, 0x86D3D2D4u, 0xA00AE278u, 0xBDBDF21Cu,
};

}  // namespace

DWORD UpdateCrc32(DWORD crc, const BYTE* bytes, DWORD count) {
    crc = ~crc;
    for (DWORD i = 0; i < count; ++i) {
        crc ^= bytes[i];
        crc = (crc >> 4) ^ NIBBLE_TABLE[crc & 15];
        crc = (crc >> 4) ^ NIBBLE_TABLE[crc & 15];
    }
    return ~crc;
}
