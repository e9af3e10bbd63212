// Readers of the build-time texts in the loader's own file on disk: the Arguments value of
// the version resource (through version.dll, loaded from the system directory for this one
// call) and the tail block "<|text|>" at the very end of the file, searched backwards in a
// read-only view of at most the last 131,071 bytes (the search itself is tail_block's).
#include "cmdline/stored_args.h"

#include "base/bounded.h"
#include "base/bytes.h"
#include "base/heap.h"
#include "base/system_library.h"
#include "cmdline/tail_block.h"

namespace {

const int VALUE_PATH_UNITS = 64;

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

// The block's text converted into a new heap string (UTF-8 or the ANSI code page), or
// null when the memory is not there.
LPWSTR ConvertNarrowText(const TailBlock& block) {
    LPWSTR result = static_cast<LPWSTR>(AllocZeroed((block.bytes + 1) * sizeof(WCHAR)));
    if (result != nullptr) {
        // An empty text fails the conversion with 0, which leaves the empty string.
        const int units = MultiByteToWideChar(block.encoding == TAIL_UTF8 ? CP_UTF8 : CP_ACP, 0,
                                              reinterpret_cast<LPCSTR>(block.text),
                                              static_cast<int>(block.bytes), result,
                                              static_cast<int>(block.bytes));
        result[units > 0 ? units : 0] = 0;
    }
    return result;
}

// The block's UTF-16 units copied as they are into a new heap string, or null.
LPWSTR CopyWideText(const TailBlock& block) {
    const DWORD units = block.bytes / 2;
    LPWSTR result = static_cast<LPWSTR>(AllocZeroed((units + 1) * sizeof(WCHAR)));
    if (result != nullptr) {
        // Assembled from bytes, NULs included: the text need not be aligned in the view.
        for (DWORD i = 0; i < units; ++i) {
            result[i] = static_cast<WCHAR>(ReadLe16(block.text + 2 * i));
        }
        result[units] = 0;
    }
    return result;
}

}  // namespace

LPWSTR ReadVersionArguments(LPCWSTR ownPath) {
    HMODULE library = LoadSystemLibrary(WIDE("\\version.dll"));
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
    ULONGLONG windowStart = 0;
    if ((sizeLow == INVALID_FILE_SIZE && GetLastError() != ERROR_SUCCESS) ||
        !FindTailWindow(size, &windowStart)) {
        CloseHandle(file);
        return nullptr;
    }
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

    const TailBlock block = FindTailBlock(view, static_cast<DWORD>(windowBytes));
    LPWSTR result = nullptr;
    if (block.encoding == TAIL_UTF16) {
        result = CopyWideText(block);
    } else if (block.encoding != TAIL_NONE) {
        result = ConvertNarrowText(block);
    }
    UnmapViewOfFile(view);
    return result;
}
