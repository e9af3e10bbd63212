// Directories of the host stand-in: CreateDirectoryW and RemoveDirectoryW over mkdir and
// rmdir with Windows' error codes, and the descriptor each directory was created with, kept
// beside it in the string form of security descriptors so that tests can read it back.
#include "standin/stand_in_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

namespace host {
namespace {

// What Reset() forgets: descriptor texts by canonical directory path.
std::map<std::string, std::string>& Descriptors() {
    static std::map<std::string, std::string> descriptors;
    return descriptors;
}

// A path without its trailing separators, as the key of its directory.
std::string WithoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

DWORD ErrorOfDirectoryErrno(int error) {
    switch (error) {
    case EEXIST:
        return ERROR_ALREADY_EXISTS;
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
        return ERROR_PATH_NOT_FOUND;
    case ENOTEMPTY:
        return ERROR_DIR_NOT_EMPTY;
    case ENOSPC:
        return ERROR_DISK_FULL;
    case EROFS:
        return ERROR_WRITE_PROTECT;
    default:
        return ERROR_ACCESS_DENIED;
    }
}

}  // namespace

std::string DirectorySecurity(const std::string& path) {
    auto it = Descriptors().find(detail::CanonicalPath(WithoutTrailingSlash(path)));
    return it == Descriptors().end() ? std::string() : it->second;
}

namespace detail {

void ResetDirectories() {
    Descriptors().clear();
}

}  // namespace detail
}  // namespace host

BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES security) {
    std::string hostPath = host::WithoutTrailingSlash(host::detail::HostPath(path));
    host::detail::MutableRecords().directoriesCreated.push_back(hostPath);
    if (host::detail::InjectFault(host::Op::CreateDirectory)) {
        return FALSE;
    }
    if (hostPath.empty()) {
        SetLastError(path == nullptr ? ERROR_INVALID_PARAMETER : ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    std::string described;
    if (security != nullptr) {
        if (security->nLength != sizeof(SECURITY_ATTRIBUTES)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        if (!host::detail::DescribeSecurity(security, &described)) {
            SetLastError(ERROR_INVALID_SECURITY_DESCR);
            return FALSE;
        }
    }
    if (mkdir(hostPath.c_str(), 0777) != 0) {
        SetLastError(host::ErrorOfDirectoryErrno(errno));
        return FALSE;
    }
    host::Descriptors()[host::detail::CanonicalPath(hostPath)] = described;
    return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR path) {
    std::string hostPath = host::WithoutTrailingSlash(host::detail::HostPath(path));
    host::detail::MutableRecords().directoriesRemoved.push_back(hostPath);
    if (host::detail::InjectFault(host::Op::RemoveDirectory)) {
        return FALSE;
    }
    struct stat info;
    if (hostPath.empty() || stat(hostPath.c_str(), &info) != 0) {
        SetLastError(hostPath.empty() ? ERROR_PATH_NOT_FOUND : host::detail::MissingPathError(hostPath));
        return FALSE;
    }
    if (!S_ISDIR(info.st_mode)) {
        SetLastError(ERROR_DIRECTORY);
        return FALSE;
    }
    std::string canonical = host::detail::CanonicalPath(hostPath);
    if (rmdir(hostPath.c_str()) != 0) {
        SetLastError(host::ErrorOfDirectoryErrno(errno));
        return FALSE;
    }
    host::Descriptors().erase(canonical);
    return TRUE;
}
