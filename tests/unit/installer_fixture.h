// Inputs for the installer writer and qelpack tests: a loader-like PE32 image with the
// loader's version resource and room for two more section headers, a runtime library with
// chosen versions, and little-endian reads for checking what was written.
#pragma once

#include "tests/support/pe_fixture.h"

#include <cstring>

namespace installerfixture {

using pefixture::Bytes;

inline uint32_t Le32(const Bytes& bytes, size_t at) {
    return static_cast<uint32_t>(bytes.at(at)) | (static_cast<uint32_t>(bytes.at(at + 1)) << 8) |
           (static_cast<uint32_t>(bytes.at(at + 2)) << 16) | (static_cast<uint32_t>(bytes.at(at + 3)) << 24);
}

inline uint16_t Le16(const Bytes& bytes, size_t at) {
    return static_cast<uint16_t>(bytes.at(at) | (bytes.at(at + 1) << 8));
}

inline uint64_t Le64(const Bytes& bytes, size_t at) {
    return Le32(bytes, at) | (static_cast<uint64_t>(Le32(bytes, at + 4)) << 32);
}

// The fixture's NT headers start at 0x80, which leaves room for one more section header
// only; moving them to 0x40 makes room for the two an installer needs.
inline Bytes WithHeaderRoom(Bytes image) {
    const size_t from = Le32(image, 0x3C);
    const size_t tableEnd = from + 24 + Le16(image, from + 20) + 40 * Le16(image, from + 6);
    std::memmove(&image[0x40], &image[from], tableEnd - from);
    std::memset(&image[0x40 + (tableEnd - from)], 0, from - 0x40);
    image[0x3C] = 0x40;
    return image;
}

// The loader as the writer takes it: version resource 0000/04B0 with the Arguments room
// of 64 NULs and PackageCode, and room for the two section headers.
inline Bytes LoaderImage() {
    return WithHeaderRoom(pefixture::BuildPe32(pefixture::BuildVersionResource(pefixture::LoaderVersionLayout())));
}

// A runtime library (a PE32 DLL exporting _QelMainW@8) whose fixed version information
// says productVersion and fileVersion, each (major << 48) | (minor << 32) | (build << 16) |
// revision.
inline Bytes RuntimeImage(uint64_t productVersion, uint64_t fileVersion) {
    Bytes resource = pefixture::BuildVersionResource(pefixture::LoaderVersionLayout());
    const size_t fixed = 40;  // after the node header and the key VS_VERSION_INFO
    auto put = [&](size_t at, uint32_t value) {
        for (int i = 0; i < 4; ++i) resource[fixed + at + i] = static_cast<uint8_t>(value >> (8 * i));
    };
    put(8, static_cast<uint32_t>(fileVersion >> 32));
    put(12, static_cast<uint32_t>(fileVersion));
    put(16, static_cast<uint32_t>(productVersion >> 32));
    put(20, static_cast<uint32_t>(productVersion));
    return pefixture::WithExports(pefixture::BuildPe32(resource), {"_QelMainW@8"});
}

inline uint64_t Version(unsigned major, unsigned minor, unsigned build, unsigned revision) {
    return (static_cast<uint64_t>(major) << 48) | (static_cast<uint64_t>(minor) << 32) |
           (static_cast<uint64_t>(build) << 16) | revision;
}

// The standard PE checksum, written out independently of the writer's.
inline uint32_t Checksum(const Bytes& file, size_t checkSumOffset) {
    uint32_t sum = 0;
    for (size_t i = 0; i < file.size(); i += 2) {
        if (i == checkSumOffset || i == checkSumOffset + 2) continue;
        uint32_t word = file[i] | (i + 1 < file.size() ? file[i + 1] << 8 : 0);
        sum += word;
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return (sum & 0xFFFF) + static_cast<uint32_t>(file.size());
}

}  // namespace installerfixture
