// Checked PE reading: headers, section table, the resource directory's three levels (type,
// name, language) and the data entry, each read only after its bounds have been checked.
#include "host/pe_resource.h"

namespace pe {
namespace {

const uint32_t SECTION_HEADER_BYTES = 40;
const uint32_t RESOURCE_DIRECTORY_BYTES = 16;
const uint32_t RESOURCE_ENTRY_BYTES = 8;
const uint32_t RESOURCE_DATA_ENTRY_BYTES = 16;
const uint32_t RESOURCE_SUBDIRECTORY = 0x80000000u;
const uint32_t RESOURCE_DIRECTORY_INDEX = 2;

uint16_t Read16(const uint8_t* at) {
    return static_cast<uint16_t>(at[0] | (at[1] << 8));
}

uint32_t Read32(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) |
           (static_cast<uint32_t>(at[2]) << 16) | (static_cast<uint32_t>(at[3]) << 24);
}

// True when [offset, offset + length) lies inside [0, size).
bool Fits(size_t size, uint64_t offset, uint64_t length) {
    return offset <= size && length <= size - offset;
}

struct Headers {
    size_t sectionTable;
    uint32_t sectionCount;
    uint32_t sizeOfHeaders;
    uint32_t resourceRva;
    uint32_t resourceSize;
};

bool ReadHeaders(const uint8_t* image, size_t size, Headers* headers) {
    if (image == nullptr || !Fits(size, 0, 64) || image[0] != 'M' || image[1] != 'Z') {
        return false;
    }
    const uint32_t ntOffset = Read32(image + 0x3C);
    if (!Fits(size, ntOffset, 24)) {
        return false;
    }
    const uint8_t* nt = image + ntOffset;
    if (nt[0] != 'P' || nt[1] != 'E' || nt[2] != 0 || nt[3] != 0) {
        return false;
    }
    const uint32_t sectionCount = Read16(nt + 6);
    const uint32_t optionalBytes = Read16(nt + 20);
    const uint64_t optionalOffset = static_cast<uint64_t>(ntOffset) + 24;
    if (!Fits(size, optionalOffset, optionalBytes) || optionalBytes < 64) {
        return false;
    }
    const uint8_t* optional = image + optionalOffset;
    uint32_t countOffset = 0;
    switch (Read16(optional)) {
        case 0x10B: countOffset = 92; break;   // PE32
        case 0x20B: countOffset = 108; break;  // PE32+
        default: return false;
    }
    headers->sizeOfHeaders = Read32(optional + 60);
    headers->resourceRva = 0;
    headers->resourceSize = 0;
    const uint32_t directoryOffset = countOffset + 4 + RESOURCE_DIRECTORY_INDEX * 8;
    if (optionalBytes >= countOffset + 4 && Read32(optional + countOffset) > RESOURCE_DIRECTORY_INDEX &&
        optionalBytes >= directoryOffset + 8) {
        headers->resourceRva = Read32(optional + directoryOffset);
        headers->resourceSize = Read32(optional + directoryOffset + 4);
    }
    headers->sectionTable = static_cast<size_t>(optionalOffset + optionalBytes);
    headers->sectionCount = sectionCount;
    return Fits(size, headers->sectionTable, static_cast<uint64_t>(sectionCount) * SECTION_HEADER_BYTES);
}

bool MapRange(const uint8_t* image, size_t size, const Headers& headers, uint32_t rva,
              uint32_t length, size_t* offset) {
    const uint64_t end = static_cast<uint64_t>(rva) + length;
    if (end <= headers.sizeOfHeaders && Fits(size, rva, length)) {
        *offset = rva;
        return true;
    }
    for (uint32_t i = 0; i < headers.sectionCount; ++i) {
        const uint8_t* section = image + headers.sectionTable + i * SECTION_HEADER_BYTES;
        const uint32_t virtualSize = Read32(section + 8);
        const uint32_t virtualAddress = Read32(section + 12);
        const uint32_t rawSize = Read32(section + 16);
        const uint32_t rawPointer = Read32(section + 20);
        // Only bytes that the file holds and the loader maps belong to the section.
        const uint32_t extent = virtualSize != 0 && virtualSize < rawSize ? virtualSize : rawSize;
        if (rva < virtualAddress || end > static_cast<uint64_t>(virtualAddress) + extent) {
            continue;
        }
        const uint64_t fileOffset = static_cast<uint64_t>(rawPointer) + (rva - virtualAddress);
        if (!Fits(size, fileOffset, length)) {
            return false;
        }
        *offset = static_cast<size_t>(fileOffset);
        return true;
    }
    return false;
}

// The resource directory at rel (relative to the directory's start): its entry count and
// the position of its first entry, both checked against the directory's bytes.
bool ReadDirectory(const uint8_t* directory, uint32_t directoryBytes, uint32_t rel,
                   uint32_t* entries, const uint8_t** first) {
    if (!Fits(directoryBytes, rel, RESOURCE_DIRECTORY_BYTES)) {
        return false;
    }
    const uint8_t* at = directory + rel;
    const uint32_t count = static_cast<uint32_t>(Read16(at + 12)) + Read16(at + 14);
    if (!Fits(directoryBytes, static_cast<uint64_t>(rel) + RESOURCE_DIRECTORY_BYTES,
              static_cast<uint64_t>(count) * RESOURCE_ENTRY_BYTES)) {
        return false;
    }
    *entries = count;
    *first = at + RESOURCE_DIRECTORY_BYTES;
    return true;
}

}  // namespace

bool RvaToFileOffset(const uint8_t* image, size_t size, uint32_t rva, uint32_t length, size_t* offset) {
    Headers headers;
    return offset != nullptr && ReadHeaders(image, size, &headers) &&
           MapRange(image, size, headers, rva, length, offset);
}

bool FindResourceData(const uint8_t* image, size_t size, uint32_t type, size_t* offset, size_t* length) {
    Headers headers;
    size_t directoryOffset = 0;
    if (offset == nullptr || length == nullptr || !ReadHeaders(image, size, &headers) ||
        headers.resourceRva == 0 || headers.resourceSize == 0 ||
        !MapRange(image, size, headers, headers.resourceRva, headers.resourceSize, &directoryOffset)) {
        return false;
    }
    const uint8_t* directory = image + directoryOffset;
    const uint32_t directoryBytes = headers.resourceSize;

    // Type level: the entry with the type's id; name and language levels: their first entry.
    uint32_t rel = 0;
    for (int level = 0; level < 3; ++level) {
        uint32_t entries = 0;
        const uint8_t* entry = nullptr;
        if (!ReadDirectory(directory, directoryBytes, rel, &entries, &entry)) {
            return false;
        }
        const uint8_t* chosen = nullptr;
        for (uint32_t i = 0; i < entries && chosen == nullptr; ++i, entry += RESOURCE_ENTRY_BYTES) {
            if (level > 0 || Read32(entry) == type) {
                chosen = entry;
            }
        }
        if (chosen == nullptr) {
            return false;
        }
        const uint32_t target = Read32(chosen + 4);
        const bool subdirectory = (target & RESOURCE_SUBDIRECTORY) != 0;
        if (subdirectory != (level < 2)) {
            return false;
        }
        rel = target & ~RESOURCE_SUBDIRECTORY;
    }
    if (!Fits(directoryBytes, rel, RESOURCE_DATA_ENTRY_BYTES)) {
        return false;
    }
    const uint32_t dataRva = Read32(directory + rel);
    const uint32_t dataBytes = Read32(directory + rel + 4);
    if (!MapRange(image, size, headers, dataRva, dataBytes, offset)) {
        return false;
    }
    *length = dataBytes;
    return true;
}

bool FindVersionResource(const uint8_t* image, size_t size, size_t* offset, size_t* length) {
    return FindResourceData(image, size, RT_VERSION_TYPE, offset, length);
}

}  // namespace pe
