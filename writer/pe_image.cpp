// Checked PE32 header parsing, the PE checksum and the version-information walk used by
// the installer writer and qelpack. Nothing here trusts a field of the file: each read is
// preceded by a check of its range against the bytes that are there.
#include "writer/pe_image.h"

#include "host/pe_resource.h"

#include <algorithm>
#include <cstring>

namespace writer {

// Reads and checks PE32 images held in memory. ParsePeImage copies the header fields and the
// section table into a PeImage, whose methods then answer questions about directories, sections
// and the end of the raw data. ComputePeChecksum works on the bare bytes. The version functions
// walk a tree of nested nodes: ParseNode reads one node within its parent's limits, FindChild
// searches siblings by key, and the two lookups start from the root node. The little-endian loads
// check no ranges themselves, so each caller does that first.
uint16_t GetLe16(const uint8_t* bytes, size_t at) {
    return static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

uint32_t GetLe32(const uint8_t* bytes, size_t at) {
    // Each byte is widened before the shift, because a byte of 0x80 or more shifted by 24 would
    // not fit in a signed int.
    return static_cast<uint32_t>(bytes[at]) | (static_cast<uint32_t>(bytes[at + 1]) << 8) |
           (static_cast<uint32_t>(bytes[at + 2]) << 16) | (static_cast<uint32_t>(bytes[at + 3]) << 24);
}

void PutLe16(std::vector<uint8_t>& bytes, size_t at, uint16_t value) {
    bytes[at] = static_cast<uint8_t>(value);
    bytes[at + 1] = static_cast<uint8_t>(value >> 8);
}

// 0x12345678 is stored as 78 56 34 12.
void PutLe32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

namespace {

const size_t OPTIONAL_FIXED_BYTES = 96;  // PE32 optional header up to the data directories

bool IsPowerOfTwo(uint32_t value) {
    // Clearing the lowest set bit leaves zero only for a single-bit value. Zero itself would pass
    // that test too, so it is excluded first.
    return value != 0 && (value & (value - 1)) == 0;
}

bool Fits(size_t size, uint64_t at, uint64_t count) {
    // Comparing at first keeps size - at from wrapping, and no sum is formed that a large count
    // could overflow. For size 100 and at 96, a count of 4 fits and 8 does not. An empty range at
    // the very end fits.
    return at <= size && count <= size - at;
}

}  // namespace

void PeImage::Directory(const std::vector<uint8_t>& file, uint32_t index, uint32_t& rva,
                        uint32_t& size) const {
    // An entry that is not there is reported as 0, 0, so callers need no separate result for it.
    rva = 0;
    size = 0;
    if (index >= numberOfRvaAndSizes) {
        return;
    }
    // Entries are 8 bytes each, an address and a size; entry 2 lies 96 + 16 = 112 bytes into the
    // optional header.
    size_t at = optionalOffset + OPTIONAL_FIXED_BYTES + 8 * static_cast<size_t>(index);
    // The image keeps no link to the file it was parsed from, so the range is checked against the
    // bytes passed in.
    if (!Fits(file.size(), at, 8)) {
        return;
    }
    rva = GetLe32(file.data(), at);
    size = GetLe32(file.data(), at + 4);
}

uint64_t PeImage::RawEnd() const {
    // Starting from the headers gives a sensible end for an image whose sections have no raw data.
    uint64_t end = sizeOfHeaders;
    for (const PeSection& section : sections) {
        // The file pointer of a section without raw data means nothing and must not push the end
        // out. The maximum is taken because table order need not be file order.
        if (section.sizeOfRawData != 0) {
            end = std::max<uint64_t>(end, static_cast<uint64_t>(section.pointerToRawData) + section.sizeOfRawData);
        }
    }
    return end;
}

// The first section with exactly this name, or null. The pointer leads into sections and is lost
// when that vector changes.
const PeSection* PeImage::FindSection(const std::string& name) const {
    for (const PeSection& section : sections) {
        if (section.name == name) {
            return &section;
        }
    }
    return nullptr;
}

bool ParsePeImage(const std::vector<uint8_t>& file, PeImage& image, std::string& error) {
    const uint8_t* bytes = file.data();
    const size_t size = file.size();
    // Drops results of an earlier parse. After a failure the image may be partly filled, so it is
    // only of use when the result is true.
    image = PeImage();
    // 64 bytes is the size of the DOS header, whose last field, at offset 60, is read next.
    if (size < 64 || bytes[0] != 'M' || bytes[1] != 'Z') {
        error = "not a PE32 image: no MZ header";
        return false;
    }
    const uint32_t lfanew = GetLe32(bytes, 60);
    // 24 bytes cover the signature (4) and the COFF file header (20), so the fixed offsets up to
    // lfanew + 20 below need no further check.
    if (!Fits(size, lfanew, 24) || std::memcmp(bytes + lfanew, "PE\0\0", 4) != 0) {
        error = "not a PE32 image: no PE signature";
        return false;
    }
    image.ntOffset = lfanew;
    const uint16_t numberOfSections = GetLe16(bytes, lfanew + 6);
    image.pointerToSymbolTable = GetLe32(bytes, lfanew + 8);
    image.sizeOfOptionalHeader = GetLe16(bytes, lfanew + 20);
    image.optionalOffset = lfanew + 24;
    // Just the two bytes of the magic are required at first, so that a 64-bit image gets its own
    // message before the PE32 size rules are applied.
    if (image.sizeOfOptionalHeader < 2 || !Fits(size, image.optionalOffset, 2)) {
        error = "not a PE32 image: no optional header";
        return false;
    }
    const uint16_t magic = GetLe16(bytes, image.optionalOffset);
    if (magic == 0x20B) {
        error = "not a PE32 image: a 64-bit (PE32+) image";
        return false;
    }
    if (magic != 0x10B) {
        error = "not a PE32 image: optional header magic is not 0x10B";
        return false;
    }
    if (image.sizeOfOptionalHeader < OPTIONAL_FIXED_BYTES ||
        !Fits(size, image.optionalOffset, image.sizeOfOptionalHeader)) {
        error = "not a PE32 image: optional header cut short";
        return false;
    }
    const size_t opt = image.optionalOffset;
    image.sizeOfInitializedData = GetLe32(bytes, opt + 8);
    image.sectionAlignment = GetLe32(bytes, opt + 32);
    image.fileAlignment = GetLe32(bytes, opt + 36);
    image.sizeOfImage = GetLe32(bytes, opt + 56);
    image.sizeOfHeaders = GetLe32(bytes, opt + 60);
    image.checkSumOffset = opt + 64;
    image.checkSum = GetLe32(bytes, opt + 64);
    // The declared count is limited to the entries the optional header has room for. A header of
    // 224 bytes holds (224 - 96) / 8 = 16; with 112 bytes just 2 remain, whatever the field says.
    // The size check above keeps the subtraction from wrapping.
    image.numberOfRvaAndSizes = std::min<uint32_t>(
        GetLe32(bytes, opt + 92), (image.sizeOfOptionalHeader - OPTIONAL_FIXED_BYTES) / 8);
    if (!IsPowerOfTwo(image.fileAlignment) || !IsPowerOfTwo(image.sectionAlignment)) {
        error = "damaged PE32 image: file or section alignment is not a power of two";
        return false;
    }
    if (image.sizeOfHeaders > size) {
        error = "damaged PE32 image: SizeOfHeaders runs past the end of the file";
        return false;
    }
    // The section table follows the optional header at its declared size, which need not be the
    // usual one.
    image.sectionTableOffset = opt + image.sizeOfOptionalHeader;
    if (!Fits(size, image.sectionTableOffset, PE_SECTION_HEADER_SIZE * static_cast<uint64_t>(numberOfSections))) {
        error = "damaged PE32 image: the section table runs past the end of the file";
        return false;
    }
    for (unsigned i = 0; i < numberOfSections; ++i) {
        const size_t at = image.sectionTableOffset + PE_SECTION_HEADER_SIZE * i;
        PeSection section;
        section.headerOffset = at;
        const char* name = reinterpret_cast<const char*>(bytes + at);
        // A name of eight characters fills the field and has no NUL, so the length must be
        // bounded.
        section.name.assign(name, strnlen(name, 8));
        section.virtualSize = GetLe32(bytes, at + 8);
        section.virtualAddress = GetLe32(bytes, at + 12);
        section.sizeOfRawData = GetLe32(bytes, at + 16);
        section.pointerToRawData = GetLe32(bytes, at + 20);
        section.characteristics = GetLe32(bytes, at + 36);
        // Raw data must lie wholly in the file, which lets later code copy it by pointer and size.
        // A section without raw data passes with any pointer.
        if (section.sizeOfRawData != 0 && !Fits(size, section.pointerToRawData, section.sizeOfRawData)) {
            error = "damaged PE32 image: the raw data of section " + section.name +
                    " runs past the end of the file";
            return false;
        }
        image.sections.push_back(section);
    }
    return true;
}

// Adds the file up as 16-bit little-endian words, folding each carry back into the low half, and
// finally adds the file length. For example 0xFFFF + 0x0002 = 0x10001 folds to 0x0002. The
// checksum field counts as zero, so the result does not depend on the value stored there.
uint32_t ComputePeChecksum(const std::vector<uint8_t>& file, size_t checkSumOffset) {
    uint64_t sum = 0;
    const size_t size = file.size();
    for (size_t i = 0; i < size; i += 2) {
        uint32_t low = file[i];
        // The last byte of a file of odd length is paired with a zero.
        uint32_t high = i + 1 < size ? file[i + 1] : 0;
        // The two bytes of a word are tested separately, so the field is left out correctly even
        // when it starts at an odd offset.
        if (i >= checkSumOffset && i < checkSumOffset + 4) {
            low = 0;
        }
        if (i + 1 >= checkSumOffset && i + 1 < checkSumOffset + 4) {
            high = 0;
        }
        sum += low | (high << 8);
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint32_t>(sum + size);
}

namespace {

// One node of the version-information tree: wLength, wValueLength, wType, key, value,
// children; every part starts on a 32-bit boundary counted from the start of the block.
struct VersionNode {
    size_t end = 0;          // one past the node's last byte
    // As declared, counted in 16-bit units for type 1 and in bytes otherwise; valueBytes is the
    // checked length in bytes.
    uint16_t valueLength = 0;
    uint16_t type = 0;
    std::u16string key;
    size_t valueOffset = 0;
    size_t valueBytes = 0;   // as far as the node holds them
    // Where the first child would start; equal to end when there is none. Like the other offsets
    // it counts from the start of the block.
    size_t children = 0;
};

size_t Align4(size_t offset) {
    return (offset + 3) & ~static_cast<size_t>(3);
}

// Reads the node at offset at. The caller passes the parent's end as limit, so a child cannot
// reach beyond its parent.
bool ParseNode(const uint8_t* block, size_t limit, size_t at, VersionNode& node) {
    if (!Fits(limit, at, 6)) {
        return false;
    }
    const uint16_t length = GetLe16(block, at);
    // A length below the six header bytes is refused; this also guarantees that a walk over
    // siblings moves forward.
    if (length < 6 || !Fits(limit, at, length)) {
        return false;
    }
    node.end = at + length;
    node.valueLength = GetLe16(block, at + 2);
    node.type = GetLe16(block, at + 4);
    node.key.clear();
    size_t cursor = at + 6;
    for (;;) {
        if (cursor + 2 > node.end) {
            return false;  // key without its NUL
        }
        const char16_t unit = GetLe16(block, cursor);
        cursor += 2;
        if (unit == 0) {
            break;
        }
        node.key.push_back(unit);
    }
    // Rounding up can step past the node's end, so the offset is held to it; otherwise the
    // subtraction below would wrap. For the root, 6 header bytes and 32 bytes of key end at 38, so
    // the value starts at 40.
    node.valueOffset = std::min(Align4(cursor), node.end);
    const size_t declared = node.type == 1 ? 2 * static_cast<size_t>(node.valueLength) : node.valueLength;
    // A value length that claims more than the node holds is cut, not refused. The root's 52-byte
    // value runs from 40 to 92, where its children begin.
    node.valueBytes = std::min(declared, node.end - node.valueOffset);
    node.children = std::min(Align4(node.valueOffset + node.valueBytes), node.end);
    return true;
}

char16_t Lower(char16_t unit) {
    // Folds ASCII letters only, which is enough for the keys looked up here.
    return unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit - u'A' + u'a') : unit;
}

bool SameKey(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (Lower(a[i]) != Lower(b[i])) {
            return false;
        }
    }
    return true;
}

// The first child of parent named key.
bool FindChild(const uint8_t* block, const VersionNode& parent, const std::u16string& key,
               VersionNode& child) {
    size_t at = parent.children;
    // Fewer than six bytes left cannot hold another node, so trailing padding ends the search.
    while (at + 6 <= parent.end) {
        // The length of a damaged node cannot be used to find its next sibling, so the search ends
        // there.
        if (!ParseNode(block, parent.end, at, child)) {
            return false;
        }
        if (SameKey(child.key, key)) {
            return true;
        }
        at = Align4(child.end);
    }
    return false;
}

bool ParseRoot(const uint8_t* block, size_t size, VersionNode& root) {
    // The root's key is compared exactly, unlike the keys of children, which match in either case.
    return ParseNode(block, size, 0, root) && root.key == u"VS_VERSION_INFO";
}

}  // namespace

bool FindVersionString(const uint8_t* block, size_t size, const std::u16string& key,
                       VersionString& value) {
    VersionNode root;
    VersionNode varInfo;
    VersionNode translation;
    if (!ParseRoot(block, size, root) || !FindChild(block, root, u"VarFileInfo", varInfo) ||
        !FindChild(block, varInfo, u"Translation", translation) || translation.valueBytes < 4) {
        return false;
    }
    static const char16_t HEX[] = u"0123456789abcdef";
    // The string table is named after the first translation: the language in the upper half, the
    // code page in the lower. Language 0x0409 with code page 0x04B0 gives 0x040904B0 and the key
    // "040904b0". Further translations are not tried.
    const uint32_t pair = (static_cast<uint32_t>(GetLe16(block, translation.valueOffset)) << 16) |
                          GetLe16(block, translation.valueOffset + 2);
    std::u16string tableKey;
    for (int shift = 28; shift >= 0; shift -= 4) {
        tableKey.push_back(HEX[(pair >> shift) & 0xF]);
    }
    VersionNode stringInfo;
    VersionNode table;
    VersionNode text;
    if (!FindChild(block, root, u"StringFileInfo", stringInfo) ||
        !FindChild(block, stringInfo, tableKey, table) || !FindChild(block, table, key, text)) {
        return false;
    }
    // The result is a position within block, not a copy. The units include the terminating NUL
    // when the node's value length counts it.
    value.valueOffset = text.valueOffset;
    value.units = text.valueBytes / 2;
    return true;
}

bool ReadFixedVersions(const uint8_t* block, size_t size, uint64_t& productVersion,
                       uint64_t& fileVersion) {
    VersionNode root;
    // 52 bytes is the size of VS_FIXEDFILEINFO, and 0xFEEF04BD is its signature. The outputs are
    // written only after both checks.
    if (!ParseRoot(block, size, root) || root.valueBytes < 52 ||
        GetLe32(block, root.valueOffset) != 0xFEEF04BDu) {
        return false;
    }
    const size_t v = root.valueOffset;
    fileVersion = (static_cast<uint64_t>(GetLe32(block, v + 8)) << 32) | GetLe32(block, v + 12);
    productVersion = (static_cast<uint64_t>(GetLe32(block, v + 16)) << 32) | GetLe32(block, v + 20);
    return true;
}

void ReadFileVersions(const std::vector<uint8_t>& file, uint64_t& productVersion,
                      uint64_t& fileVersion) {
    productVersion = 0;
    fileVersion = 0;
    size_t offset = 0;
    size_t length = 0;
    // The block offset and length found in the file bound everything read afterwards. A file
    // without usable version information is no error and yields zero for both versions.
    if (!pe::FindVersionResource(file.data(), file.size(), &offset, &length) ||
        !ReadFixedVersions(file.data() + offset, length, productVersion, fileVersion)) {
        productVersion = 0;
        fileVersion = 0;
    }
}

}  // namespace writer
