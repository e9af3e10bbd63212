// Rebuilding an image's resource section (host only): a resource tree laid out anew in the
// standard order (tables, names, data entries, data) for a given RVA, in the section that
// holds it, the sections after it (the base relocations) moved along; where they cannot
// move, in a new section after the last one, the old section keeping its place in memory,
// since sections must stay adjacent, but zeroed and renamed, so that no tool takes its
// stale bytes for the live tree.
#pragma once

#include "host/resource_tree.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace writer {

static const char RESOURCE_SECTION_NAME[] = ".rsrc";
static const char RETIRED_RESOURCE_SECTION_NAME[] = ".oldrsrc";

class ResourceSectionError : public std::runtime_error {
public:
    explicit ResourceSectionError(const std::string& message) : std::runtime_error(message) {}
};

// The bytes of tree as a resource section whose first byte is at rva. Entries are sorted
// (names first, then ids), as the system's lookup searches them by halving.
std::vector<uint8_t> SerializeResourceTree(const pe::ResourceTree& tree, uint32_t rva);

// image with tree as its resource directory: rebuilt in its own section when that holds
// only the tree and the sections after it hold nothing but the base relocations (they move
// along: their addresses, file offsets and the relocation directory); else in a new section
// RESOURCE_SECTION_NAME after its last one: the section table, NumberOfSections, SizeOfInitializedData, SizeOfImage,
// the resource data directory and the checksum updated. The section that held the old
// directory is zeroed and renamed RETIRED_RESOURCE_SECTION_NAME when nothing else lies in
// it; otherwise it is left as it was. Throws ResourceSectionError for an image that cannot
// take one more section (no room for its header, bytes after the last section, a
// signature).
std::vector<uint8_t> ReplaceResourceSection(const std::vector<uint8_t>& image, const pe::ResourceTree& tree);

}  // namespace writer
