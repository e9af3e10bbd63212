// Readers of the build-time texts in the loader's own file on disk: the Arguments value of
// the version resource (through version.dll, loaded from the system directory for this one
// call) and the tail block "<|text|>" at the very end of the file, searched backwards in a
// read-only view of at most the last 131,071 bytes.
#include "cmdline/build_args.h"

#include "base/bounded.h"
#include "base/bytes.h"
#include "base/heap.h"

namespace {

// GetSystemDirectoryW writes at most 260 units; the rest is room for "\version.dll".
const UINT SYSTEM_DIRECTORY_UNITS = 292;
const UINT SYSTEM_DIRECTORY_LIMIT = 260;
const int VALUE_PATH_UNITS = 64;

// The tail window begins on a 64 KiB boundary at least 64 KiB before the end of the file.
const ULONGLONG TAIL_WINDOW_GRANULE = 65536;

const BYTE OPEN_1 = 0x3C;   // '<'
const BYTE OPEN_2 = 0x7C;   // '|'
const BYTE CLOSE_1 = 0x7C;  // '|'
const BYTE CLOSE_2 = 0x3E;  // '>'

// Casting through a function type without parameters keeps -Wcast-function-type quiet.
template <typename Proc>
Proc LookUp(HMODULE module, LPCSTR name) {
    return reinterpret_cast<Proc>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// A heap copy of the value found by VerQueryValueW: up to its first NUL, at most
// length - 1 units, NUL-terminated; null when the memory is not there.
LPWSTR CopyVersionValue(LPCWSTR value, UINT length) {
    const ULONGLONG bytes = (static_cast<ULONGLONG>(length) + 1) * sizeof(WCHAR);
    if (bytes > 0xFFFFFFFFu || length > 0x7FFFFFFFu) {
        return nullptr;
    }
    LPWSTR text = static_cast<LPWSTR>(AllocZeroed(static_cast<DWORD>(bytes)));
    if (text != nullptr) {
        lstrcpynW(text, value, static_cast<int>(length));
        text[length] = 0;
    }
    return text;
}

// The Arguments value of the first translation from the resource copy of resourceBytes,
// or null.
LPWSTR QueryArguments(VerQueryValueWProc verQueryValue, LPCVOID resource, DWORD resourceBytes) {
    LPVOID translation = nullptr;
    UINT translationBytes = 0;
    if (!verQueryValue(resource, WIDE("\\VarFileInfo\\Translation"), &translation,
                       &translationBytes) ||
        translation == nullptr || translationBytes < 4) {
        return nullptr;
    }
    const BYTE* pair = static_cast<const BYTE*>(translation);
    WCHAR valuePath[VALUE_PATH_UNITS];
    wsprintfW(valuePath, WIDE("\\StringFileInfo\\%04x%04x\\Arguments"),
              static_cast<unsigned>(ReadLe16(pair)), static_cast<unsigned>(ReadLe16(pair + 2)));

    LPVOID value = nullptr;
    UINT valueUnits = 0;
    if (!verQueryValue(resource, valuePath, &value, &valueUnits) || value == nullptr ||
        valueUnits == 0) {
        return nullptr;
    }
    // The reported length counts bytes for a value stored as binary data, so it can claim
    // twice the value's units: the copy is bounded by where the resource really ends.
    const BYTE* first = static_cast<const BYTE*>(resource);
    const BYTE* at = static_cast<const BYTE*>(value);
    DWORD extentBytes = ReadLe16(first);
    if (extentBytes > resourceBytes) {
        extentBytes = resourceBytes;
    }
    if (at < first || at >= first + extentBytes) {
        return nullptr;
    }
    const DWORD unitsLeft = static_cast<DWORD>((first + extentBytes - at) / sizeof(WCHAR));
    if (valueUnits > unitsLeft + 1) {
        valueUnits = unitsLeft + 1;  // room for the units that are there and the NUL
    }
    return CopyVersionValue(static_cast<LPCWSTR>(value), valueUnits);
}

// The text of an 8-bit block ending at end, or null. begin is the window's first byte,
// which is never examined.
LPWSTR ReadNarrowBlock(const BYTE* begin, const BYTE* end) {
    const BYTE* text = nullptr;
    for (const BYTE* s = end - 2; s >= begin + 3; --s) {
        if (s[-2] == OPEN_1 && s[-1] == OPEN_2) {
            text = s;
            break;
        }
    }
    if (text == nullptr) {
        return nullptr;
    }
    const DWORD bytes = static_cast<DWORD>((end - 2) - text);
    const bool marked = text >= begin + 6 && text[-5] == 0xEF && text[-4] == 0xBB && text[-3] == 0xBF;

    LPWSTR result = static_cast<LPWSTR>(AllocZeroed((bytes + 1) * sizeof(WCHAR)));
    if (result != nullptr) {
        // An empty text fails the conversion with 0, which leaves the empty string.
        const int units = MultiByteToWideChar(marked ? CP_UTF8 : CP_ACP, 0,
                                              reinterpret_cast<LPCSTR>(text), static_cast<int>(bytes),
                                              result, static_cast<int>(bytes));
        result[units > 0 ? units : 0] = 0;
    }
    return result;
}

// The text of a 16-bit block ending at end, or null; its units are copied as they are.
LPWSTR ReadWideBlock(const BYTE* begin, const BYTE* end) {
    const BYTE* text = nullptr;
    for (const BYTE* s = end - 4; s > begin + 4; s -= 2) {
        if (ReadLe16(s - 4) == 0x003C && ReadLe16(s - 2) == 0x007C) {
            text = s;
            break;
        }
    }
    if (text == nullptr) {
        return nullptr;
    }
    const DWORD units = static_cast<DWORD>(((end - 4) - text) / 2);
    LPWSTR result = static_cast<LPWSTR>(AllocZeroed((units + 1) * sizeof(WCHAR)));
    if (result != nullptr) {
        // Assembled from bytes, NULs included: the text need not be aligned in the view.
        for (DWORD i = 0; i < units; ++i) {
            result[i] = static_cast<WCHAR>(ReadLe16(text + 2 * i));
        }
        result[units] = 0;
    }
    return result;
}

}  // namespace

LPWSTR ReadVersionArguments(LPCWSTR ownPath) {
    WCHAR libraryPath[SYSTEM_DIRECTORY_UNITS];
    const UINT directoryUnits = GetSystemDirectoryW(libraryPath, SYSTEM_DIRECTORY_LIMIT);
    if (directoryUnits == 0 || directoryUnits >= SYSTEM_DIRECTORY_LIMIT) {
        return nullptr;
    }
    CopyStringBounded(libraryPath + directoryUnits, WIDE("\\version.dll"),
                      libraryPath + (SYSTEM_DIRECTORY_UNITS - 1));

    HMODULE library = LoadLibraryExW(libraryPath, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (library == nullptr) {
        return nullptr;
    }
    LPWSTR result = nullptr;
    void* resource = nullptr;
    DWORD handle = 0;
    DWORD resourceBytes = 0;

    GetFileVersionInfoWProc getInfo = LookUp<GetFileVersionInfoWProc>(library, "GetFileVersionInfoW");
    GetFileVersionInfoSizeWProc getInfoSize =
        LookUp<GetFileVersionInfoSizeWProc>(library, "GetFileVersionInfoSizeW");
    VerQueryValueWProc verQueryValue = LookUp<VerQueryValueWProc>(library, "VerQueryValueW");
    if (getInfo == nullptr || getInfoSize == nullptr || verQueryValue == nullptr) {
        goto done;
    }
    resourceBytes = getInfoSize(ownPath, &handle);
    if (resourceBytes == 0) {
        goto done;
    }
    resource = AllocZeroed(resourceBytes);
    if (resource == nullptr || !getInfo(ownPath, handle, resourceBytes, resource)) {
        goto done;
    }
    result = QueryArguments(verQueryValue, resource, resourceBytes);

done:
    FreeBlock(resource);
    FreeLibrary(library);
    return result;
}

LPWSTR ReadTailArguments(LPCWSTR ownPath) {
    HANDLE file = CreateFileW(ownPath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    DWORD sizeHigh = 0;
    SetLastError(ERROR_SUCCESS);
    const DWORD sizeLow = GetFileSize(file, &sizeHigh);
    const ULONGLONG size = (static_cast<ULONGLONG>(sizeHigh) << 32) | sizeLow;
    // A file shorter than one granule has no window; its start would lie before the file.
    if ((sizeLow == INVALID_FILE_SIZE && GetLastError() != ERROR_SUCCESS) ||
        size < TAIL_WINDOW_GRANULE) {
        CloseHandle(file);
        return nullptr;
    }
    const ULONGLONG windowStart = (size - TAIL_WINDOW_GRANULE) & ~(TAIL_WINDOW_GRANULE - 1);
    const size_t windowBytes = static_cast<size_t>(size - windowStart);

    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    CloseHandle(file);
    if (mapping == nullptr) {
        return nullptr;
    }
    const BYTE* view = static_cast<const BYTE*>(
        MapViewOfFile(mapping, FILE_MAP_READ, static_cast<DWORD>(windowStart >> 32),
                      static_cast<DWORD>(windowStart), windowBytes));
    CloseHandle(mapping);
    if (view == nullptr) {
        return nullptr;
    }

    const BYTE* begin = view;
    const BYTE* end = view + windowBytes;
    LPWSTR result = nullptr;
    if (end[-2] == CLOSE_1 && end[-1] == CLOSE_2) {
        result = ReadNarrowBlock(begin, end);
    } else if (ReadLe16(end - 4) == 0x007C && ReadLe16(end - 2) == 0x003E) {
        result = ReadWideBlock(begin, end);
    }
    UnmapViewOfFile(view);
    return result;
}
