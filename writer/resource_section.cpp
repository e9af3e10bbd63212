// Resource section layout and placement. The tree is written in three passes over one
// sorted copy: sizes, then positions, then bytes.
#include "writer/resource_section.h"

#include "host/bytes.h"
#include "host/pe_resource.h"

#include <algorithm>
#include <cstring>

namespace writer {
namespace {

// Puts a new resource tree into a PE32 image and returns the edited copy. ReplaceResourceSection
// first refuses images it cannot edit, then lets RebuildInPlace regrow the existing resource
// section. When that gives an empty result, it appends a new section and retires the old one if
// nothing else uses it. Both ways call SerializeResourceTree with the section's final address,
// since the tree stores absolute RVAs for its data. The checksum is written last, and refusals are
// thrown as ResourceSectionError.
const uint32_t SECTION_INITIALIZED_DATA = 0x00000040u;
// Readable initialized data: the flags of a new section when no existing section held the old
// tree.
const uint32_t SECTION_READABLE_DATA = 0x40000040u;


[[noreturn]] void Refuse(const std::string& message) {
    throw ResourceSectionError(message);
}

// The PE format wants the entries of each directory in key order, and lookups rely on it. Sorting
// a copy leaves the caller's tree alone. Equal keys keep their input order and are not merged.
pe::ResourceTree Sorted(const pe::ResourceTree& tree) {
    pe::ResourceTree sorted = tree;
    auto byKey = [](const auto& a, const auto& b) { return a.key < b.key; };
    std::stable_sort(sorted.types.begin(), sorted.types.end(), byKey);
    for (pe::ResourceType& type : sorted.types) {
        std::stable_sort(type.names.begin(), type.names.end(), byKey);
        for (pe::ResourceName& name : type.names) {
            std::stable_sort(name.languages.begin(), name.languages.end(),
                             [](const pe::ResourceLanguage& a, const pe::ResourceLanguage& b) {
                                 return a.language < b.language;
                             });
        }
    }
    return sorted;
}

// Offsets and addresses in the section are 32-bit fields, so a larger value must be refused before
// it is narrowed.
size_t Check32(uint64_t value) {
    if (value > 0xFFFFFFFFull) Refuse("the resource tree would be larger than 4 GiB");
    return static_cast<size_t>(value);
}

// Holds the output while it is filled. The buffer has its full size from the start, so each part
// can be stored at its computed position in any order. The tree is only referred to and must
// outlive the writer.
struct Writer {
    std::vector<uint8_t> out;
    const pe::ResourceTree& tree;
    size_t stringAt = 0;  // where the next name goes

    // Writes one directory header. All directories get the same characteristics, time stamp and
    // version, taken from the tree. The named entries are counted separately because they precede
    // the numbered ones.
    void Table(size_t at, uint16_t named, uint16_t ids) {
        pe::PutLe32(out, at, tree.characteristics);
        pe::PutLe32(out, at + 4, tree.timeDateStamp);
        pe::PutLe16(out, at + 8, tree.majorVersion);
        pe::PutLe16(out, at + 10, tree.minorVersion);
        pe::PutLe16(out, at + 12, named);
        pe::PutLe16(out, at + 14, ids);
    }

    // Returns the first word of a directory entry. A numeric key is used directly; a name is first
    // written to the string area as a 16-bit length and its UTF-16 units without a NUL, then
    // referred to by offset. A name of 4 units takes 10 bytes. Each call for a name uses up space,
    // so it must be made once per entry.
    uint32_t Key(const pe::ResourceKey& key) {
        if (!key.named) return key.id;
        const size_t at = stringAt;
        pe::PutLe16(out, at, static_cast<uint16_t>(key.name.size()));
        for (size_t i = 0; i < key.name.size(); ++i) pe::PutLe16(out, at + 2 + 2 * i, key.name[i]);
        stringAt += 2 + 2 * key.name.size();
        // The top bit that marks a subdirectory in an entry's second word marks a name in its
        // first.
        return pe::RESOURCE_SUBDIRECTORY | static_cast<uint32_t>(at);
    }
};

// The narrowing holds because the callers have already refused lists of more than 65535 items.
template <typename T>
uint16_t CountNamed(const std::vector<T>& items) {
    return static_cast<uint16_t>(std::count_if(items.begin(), items.end(), [](const T& i) { return i.key.named; }));
}

}  // namespace

// Lays the section out as tables, names, data entries and data. Offsets between the parts count
// from the section start; only the data entries hold addresses, so the result is valid just for
// the given rva. One type with one name and one language, all numeric, gives tables at 0, 24 and
// 48, the data entry at 72 and the data at 88.
std::vector<uint8_t> SerializeResourceTree(const pe::ResourceTree& input, uint32_t rva) {
    const pe::ResourceTree tree = Sorted(input);
    // Sizes: the tables of the three levels, the names, the data entries, the data.
    uint64_t tables = pe::RESOURCE_DIRECTORY_BYTES + pe::RESOURCE_ENTRY_BYTES * static_cast<uint64_t>(tree.types.size());
    uint64_t strings = 0;
    uint64_t leaves = 0;
    for (const pe::ResourceType& type : tree.types) {
        // Directory headers store their entry counts in 16 bits.
        if (type.names.size() > 0xFFFF) Refuse("more than 65535 names under one type");
        tables += pe::RESOURCE_DIRECTORY_BYTES + pe::RESOURCE_ENTRY_BYTES * static_cast<uint64_t>(type.names.size());
        if (type.key.named) strings += 2 + 2 * type.key.name.size();
        for (const pe::ResourceName& name : type.names) {
            if (name.languages.size() > 0xFFFF) Refuse("more than 65535 languages under one name");
            tables += pe::RESOURCE_DIRECTORY_BYTES + pe::RESOURCE_ENTRY_BYTES * static_cast<uint64_t>(name.languages.size());
            if (name.key.named) strings += 2 + 2 * name.key.name.size();
            leaves += name.languages.size();
        }
    }
    if (tree.types.size() > 0xFFFF) Refuse("more than 65535 resource types");
    // Names are made of 2-byte units and can end off a 4-byte boundary, while data entries hold
    // 32-bit fields.
    const uint64_t dataEntries = pe::AlignUp(tables + strings, 4);
    uint64_t end = dataEntries + pe::RESOURCE_DATA_ENTRY_BYTES * leaves;
    for (const pe::ResourceType& type : tree.types) {
        for (const pe::ResourceName& name : type.names) {
            for (const pe::ResourceLanguage& language : name.languages) {
                // Each item starts on an 8-byte boundary. This must match the rounding in the
                // writing loop below, or the buffer would have the wrong size. From 100, an item
                // of 10 bytes occupies 104 to 114 and the next starts at 120.
                end = pe::AlignUp(end, 8) + language.data.size();
            }
        }
    }
    // The check covers the end address rather than the length alone, because every rva + data
    // stored below has to fit in 32 bits. The zero fill supplies the padding and the reserved last
    // word of each data entry. Names start where the tables end.
    Writer w{std::vector<uint8_t>(Check32(static_cast<uint64_t>(rva) + end) - rva, 0), tree, Check32(tables)};

    // Tables breadth-first: the root, every type's table, every name's table.
    size_t typeTable = pe::RESOURCE_DIRECTORY_BYTES + pe::RESOURCE_ENTRY_BYTES * tree.types.size();
    // Name tables begin after the last type table. From here both positions advance in the same
    // order as the loops, so each entry points to the table about to be written.
    size_t nameTable = typeTable;
    for (const pe::ResourceType& type : tree.types) nameTable += pe::RESOURCE_DIRECTORY_BYTES + pe::RESOURCE_ENTRY_BYTES * type.names.size();
    size_t entry = static_cast<size_t>(dataEntries);
    size_t data = static_cast<size_t>(dataEntries + pe::RESOURCE_DATA_ENTRY_BYTES * leaves);
    w.Table(0, CountNamed(tree.types), static_cast<uint16_t>(tree.types.size() - CountNamed(tree.types)));
    for (size_t t = 0; t < tree.types.size(); ++t) {
        const pe::ResourceType& type = tree.types[t];
        pe::PutLe32(w.out, pe::RESOURCE_DIRECTORY_BYTES + pe::RESOURCE_ENTRY_BYTES * t, w.Key(type.key));
        pe::PutLe32(w.out, pe::RESOURCE_DIRECTORY_BYTES + pe::RESOURCE_ENTRY_BYTES * t + 4, pe::RESOURCE_SUBDIRECTORY | static_cast<uint32_t>(typeTable));
        w.Table(typeTable, CountNamed(type.names), static_cast<uint16_t>(type.names.size() - CountNamed(type.names)));
        for (size_t n = 0; n < type.names.size(); ++n) {
            const pe::ResourceName& name = type.names[n];
            const size_t at = typeTable + pe::RESOURCE_DIRECTORY_BYTES + pe::RESOURCE_ENTRY_BYTES * n;
            pe::PutLe32(w.out, at, w.Key(name.key));
            pe::PutLe32(w.out, at + 4, pe::RESOURCE_SUBDIRECTORY | static_cast<uint32_t>(nameTable));
            // Languages are identified by number alone, so this table has no named entries.
            w.Table(nameTable, 0, static_cast<uint16_t>(name.languages.size()));
            for (size_t l = 0; l < name.languages.size(); ++l) {
                const pe::ResourceLanguage& language = name.languages[l];
                const size_t languageAt = nameTable + pe::RESOURCE_DIRECTORY_BYTES + pe::RESOURCE_ENTRY_BYTES * l;
                pe::PutLe32(w.out, languageAt, language.language);
                // Without the subdirectory bit the offset leads to a data entry, which ends the
                // descent.
                pe::PutLe32(w.out, languageAt + 4, static_cast<uint32_t>(entry));
                data = static_cast<size_t>(pe::AlignUp(data, 8));
                // Unlike the other references in the tree, this one is an address in the loaded
                // image and not an offset in the section.
                pe::PutLe32(w.out, entry, static_cast<uint32_t>(rva + data));
                pe::PutLe32(w.out, entry + 4, static_cast<uint32_t>(language.data.size()));
                pe::PutLe32(w.out, entry + 8, language.codePage);
                // An empty last item can have data equal to the buffer size, where indexing would
                // be out of range.
                if (!language.data.empty()) std::memcpy(&w.out[data], language.data.data(), language.data.size());
                data += language.data.size();
                entry += pe::RESOURCE_DATA_ENTRY_BYTES;
            }
            nameTable += pe::RESOURCE_DIRECTORY_BYTES + pe::RESOURCE_ENTRY_BYTES * name.languages.size();
        }
        typeTable += pe::RESOURCE_DIRECTORY_BYTES + pe::RESOURCE_ENTRY_BYTES * type.names.size();
    }
    return w.out;
}

namespace {

const uint32_t PE_DIRECTORY_BASE_RELOCATIONS = 5;

// Tests whether the two ranges overlap, with 64-bit sums so that large fields cannot wrap. For a
// section from 0x1000 to 0x1200, a directory of 0x20 bytes at 0x11F0 counts as inside and one at
// 0x1200 does not. An empty directory is in no section.
bool DirectoryIn(const pe::PeDirectory& d, const pe::PeSection& s) {
    const uint64_t end = static_cast<uint64_t>(s.virtualAddress) + std::max(s.virtualSize, s.sizeOfRawData);
    return d.size != 0 && d.rva < end && static_cast<uint64_t>(d.rva) + d.size > s.virtualAddress;
}

// The tree rebuilt in its own section, which grows or shrinks; the sections after it move
// along in memory and in the file. Only when that section holds nothing but the tree and
// what follows it is movable: sections that no data directory names but the base
// relocations, whose blocks name pages of the sections before. Empty when it cannot be.
std::vector<uint8_t> RebuildInPlace(const std::vector<uint8_t>& input, const pe::PeImage& image,
                                    const pe::ResourceTree& tree) {
    const pe::PeDirectory old = image.Directory(pe::PE_DIRECTORY_RESOURCE);
    // The section count stands for "not found".
    size_t home = image.sections.size();
    for (size_t i = 0; i < image.sections.size(); ++i) {
        if (old.rva != 0 && DirectoryIn(old, image.sections[i])) home = i;
    }
    if (home == image.sections.size()) return {};
    for (size_t i = home; i < image.sections.size(); ++i) {
        const pe::PeSection& s = image.sections[i];
        // The later sections are written back one after the other, so they must already be in
        // ascending order both in memory and in the file.
        if (i > home && (s.virtualAddress <= image.sections[i - 1].virtualAddress ||
                         s.pointerToRawData < image.sections[i - 1].pointerToRawData)) {
            return {};
        }
        for (uint32_t d = 0; d < image.directories.size(); ++d) {
            // The security entry holds a file offset instead of an RVA, so comparing it with
            // section addresses would mean nothing.
            if (d == pe::PE_DIRECTORY_SECURITY || !DirectoryIn(image.directories[d], s)) continue;
            // The home section may hold the resource directory alone, and a later one the base
            // relocations alone. Other directories can contain addresses that would be wrong after
            // a move.
            if (i == home ? d != pe::PE_DIRECTORY_RESOURCE : d != PE_DIRECTORY_BASE_RELOCATIONS) return {};
        }
    }
    const pe::PeSection& r = image.sections[home];
    // The section keeps its address; only its length changes.
    const std::vector<uint8_t> section = SerializeResourceTree(tree, r.virtualAddress);
    const uint64_t raw = pe::AlignUp(section.size(), image.fileAlignment);
    // Copies the headers and all data in front of the section; the header fields are then
    // corrected in this copy.
    std::vector<uint8_t> out(input.begin(), input.begin() + r.pointerToRawData);
    out.insert(out.end(), section.begin(), section.end());
    out.resize(static_cast<size_t>(r.pointerToRawData + raw), 0);
    // The virtual size is exact, the raw size rounded to the file alignment. A tree of 0x1234
    // bytes with file alignment 0x200 takes 0x1400 bytes in the file.
    pe::PutLe32(out, r.headerOffset + 8, static_cast<uint32_t>(section.size()));
    pe::PutLe32(out, r.headerOffset + 16, static_cast<uint32_t>(raw));
    // The next section starts at the following aligned address: 0x5000 + 0x1234 with alignment
    // 0x1000 gives 0x7000.
    uint64_t va = pe::AlignUp(static_cast<uint64_t>(r.virtualAddress) + section.size(), image.sectionAlignment);
    uint64_t imageEnd = va;
    const size_t directories = image.optionalOffset + 96;
    for (size_t i = home + 1; i < image.sections.size(); ++i) {
        const pe::PeSection& s = image.sections[i];
        const uint64_t pointer = out.size();
        out.insert(out.end(), input.begin() + s.pointerToRawData, input.begin() + s.pointerToRawData + s.sizeOfRawData);
        const pe::PeDirectory relocations = image.Directory(PE_DIRECTORY_BASE_RELOCATIONS);
        if (DirectoryIn(relocations, s)) {
            // The directory moves with its section and keeps its distance from the section's
            // start. All old values come from image, which is not changed, so earlier writes to
            // out do not disturb the calculation.
            pe::PutLe32(out, directories + 8 * PE_DIRECTORY_BASE_RELOCATIONS,
                    static_cast<uint32_t>(va + (relocations.rva - s.virtualAddress)));
        }
        pe::PutLe32(out, s.headerOffset + 12, static_cast<uint32_t>(va));
        // A section without raw data gets a zero pointer, as it has no place in the file.
        pe::PutLe32(out, s.headerOffset + 20, s.sizeOfRawData == 0 ? 0 : static_cast<uint32_t>(pointer));
        va = pe::AlignUp(va + std::max(s.virtualSize, s.sizeOfRawData), image.sectionAlignment);
        imageEnd = va;
    }
    // Some values were already narrowed to 32 bits above; throwing here keeps such an image from
    // being returned.
    if (out.size() > 0xFFFFFFFFull || imageEnd > 0xFFFFFFFFull) Refuse("the image would be larger than 4 GiB");
    // Replaces the section's old raw size by the new one in the total: 0x3000 with a section going
    // from 0x1000 to 0x1400 becomes 0x3400.
    const uint64_t initialized = static_cast<uint64_t>(image.sizeOfInitializedData) + raw - r.sizeOfRawData;
    pe::PutLe32(out, image.optionalOffset + 8, static_cast<uint32_t>(initialized));
    pe::PutLe32(out, image.optionalOffset + 56, static_cast<uint32_t>(imageEnd));
    pe::PutLe32(out, directories + 8 * pe::PE_DIRECTORY_RESOURCE, r.virtualAddress);
    pe::PutLe32(out, directories + 8 * pe::PE_DIRECTORY_RESOURCE + 4, static_cast<uint32_t>(section.size()));
    // The checksum covers the whole file, so this must come after every other change.
    pe::PutLe32(out, image.checkSumOffset, pe::ComputePeChecksum(out, image.checkSumOffset));
    return out;
}

}  // namespace

std::vector<uint8_t> ReplaceResourceSection(const std::vector<uint8_t>& input, const pe::ResourceTree& tree) {
    pe::PeImage image;
    std::string error;
    if (!pe::ReadWholePeImage(input, image, error)) Refuse(error);
    // A signature covers the image's contents and would no longer match after the edit.
    if (image.Directory(pe::PE_DIRECTORY_SECURITY).size != 0) {
        Refuse("carries a signature; brand the loader before signing");
    }
    // Trailing data belongs to no section, and the in-place rebuild copies only headers and
    // sections, so it would be lost.
    if (input.size() > image.RawEnd()) {
        Refuse("has " + std::to_string(input.size() - image.RawEnd()) + " bytes after its last section");
    }
    // The directory entry must exist, since both ways store the new address and size in it.
    if (image.numberOfRvaAndSizes <= pe::PE_DIRECTORY_RESOURCE) {
        Refuse("its optional header has no resource data directory");
    }
    std::vector<uint8_t> rebuilt = RebuildInPlace(input, image, tree);
    if (!rebuilt.empty()) return rebuilt;
    const size_t count = image.sections.size();
    const size_t header = image.sectionTableOffset + pe::PE_SECTION_HEADER_SIZE * count;
    // The new section header must end before the declared header area ends and before the first
    // raw data, whichever comes sooner.
    uint64_t headerLimit = image.sizeOfHeaders;
    for (const pe::PeSection& section : image.sections) {
        if (section.sizeOfRawData != 0) headerLimit = std::min<uint64_t>(headerLimit, section.pointerToRawData);
    }
    if (header + pe::PE_SECTION_HEADER_SIZE > headerLimit || count + 1 > 0xFFFF) {
        Refuse("no room in the header area for the header of the new resource section");
    }
    // Bytes other than zero here belong to something else that the new header would overwrite.
    for (size_t i = header; i < header + pe::PE_SECTION_HEADER_SIZE; ++i) {
        if (input[i] != 0) Refuse("no room for the new resource section's header: the bytes after the section table are in use");
    }

    // The new section goes above everything in memory: SizeOfImage gives the starting point, and
    // each section's own end can raise it. A virtual size of zero means that the raw size counts.
    uint64_t va = pe::AlignUp(image.sizeOfImage, image.sectionAlignment);
    for (const pe::PeSection& section : image.sections) {
        const uint64_t extent = section.virtualSize != 0 ? section.virtualSize : section.sizeOfRawData;
        va = std::max(va, pe::AlignUp(static_cast<uint64_t>(section.virtualAddress) + extent, image.sectionAlignment));
    }
    const uint64_t pointer = pe::AlignUp(image.RawEnd(), image.fileAlignment);
    if (va > 0xFFFFFFFFull) Refuse("no address room for another section");
    const std::vector<uint8_t> section = SerializeResourceTree(tree, static_cast<uint32_t>(va));
    const uint64_t raw = pe::AlignUp(section.size(), image.fileAlignment);
    const uint64_t imageEnd = pe::AlignUp(va + section.size(), image.sectionAlignment);
    const uint64_t initialized = static_cast<uint64_t>(image.sizeOfInitializedData) + raw;
    // All totals are tested before they are narrowed and stored in the 32-bit header fields.
    if (pointer + raw > 0xFFFFFFFFull || imageEnd > 0xFFFFFFFFull || initialized > 0xFFFFFFFFull) {
        Refuse("the image would be larger than a PE32 image can be (4 GiB)");
    }

    std::vector<uint8_t> out(input);
    // The old home of the tree: retired when the resource directory is all it holds.
    const pe::PeDirectory old = image.Directory(pe::PE_DIRECTORY_RESOURCE);
    // Used when no section contains the old tree; otherwise the new section takes over the flags
    // of the one that did.
    uint32_t characteristics = SECTION_READABLE_DATA;
    for (const pe::PeSection& s : image.sections) {
        const uint64_t sEnd = static_cast<uint64_t>(s.virtualAddress) + std::max(s.virtualSize, s.sizeOfRawData);
        // The old tree's section is the one that contains the directory's start address.
        if (old.rva == 0 || old.rva < s.virtualAddress || old.rva >= sEnd) continue;
        characteristics = s.characteristics | SECTION_INITIALIZED_DATA;
        bool shared = false;
        for (uint32_t i = 0; i < image.directories.size(); ++i) {
            const pe::PeDirectory d = image.directories[i];
            // Another directory reaching into this section means that its contents are still
            // needed, so it is left as it is.
            if (i != pe::PE_DIRECTORY_RESOURCE && i != pe::PE_DIRECTORY_SECURITY && d.size != 0 && d.rva < sEnd &&
                static_cast<uint64_t>(d.rva) + d.size > s.virtualAddress) {
                shared = true;
            }
        }
        if (!shared) {
            // The retired section is wiped and renamed, but its header keeps its addresses and
            // sizes, so no other section has to move.
            std::fill(out.begin() + s.pointerToRawData, out.begin() + s.pointerToRawData + s.sizeOfRawData, 0);
            // The whole 8-byte name field is cleared first, so that nothing of a longer old name
            // remains behind the new one.
            std::memset(&out[s.headerOffset], 0, 8);
            std::memcpy(&out[s.headerOffset], RETIRED_RESOURCE_SECTION_NAME, sizeof RETIRED_RESOURCE_SECTION_NAME - 1);
        }
    }
    // Pads to the file alignment. This cannot cut anything off, because input longer than RawEnd
    // was refused and pointer is at least RawEnd.
    out.resize(static_cast<size_t>(pointer), 0);
    out.insert(out.end(), section.begin(), section.end());
    out.resize(static_cast<size_t>(pointer + raw), 0);

    // The relocation and line number fields are not set below and stay zero.
    std::memset(&out[header], 0, pe::PE_SECTION_HEADER_SIZE);
    std::memcpy(&out[header], RESOURCE_SECTION_NAME, sizeof RESOURCE_SECTION_NAME - 1);
    pe::PutLe32(out, header + 8, static_cast<uint32_t>(section.size()));
    pe::PutLe32(out, header + 12, static_cast<uint32_t>(va));
    pe::PutLe32(out, header + 16, static_cast<uint32_t>(raw));
    pe::PutLe32(out, header + 20, static_cast<uint32_t>(pointer));
    pe::PutLe32(out, header + 36, characteristics);
    // The section count in the file header makes the new header part of the table.
    pe::PutLe16(out, image.ntOffset + 6, static_cast<uint16_t>(count + 1));
    pe::PutLe32(out, image.optionalOffset + 8, static_cast<uint32_t>(initialized));
    pe::PutLe32(out, image.optionalOffset + 56, static_cast<uint32_t>(imageEnd));
    const size_t directory = image.optionalOffset + 96 + 8 * pe::PE_DIRECTORY_RESOURCE;
    pe::PutLe32(out, directory, static_cast<uint32_t>(va));
    pe::PutLe32(out, directory + 4, static_cast<uint32_t>(section.size()));
    // Comes last because the sum covers all the header fields written above.
    pe::PutLe32(out, image.checkSumOffset, pe::ComputePeChecksum(out, image.checkSumOffset));
    return out;
}

}  // namespace writer
