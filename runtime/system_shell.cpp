// The shell's folders and shell links through the system's own libraries, looked up at run
// time so that the runtime imports nothing beyond kernel32, user32 and gdi32. The libraries
// stay loaded once loaded, as for the window's folder dialog: shell32 and ole32 may leave
// threads and hooks of their own behind, which must not outlive their code; the process
// ends soon after. A COM failure is given back as its Win32 code when the HRESULT carries
// one, else as the HRESULT.
#include "runtime/system_shell.h"

#include "base/system_library.h"

#include <shlobj.h>

namespace {

// The shell link class and the two interfaces it is used through, as the system registers
// them.
const GUID SHELL_LINK_CLASS = {0x00021401, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const GUID SHELL_LINK_W_INTERFACE = {0x000214F9, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const GUID PERSIST_FILE_INTERFACE = {0x0000010B, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

struct SystemShell {
    HMODULE shell32;
    HMODULE shfolder;
    HMODULE ole32;
    HRESULT(WINAPI* getFolderPath)(HWND, int, HANDLE, DWORD, LPWSTR);
    HRESULT(WINAPI* coInitialize)(LPVOID);
    void(WINAPI* coUninitialize)();
    HRESULT(WINAPI* coCreateInstance)(REFCLSID, LPUNKNOWN, DWORD, REFIID, LPVOID*);
    bool initialised;  // CoInitialize succeeded (S_OK or S_FALSE) and wants its CoUninitialize
};

SystemShell shell;

DWORD ErrorOf(HRESULT result) {
    if (SUCCEEDED(result)) {
        return 0;
    }
    return HRESULT_FACILITY(result) == FACILITY_WIN32 ? static_cast<DWORD>(HRESULT_CODE(result))
                                                       : static_cast<DWORD>(result);
}

int FolderId(InstallScope scope, ShellFolder folder) {
    bool machine = scope == SCOPE_MACHINE;
    switch (folder) {
    case SHELL_FOLDER_PROGRAMS:
        return machine ? CSIDL_COMMON_PROGRAMS : CSIDL_PROGRAMS;
    case SHELL_FOLDER_DESKTOP:
        return machine ? CSIDL_COMMON_DESKTOPDIRECTORY : CSIDL_DESKTOPDIRECTORY;
    default:
        return CSIDL_LOCAL_APPDATA;
    }
}

DWORD FolderPath(void*, InstallScope scope, ShellFolder folder, LPWSTR path) {
    path[0] = 0;
    // CSIDL_FLAG_CREATE: a new profile may not have the folder yet.
    return ErrorOf(shell.getFolderPath(nullptr, FolderId(scope, folder) | CSIDL_FLAG_CREATE, nullptr,
                                       SHGFP_TYPE_CURRENT, path));
}

DWORD SaveLink(void*, const ShellLinkRequest* request) {
    IShellLinkW* link = nullptr;
    HRESULT result = shell.coCreateInstance(SHELL_LINK_CLASS, nullptr, CLSCTX_INPROC_SERVER, SHELL_LINK_W_INTERFACE,
                                            reinterpret_cast<LPVOID*>(&link));
    if (FAILED(result)) {
        return ErrorOf(result);
    }
    IPersistFile* file = nullptr;
    result = link->SetPath(request->target);
    if (SUCCEEDED(result)) {
        result = link->SetWorkingDirectory(request->workingFolder);
    }
    if (SUCCEEDED(result) && request->description != nullptr) {
        result = link->SetDescription(request->description);
    }
    if (SUCCEEDED(result)) {
        result = link->QueryInterface(PERSIST_FILE_INTERFACE, reinterpret_cast<LPVOID*>(&file));
    }
    if (SUCCEEDED(result)) {
        result = file->Save(request->linkPath, TRUE);
        file->Release();
    }
    link->Release();
    return ErrorOf(result);
}

}  // namespace

DWORD OpenSystemShell(ShellCalls* calls) {
    calls->context = nullptr;
    calls->folderPath = nullptr;
    calls->saveLink = nullptr;
    SystemShell empty = {};
    shell = empty;
    shell.shell32 = LoadSystemLibrary(L"\\shell32.dll");
    shell.ole32 = LoadSystemLibrary(L"\\ole32.dll");
    if (shell.shell32 == nullptr || shell.ole32 == nullptr) {
        CloseSystemShell(calls);
        return ERROR_MOD_NOT_FOUND;
    }
    shell.getFolderPath = LookUp<decltype(shell.getFolderPath)>(shell.shell32, "SHGetFolderPathW");
    if (shell.getFolderPath == nullptr) {
        shell.shfolder = LoadSystemLibrary(L"\\shfolder.dll");
        if (shell.shfolder != nullptr) {
            shell.getFolderPath = LookUp<decltype(shell.getFolderPath)>(shell.shfolder, "SHGetFolderPathW");
        }
    }
    shell.coInitialize = LookUp<decltype(shell.coInitialize)>(shell.ole32, "CoInitialize");
    shell.coUninitialize = LookUp<decltype(shell.coUninitialize)>(shell.ole32, "CoUninitialize");
    shell.coCreateInstance = LookUp<decltype(shell.coCreateInstance)>(shell.ole32, "CoCreateInstance");
    if (shell.getFolderPath == nullptr || shell.coInitialize == nullptr || shell.coUninitialize == nullptr ||
        shell.coCreateInstance == nullptr) {
        CloseSystemShell(calls);
        return ERROR_PROC_NOT_FOUND;
    }
    // The shell link object wants a single-threaded apartment. A thread that is in another
    // apartment already (RPC_E_CHANGED_MODE) keeps it and is not uninitialised by us.
    HRESULT result = shell.coInitialize(nullptr);
    if (FAILED(result) && result != RPC_E_CHANGED_MODE) {
        CloseSystemShell(calls);
        return ErrorOf(result);
    }
    shell.initialised = SUCCEEDED(result);
    calls->context = &shell;
    calls->folderPath = FolderPath;
    calls->saveLink = SaveLink;
    return 0;
}

void CloseSystemShell(ShellCalls* calls) {
    if (shell.initialised) {
        shell.coUninitialize();
    }
    SystemShell empty = {};
    shell = empty;
    calls->context = nullptr;
    calls->folderPath = nullptr;
    calls->saveLink = nullptr;
}
