// The sweep of private folders left behind by earlier runs. It lists the temporary
// directory once with the pattern Qel*.tmp, so that unrelated files cost the system's own
// matching only, and opens a folder only when its name and age fit.
#include "loader/folder_sweep.h"

namespace {

// The longest temporary directory, and behind it "Qel%08lX.tmp\" and "Qel%08lX.dll" or
// the pattern "*", and the NUL.
const DWORD DIRECTORY_UNITS_MAX = 488;
const DWORD SWEEP_PATH_UNITS = DIRECTORY_UNITS_MAX + 16 + 15 + 1;
const int FOLDER_NAME_UNITS = 15;  // "Qel" + 8 digits + ".tmp"

ULONGLONG Ticks(FILETIME time) {
    return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

bool IsUpperHexDigit(WCHAR c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// The value of a name "Qel" + 8 upper-case hexadecimal digits + ".tmp"; false for any other.
bool FolderNameValue(const WCHAR* name, DWORD* value) {
    static const WCHAR SUFFIX[] = {'.', 't', 'm', 'p', 0};
    if (lstrlenW(name) != FOLDER_NAME_UNITS || name[0] != 'Q' || name[1] != 'e' || name[2] != 'l') {
        return false;
    }
    DWORD result = 0;
    for (int i = 3; i < 11; ++i) {
        if (!IsUpperHexDigit(name[i])) {
            return false;
        }
        result = (result << 4) | static_cast<DWORD>(name[i] <= '9' ? name[i] - '0' : name[i] - 'A' + 10);
    }
    for (int i = 0; SUFFIX[i] != 0; ++i) {
        if (name[11 + i] != SUFFIX[i]) {
            return false;
        }
    }
    *value = result;
    return true;
}

bool SameText(const WCHAR* a, const WCHAR* b) {
    while (*a != 0 && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

bool IsDotEntry(const WCHAR* name) {
    return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

// A folder of our name, a real one, whose last change is an hour or more before now.
bool IsLeftBehind(const WIN32_FIND_DATAW& found, FILETIME now, DWORD* value) {
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || !FolderNameValue(found.cFileName, value)) {
        return false;
    }
    const ULONGLONG changed = Ticks(found.ftLastWriteTime);
    return changed <= Ticks(now) && Ticks(now) - changed >= SWEEP_MIN_AGE;
}

// What the folder at folder (ending in a backslash, with room behind it) holds: false when
// it holds anything but the library of its value; *hasLibrary says whether that is there.
bool HoldsOnlyItsLibrary(WCHAR* folder, const WCHAR* libraryName, bool* hasLibrary) {
    WCHAR* end = folder + lstrlenW(folder);
    end[0] = '*';
    end[1] = 0;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(folder, &found);
    end[0] = 0;
    if (search == INVALID_HANDLE_VALUE) {
        return false;
    }
    bool onlyLibrary = true;
    *hasLibrary = false;
    for (;;) {
        const bool plainFile =
            (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
        if (plainFile && !*hasLibrary && SameText(found.cFileName, libraryName)) {
            *hasLibrary = true;
        } else if (!IsDotEntry(found.cFileName)) {
            onlyLibrary = false;
            break;
        }
        if (!FindNextFileW(search, &found)) {
            // Only the end of the listing says that nothing else is there.
            onlyLibrary = GetLastError() == ERROR_NO_MORE_FILES;
            break;
        }
    }
    FindClose(search);
    return onlyLibrary;
}

// Deletes the library at path, clearing the attributes the extraction gave it; a library
// that stays gets them back.
bool DeleteLibrary(const WCHAR* path) {
    const DWORD attributes = GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return false;
    }
    const DWORD blocking = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM;
    if ((attributes & blocking) != 0 && !SetFileAttributesW(path, attributes & ~blocking)) {
        return false;
    }
    if (DeleteFileW(path)) {
        return true;
    }
    if ((attributes & blocking) != 0) {
        SetFileAttributesW(path, attributes);
    }
    return false;
}

// Removes the folder at folder (ending in a backslash) when it holds only its library, or
// nothing, and the library can be deleted.
void RemoveIfLeftBehind(WCHAR* folder, DWORD value) {
    WCHAR libraryName[FOLDER_NAME_UNITS + 1];
    wsprintfW(libraryName, WIDE("Qel%08lX.dll"), value);
    bool hasLibrary = false;
    if (!HoldsOnlyItsLibrary(folder, libraryName, &hasLibrary)) {
        return;
    }
    WCHAR* end = folder + lstrlenW(folder);
    if (hasLibrary) {
        lstrcpynW(end, libraryName, FOLDER_NAME_UNITS + 1);
        const bool deleted = DeleteLibrary(folder);
        *end = 0;
        if (!deleted) {
            return;
        }
    }
    end[-1] = 0;  // the folder's own path, without its separator
    RemoveDirectoryW(folder);
}

}  // namespace

void SweepEarlierFolders(const WCHAR* tempDirectory, FILETIME now) {
    const DWORD units = static_cast<DWORD>(lstrlenW(tempDirectory));
    if (units == 0 || units > DIRECTORY_UNITS_MAX) {
        return;
    }
    WCHAR path[SWEEP_PATH_UNITS];
    lstrcpynW(path, tempDirectory, static_cast<int>(units + 1));
    lstrcpynW(path + units, WIDE("Qel*.tmp"), 9);
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(path, &found);
    if (search == INVALID_HANDLE_VALUE) {
        return;
    }
    do {
        DWORD value = 0;
        if (IsLeftBehind(found, now, &value)) {
            wsprintfW(path + units, WIDE("Qel%08lX.tmp\\"), value);
            RemoveIfLeftBehind(path, value);
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
}
