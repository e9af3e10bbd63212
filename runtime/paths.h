// The checks on a manifest path before anything is written. A path is relative, its parts separated by '\'; each
// part is a name Windows accepts: no forbidden character, no device name, no trailing dot
// or blank, so that no path can leave the folder or name something other than a file in it.
#pragma once

#include "platform/win32.h"

// The longest relative path: with the folder it must stay within the 32,767 units that the
// long form of a path holds; the installation checks the joined length again.
static const DWORD RELATIVE_PATH_LIMIT = 32000;

// True when path (length units, no NUL needed) is a relative path of valid names.
bool IsSafeRelativePath(LPCWSTR path, DWORD length);
// True when name (one part of a path) is one Windows can hold: not empty, no forbidden
// unit, no trailing dot or blank, no device name.
bool IsSafeName(LPCWSTR name, DWORD length);
// True for the units no name may hold: controls and < > : " / \ | ? *.
bool IsForbidden(WCHAR unit);
// True for CON, PRN, AUX, NUL, COM0-9, LPT0-9 (also with the superscript digits 1, 2 and
// 3), CONIN$ and CONOUT$ in any case, alone or before a dot (blanks before it ignored).
bool IsDeviceName(LPCWSTR name, DWORD length);
// True for a full path: a drive and a separator, two separators (a share), or a rooted one.
bool IsFullPath(LPCWSTR path);
// A new text "folder\\name" from AllocZeroed, or null for memory.
LPWSTR JoinPath(LPCWSTR folder, LPCWSTR name);

// One path of a set whose names must stay apart on the target.
struct NamedPath {
    LPCWSTR path;   // relative, '\' between the parts
    DWORD length;   // in units
    bool folder;    // a folder of its own (a file otherwise)
};

// How two paths of a set meet once Windows folds their case.
enum NameClash {
    NAMES_SAME = 1,         // two files, or a file and a listed folder, of one name
    NAMES_FILE_AND_FOLDER,  // a file whose name another path uses as a folder
    NAMES_FOLDER_SPELLINGS, // one folder spelled two ways ("Docs" and "docs")
};

// Told of each clash: the index of the later path, of the earlier one it meets, the kind.
typedef void (*NameClashReport)(void* context, DWORD index, DWORD other, NameClash kind);

// Checks that no two paths of the set (nor the folders they imply) name one file or folder
// once case is folded as Windows folds it: CompareStringOrdinal ignoring case where kernel32
// has it, else CharUpperBuffW. Returns 0, ERROR_INVALID_DATA after telling report (when not
// null) of every clash, or ERROR_NOT_ENOUGH_MEMORY.
DWORD CheckNamesApart(const NamedPath* paths, DWORD count, NameClashReport report, void* context);

