// Paths are built in fixed MAX_PATH buffers: the shell's folders come in that size, and a
// shell link's path may not be longer.
#include "runtime/shortcuts.h"

#include "base/heap.h"
#include "runtime/paths.h"
#include "runtime/text.h"

namespace {

const WCHAR LINK_SUFFIX[] = WIDE(".lnk");
const DWORD LINK_SUFFIX_LENGTH = 4;

// A single valid file name: a safe relative path without a separator.
bool IsOneName(LPCWSTR name) {
    DWORD length = WideLength(name);
    for (DWORD i = 0; i < length; ++i) {
        if (name[i] == '\\') {
            return false;
        }
    }
    return IsSafeRelativePath(name, length);
}

// A NUL-terminated text being built in a MAX_PATH buffer.
struct PathText {
    WCHAR units[MAX_PATH];
    DWORD length;
    bool tooLong;
};

void Append(PathText* path, LPCWSTR text, DWORD count) {
    for (DWORD i = 0; i < count; ++i) {
        if (path->length >= MAX_PATH - 1) {
            path->tooLong = true;
            break;
        }
        path->units[path->length++] = text[i];
    }
    path->units[path->length] = 0;
}

void AppendPart(PathText* path, LPCWSTR text) {
    static const WCHAR SEPARATOR[] = WIDE("\\");
    if (path->length > 0 && path->units[path->length - 1] != '\\') {
        Append(path, SEPARATOR, 1);
    }
    Append(path, text, WideLength(text));
}

// The place's folder for the scope.
DWORD PlaceFolder(const ShellCalls* calls, InstallScope scope, ShortcutPlace place, PathText* path) {
    path->length = 0;
    path->tooLong = false;
    path->units[0] = 0;
    DWORD result = calls->folderPath(calls->context, scope,
                                     place == SHORTCUT_DESKTOP ? SHELL_FOLDER_DESKTOP : SHELL_FOLDER_PROGRAMS,
                                     path->units);
    if (result != 0) {
        return result;
    }
    path->units[MAX_PATH - 1] = 0;
    path->length = WideLength(path->units);
    return path->length == 0 ? ERROR_PATH_NOT_FOUND : 0;
}

// A recorded shortcut's full path into path, and where its place's folder ends there.
DWORD RecordedLinkPath(const ShellCalls* calls, InstallScope scope, ShortcutPlace place, LPCWSTR relativePath,
                       PathText* path, DWORD* base) {
    DWORD length = WideLength(relativePath);
    if (relativePath == nullptr || !IsSafeRelativePath(relativePath, length) || length <= LINK_SUFFIX_LENGTH ||
        !EqualNoCase(relativePath + length - LINK_SUFFIX_LENGTH, LINK_SUFFIX_LENGTH, LINK_SUFFIX, LINK_SUFFIX_LENGTH)) {
        return ERROR_INVALID_PARAMETER;
    }
    DWORD result = PlaceFolder(calls, scope, place, path);
    if (result != 0) {
        return result;
    }
    *base = path->length;
    AppendPart(path, relativePath);
    return path->tooLong ? ERROR_FILENAME_EXCED_RANGE : 0;
}

}  // namespace

DWORD CreateShortcut(const ShellCalls* calls, InstallScope scope, ShortcutPlace place, LPCWSTR productName,
                     LPCWSTR name, LPCWSTR target, CreatedShortcut* created) {
    CreatedShortcut empty = {};
    *created = empty;
    DWORD targetLength = WideLength(target);
    DWORD folderEnd = targetLength;
    while (folderEnd > 0 && target[folderEnd - 1] != '\\') {
        --folderEnd;
    }
    if (name == nullptr || !IsOneName(name) || (place == SHORTCUT_PROGRAMS && (productName == nullptr ||
                                                                               !IsOneName(productName))) ||
        folderEnd < 2 || folderEnd == targetLength) {
        return ERROR_INVALID_PARAMETER;
    }
    PathText relative = {};
    if (place == SHORTCUT_PROGRAMS) {
        AppendPart(&relative, productName);
    }
    AppendPart(&relative, name);
    Append(&relative, LINK_SUFFIX, LINK_SUFFIX_LENGTH);
    PathText link;
    DWORD result = PlaceFolder(calls, scope, place, &link);
    if (result != 0) {
        return result;
    }
    bool madeFolder = false;
    PathText folder = link;
    if (place == SHORTCUT_PROGRAMS) {
        AppendPart(&folder, productName);
    }
    AppendPart(&link, relative.units);
    if (relative.tooLong || link.tooLong) {
        return ERROR_FILENAME_EXCED_RANGE;
    }
    if (place == SHORTCUT_PROGRAMS) {
        if (CreateDirectoryW(folder.units, nullptr)) {
            madeFolder = true;
        } else if (GetLastError() != ERROR_ALREADY_EXISTS) {
            return GetLastError();
        }
    }
    // The working folder: the target's folder, without its last separator unless it is a
    // drive's root ("C:\").
    PathText working = {};
    Append(&working, target, folderEnd > 3 ? folderEnd - 1 : folderEnd);
    ShellLinkRequest request = {link.units, target, working.units, productName};
    result = calls->saveLink(calls->context, &request);
    if (result == 0) {
        created->relativePath = CopyWide(relative.units, relative.length);
        created->linkPath = CopyWide(link.units, link.length);
        created->madeFolder = madeFolder;
        if (created->relativePath == nullptr || created->linkPath == nullptr) {
            result = ERROR_NOT_ENOUGH_MEMORY;
            FreeCreatedShortcut(created);
            DeleteFileW(link.units);
        }
    }
    if (result != 0 && madeFolder) {
        RemoveDirectoryW(folder.units);
    }
    return result;
}

void FreeCreatedShortcut(CreatedShortcut* created) {
    FreeBlock(created->relativePath);
    FreeBlock(created->linkPath);
    CreatedShortcut empty = {};
    *created = empty;
}

DWORD ShortcutLinkPath(const ShellCalls* calls, InstallScope scope, ShortcutPlace place, LPCWSTR relativePath,
                       LPWSTR* linkPath) {
    *linkPath = nullptr;
    PathText path;
    DWORD base = 0;
    DWORD result = RecordedLinkPath(calls, scope, place, relativePath, &path, &base);
    if (result != 0) {
        return result;
    }
    *linkPath = CopyWide(path.units, path.length);
    return *linkPath != nullptr ? 0 : ERROR_NOT_ENOUGH_MEMORY;
}

DWORD RemoveShortcut(const ShellCalls* calls, InstallScope scope, ShortcutPlace place, LPCWSTR relativePath) {
    PathText path;
    DWORD base = 0;
    DWORD result = RecordedLinkPath(calls, scope, place, relativePath, &path, &base);
    if (result != 0) {
        return result;
    }
    if (!DeleteFileW(path.units)) {
        DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
            return error;
        }
    }
    // Each folder of the relative path, deepest first; the place's own folder is never
    // touched. RemoveDirectoryW removes only an empty folder.
    for (DWORD end = path.length; end > base + 1; --end) {
        if (path.units[end - 1] == '\\' && end - 1 > base) {
            path.units[end - 1] = 0;
            if (!RemoveDirectoryW(path.units)) {
                break;
            }
        }
    }
    return 0;
}
