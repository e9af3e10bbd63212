// Little-endian stores and alignment for the host tools.
#include "host/bytes.h"

namespace pe {

// Stores integers into a byte vector lowest byte first, without growing it, and rounds sizes up to
// an alignment.
void PutLe16(std::vector<uint8_t>& bytes, size_t at, uint16_t value) {
    bytes[at] = static_cast<uint8_t>(value);
    bytes[at + 1] = static_cast<uint8_t>(value >> 8);
}

void PutLe32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// For value 513 and alignment 512: 1024 / 512 * 512 = 1024.
uint64_t AlignUp(uint64_t value, uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

}  // namespace pe
