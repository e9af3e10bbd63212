// Loading a library from the system directory by its full path.
#include "base/system_library.h"

#include "base/bounded.h"

namespace {

// GetSystemDirectoryW writes at most 260 units; the rest is room for the library's name.
const UINT SYSTEM_DIRECTORY_UNITS = 292;
const UINT SYSTEM_DIRECTORY_LIMIT = 260;

}  // namespace

HMODULE LoadSystemLibrary(LPCWSTR name) {
    WCHAR path[SYSTEM_DIRECTORY_UNITS];
    const UINT units = GetSystemDirectoryW(path, SYSTEM_DIRECTORY_LIMIT);
    if (units == 0 || units >= SYSTEM_DIRECTORY_LIMIT) {
        return nullptr;
    }
    CopyStringBounded(path + units, name, path + (SYSTEM_DIRECTORY_UNITS - 1));
    return LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}
