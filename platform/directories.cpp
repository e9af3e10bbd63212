// Folders of the host stand-in: CreateDirectoryW and RemoveDirectoryW over mkdir and rmdir,
// with the codes Windows gives (183 exists, 3 parent missing, 145 not empty).
#include "platform/stand_in_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

// Each function lets the test seam number the call and perhaps fail it, converts the path to host
// form, then makes one POSIX call and maps errno to a Windows last-error code. An injected fault
// returns before the disk is touched, with the last error already set by InjectFault.
BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES) {
    if (host::detail::InjectFault(host::Op::CreateDirectory)) {
        return FALSE;
    }
    std::string hostPath = host::detail::HostPath(path);
    // HostPath gives an empty string for null and for empty input alike, so path itself is tested
    // to choose between 87 and 3.
    if (hostPath.empty()) {
        SetLastError(path == nullptr ? ERROR_INVALID_PARAMETER : ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    if (mkdir(hostPath.c_str(), 0777) != 0) {
        int error = errno;
        SetLastError(error == EEXIST ? ERROR_ALREADY_EXISTS
                     : error == ENOENT || error == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                                           : host::detail::ErrorOfErrnoFor(error, hostPath));
        return FALSE;
    }
    return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR path) {
    if (host::detail::InjectFault(host::Op::RemoveDirectory)) {
        return FALSE;
    }
    std::string hostPath = host::detail::HostPath(path);
    if (hostPath.empty()) {
        SetLastError(path == nullptr ? ERROR_INVALID_PARAMETER : ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    if (rmdir(hostPath.c_str()) != 0) {
        int error = errno;
        // POSIX lets rmdir report a non-empty directory with either code.
        SetLastError(error == ENOTEMPTY || error == EEXIST ? ERROR_DIR_NOT_EMPTY
                     : error == ENOTDIR                   ? ERROR_DIRECTORY
                                                          : host::detail::ErrorOfErrnoFor(error, hostPath));
        return FALSE;
    }
    return TRUE;
}
