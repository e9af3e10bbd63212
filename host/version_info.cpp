// The version-resource walk: one node reader, the child search by key, query paths, and
// the two lookups the writer makes (a string of the first translation, the fixed versions).
#include "host/version_info.h"

#include "host/pe_resource.h"

#include <algorithm>

namespace pe {
namespace {

// Reads a version resource as nested nodes, each with a header, a NUL-terminated UTF-16 key, a
// value and children. ReadNode decodes one node within a limit, FindChild and ReadVersionChildren
// use it to step through siblings, and FindVersionNode descends one path piece at a time; the
// string and fixed-version lookups build on these. Nodes hold offsets from the start of the block
// rather than copies, so they mean something only together with the block they were read from.
const size_t FIXED_INFO_BYTES = 52;
const uint32_t FIXED_INFO_SIGNATURE = 0xFEEF04BDu;
const char16_t ROOT_KEY[] = u"VS_VERSION_INFO";

size_t Align4(size_t offset) {
    // Rounds up to a multiple of four, counted from the start of the block: 5 gives 8, and 8 stays
    // 8.
    return (offset + 3) & ~static_cast<size_t>(3);
}

// The node at at, inside [0, limit).
bool ReadNode(const uint8_t* block, size_t limit, size_t at, VersionNode& node) {
    if (at > limit || limit - at < VERSION_NODE_HEADER_BYTES) {
        return false;
    }
    const size_t length = GetLe16(block, at);
    // The lower bound also guarantees progress: a length of zero would keep the sibling loops at
    // the same node forever.
    if (length < VERSION_NODE_HEADER_BYTES || length > limit - at) {
        return false;
    }
    node.end = at + length;
    node.valueLength = GetLe16(block, at + 2);
    node.type = GetLe16(block, at + 4);
    node.keyOffset = at + VERSION_NODE_HEADER_BYTES;
    size_t cursor = node.keyOffset;
    for (;;) {
        if (cursor + 2 > node.end) {
            return false;  // a key without its NUL
        }
        if (GetLe16(block, cursor) == 0) {
            break;
        }
        cursor += 2;
    }
    node.keyUnits = (cursor - node.keyOffset) / 2;
    // Rounding can pass the end of a node whose length is no multiple of four: a key ending at 50
    // in a node ending at 50 would give 52. Without the cut, the subtraction from node.end below
    // would wrap.
    node.valueOffset = std::min(Align4(cursor + 2), node.end);
    // Text values state their length in UTF-16 units, others in bytes, so a text length of 5 means
    // 10 bytes.
    const size_t declared = node.type == VERSION_TEXT_VALUE ? 2 * static_cast<size_t>(node.valueLength)
                                                            : node.valueLength;
    // A value that claims more than its node holds is cut to what the node holds.
    node.valueBytes = std::min(declared, node.end - node.valueOffset);
    // A node without children gets children equal to end, and loops over them stop at once.
    node.children = std::min(Align4(node.valueOffset + node.valueBytes), node.end);
    return true;
}

char16_t FoldCase(char16_t unit) {
    return (unit >= u'a' && unit <= u'z') ? static_cast<char16_t>(unit - u'a' + u'A') : unit;
}

bool KeyEquals(const uint8_t* block, const VersionNode& node, const char16_t* name, size_t nameUnits) {
    // The length is compared first because name may be a piece in the middle of a path, with no
    // NUL after it.
    if (node.keyUnits != nameUnits) {
        return false;
    }
    for (size_t i = 0; i < nameUnits; ++i) {
        if (FoldCase(static_cast<char16_t>(GetLe16(block, node.keyOffset + 2 * i))) != FoldCase(name[i])) {
            return false;
        }
    }
    return true;
}

// The first child of parent whose key is name.
bool FindChild(const uint8_t* block, const VersionNode& parent, const char16_t* name, size_t nameUnits,
               VersionNode& child) {
    size_t at = parent.children;
    while (at < parent.end) {
        // An unreadable sibling ends the search, since its length is needed to find the next one.
        if (!ReadNode(block, parent.end, at, child)) {
            return false;
        }
        if (KeyEquals(block, child, name, nameUnits)) {
            return true;
        }
        at = Align4(child.end);
    }
    return false;
}

}  // namespace

size_t VersionNode::ReportedLength() const {
    // Units for text and bytes for anything else, taken from the cut value rather than the
    // declared length.
    return type == VERSION_TEXT_VALUE ? valueBytes / 2 : valueBytes;
}

bool ReadVersionRoot(const uint8_t* block, size_t size, VersionNode& root) {
    // The 1 subtracted drops the literal's NUL, because keyUnits does not count one.
    return block != nullptr && ReadNode(block, size, 0, root) &&
           KeyEquals(block, root, ROOT_KEY, sizeof ROOT_KEY / sizeof ROOT_KEY[0] - 1);
}

bool FindVersionNode(const uint8_t* block, size_t size, const char16_t* path, VersionNode& node) {
    if (path == nullptr || !ReadVersionRoot(block, size, node)) {
        return false;
    }
    const char16_t* piece = path;
    while (*piece != 0) {
        // Leading, doubled and trailing backslashes are skipped, so an empty path or a lone
        // backslash yields the root.
        if (*piece == u'\\') {
            ++piece;
            continue;
        }
        size_t units = 0;
        while (piece[units] != 0 && piece[units] != u'\\') {
            ++units;
        }
        // FindChild still reads the parent while it fills the child, so node cannot serve as both.
        VersionNode child;
        if (!FindChild(block, node, piece, units, child)) {
            return false;
        }
        node = child;
        piece += units;
    }
    return true;
}

bool ReadVersionChildren(const uint8_t* block, const VersionNode& parent, std::vector<VersionNode>& children) {
    children.clear();
    size_t at = parent.children;
    while (at < parent.end) {
        VersionNode child;
        if (!ReadNode(block, parent.end, at, child)) {
            // One unreadable child discards those already collected, so the list is complete or
            // empty.
            children.clear();
            return false;
        }
        children.push_back(child);
        at = Align4(child.end);
    }
    return true;
}

bool FindVersionString(const uint8_t* block, size_t size, const std::u16string& key,
                       VersionString& value) {
    VersionNode translation;
    if (!FindVersionNode(block, size, u"\\VarFileInfo\\Translation", translation) ||
        translation.valueBytes < 4) {
        return false;
    }
    static const char16_t HEX[] = u"0123456789abcdef";
    // The first two 16-bit words become eight hex digits, high digit first: 0x0409 and 0x04B0 give
    // "040904b0". Lower case is fine, as KeyEquals folds ASCII letters.
    const uint32_t pair = (static_cast<uint32_t>(GetLe16(block, translation.valueOffset)) << 16) |
                          GetLe16(block, translation.valueOffset + 2);
    std::u16string path = u"\\StringFileInfo\\";
    for (int shift = 28; shift >= 0; shift -= 4) {
        path.push_back(HEX[(pair >> shift) & 0xF]);
    }
    path += u"\\" + key;
    VersionNode text;
    if (!FindVersionNode(block, size, path.c_str(), text)) {
        return false;
    }
    value.valueOffset = text.valueOffset;
    // The count includes a terminating NUL when the value holds one.
    value.units = text.valueBytes / 2;
    return true;
}

bool ReadFixedVersions(const uint8_t* block, size_t size, uint64_t& productVersion,
                       uint64_t& fileVersion) {
    VersionNode root;
    // The size check comes first, so the signature and the four version fields can be read without
    // further checks.
    if (!ReadVersionRoot(block, size, root) || root.valueBytes < FIXED_INFO_BYTES ||
        GetLe32(block, root.valueOffset) != FIXED_INFO_SIGNATURE) {
        return false;
    }
    const size_t v = root.valueOffset;
    // The high half comes first: 0x00010002 and 0x00030004 make 0x0001000200030004, so versions
    // compare as plain integers.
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
    // The node offsets count from the start of the resource, so the block passed on begins there
    // and not at the start of the file. Any failure leaves both versions zero.
    if (!FindVersionResource(file.data(), file.size(), &offset, &length) ||
        !ReadFixedVersions(file.data() + offset, length, productVersion, fileVersion)) {
        productVersion = 0;
        fileVersion = 0;
    }
}

}  // namespace pe
