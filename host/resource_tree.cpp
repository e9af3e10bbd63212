// The resource tree reader: one table reader used at each of the three levels, names read
// from the string area, data entries mapped through the section table.
#include "host/resource_tree.h"

#include <algorithm>

namespace pe {
namespace {


// Turns the resource directory of a PE image in memory into an owned tree of types, names and
// languages. ReadResourceTree finds the section holding the directory and sets up one Walk, which
// the table, key and leaf readers share. Offsets to tables, names and data entries count from the
// start of the Walk's area, while a resource's own bytes are found by RVA through the image. A
// reader that fails leaves its text in the Walk and returns false, which stops the loops; the
// caller then gets that text and an empty tree.
struct Walk {
    const uint8_t* file;
    size_t size;
    const PeImage* image;
    const uint8_t* area;   // the resource directory's first byte
    size_t areaBytes;      // from there to the end of its section's bytes in the file
    size_t leaves = 0;
    std::string error;
};

// Subtracts only once offset is known to be at most size, so nothing can wrap. With size 100,
// offset 96 and length 4 fit, but length 5 does not.
bool Fits(size_t size, uint64_t offset, uint64_t length) {
    return offset <= size && length <= size - offset;
}

// The result is always false, so a reader can record the reason and fail in one return statement.
bool RecordDamage(Walk& walk, const std::string& message) {
    walk.error = "damaged resource tree: " + message;
    return false;
}

// With the top bit clear the field itself is the id. With it set, the other bits locate a 16-bit
// count followed by that many UTF-16 units: 0x80000120 reads the count at 0x120 and the units from
// 0x122. A count of zero gives a named key with an empty name.
bool ReadKey(Walk& walk, uint32_t field, ResourceKey& key) {
    key = ResourceKey();
    if ((field & RESOURCE_SUBDIRECTORY) == 0) {
        key.id = field;
        return true;
    }
    const uint32_t at = field & ~RESOURCE_SUBDIRECTORY;
    if (!Fits(walk.areaBytes, at, 2)) {
        return RecordDamage(walk, "a name lies outside the resource section");
    }
    const uint16_t units = GetLe16(walk.area, at);
    if (!Fits(walk.areaBytes, static_cast<uint64_t>(at) + 2, 2ull * units)) {
        return RecordDamage(walk, "a name runs past the resource section");
    }
    key.named = true;
    for (uint16_t i = 0; i < units; ++i) {
        key.name.push_back(static_cast<char16_t>(GetLe16(walk.area, at + 2 + 2 * i)));
    }
    return true;
}

// The table at rel: its entries' key fields and targets.
bool ReadTable(Walk& walk, uint32_t rel, std::vector<std::pair<uint32_t, uint32_t>>& entries,
               ResourceTree* root) {
    if (!Fits(walk.areaBytes, rel, RESOURCE_DIRECTORY_BYTES)) {
        return RecordDamage(walk, "a table lies outside the resource section");
    }
    const uint8_t* table = walk.area + rel;
    // Named and id entries are counted separately but lie in one array. The sum is made in 32
    // bits, as two 16-bit counts can reach 131070.
    const uint32_t count = static_cast<uint32_t>(GetLe16(table, 12)) + GetLe16(table, 14);
    if (!Fits(walk.areaBytes, static_cast<uint64_t>(rel) + RESOURCE_DIRECTORY_BYTES, static_cast<uint64_t>(count) * RESOURCE_ENTRY_BYTES)) {
        return RecordDamage(walk, "a table's entries run past the resource section");
    }
    // Only the call for the root table passes a tree; the same fields of lower tables are dropped.
    if (root != nullptr) {
        root->characteristics = GetLe32(table, 0);
        root->timeDateStamp = GetLe32(table, 4);
        root->majorVersion = GetLe16(table, 8);
        root->minorVersion = GetLe16(table, 10);
    }
    // The caller reuses one vector for all tables of a level, so the previous table's entries must
    // go.
    entries.clear();
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* entry = table + RESOURCE_DIRECTORY_BYTES + RESOURCE_ENTRY_BYTES * i;
        entries.push_back({GetLe32(entry, 0), GetLe32(entry, 4)});
    }
    return true;
}

// The target of an entry at a level above the leaves must be a table, and the reverse.
bool Subtable(Walk& walk, uint32_t target, bool wanted, uint32_t& rel) {
    if (((target & RESOURCE_SUBDIRECTORY) != 0) != wanted) {
        return RecordDamage(walk, wanted ? "a type or name entry points at data" : "a language entry points at a table");
    }
    rel = target & ~RESOURCE_SUBDIRECTORY;
    return true;
}

bool ReadLeaf(Walk& walk, uint32_t rel, ResourceLanguage& leaf) {
    // Counted across the whole walk and before any copying, so a subtable reached by several
    // entries counts each time. Leaf 65536 is still accepted, the next one fails.
    if (++walk.leaves > RESOURCE_LEAF_LIMIT) {
        return RecordDamage(walk, "more than " + std::to_string(RESOURCE_LEAF_LIMIT) + " resources");
    }
    if (!Fits(walk.areaBytes, rel, RESOURCE_DATA_ENTRY_BYTES)) {
        return RecordDamage(walk, "a data entry lies outside the resource section");
    }
    const uint32_t rva = GetLe32(walk.area, rel);
    const uint32_t bytes = GetLe32(walk.area, rel + 4);
    leaf.codePage = GetLe32(walk.area, rel + 8);
    size_t offset = 0;
    // The data entry holds an RVA, not an offset into the area, so the data may lie in another
    // section than the tables.
    if (!walk.image->MapRange(walk.size, rva, bytes, &offset)) {
        return RecordDamage(walk, "a resource's data lies outside the file's sections");
    }
    leaf.data.assign(walk.file + offset, walk.file + offset + bytes);
    return true;
}

}  // namespace

bool operator==(const ResourceKey& a, const ResourceKey& b) {
    // Only the field that named selects is compared; the other one has no say.
    return a.named == b.named && (a.named ? a.name == b.name : a.id == b.id);
}

bool operator<(const ResourceKey& a, const ResourceKey& b) {
    if (a.named != b.named) {
        return a.named;
    }
    // Names compare by unit value with case kept, so "B" (0x42) sorts before "a" (0x61).
    return a.named ? a.name < b.name : a.id < b.id;
}

// The pointer leads into the types vector and dies when that vector reallocates or is replaced. A
// named type never matches, even for id 0.
ResourceType* ResourceTree::FindType(uint32_t id) {
    for (ResourceType& type : types) {
        if (!type.key.named && type.key.id == id) return &type;
    }
    return nullptr;
}

const ResourceType* ResourceTree::FindType(uint32_t id) const {
    // The cast is harmless because the other overload only searches, and the result becomes const
    // again.
    return const_cast<ResourceTree*>(this)->FindType(id);
}

bool ReadResourceTree(const uint8_t* file, size_t size, const PeImage& image, ResourceTree& tree,
                      std::string& error) {
    tree = ResourceTree();
    const PeDirectory directory = image.Directory(PE_DIRECTORY_RESOURCE);
    if (directory.rva == 0 || directory.size == 0) {
        error = "has no resource directory";
        return false;
    }
    // The tables may point anywhere in the section that holds the directory.
    const PeSection* home = nullptr;
    for (const PeSection& section : image.sections) {
        // Takes the bytes that are both mapped and stored, with a virtual size of zero standing
        // for the raw size: virtual 0x1800 and raw 0x2000 give 0x1800.
        const uint32_t extent = std::min(section.virtualSize != 0 ? section.virtualSize : section.sizeOfRawData,
                                         section.sizeOfRawData);
        // The first comparison keeps the subtraction from wrapping.
        if (directory.rva >= section.virtualAddress && directory.rva - section.virtualAddress < extent) {
            home = &section;
        }
    }
    size_t start = 0;
    if (home == nullptr || !image.MapRange(size, directory.rva, RESOURCE_DIRECTORY_BYTES, &start)) {
        error = "damaged resource tree: the resource directory lies outside the file's sections";
        return false;
    }
    // The loop proved that the directory starts below this extent, so the remainder is at least
    // one byte. A section at 0x3000 with extent 0x800 and a directory at 0x3010 leaves 0x7F0
    // bytes.
    const uint32_t extent =
        std::min(home->virtualSize != 0 ? home->virtualSize : home->sizeOfRawData, home->sizeOfRawData);
    // Bounded by the file as well, for headers that were read without checking the sections.
    const size_t areaBytes = std::min<size_t>(extent - (directory.rva - home->virtualAddress), size - start);
    Walk walk{file, size, &image, file + start, areaBytes, 0, ""};

    // Each level needs its own vector, since reading a lower table must not disturb the entries
    // still being looped over above it.
    std::vector<std::pair<uint32_t, uint32_t>> types, names, languages;
    bool ok = ReadTable(walk, 0, types, &tree);
    for (size_t t = 0; ok && t < types.size(); ++t) {
        ResourceType type;
        uint32_t rel = 0;
        // The chain stops at the first failure, so rel is used only after Subtable has set it.
        ok = ReadKey(walk, types[t].first, type.key) && Subtable(walk, types[t].second, true, rel) &&
             ReadTable(walk, rel, names, nullptr);
        for (size_t n = 0; ok && n < names.size(); ++n) {
            ResourceName name;
            ok = ReadKey(walk, names[n].first, name.key) && Subtable(walk, names[n].second, true, rel) &&
                 ReadTable(walk, rel, languages, nullptr);
            for (size_t l = 0; ok && l < languages.size(); ++l) {
                ResourceLanguage leaf;
                ResourceKey language;
                ok = ReadKey(walk, languages[l].first, language) && !language.named &&
                     Subtable(walk, languages[l].second, false, rel) && ReadLeaf(walk, rel, leaf);
                if (ok) {
                    leaf.language = language.id;
                    name.languages.push_back(std::move(leaf));
                } else if (walk.error.empty()) {
                    // The other steps of the chain record their own reason, so an empty error here
                    // can only mean a named language key.
                    RecordDamage(walk, "a language entry carries a name");
                }
            }
            type.names.push_back(std::move(name));
        }
        tree.types.push_back(std::move(type));
    }
    // Partly read names and types were still pushed after a failure; clearing the tree here keeps
    // them from the caller.
    if (!ok) {
        error = walk.error;
        tree = ResourceTree();
    }
    return ok;
}

}  // namespace pe
