// Renames of the host stand-in: MoveFileExW over rename(2), refusing what Windows refuses
// (an existing target without MOVEFILE_REPLACE_EXISTING, a read-only or open target, an
// open source without delete sharing), and carrying the file's attributes and time along.
// MOVEFILE_WRITE_THROUGH is taken: a rename on the host is done when rename(2) returns;
// MOVEFILE_COPY_ALLOWED too, as the stand-in's files are on one volume.
#include "standin/stand_in_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

BOOL MoveFileExW(LPCWSTR existing, LPCWSTR target, DWORD flags) {
    if (host::detail::InjectFault(host::Op::MoveFile)) {
        return FALSE;
    }
    std::string from = host::detail::HostPath(existing);
    if (flags == MOVEFILE_DELAY_UNTIL_REBOOT && target == nullptr && !from.empty()) {
        // Deletion at restart is written to the machine's registry: administrators only.
        if (!host::detail::Elevated()) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        host::detail::MutableRecords().deletesAtRestart.push_back(from);
        return TRUE;
    }
    std::string to = host::detail::HostPath(target);
    if (from.empty() || to.empty() || (flags & ~(MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH)) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    struct stat source;
    if (lstat(from.c_str(), &source) != 0) {
        SetLastError(host::detail::ErrorOfErrnoFor(errno, from));
        return FALSE;
    }
    std::string fromCanonical = host::detail::CanonicalPath(from);
    if (host::detail::OpenWithoutDeleteShare(fromCanonical)) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return FALSE;
    }
    struct stat existingTarget;
    if (lstat(to.c_str(), &existingTarget) == 0) {
        if (!(flags & MOVEFILE_REPLACE_EXISTING)) {
            SetLastError(ERROR_ALREADY_EXISTS);
            return FALSE;
        }
        std::string toCanonical = host::detail::CanonicalPath(to);
        if (S_ISDIR(existingTarget.st_mode) || S_ISDIR(source.st_mode) ||
            (host::detail::StandInAttributes(to) & FILE_ATTRIBUTE_READONLY) ||
            host::detail::OpenWithoutDeleteShare(toCanonical) || host::detail::IsLoadedLibrary(toCanonical)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
    }
    if (std::rename(from.c_str(), to.c_str()) != 0) {
        SetLastError(errno == EXDEV ? ERROR_ACCESS_DENIED : host::detail::ErrorOfErrnoFor(errno, to));
        return FALSE;
    }
    host::detail::MoveFileRecord(fromCanonical, host::detail::CanonicalPath(to));
    return TRUE;
}
