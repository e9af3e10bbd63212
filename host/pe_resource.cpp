// Checked PE reading: the headers, section table and data directories, each read only after
// its bounds have been checked; RVA mapping; the resource directory's three levels (type,
// name, language) and the data entry; the checksum.
#include "host/pe_resource.h"

#include <algorithm>
#include <cstring>

namespace pe {
namespace {

// Parses PE headers into a PeImage and answers questions about the file from it. ReadHeaders reads
// the structures in file order and stops at the first that does not fit; ReadPeHeaders reduces its
// result to true or false, while ReadWholePeImage turns it into a message and adds checks of its
// own. MapRange translates RVAs into file offsets, and FindResourceData uses it to walk the
// resource tree. GetLe16 and GetLe32 check no bounds, so a range must be checked before they read
// it.
const size_t PE32_OPTIONAL_FIXED_BYTES = 96;   // up to the data directories
const size_t PE32PLUS_OPTIONAL_FIXED_BYTES = 112;
const uint16_t PE32_MAGIC = 0x10B;
const uint16_t PE32PLUS_MAGIC = 0x20B;

// True when [offset, offset + length) lies inside [0, size).
bool Fits(size_t size, uint64_t offset, uint64_t length) {
    // The first test keeps size - offset from wrapping, and offset + length is never formed, so
    // huge values cannot overflow into a false match.
    return offset <= size && length <= size - offset;
}

bool IsPowerOfTwo(uint32_t value) {
    // A power of two has a single bit set: 0x1000 & 0x0FFF is 0, but 0x1200 & 0x11FF is 0x1000.
    // Zero would pass the second test, hence the first.
    return value != 0 && (value & (value - 1)) == 0;
}

// How far the header reading got, so that ReadWholePeImage can say what is wrong.
enum class HeaderRead {
    Whole,
    NoMz,
    NoSignature,
    NoOptionalHeader,
    UnknownMagic,
    OptionalHeaderShort,
    SectionTableShort,
};

// The image is reset first, and after an early return it keeps the fields read so far.
// ReadWholePeImage depends on that: it looks at magic and the alignments even when the reading
// stopped early.
HeaderRead ReadHeaders(const uint8_t* bytes, size_t size, PeImage& image) {
    image = PeImage();
    // The DOS header's 64 bytes include the offset read from byte 60 below.
    if (bytes == nullptr || size < 64 || bytes[0] != 'M' || bytes[1] != 'Z') {
        return HeaderRead::NoMz;
    }
    const uint32_t lfanew = GetLe32(bytes, 60);
    // 24 bytes cover the 4-byte signature and the 20-byte file header, and so the fields read
    // relative to lfanew below.
    if (!Fits(size, lfanew, 24) || std::memcmp(bytes + lfanew, "PE\0\0", 4) != 0) {
        return HeaderRead::NoSignature;
    }
    image.ntOffset = lfanew;
    const uint16_t numberOfSections = GetLe16(bytes, lfanew + 6);
    image.pointerToSymbolTable = GetLe32(bytes, lfanew + 8);
    image.sizeOfOptionalHeader = GetLe16(bytes, lfanew + 20);
    image.optionalOffset = lfanew + 24;
    // Only the two bytes of the magic are required yet, because the magic decides how long the
    // fixed part must be.
    if (image.sizeOfOptionalHeader < 2 || !Fits(size, image.optionalOffset, 2)) {
        return HeaderRead::NoOptionalHeader;
    }
    const size_t opt = image.optionalOffset;
    image.magic = GetLe16(bytes, opt);
    const size_t fixed = image.magic == PE32_MAGIC       ? PE32_OPTIONAL_FIXED_BYTES
                         : image.magic == PE32PLUS_MAGIC ? PE32PLUS_OPTIONAL_FIXED_BYTES
                                                         : 0;
    if (fixed == 0) {
        return HeaderRead::UnknownMagic;
    }
    // A header at least as long as the fixed part makes the reads below fit and keeps
    // sizeOfOptionalHeader - fixed from wrapping.
    if (image.sizeOfOptionalHeader < fixed || !Fits(size, opt, image.sizeOfOptionalHeader)) {
        return HeaderRead::OptionalHeaderShort;
    }
    // The fields from here to the checksum have the same offsets in PE32 and PE32+, so one set of
    // reads serves both.
    image.sizeOfInitializedData = GetLe32(bytes, opt + 8);
    image.sectionAlignment = GetLe32(bytes, opt + 32);
    image.fileAlignment = GetLe32(bytes, opt + 36);
    image.sizeOfImage = GetLe32(bytes, opt + 56);
    image.sizeOfHeaders = GetLe32(bytes, opt + 60);
    image.checkSumOffset = opt + 64;
    image.checkSum = GetLe32(bytes, opt + 64);
    // The count field may claim more entries than the optional header has room for.
    image.numberOfRvaAndSizes =
        std::min<uint32_t>(GetLe32(bytes, opt + fixed - 4),
                           static_cast<uint32_t>((image.sizeOfOptionalHeader - fixed) / 8));
    // A PE32 optional header of 224 bytes has room for (224 - 96) / 8 = 16 directories, whatever
    // larger number the count field gives.
    for (uint32_t i = 0; i < image.numberOfRvaAndSizes; ++i) {
        const size_t at = opt + fixed + 8 * static_cast<size_t>(i);
        image.directories.push_back({GetLe32(bytes, at), GetLe32(bytes, at + 4)});
    }
    // The section table starts where the declared optional header size ends, not behind the last
    // directory read.
    image.sectionTableOffset = opt + image.sizeOfOptionalHeader;
    // The whole table is checked at once, so the loop below reads its headers without further
    // tests.
    if (!Fits(size, image.sectionTableOffset, PE_SECTION_HEADER_SIZE * static_cast<uint64_t>(numberOfSections))) {
        return HeaderRead::SectionTableShort;
    }
    for (unsigned i = 0; i < numberOfSections; ++i) {
        const size_t at = image.sectionTableOffset + PE_SECTION_HEADER_SIZE * i;
        PeSection section;
        section.headerOffset = at;
        const char* name = reinterpret_cast<const char*>(bytes + at);
        // A name of exactly 8 characters has no NUL, so the length must be bounded.
        section.name.assign(name, strnlen(name, 8));
        section.virtualSize = GetLe32(bytes, at + 8);
        section.virtualAddress = GetLe32(bytes, at + 12);
        section.sizeOfRawData = GetLe32(bytes, at + 16);
        section.pointerToRawData = GetLe32(bytes, at + 20);
        section.characteristics = GetLe32(bytes, at + 36);
        image.sections.push_back(section);
    }
    return HeaderRead::Whole;
}

// The resource directory at rel (relative to the directory's start): its entry count and
// the position of its first entry, both checked against the directory's bytes.
bool ReadDirectory(const uint8_t* directory, uint32_t directoryBytes, uint32_t rel,
                   uint32_t* entries, const uint8_t** first) {
    if (!Fits(directoryBytes, rel, RESOURCE_DIRECTORY_BYTES)) {
        return false;
    }
    const uint8_t* at = directory + rel;
    // Named entries and id entries are counted separately but stored in one run. Two 16-bit counts
    // can add up to 131070, which needs the wider type.
    const uint32_t count = static_cast<uint32_t>(GetLe16(at, 12)) + GetLe16(at, 14);
    if (!Fits(directoryBytes, static_cast<uint64_t>(rel) + RESOURCE_DIRECTORY_BYTES,
              static_cast<uint64_t>(count) * RESOURCE_ENTRY_BYTES)) {
        return false;
    }
    *entries = count;
    *first = at + RESOURCE_DIRECTORY_BYTES;
    return true;
}

}  // namespace

uint16_t GetLe16(const uint8_t* bytes, size_t at) {
    return static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

uint32_t GetLe32(const uint8_t* bytes, size_t at) {
    // Each byte is widened before its shift; a byte of 0x80 or more shifted by 24 as a signed int
    // would not fit.
    return static_cast<uint32_t>(bytes[at]) | (static_cast<uint32_t>(bytes[at + 1]) << 8) |
           (static_cast<uint32_t>(bytes[at + 2]) << 16) | (static_cast<uint32_t>(bytes[at + 3]) << 24);
}

// An index beyond the directories read gives a default entry, so callers need not check the count
// first.
PeDirectory PeImage::Directory(uint32_t index) const {
    return index < directories.size() ? directories[index] : PeDirectory();
}

// Sections may stand in any order in the file, so the largest end is taken rather than the last
// one's. The sum is in 64 bits because two 32-bit fields can exceed 32. ReadCertificateTable takes
// the result as the lowest place for its table.
uint64_t PeImage::RawEnd() const {
    uint64_t end = sizeOfHeaders;
    for (const PeSection& section : sections) {
        if (section.sizeOfRawData != 0) {
            end = std::max<uint64_t>(end, static_cast<uint64_t>(section.pointerToRawData) + section.sizeOfRawData);
        }
    }
    return end;
}

// The first section of that name wins when there are duplicates. The pointer leads into the
// sections vector and lasts only as long as that vector is unchanged.
const PeSection* PeImage::FindSection(const std::string& name) const {
    for (const PeSection& section : sections) {
        if (section.name == name) {
            return &section;
        }
    }
    return nullptr;
}

// The range must lie wholly in the headers or wholly in one section; one that crosses from a
// section into the next is not mapped. offset is written only on success.
bool PeImage::MapRange(size_t fileSize, uint32_t rva, uint32_t length, size_t* offset) const {
    const uint64_t end = static_cast<uint64_t>(rva) + length;
    // The headers are mapped at the start of the image as they stand in the file, so here the RVA
    // is the file offset.
    if (end <= sizeOfHeaders && Fits(fileSize, rva, length)) {
        *offset = rva;
        return true;
    }
    for (const PeSection& section : sections) {
        // Only bytes that the file holds and the loader maps belong to the section.
        const uint32_t extent = section.virtualSize != 0 && section.virtualSize < section.sizeOfRawData
                                    ? section.virtualSize
                                    : section.sizeOfRawData;
        if (rva < section.virtualAddress || end > static_cast<uint64_t>(section.virtualAddress) + extent) {
            continue;
        }
        // With virtualAddress 0x2000 and pointerToRawData 0x600, RVA 0x2010 gives 0x600 + 0x10 =
        // 0x610.
        const uint64_t fileOffset = static_cast<uint64_t>(section.pointerToRawData) + (rva - section.virtualAddress);
        // The first section that holds the range decides; later sections are not tried when its
        // bytes are missing from the file.
        if (!Fits(fileSize, fileOffset, length)) {
            return false;
        }
        *offset = static_cast<size_t>(fileOffset);
        return true;
    }
    return false;
}

// True for PE32 and PE32+ alike, so a caller that needs one of them must look at magic. Alignments
// and the sections' raw data are not checked here.
bool ReadPeHeaders(const uint8_t* file, size_t size, PeImage& image) {
    return ReadHeaders(file, size, image) == HeaderRead::Whole;
}

bool ReadWholePeImage(const std::vector<uint8_t>& file, PeImage& image, std::string& error) {
    const size_t size = file.size();
    const HeaderRead read = ReadHeaders(file.data(), size, image);
    switch (read) {
        case HeaderRead::NoMz: error = "not a PE32 image: no MZ header"; return false;
        case HeaderRead::NoSignature: error = "not a PE32 image: no PE signature"; return false;
        case HeaderRead::NoOptionalHeader: error = "not a PE32 image: no optional header"; return false;
        // The remaining results wait, since the magic and other fields decide which message comes
        // first.
        default: break;
    }
    // Placed before the tests for a short header, so a 64-bit image is named as such even when it
    // is cut short.
    if (image.magic == PE32PLUS_MAGIC) {
        error = "not a PE32 image: a 64-bit (PE32+) image";
        return false;
    }
    if (read == HeaderRead::UnknownMagic) {
        error = "not a PE32 image: optional header magic is not 0x10B";
        return false;
    }
    if (read == HeaderRead::OptionalHeaderShort) {
        error = "not a PE32 image: optional header cut short";
        return false;
    }
    // Only a whole reading or a short section table gets this far, and in both cases the
    // alignments have been read.
    if (!IsPowerOfTwo(image.fileAlignment) || !IsPowerOfTwo(image.sectionAlignment)) {
        error = "damaged PE32 image: file or section alignment is not a power of two";
        return false;
    }
    if (image.sizeOfHeaders > size) {
        error = "damaged PE32 image: SizeOfHeaders runs past the end of the file";
        return false;
    }
    if (read == HeaderRead::SectionTableShort) {
        error = "damaged PE32 image: the section table runs past the end of the file";
        return false;
    }
    for (const PeSection& section : image.sections) {
        if (section.sizeOfRawData != 0 && !Fits(size, section.pointerToRawData, section.sizeOfRawData)) {
            error = "damaged PE32 image: the raw data of section " + section.name +
                    " runs past the end of the file";
            return false;
        }
    }
    return true;
}

// The headers are parsed anew on each call; for several lookups in one file, a PeImage kept by the
// caller and its MapRange avoid that.
bool RvaToFileOffset(const uint8_t* image, size_t size, uint32_t rva, uint32_t length, size_t* offset) {
    PeImage headers;
    return offset != nullptr && ReadPeHeaders(image, size, headers) && headers.MapRange(size, rva, length, offset);
}

// Goes down the resource tree from the type to a data entry and maps the data it names. A failure
// leaves offset and length untouched.
bool FindResourceData(const uint8_t* image, size_t size, uint32_t type, size_t* offset, size_t* length) {
    PeImage headers;
    size_t directoryOffset = 0;
    if (offset == nullptr || length == nullptr || !ReadPeHeaders(image, size, headers)) {
        return false;
    }
    const PeDirectory resources = headers.Directory(PE_DIRECTORY_RESOURCE);
    // The directory is mapped as one range, so the steps below need to check only against
    // directoryBytes.
    if (resources.rva == 0 || resources.size == 0 ||
        !headers.MapRange(size, resources.rva, resources.size, &directoryOffset)) {
        return false;
    }
    const uint8_t* directory = image + directoryOffset;
    const uint32_t directoryBytes = resources.size;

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
            if (level > 0 || GetLe32(entry, 0) == type) {
                chosen = entry;
            }
        }
        if (chosen == nullptr) {
            return false;
        }
        const uint32_t target = GetLe32(chosen, 4);
        const bool subdirectory = (target & RESOURCE_SUBDIRECTORY) != 0;
        // The high bit must be set on the first two levels and clear on the third. A tree of any
        // other depth is refused, and the fixed three steps cannot be caught in a loop of entries.
        if (subdirectory != (level < 2)) {
            return false;
        }
        // Targets count from the start of the whole resource directory, not from the current
        // level.
        rel = target & ~RESOURCE_SUBDIRECTORY;
    }
    if (!Fits(directoryBytes, rel, RESOURCE_DATA_ENTRY_BYTES)) {
        return false;
    }
    // Unlike the targets above, the data entry holds an RVA, which may lie outside the resource
    // directory and so is mapped through the headers.
    const uint32_t dataRva = GetLe32(directory, rel);
    const uint32_t dataBytes = GetLe32(directory, rel + 4);
    if (!headers.MapRange(size, dataRva, dataBytes, offset)) {
        return false;
    }
    *length = dataBytes;
    return true;
}

bool FindVersionResource(const uint8_t* image, size_t size, size_t* offset, size_t* length) {
    return FindResourceData(image, size, RT_VERSION_TYPE, offset, length);
}

// Adds the file as little-endian 16-bit words with the carries folded back in, then adds the
// file's length. Bytes 01 02 03, with the checksum field elsewhere, give 0x0201 + 0x0003 + 3 =
// 0x0207.
uint32_t ComputePeChecksum(const std::vector<uint8_t>& file, size_t checkSumOffset) {
    uint64_t sum = 0;
    const size_t size = file.size();
    for (size_t i = 0; i < size; i += 2) {
        uint32_t low = file[i];
        // An odd last byte is paired with a zero.
        uint32_t high = i + 1 < size ? file[i + 1] : 0;
        // The checksum field counts as zero, so the result does not depend on the value stored
        // there. Testing each byte by itself also handles a field at an odd offset.
        if (i >= checkSumOffset && i < checkSumOffset + 4) {
            low = 0;
        }
        if (i + 1 >= checkSumOffset && i + 1 < checkSumOffset + 4) {
            high = 0;
        }
        sum += low | (high << 8);
        // The carry returns to the low end: 0xFFFF + 0x0002 = 0x10001 becomes 0x0002.
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint32_t>(sum + size);
}

}  // namespace pe
