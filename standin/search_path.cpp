// The library search path of the host stand-in: a built-in kernel32 that is always loaded
// and hands out SetDefaultDllDirectories and SetDllDirectoryW, which record what they were
// given and where among the loads; exports a test hides make a system that lacks them.
#include "standin/stand_in_state.h"

#include <cstring>
#include <set>

namespace host {
namespace {

// The valid flags of SetDefaultDllDirectories.
const DWORD DIRECTORY_FLAGS = LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_USER_DIRS |
                              LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;

// What Reset() forgets.
struct SearchPath {
    std::set<std::string> hidden;
};

SearchPath& S() {
    static SearchPath state;
    return state;
}

int kernelTag;  // its address is the built-in kernel32's handle

template <typename Function>
FARPROC ExportOf(Function* function) {
    return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(function));
}

void Record(const char* function, DWORD flags, const std::string& path) {
    Records& records = detail::MutableRecords();
    records.searchPath.push_back({function, flags, path, records.loads.size()});
}

}  // namespace

void HideKernelExport(const std::string& name) {
    S().hidden.insert(name);
}

namespace detail {

void ResetSearchPath() {
    S() = SearchPath();
}

HMODULE KernelModule() {
    return &kernelTag;
}

FARPROC KernelExport(const char* name) {
    if (S().hidden.count(name) != 0) {
        return nullptr;
    }
    if (std::strcmp(name, "SetDefaultDllDirectories") == 0) {
        return ExportOf(&SetDefaultDllDirectories);
    }
    if (std::strcmp(name, "SetDllDirectoryW") == 0) {
        return ExportOf(&SetDllDirectoryW);
    }
    if (std::strcmp(name, "CompareStringOrdinal") == 0) {
        return ExportOf(&CompareStringOrdinal);
    }
    return nullptr;
}

bool HasSearchFlags() {
    return S().hidden.count("SetDefaultDllDirectories") == 0;
}

}  // namespace detail
}  // namespace host

BOOL SetDefaultDllDirectories(DWORD directoryFlags) {
    host::Record("SetDefaultDllDirectories", directoryFlags, "");
    if (host::detail::InjectFault(host::Op::SetDllDirectories)) {
        return FALSE;
    }
    if (directoryFlags == 0 || (directoryFlags & ~host::DIRECTORY_FLAGS) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

BOOL SetDllDirectoryW(LPCWSTR path) {
    host::Record("SetDllDirectoryW", 0, path != nullptr ? host::ToUtf8(std::u16string(path, host::detail::WideLength(path)))
                                                        : std::string("(null)"));
    if (host::detail::InjectFault(host::Op::SetDllDirectories)) {
        return FALSE;
    }
    return TRUE;
}
