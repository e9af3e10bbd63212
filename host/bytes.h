// Byte helpers of the host tools that build and edit images: little-endian stores into a
// byte vector (the reads are the checked PE reader's, host/pe_resource.h) and rounding up
// to an alignment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pe {

// Little-endian stores; the caller has checked the range.
void PutLe16(std::vector<uint8_t>& bytes, size_t at, uint16_t value);
void PutLe32(std::vector<uint8_t>& bytes, size_t at, uint32_t value);

// value rounded up to a multiple of alignment (not 0).
uint64_t AlignUp(uint64_t value, uint64_t alignment);

}  // namespace pe
