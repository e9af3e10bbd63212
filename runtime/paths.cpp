// Name rules of Windows file systems, part by part, and the check that the names of a
// whole set stay apart: every name and every folder a path implies goes into one
// open-addressing table keyed by its uppercase form, where names that fold alike meet.
#include "runtime/paths.h"

#include "base/bytes.h"
#include "base/heap.h"
#include "base/system_library.h"
#include "runtime/text.h"

namespace {

WCHAR Upper(WCHAR unit) {
    return unit >= 'a' && unit <= 'z' ? static_cast<WCHAR>(unit - 32) : unit;
}

// True when the first length units of name are text (A-Z), in any case.
bool IsWord(LPCWSTR name, const char* text, DWORD length) {
    for (DWORD i = 0; i < length; ++i) {
        if (Upper(name[i]) != static_cast<WCHAR>(text[i])) {
            return false;
        }
    }
    return true;
}

// The digits after COM and LPT that name a port: 0-9 and the superscripts 1, 2 and 3.
bool IsPortDigit(WCHAR unit) {
    return (unit >= '0' && unit <= '9') || unit == 0x00B9 || unit == 0x00B2 || unit == 0x00B3;
}

}  // namespace

bool IsForbidden(WCHAR unit) {
    if (unit < 0x20) {
        return true;
    }
    switch (unit) {
    case '<':
    case '>':
    case ':':
    case '"':
    case '/':
    case '\\':
    case '|':
    case '?':
    case '*':
        return true;
    default:
        return false;
    }
}

bool IsSafeName(LPCWSTR name, DWORD length) {
    if (length == 0 || name[length - 1] == '.' || name[length - 1] == ' ') {
        return false;
    }
    for (DWORD i = 0; i < length; ++i) {
        if (IsForbidden(name[i])) {
            return false;
        }
    }
    return !IsDeviceName(name, length);
}

bool IsDeviceName(LPCWSTR name, DWORD length) {
    DWORD stem = 0;
    while (stem < length && name[stem] != '.') {
        ++stem;
    }
    // Windows also ignores blanks between a device name and its extension.
    while (stem > 0 && name[stem - 1] == ' ') {
        --stem;
    }
    switch (stem) {
    case 3:
        return IsWord(name, "CON", 3) || IsWord(name, "PRN", 3) || IsWord(name, "AUX", 3) || IsWord(name, "NUL", 3);
    case 4:
        return (IsWord(name, "COM", 3) || IsWord(name, "LPT", 3)) && IsPortDigit(name[3]);
    case 6:
        return IsWord(name, "CONIN$", 6);
    case 7:
        return IsWord(name, "CONOUT$", 7);
    default:
        return false;
    }
}

bool IsFullPath(LPCWSTR path) {
    bool separator0 = path[0] == '\\' || path[0] == '/';
    bool drive = ((path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z') && path[1] == ':' &&
                 (path[2] == '\\' || path[2] == '/');
    return separator0 || drive;
}

bool IsSafeRelativePath(LPCWSTR path, DWORD length) {
    if (length == 0 || length > RELATIVE_PATH_LIMIT) {
        return false;
    }
    DWORD begin = 0;
    for (DWORD i = 0; i <= length; ++i) {
        if (i == length || path[i] == '\\') {
            // An empty part also catches a leading '\' (absolute, UNC) and a doubled one.
            if (!IsSafeName(path + begin, i - begin)) {
                return false;
            }
            begin = i + 1;
        }
    }
    return true;
}

namespace {

using CompareOrdinal = int(WINAPI*)(LPCWSTR, int, LPCWSTR, int, BOOL);

// One name of the set: a whole path, or the folder that a prefix of one names.
struct NameSlot {
    LPCWSTR text;
    LPCWSTR upper;  // the same units through CharUpperBuffW
    DWORD length;
    DWORD owner;    // the index of the path it comes from
    bool folder;
};

struct NameSet {
    NameSlot* names;
    DWORD count;
    DWORD* table;  // indices + 1 into names, 0: free
    DWORD mask;
    CompareOrdinal compare;  // null before Windows Vista
};

DWORD HashUpper(LPCWSTR upper, DWORD length) {
    DWORD hash = 2166136261u;
    for (DWORD i = 0; i < length; ++i) {
        hash = (hash ^ upper[i]) * 16777619u;
    }
    return hash;
}

bool FoldEqual(const NameSet& set, const NameSlot& a, const NameSlot& b) {
    if (set.compare != nullptr) {
        return set.compare(a.text, static_cast<int>(a.length), b.text, static_cast<int>(b.length), TRUE) ==
               CSTR_EQUAL;
    }
    return a.length == b.length && CompareBytes(a.upper, b.upper, a.length * sizeof(WCHAR)) == 0;
}

bool ExactlyEqual(const NameSlot& a, const NameSlot& b) {
    return a.length == b.length && CompareBytes(a.text, b.text, a.length * sizeof(WCHAR)) == 0;
}

// Adds name to the set; false when it meets a name there, with other and kind set. The
// same folder spelled the same way again is no clash and is not added twice.
bool AddName(NameSet* set, DWORD index, DWORD* other, NameClash* kind) {
    const NameSlot& name = set->names[index];
    DWORD slot = HashUpper(name.upper, name.length) & set->mask;
    bool met = false;
    for (; set->table[slot] != 0; slot = (slot + 1) & set->mask) {
        const NameSlot& seen = set->names[set->table[slot] - 1];
        if (!FoldEqual(*set, seen, name)) {
            continue;
        }
        if (seen.folder && name.folder && ExactlyEqual(seen, name)) {
            return true;
        }
        if (!met) {
            met = true;
            *other = seen.owner;
            *kind = seen.folder != name.folder ? NAMES_FILE_AND_FOLDER
                    : seen.folder              ? NAMES_FOLDER_SPELLINGS
                                               : NAMES_SAME;
        }
    }
    // A second spelling stays in the table, so that its next use is not told again.
    set->table[slot] = index + 1;
    return !met;
}

}  // namespace

DWORD CheckNamesApart(const NamedPath* paths, DWORD count, NameClashReport report, void* context) {
    NameSet set = {};
    DWORD units = 0;
    for (DWORD i = 0; i < count; ++i) {
        units += paths[i].length;
        for (DWORD at = 0; at < paths[i].length; ++at) {
            set.count += paths[i].path[at] == '\\' ? 1 : 0;
        }
        ++set.count;
    }
    DWORD size = 2;
    while (size < set.count * 2) {
        size *= 2;
    }
    set.mask = size - 1;
    set.names = static_cast<NameSlot*>(AllocZeroed((set.count + 1) * sizeof(NameSlot)));
    set.table = static_cast<DWORD*>(AllocZeroed(size * sizeof(DWORD)));
    LPWSTR upper = static_cast<LPWSTR>(AllocZeroed((units + 1) * sizeof(WCHAR)));
    DWORD result = 0;
    if (set.names == nullptr || set.table == nullptr || upper == nullptr) {
        result = ERROR_NOT_ENOUGH_MEMORY;
    }
    HMODULE kernel = GetModuleHandleW(WIDE("kernel32.dll"));
    set.compare = kernel != nullptr ? LookUp<CompareOrdinal>(kernel, "CompareStringOrdinal") : nullptr;
    DWORD name = 0;
    LPWSTR upperAt = upper;
    for (DWORD i = 0; result != ERROR_NOT_ENOUGH_MEMORY && i < count; ++i) {
        const NamedPath& path = paths[i];
        CopyBytes(reinterpret_cast<BYTE*>(upperAt), reinterpret_cast<const BYTE*>(path.path), path.length * sizeof(WCHAR));
        CharUpperBuffW(upperAt, path.length);
        // The folders on the way first, then the path itself.
        for (DWORD at = 0; at <= path.length; ++at) {
            if (at < path.length && path.path[at] != '\\') {
                continue;
            }
            NameSlot slot = {path.path, upperAt, at, i, at < path.length || path.folder};
            set.names[name] = slot;
            DWORD other = 0;
            NameClash kind = NAMES_SAME;
            if (!AddName(&set, name, &other, &kind)) {
                result = ERROR_INVALID_DATA;
                if (report != nullptr) {
                    report(context, i, other, kind);
                }
            }
            ++name;
        }
        upperAt += path.length;
    }
    FreeBlock(upper);
    FreeBlock(set.table);
    FreeBlock(set.names);
    return result;
}

LPWSTR JoinPath(LPCWSTR folder, LPCWSTR name) {
    DWORD a = WideLength(folder);
    DWORD b = WideLength(name);
    LPWSTR out = static_cast<LPWSTR>(AllocZeroed((a + b + 2) * sizeof(WCHAR)));
    if (out != nullptr) {
        for (DWORD i = 0; i < a; ++i) {
            out[i] = folder[i];
        }
        out[a] = '\\';
        for (DWORD i = 0; i < b; ++i) {
            out[a + 1 + i] = name[i];
        }
    }
    return out;
}
