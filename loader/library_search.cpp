// The library search path of the loader process. The two ways of loading the runtime
// library do not mix: the documentation of LoadLibraryExW says that neither
// LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR nor any other LOAD_LIBRARY_SEARCH_* flag can be combined
// with LOAD_WITH_ALTERED_SEARCH_PATH, and systems without SetDefaultDllDirectories know no
// LOAD_LIBRARY_SEARCH_* flag at all. So the runtime library is loaded with the first pair
// where the process's search path was set, and with LOAD_WITH_ALTERED_SEARCH_PATH elsewhere;
// both look for its imports in its own folder first.
#include "loader/library_search.h"

#include "base/system_library.h"

// What the system libraries of this process load by name and the systems without
// SetDefaultDllDirectories (2000, XP, Vista and 7 without the update) do not hold among
// their Known DLLs, which are always taken from the system directory: such a load looks
// beside the program first.
const WCHAR* const LIBRARIES_LOADED_AHEAD[] = {
    WIDE("\\uxtheme.dll"),    // the theme library: the common controls 6 and user32, for themed windows
    WIDE("\\dwmapi.dll"),     // desktop composition: the theme library and the common controls, Vista and 7
    WIDE("\\version.dll"),    // version resources: not a Known DLL on Vista and 7; the shell uses it
    WIDE("\\cryptbase.dll"),  // advapi32's cryptography on Vista and 7, loaded on first use
    WIDE("\\userenv.dll"),    // the user's profile and folders, for the shell
    WIDE("\\profapi.dll"),    // userenv's own helper on 7
    WIDE("\\propsys.dll"),    // the property system: the shell's folder dialog on Vista and 7
    WIDE("\\oleacc.dll"),     // accessibility: the common controls, when a screen reader asks
};
const DWORD LIBRARIES_LOADED_AHEAD_COUNT = sizeof(LIBRARIES_LOADED_AHEAD) / sizeof(LIBRARIES_LOADED_AHEAD[0]);

DWORD RestrictLibrarySearch() {
    HMODULE kernel = GetModuleHandleW(WIDE("kernel32.dll"));
    SetDefaultDllDirectoriesProc setDefault =
        kernel != nullptr ? LookUp<SetDefaultDllDirectoriesProc>(kernel, "SetDefaultDllDirectories") : nullptr;
    if (setDefault != nullptr && setDefault(LOAD_LIBRARY_SEARCH_SYSTEM32)) {
        return LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;
    }
    SetDllDirectoryWProc setDirectory =
        kernel != nullptr ? LookUp<SetDllDirectoryWProc>(kernel, "SetDllDirectoryW") : nullptr;
    if (setDirectory != nullptr) {
        setDirectory(WIDE(""));
    }
    // A library that is missing (dwmapi before Vista, say) is nothing to guard.
    for (DWORD i = 0; i < LIBRARIES_LOADED_AHEAD_COUNT; ++i) {
        LoadSystemLibrary(LIBRARIES_LOADED_AHEAD[i]);
    }
    return LOAD_WITH_ALTERED_SEARCH_PATH;
}
