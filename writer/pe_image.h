// The PE reading the writer builds on, under the writer's names for its callers, and the
// little-endian stores with which it edits an image. The reading itself is the host
// library's checked PE reader and version-resource walk (host/pe_resource, host/version_info).
#pragma once

#include "host/pe_resource.h"
#include "host/version_info.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace writer {

using pe::PE_DIRECTORY_RESOURCE;
using pe::PE_DIRECTORY_SECURITY;
using pe::PE_SECTION_HEADER_SIZE;
using pe::PeDirectory;
using pe::PeImage;
using pe::PeSection;
using pe::ParsePeImage;
using pe::ComputePeChecksum;
using pe::VersionString;
using pe::FindVersionString;
using pe::ReadFixedVersions;
using pe::ReadFileVersions;
using pe::GetLe16;
using pe::GetLe32;

// Little-endian stores; the caller has checked the range.
void PutLe16(std::vector<uint8_t>& bytes, size_t at, uint16_t value);
void PutLe32(std::vector<uint8_t>& bytes, size_t at, uint32_t value);

}  // namespace writer
