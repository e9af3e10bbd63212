// Name rules of Windows file systems, part by part.
#include "runtime/paths.h"

#include "runtime/text.h"

namespace {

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
    case '|':
    case '?':
    case '*':
        return true;
    default:
        return false;
    }
}

WCHAR Upper(WCHAR unit) {
    return unit >= 'a' && unit <= 'z' ? static_cast<WCHAR>(unit - 32) : unit;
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

}  // namespace

bool IsDeviceName(LPCWSTR name, DWORD length) {
    DWORD stem = 0;
    while (stem < length && name[stem] != '.') {
        ++stem;
    }
    // Windows also ignores blanks between a device name and its extension.
    while (stem > 0 && name[stem - 1] == ' ') {
        --stem;
    }
    static const char* const THREE[] = {"CON", "PRN", "AUX", "NUL"};
    if (stem == 3) {
        for (const char* device : THREE) {
            if (Upper(name[0]) == device[0] && Upper(name[1]) == device[1] && Upper(name[2]) == device[2]) {
                return true;
            }
        }
        return false;
    }
    if (stem == 4 && name[3] >= '1' && name[3] <= '9') {
        WCHAR a = Upper(name[0]), b = Upper(name[1]), c = Upper(name[2]);
        return (a == 'C' && b == 'O' && c == 'M') || (a == 'L' && b == 'P' && c == 'T');
    }
    return false;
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
