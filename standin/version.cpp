// Host stand-in for the three version.dll calls: the version resource of a PE file on disk,
// found with the checked PE reader, copied out, and queried with the checked walk of the
// version-information tree.
#include "standin/host_seam.h"
#include "host/pe_resource.h"
#include "host/version_info.h"

#include <errno.h>
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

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
        length < pe::VERSION_NODE_HEADER_BYTES) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return false;
    }
    resource->assign(image.begin() + static_cast<ptrdiff_t>(offset),
                     image.begin() + static_cast<ptrdiff_t>(offset + length));
    return true;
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
    if (copied >= 2 && pe::GetLe16(out, 0) > copied) {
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
    // The block carries its own size in the root's length.
    pe::VersionNode node;
    if (!pe::FindVersionNode(bytes, pe::GetLe16(bytes, 0), subBlock, node)) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return FALSE;
    }
    *value = const_cast<uint8_t*>(bytes + node.valueOffset);
    if (length != nullptr) {
        *length = static_cast<UINT>(node.ReportedLength());
    }
    return TRUE;
}
