// Checked reading of PE32 images handed to the tools: the headers and section table, the
// file offset of an RVA, the PE checksum, and the values inside a version resource. Every
// offset is checked against the file's size and every count against the bytes left, so a
// damaged file gives an error text and never a read outside the buffer. The resource
// directory walk itself is platform/pe_resource's. Host only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace writer {

static const size_t PE_SECTION_HEADER_SIZE = 40;
static const uint32_t PE_DIRECTORY_RESOURCE = 2;
static const uint32_t PE_DIRECTORY_SECURITY = 4;

struct PeSection {
    std::string name;           // up to 8 bytes, without trailing NULs
    uint32_t virtualSize = 0;
    uint32_t virtualAddress = 0;
    uint32_t sizeOfRawData = 0;
    uint32_t pointerToRawData = 0;
    uint32_t characteristics = 0;
    size_t headerOffset = 0;    // file offset of this section's 40-byte header
};

struct PeImage {
    size_t ntOffset = 0;            // "PE\0\0"
    size_t optionalOffset = 0;      // the optional header
    size_t sectionTableOffset = 0;
    uint16_t sizeOfOptionalHeader = 0;
    uint32_t pointerToSymbolTable = 0;
    uint32_t sectionAlignment = 0;
    uint32_t fileAlignment = 0;
    uint32_t sizeOfInitializedData = 0;
    uint32_t sizeOfImage = 0;
    uint32_t sizeOfHeaders = 0;
    size_t checkSumOffset = 0;      // file offset of the CheckSum field
    uint32_t checkSum = 0;
    uint32_t numberOfRvaAndSizes = 0;
    std::vector<PeSection> sections;

    // The data directory entry index (RVA, size), or {0, 0} when the image has none.
    void Directory(const std::vector<uint8_t>& file, uint32_t index, uint32_t& rva, uint32_t& size) const;
    // End of the last section's raw data in the file (at least SizeOfHeaders).
    uint64_t RawEnd() const;
    const PeSection* FindSection(const std::string& name) const;
};

// Parses the headers of a PE32 image. false with a reason ("not a PE32 image: ...").
bool ParsePeImage(const std::vector<uint8_t>& file, PeImage& image, std::string& error);

// The standard PE checksum: 16-bit one's-complement-style sum of the file with the CheckSum
// field taken as zero, folded to 16 bits, plus the file's length.
uint32_t ComputePeChecksum(const std::vector<uint8_t>& file, size_t checkSumOffset);

// A string value of a version resource: where its characters start (offset inside the
// resource block) and how many 16-bit units the room holds.
struct VersionString {
    size_t valueOffset = 0;
    size_t units = 0;
};

// Finds the string named key in the string table of the first translation of the resource
// (block, size): "\StringFileInfo\<lang><codepage>\key". false when there is none.
bool FindVersionString(const uint8_t* block, size_t size, const std::u16string& key,
                       VersionString& value);

// The product and file versions of the fixed information (high word MS, low word LS).
bool ReadFixedVersions(const uint8_t* block, size_t size, uint64_t& productVersion,
                       uint64_t& fileVersion);

// Both versions of a file that may be a PE image with a version resource; 0 and 0 when it
// is not one or has none.
void ReadFileVersions(const std::vector<uint8_t>& file, uint64_t& productVersion,
                      uint64_t& fileVersion);

// Little-endian access; the caller has checked the range.
uint16_t GetLe16(const uint8_t* bytes, size_t at);
uint32_t GetLe32(const uint8_t* bytes, size_t at);
void PutLe16(std::vector<uint8_t>& bytes, size_t at, uint16_t value);
void PutLe32(std::vector<uint8_t>& bytes, size_t at, uint32_t value);

}  // namespace writer
