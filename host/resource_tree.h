// Checked reading of a PE file's whole resource tree (host only): the three levels of
// type, name and language with every data entry's bytes copied out, so that a writer can
// change entries and lay the tree out anew. Every table, name and data range is checked
// against the bytes the file holds, and the number of leaves is bounded, so a damaged or
// hostile tree gives an error text, never a read outside the file.
#pragma once

#include "host/pe_resource.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pe {

const uint32_t RT_ICON_TYPE = 3;
const uint32_t RT_GROUP_ICON_TYPE = 14;
const uint32_t RT_MANIFEST_TYPE = 24;
// More leaves than this is a tree built to exhaust memory (shared subdirectories), not a
// program's resources.
const size_t RESOURCE_LEAF_LIMIT = 65536;

// An entry's key: a 16-bit id, or a name of UTF-16 units.
struct ResourceKey {
    bool named = false;
    uint32_t id = 0;
    std::u16string name;
};

bool operator==(const ResourceKey& a, const ResourceKey& b);
// The order the lookup's binary search expects: names first, by their units, then ids.
bool operator<(const ResourceKey& a, const ResourceKey& b);

struct ResourceLanguage {
    uint32_t language = 0;
    uint32_t codePage = 0;         // of the data entry
    std::vector<uint8_t> data;
};

struct ResourceName {
    ResourceKey key;
    std::vector<ResourceLanguage> languages;
};

struct ResourceType {
    ResourceKey key;
    std::vector<ResourceName> names;
};

struct ResourceTree {
    // The root table's fields, written again on every table of a rebuilt tree.
    uint32_t characteristics = 0;
    uint32_t timeDateStamp = 0;
    uint16_t majorVersion = 0;
    uint16_t minorVersion = 0;
    std::vector<ResourceType> types;

    ResourceType* FindType(uint32_t id);
    const ResourceType* FindType(uint32_t id) const;
};

// The tree of file's resource directory (data directory 2), whose tables must lie in the
// section that holds the directory. false with a reason when there is none or it is
// damaged.
bool ReadResourceTree(const uint8_t* file, size_t size, const PeImage& image, ResourceTree& tree,
                      std::string& error);

}  // namespace pe
