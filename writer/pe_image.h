// The little-endian stores with which the writer edits an image. Reading an image is the
// host library's checked PE reader and version-resource walk (host/pe_resource,
// host/version_info), which this header brings along for the writer's callers.
#pragma once

#include "host/pe_resource.h"
#include "host/version_info.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace writer {

// Little-endian stores; the caller has checked the range.
void PutLe16(std::vector<uint8_t>& bytes, size_t at, uint16_t value);
void PutLe32(std::vector<uint8_t>& bytes, size_t at, uint32_t value);

}  // namespace writer
