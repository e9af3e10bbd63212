// Libraries of the host stand-in: LoadLibraryExW, GetProcAddress and FreeLibrary over
// dlopen, dlsym and dlclose, with Windows' reference counts per library file, and the
// built-in version.dll and advapi32.dll of the system directory, whose exports are the
// stand-in's own. Every load is recorded with its flags.
//
// A library that the core loads may call LoadLibraryExW on itself, as a Windows DLL can:
// it resolves the stand-in's symbols from the executable, so test executables that load
// such libraries are linked with exported symbols (ENABLE_EXPORTS, that is -rdynamic).
#include "standin/stand_in_state.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace host {
namespace {

const char VERSION_LIBRARY[] = "version.dll";
const char BUILT_IN_VERSION_KEY[] = "<built-in>/version.dll";
const char SECURITY_LIBRARY[] = "advapi32.dll";
const char BUILT_IN_SECURITY_KEY[] = "<built-in>/advapi32.dll";

struct Module {
    std::string canonical;  // the key: one module per library file
    std::u16string path;    // as it was first loaded
    void* library;          // the dlopen handle; null for the built-in version.dll
    unsigned references;
};

struct Modules {
    std::map<uintptr_t, Module> loaded;
    uintptr_t nextHandle = 0x10000000;
};

// Loaded libraries outlive Reset(), as open handles do.
Modules& M() {
    static Modules modules;
    return modules;
}

std::string Lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// A directory spelled without doubled or trailing slashes.
std::string PlainDirectory(const std::string& path) {
    std::string out;
    for (char c : path) {
        if (c != '/' || out.empty() || out.back() != '/') {
            out.push_back(c);
        }
    }
    while (out.size() > 1 && out.back() == '/') {
        out.pop_back();
    }
    return out;
}

bool IsSystemLibrary(const std::string& hostPath, const char* name) {
    size_t slash = hostPath.find_last_of('/');
    if (slash == std::string::npos || Lower(hostPath.substr(slash + 1)) != name) {
        return false;
    }
    std::string directory = PlainDirectory(hostPath.substr(0, slash + 1));
    std::u16string system = detail::SystemDirectory();
    return directory == PlainDirectory(detail::HostPath(system.c_str()));
}

Module* FindByKey(const std::string& canonical, HMODULE* handle) {
    for (auto& item : M().loaded) {
        if (item.second.canonical == canonical) {
            *handle = reinterpret_cast<HMODULE>(item.first);
            return &item.second;
        }
    }
    return nullptr;
}

HMODULE AddModule(const Module& module) {
    uintptr_t handle = M().nextHandle;
    M().nextHandle += 0x10000;
    M().loaded[handle] = module;
    return reinterpret_cast<HMODULE>(handle);
}

bool IsElfFile(const std::string& hostPath) {
    unsigned char magic[4] = {};
    int fd = open(hostPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool elf = read(fd, magic, sizeof magic) == 4 && std::memcmp(magic, "\x7f" "ELF", 4) == 0;
    close(fd);
    return elf;
}

// An export as GetProcAddress gives it: any function, typed as FARPROC.
template <typename Function>
FARPROC ExportOf(Function* function) {
    return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(function));
}

}  // namespace

unsigned LoadedLibraryCount() {
    return static_cast<unsigned>(M().loaded.size());
}

namespace detail {

bool IsLoadedLibrary(const std::string& canonical) {
    HMODULE ignored;
    return FindByKey(canonical, &ignored) != nullptr;
}

bool LibraryPath(HMODULE module, std::u16string* path) {
    auto it = M().loaded.find(reinterpret_cast<uintptr_t>(module));
    if (it == M().loaded.end()) {
        return false;
    }
    *path = it->second.path;
    return true;
}

HMODULE LibraryByName(LPCWSTR name) {
    std::string wanted = Lower(HostPath(name));
    if (wanted == "kernel32.dll" || wanted == "kernel32") {
        return KernelModule();
    }
    for (const auto& item : M().loaded) {
        std::string path = Lower(HostPath(item.second.path.c_str()));
        size_t slash = path.find_last_of('/');
        if (path == wanted || (slash != std::string::npos && path.substr(slash + 1) == wanted)) {
            return reinterpret_cast<HMODULE>(item.first);
        }
    }
    return nullptr;
}

}  // namespace detail
}  // namespace host

HMODULE LoadLibraryExW(LPCWSTR path, HANDLE file, DWORD flags) {
    host::detail::MutableRecords().loads.push_back({host::detail::HostPath(path), flags});
    if (host::detail::InjectFault(host::Op::LoadLibrary)) {
        return nullptr;
    }
    if (path == nullptr || file != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string hostPath = host::detail::HostPath(path);
    // The search flags: unknown to a system without SetDefaultDllDirectories, exclusive of
    // the altered search path, and the folder of the library only for a full path.
    const DWORD searchFlags = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_APPLICATION_DIR |
                              LOAD_LIBRARY_SEARCH_USER_DIRS | LOAD_LIBRARY_SEARCH_SYSTEM32 |
                              LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;
    if ((flags & searchFlags) != 0 &&
        (!host::detail::HasSearchFlags() || (flags & LOAD_WITH_ALTERED_SEARCH_PATH) != 0 ||
         ((flags & LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR) != 0 && (hostPath.empty() || hostPath[0] != '/')))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::u16string given(path, host::detail::WideLength(path));
    HMODULE handle = nullptr;
    const char* builtIn = host::IsSystemLibrary(hostPath, host::VERSION_LIBRARY)    ? host::BUILT_IN_VERSION_KEY
                          : host::IsSystemLibrary(hostPath, host::SECURITY_LIBRARY) ? host::BUILT_IN_SECURITY_KEY
                                                                                    : nullptr;
    if (builtIn != nullptr) {
        host::Module* module = host::FindByKey(builtIn, &handle);
        if (module != nullptr) {
            ++module->references;
            return handle;
        }
        return host::AddModule({builtIn, given, nullptr, 1});
    }
    struct stat info;
    if (hostPath.empty() || stat(hostPath.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    std::string canonical = host::detail::CanonicalPath(hostPath);
    host::Module* module = host::FindByKey(canonical, &handle);
    if (module != nullptr) {
        ++module->references;
        return handle;
    }
    // A name without a slash would send dlopen searching the library path.
    std::string openPath = hostPath.find('/') == std::string::npos ? "./" + hostPath : hostPath;
    void* library = dlopen(openPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* reason = dlerror();
        if (std::getenv("QEL_HOST_DEBUG") != nullptr) {
            std::fprintf(stderr, "[debug] dlopen %s: %s\n", openPath.c_str(), reason != nullptr ? reason : "");
        }
        bool badFormat = !host::IsElfFile(hostPath) ||
                         (reason != nullptr && (std::strstr(reason, "ELF") != nullptr ||
                                                std::strstr(reason, "wrong") != nullptr));
        SetLastError(badFormat ? ERROR_BAD_EXE_FORMAT : ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return host::AddModule({canonical, given, library, 1});
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
    if (host::detail::InjectFault(host::Op::GetProcAddress)) {
        return nullptr;
    }
    const bool kernel = module == host::detail::KernelModule();
    auto it = host::M().loaded.find(reinterpret_cast<uintptr_t>(module));
    if (!kernel && it == host::M().loaded.end()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // A name below 0x10000 is an ordinal, which no library of ours exports by.
    if (name == nullptr || reinterpret_cast<uintptr_t>(name) < 0x10000) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    FARPROC found = nullptr;
    if (kernel) {
        found = host::detail::KernelExport(name);
    } else if (it->second.canonical == host::BUILT_IN_SECURITY_KEY) {
        found = host::detail::SecurityExport(name);
    } else if (it->second.library == nullptr) {
        if (std::strcmp(name, "GetFileVersionInfoSizeW") == 0) {
            found = host::ExportOf(&GetFileVersionInfoSizeW);
        } else if (std::strcmp(name, "GetFileVersionInfoW") == 0) {
            found = host::ExportOf(&GetFileVersionInfoW);
        } else if (std::strcmp(name, "VerQueryValueW") == 0) {
            found = host::ExportOf(&VerQueryValueW);
        }
    } else {
        found = reinterpret_cast<FARPROC>(dlsym(it->second.library, host::HostSymbolName(name).c_str()));
    }
    if (found == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
    }
    return found;
}

BOOL FreeLibrary(HMODULE module) {
    ++host::detail::MutableRecords().freeLibraryCalls;
    auto it = host::M().loaded.find(reinterpret_cast<uintptr_t>(module));
    if (it == host::M().loaded.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (--it->second.references == 0) {
        if (it->second.library != nullptr) {
            dlclose(it->second.library);
        }
        host::M().loaded.erase(it);
    }
    return TRUE;
}
