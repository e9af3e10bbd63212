// Checked reading of PE files held in memory (host only): the headers, the section table
// and the data directories, the file offset of an RVA range, the data of a resource found
// by its type, and the PE checksum. Every offset is checked against the file's size and
// every count against the bytes left, so a damaged file gives false or an error text,
// never a read outside the buffer. Used by the stand-in, the installer writer and qelpack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pe {

const uint32_t RT_VERSION_TYPE = 16;
const size_t PE_SECTION_HEADER_SIZE = 40;
const uint32_t PE_DIRECTORY_RESOURCE = 2;
const uint32_t PE_DIRECTORY_SECURITY = 4;
// The resource directory's records: a table, one of its entries, a data entry; an entry's
// offset with this bit set names a table below it rather than a data entry.
const uint32_t RESOURCE_DIRECTORY_BYTES = 16;
const uint32_t RESOURCE_ENTRY_BYTES = 8;
const uint32_t RESOURCE_DATA_ENTRY_BYTES = 16;
const uint32_t RESOURCE_SUBDIRECTORY = 0x80000000u;

// Little-endian reads; the caller has checked the range.
uint16_t GetLe16(const uint8_t* bytes, size_t at);
uint32_t GetLe32(const uint8_t* bytes, size_t at);

struct PeSection {
    std::string name;           // up to 8 bytes, without trailing NULs
    uint32_t virtualSize = 0;
    uint32_t virtualAddress = 0;
    uint32_t sizeOfRawData = 0;
    uint32_t pointerToRawData = 0;
    uint32_t characteristics = 0;
    size_t headerOffset = 0;    // file offset of this section's 40-byte header
};

struct PeDirectory {
    uint32_t rva = 0;
    uint32_t size = 0;
};

struct PeImage {
    size_t ntOffset = 0;            // "PE\0\0"
    size_t optionalOffset = 0;      // the optional header
    size_t sectionTableOffset = 0;
    uint16_t magic = 0;             // 0x10B for PE32, 0x20B for PE32+
    uint16_t sizeOfOptionalHeader = 0;
    uint32_t pointerToSymbolTable = 0;
    uint32_t sectionAlignment = 0;
    uint32_t fileAlignment = 0;
    uint32_t sizeOfInitializedData = 0;
    uint32_t sizeOfImage = 0;
    uint32_t sizeOfHeaders = 0;
    size_t checkSumOffset = 0;      // file offset of the CheckSum field
    uint32_t checkSum = 0;
    uint32_t numberOfRvaAndSizes = 0;  // as far as the optional header holds them
    std::vector<PeDirectory> directories;
    std::vector<PeSection> sections;

    // The data directory entry index, or {0, 0} when the image has none.
    PeDirectory Directory(uint32_t index) const;
    // End of the last section's raw data in the file (at least SizeOfHeaders).
    uint64_t RawEnd() const;
    const PeSection* FindSection(const std::string& name) const;
    // The file offset of the length bytes at rva, when all of them lie in the headers or in
    // the bytes of one section that the file holds and the loader maps, inside fileSize.
    bool MapRange(size_t fileSize, uint32_t rva, uint32_t length, size_t* offset) const;
};

// Reads a whole PE32 image, as the writer builds on it and qelpack list takes it apart:
// besides the checks of ReadPeHeaders, its alignments must be powers of two and its headers
// and every section's raw data must lie in the file. false with a reason ("not a PE32
// image: ...").
bool ReadWholePeImage(const std::vector<uint8_t>& file, PeImage& image, std::string& error);

// Reads the headers of a PE32 or PE32+ file only as far as reading it needs: every field
// read lies in the file and the section table is whole; the sections' data is not looked at.
bool ReadPeHeaders(const uint8_t* file, size_t size, PeImage& image);

// The file offset of the length bytes at rva (see PeImage::MapRange).
bool RvaToFileOffset(const uint8_t* image, size_t size, uint32_t rva, uint32_t length, size_t* offset);

// The file offset and length of the data of the first resource of the given type id (its
// first name, its first language). False when the image is not a PE32 or PE32+ file, has no
// resource directory, or has no such resource.
bool FindResourceData(const uint8_t* image, size_t size, uint32_t type, size_t* offset, size_t* length);

// The same for the version resource (RT_VERSION).
bool FindVersionResource(const uint8_t* image, size_t size, size_t* offset, size_t* length);

// The standard PE checksum: 16-bit one's-complement-style sum of the file with the CheckSum
// field taken as zero, folded to 16 bits, plus the file's length.
uint32_t ComputePeChecksum(const std::vector<uint8_t>& file, size_t checkSumOffset);

}  // namespace pe
