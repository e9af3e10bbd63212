// Checked walk of a version resource (host only): the tree of nodes that version.dll's
// VerQueryValueW queries, each node wLength, wValueLength, wType, a NUL-terminated key, the
// value and the children, every part on a 32-bit boundary of the resource. Each node is read
// only inside its parent, so a damaged resource gives false, never a read outside it. The
// stand-in's version calls and the installer writer find values through the same walk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pe {

// wLength, wValueLength and wType: the bytes of a node before its key.
const size_t VERSION_NODE_HEADER_BYTES = 6;
const uint16_t VERSION_TEXT_VALUE = 1;  // wType of a value of UTF-16 units; 0 is binary

// One node, every offset relative to the start of the resource.
struct VersionNode {
    size_t end = 0;            // one past the node's last byte
    size_t keyOffset = 0;
    size_t keyUnits = 0;       // without the NUL
    uint16_t valueLength = 0;  // as declared: units for text, bytes for binary
    uint16_t type = 0;
    size_t valueOffset = 0;    // at most end
    size_t valueBytes = 0;     // the declared value, cut to what the node holds
    size_t children = 0;       // where the first child would start, at most end

    // The value's length as VerQueryValueW reports it: units for text, bytes for binary.
    size_t ReportedLength() const;
};

// The root node of the resource (block, size), named VS_VERSION_INFO in any case.
bool ReadVersionRoot(const uint8_t* block, size_t size, VersionNode& root);

// The node that a query path names below the root: each piece between backslashes names
// the first child whose key matches it without regard to ASCII case; empty pieces are
// passed over, so "\" and "" name the root itself.
bool FindVersionNode(const uint8_t* block, size_t size, const char16_t* path, VersionNode& node);

// The children of parent in order: the nodes from where its first child would start to its
// end. false when those bytes are not whole nodes (a leaf whose value runs on).
bool ReadVersionChildren(const uint8_t* block, const VersionNode& parent, std::vector<VersionNode>& children);

// A string value of a version resource: where its units start (offset inside the resource
// block) and how many 16-bit units the room holds.
struct VersionString {
    size_t valueOffset = 0;
    size_t units = 0;
};

// The string named key in the string table of the first translation of the resource:
// "\StringFileInfo\<lang><codepage>\key", as the loader queries it. false when there is none.
bool FindVersionString(const uint8_t* block, size_t size, const std::u16string& key,
                       VersionString& value);

// The product and file versions of the fixed information (high word MS, low word LS).
bool ReadFixedVersions(const uint8_t* block, size_t size, uint64_t& productVersion,
                       uint64_t& fileVersion);

// Both versions of a file that may be a PE image with a version resource; 0 and 0 when it
// is not one or has none.
void ReadFileVersions(const std::vector<uint8_t>& file, uint64_t& productVersion,
                      uint64_t& fileVersion);

}  // namespace pe
