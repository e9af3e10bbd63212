// Host stand-in for the three version.dll calls: the version resource of a PE file on disk,
// found with the checked PE reader, copied out, and queried in the published
// version-information layout (nodes of wLength, wValueLength, wType, a NUL-terminated key,
// the value and the children, each part starting on a 32-bit boundary of the resource).
#include "platform/host_seam.h"
#include "host/pe_resource.h"

#include <errno.h>
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

const size_t NODE_HEADER_BYTES = 6;
const WORD TEXT_VALUE = 1;
const char16_t ROOT_KEY[] = u"VS_VERSION_INFO";

DWORD ErrorFromErrno(int error) {
    switch (error) {
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EISDIR: return ERROR_ACCESS_DENIED;
        default: return ERROR_READ_FAULT;
    }
}

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* bytes) {
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr) {
        SetLastError(ErrorFromErrno(errno));
        return false;
    }
    bytes->clear();
    uint8_t chunk[65536];
    size_t got = 0;
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0) {
        bytes->insert(bytes->end(), chunk, chunk + got);
    }
    const bool failed = ferror(file) != 0;
    fclose(file);
    if (failed) {
        SetLastError(ERROR_READ_FAULT);
        return false;
    }
    return true;
}

// The version resource of the file at path, or false with last-error set.
bool LoadVersionResource(LPCWSTR path, std::vector<uint8_t>* resource) {
    if (path == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::vector<uint8_t> image;
    if (!ReadWholeFile(host::detail::HostPath(path), &image)) {
        return false;
    }
    size_t offset = 0;
    size_t length = 0;
    // A resource shorter than a node header holds no root node; a query of its copy would
    // read the root's length past the caller's block.
    if (!pe::FindVersionResource(image.data(), image.size(), &offset, &length) ||
        length < NODE_HEADER_BYTES) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return false;
    }
    resource->assign(image.begin() + static_cast<ptrdiff_t>(offset),
                     image.begin() + static_cast<ptrdiff_t>(offset + length));
    return true;
}

WORD Word(const uint8_t* block, size_t at) {
    return static_cast<WORD>(block[at] | (block[at + 1] << 8));
}

size_t Align4(size_t offset) {
    return (offset + 3) & ~static_cast<size_t>(3);
}

// One node, every part checked against the end of its parent.
struct Node {
    size_t end;            // just after the node's wLength bytes
    size_t keyStart;
    size_t keyUnits;
    size_t valueStart;
    UINT valueLength;      // as reported: characters for text, bytes for binary
    size_t childrenStart;
};

bool ReadNode(const uint8_t* block, size_t at, size_t limit, Node* node) {
    if (at > limit || limit - at < NODE_HEADER_BYTES) {
        return false;
    }
    const size_t length = Word(block, at);
    if (length < NODE_HEADER_BYTES || length > limit - at) {
        return false;
    }
    node->end = at + length;
    node->keyStart = at + NODE_HEADER_BYTES;
    size_t key = node->keyStart;
    while (true) {
        if (key + 2 > node->end) {
            return false;  // a key without its NUL
        }
        if (Word(block, key) == 0) {
            break;
        }
        key += 2;
    }
    node->keyUnits = (key - node->keyStart) / 2;
    node->valueStart = Align4(key + 2);
    const WORD valueLength = Word(block, at + 2);
    const bool text = Word(block, at + 4) == TEXT_VALUE;
    const size_t unitBytes = text ? 2 : 1;
    // A value that claims more than its node holds is cut to what the node holds.
    const size_t room = node->valueStart < node->end ? (node->end - node->valueStart) / unitBytes : 0;
    node->valueLength = valueLength <= room ? valueLength : static_cast<UINT>(room);
    node->childrenStart = Align4(node->valueStart + node->valueLength * unitBytes);
    if (node->valueStart > node->end) {
        node->valueStart = node->end;
    }
    return true;
}

char16_t FoldCase(char16_t unit) {
    return (unit >= u'a' && unit <= u'z') ? static_cast<char16_t>(unit - u'a' + u'A') : unit;
}

bool KeyEquals(const uint8_t* block, const Node& node, const char16_t* name, size_t nameUnits) {
    if (node.keyUnits != nameUnits) {
        return false;
    }
    for (size_t i = 0; i < nameUnits; ++i) {
        if (FoldCase(static_cast<char16_t>(Word(block, node.keyStart + 2 * i))) != FoldCase(name[i])) {
            return false;
        }
    }
    return true;
}

// The child of parent whose key is name (compared without regard to ASCII case).
bool FindChild(const uint8_t* block, const Node& parent, const char16_t* name, size_t nameUnits, Node* child) {
    size_t at = parent.childrenStart;
    while (at < parent.end) {
        if (!ReadNode(block, at, parent.end, child)) {
            return false;
        }
        if (KeyEquals(block, *child, name, nameUnits)) {
            return true;
        }
        at = Align4(child->end);
    }
    return false;
}

}  // namespace

DWORD GetFileVersionInfoSizeW(LPCWSTR path, LPDWORD handle) {
    if (host::detail::InjectFault(host::Op::GetFileVersionInfoSize)) {
        return 0;
    }
    if (handle != nullptr) {
        *handle = 0;
    }
    std::vector<uint8_t> resource;
    if (!LoadVersionResource(path, &resource)) {
        return 0;
    }
    return static_cast<DWORD>(resource.size());
}

BOOL GetFileVersionInfoW(LPCWSTR path, DWORD /*handle*/, DWORD size, LPVOID data) {
    if (host::detail::InjectFault(host::Op::GetFileVersionInfo)) {
        return FALSE;
    }
    if (data == nullptr || size == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<uint8_t> resource;
    if (!LoadVersionResource(path, &resource)) {
        return FALSE;
    }
    // A smaller buffer receives the start of the resource, its root length cut to match,
    // so that queries of the copy stay inside it.
    const size_t copied = resource.size() < size ? resource.size() : size;
    uint8_t* out = static_cast<uint8_t*>(data);
    std::copy(resource.begin(), resource.begin() + static_cast<ptrdiff_t>(copied), out);
    if (copied >= 2 && Word(out, 0) > copied) {
        out[0] = static_cast<uint8_t>(copied);
        out[1] = static_cast<uint8_t>(copied >> 8);
    }
    return TRUE;
}

BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* value, PUINT length) {
    if (host::detail::InjectFault(host::Op::VerQueryValue)) {
        return FALSE;
    }
    if (block == nullptr || subBlock == nullptr || value == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(block);
    Node node;
    const size_t rootLength = Word(bytes, 0);
    if (!ReadNode(bytes, 0, rootLength, &node) ||
        !KeyEquals(bytes, node, ROOT_KEY, sizeof ROOT_KEY / sizeof ROOT_KEY[0] - 1)) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return FALSE;
    }
    // Each piece between backslashes names one child; empty pieces are passed over.
    const char16_t* piece = subBlock;
    while (*piece != 0) {
        if (*piece == u'\\') {
            ++piece;
            continue;
        }
        size_t units = 0;
        while (piece[units] != 0 && piece[units] != u'\\') {
            ++units;
        }
        Node child;
        if (!FindChild(bytes, node, piece, units, &child)) {
            SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
            return FALSE;
        }
        node = child;
        piece += units;
    }
    *value = const_cast<uint8_t*>(bytes + node.valueStart);
    if (length != nullptr) {
        *length = node.valueLength;
    }
    return TRUE;
}
