// System libraries that the core loads at run time instead of importing them: by their full
// path in the system directory, so that no other folder is searched, and their functions
// looked up by name, so that a system without one still runs.
#pragma once

#include "platform/win32.h"

// Loads name (e.g. "\\version.dll", with its leading separator) from the system directory
// with LOAD_WITH_ALTERED_SEARCH_PATH; null when the directory or the library is not there.
HMODULE LoadSystemLibrary(LPCWSTR name);

// The function of that name in module as the given pointer type, or null. Casting through a
// function type without parameters keeps -Wcast-function-type quiet.
template <typename Proc>
Proc LookUp(HMODULE module, LPCSTR name) {
    return reinterpret_cast<Proc>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}
