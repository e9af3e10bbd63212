// Folder listings of the host stand-in: FindFirstFileW, FindNextFileW and FindClose over a
// listing taken at the first call. The pattern's last component may hold '*' and '?',
// matched without case as Windows matches long names; "." and ".." are listed as Windows
// lists them in any folder but a drive's root, and names come in the order NTFS gives. A symbolic link shows as a reparse point
// with its own times, as a junction does on Windows.
#include "standin/stand_in_state.h"

#include "host/file_time.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

namespace host {
namespace {

// Lists a folder in one pass and serves the result entry by entry. FindFirstFileW splits the
// pattern at its last slash, keeps the names Matches accepts, sorts them and has Describe fill a
// record for each, then stores them all in a Search under a new handle. FindNextFileW only walks
// that stored vector, so later changes in the folder don't show. The map behind F() is shared by
// every search, and an entry stays in it until FindClose erases it.
struct Search {
    std::vector<WIN32_FIND_DATAW> found;
    // Index of the record FindNextFileW hands out next; equal to found.size() once the listing is
    // used up.
    size_t next;
};

// Searches outlive Reset(), as open handles do.
struct Searches {
    std::map<uintptr_t, Search> open;
    // Only ever grows, by 4 per search, so a closed handle isn't given to a later search.
    uintptr_t nextHandle = 0x7000;
};

Searches& F() {
    static Searches searches;
    return searches;
}

char UpperAscii(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Windows' wildcard match of a whole name; ASCII letters without case.
bool Matches(const char* pattern, const char* name) {
    if (*pattern == 0) {
        return *name == 0;
    }
    if (*pattern == '*') {
        // Tries the rest of the pattern against each tail of the name, the empty one included:
        // "*.txt" on "a.txt" fails at "a.txt" and matches at ".txt".
        for (const char* at = name;; ++at) {
            if (Matches(pattern + 1, at)) {
                return true;
            }
            if (*at == 0) {
                return false;
            }
        }
    }
    // Comes after the '*' case, so "a*" still matches "a" while "a?" does not.
    if (*name == 0) {
        return false;
    }
    return (*pattern == '?' || LowerAscii(*pattern) == LowerAscii(*name)) && Matches(pattern + 1, name + 1);
}

WIN32_FIND_DATAW Describe(const std::string& folder, const std::string& name) {
    WIN32_FIND_DATAW data;
    // The zeros also end cFileName, which is copied below without a terminator.
    std::memset(&data, 0, sizeof data);
    const std::string path = folder + "/" + name;
    struct stat info;
    if (lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        struct stat target;
        // stat follows the link where lstat did not; a link whose target is missing gets no
        // directory attribute.
        const bool folderLink = stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
        data.dwFileAttributes = FILE_ATTRIBUTE_REPARSE_POINT | (folderLink ? FILE_ATTRIBUTE_DIRECTORY : 0);
        data.ftLastWriteTime = UnixToFileTime(info.st_mtim);
    } else {
        data.dwFileAttributes = detail::StandInAttributes(path);
        data.ftLastWriteTime = LastWriteTime(path);
        // The size is split into two 32-bit halves: 5 GiB (0x140000000) gives low 0x40000000 and
        // high 1.
        data.nFileSizeLow = S_ISDIR(info.st_mode) ? 0 : static_cast<DWORD>(info.st_size);
        data.nFileSizeHigh = S_ISDIR(info.st_mode) ? 0 : static_cast<DWORD>(static_cast<uint64_t>(info.st_size) >> 32);
    }
    data.ftCreationTime = data.ftLastWriteTime;
    data.ftLastAccessTime = data.ftLastWriteTime;
    const std::u16string wide = ToWide(name);
    // Longer names are cut to MAX_PATH - 1 units, leaving the last one zero.
    const size_t units = std::min(wide.size(), static_cast<size_t>(MAX_PATH - 1));
    std::memcpy(data.cFileName, wide.data(), units * sizeof(WCHAR));
    return data;
}

}  // namespace

unsigned OpenSearchCount() {
    return static_cast<unsigned>(F().open.size());
}

}  // namespace host

HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW found) {
    // Asked before the arguments are checked, so a call with bad arguments is counted too.
    if (host::detail::InjectFault(host::Op::FindFile)) {
        return INVALID_HANDLE_VALUE;
    }
    const std::string hostPattern = host::detail::HostPath(pattern);
    const size_t slash = hostPattern.find_last_of('/');
    // A pattern without a slash, or ending in one, names nothing to look for and fails as file not
    // found.
    if (hostPattern.empty() || found == nullptr || slash == std::string::npos || slash + 1 == hostPattern.size()) {
        SetLastError(hostPattern.empty() || found == nullptr ? ERROR_INVALID_PARAMETER : ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    const std::string folder = slash == 0 ? "/" : hostPattern.substr(0, slash);
    const std::string wanted = hostPattern.substr(slash + 1);
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr) {
        SetLastError(errno == ENOTDIR || errno == ENOENT ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    std::vector<std::string> names;
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if ((folder != "/" || (name != "." && name != "..")) && host::Matches(wanted.c_str(), name.c_str())) {
            names.push_back(name);
        }
    }
    closedir(listing);
    // In the order NTFS keeps names: compared as upper case.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        // Upper case matters for characters between 'Z' and 'a': '_' sorts after letters, so "ab"
        // comes before "a_b".
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
            return host::UpperAscii(x) < host::UpperAscii(y);
        });
    });
    if (names.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    host::Search search;
    // Record 0 is returned by this call itself.
    search.next = 1;
    for (const std::string& name : names) {
        search.found.push_back(host::Describe(folder, name));
    }
    *found = search.found[0];
    const uintptr_t handle = host::F().nextHandle;
    host::F().nextHandle += 4;
    host::F().open[handle] = search;
    return reinterpret_cast<HANDLE>(handle);
}

BOOL FindNextFileW(HANDLE search, LPWIN32_FIND_DATAW found) {
    auto it = host::F().open.find(reinterpret_cast<uintptr_t>(search));
    // A null record pointer is reported as an invalid handle too.
    if (it == host::F().open.end() || found == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // An injected failure leaves next alone, so the following call still gets the entry.
    if (host::detail::InjectFault(host::Op::FindFile)) {
        return FALSE;
    }
    // next stays at the end, so further calls keep failing the same way.
    if (it->second.next >= it->second.found.size()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    *found = it->second.found[it->second.next++];
    return TRUE;
}

BOOL FindClose(HANDLE search) {
    // erase returns how many entries it removed, so closing a handle twice fails the second time.
    if (host::F().open.erase(reinterpret_cast<uintptr_t>(search)) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
