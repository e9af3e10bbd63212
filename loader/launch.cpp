// The launch sequence, read top-down as it runs: the library search path, current
// directory, temporary name, own path, own .qelstub section, temporary directory, the
// private folder in it, extraction of the runtime library into that folder, loading, its
// entry, the command line, the call; then the end steps that every path shares: unload,
// clean-up of the temporary file and its folder, the sweep of folders that earlier runs
// left behind, release of the command line, exit.
#include "loader/launch.h"

#include "cmdline/cmdline.h"
#include "base/heap.h"
#include "loader/folder_sweep.h"
#include "loader/library_search.h"
#include "loader/private_folder.h"
#include "loader/report.h"
#include "base/section_walk.h"
#include "package/format.h"
#include "package/reader.h"

namespace {

const DWORD OWN_PATH_UNITS = 260;
const DWORD TEMP_PATH_UNITS = 520;
// Behind the temporary directory: the folder, "Qel" + 8 hex digits + ".tmp" and a
// backslash; the file, "Qel" + 8 hex digits + ".dll"; and the NUL.
const DWORD TEMP_NAME_UNITS = 16 + 15 + 1;
const DWORD DELETE_ATTEMPTS = 10;
const DWORD DELETE_PAUSE_MS = 500;
// A module pinned in memory answers every FreeLibrary with success; this bound keeps the
// unload loop from spinning forever on one, far above any real count of self-references.
const DWORD UNLOAD_LIMIT = 65536;
// Room behind the command line for " /d:\"<own path>\"", asked for on top of the path.
const DWORD COMMAND_LINE_EXTRA = 32;

const char RUNTIME_ENTRY_NAME[] = "_QelMainW@8";

typedef DWORD(WINAPI* RuntimeEntry)(LPCWSTR commandLine, DWORD reserved);

// The system directory becomes current so that the runtime library starts from a
// known place; any failure leaves the directory the process started in.
void EnterSystemDirectory(WCHAR* buffer) {
    UINT length = GetSystemDirectoryW(buffer, OWN_PATH_UNITS);
    if (length == 0 || length >= OWN_PATH_UNITS) {
        return;
    }
    SetCurrentDirectoryW(buffer);
}

DWORD DrawTempNameValue(DWORD processId) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    DWORD threadId = GetCurrentThreadId();
    DWORD ticks = GetTickCount();
    return TempNameValue(processId, threadId, ticks, now);
}

// Takes the path of the loader's own file; false after reporting a failure. A path that
// fills the whole buffer may have been cut, so it counts as a failure too.
bool TakeOwnPath(WCHAR* ownPath, UINT* exitCode) {
    // Systems before Vista cut a long path without setting an error; clear any code left
    // by the steps before, so that only this call's code can be reported.
    SetLastError(ERROR_SUCCESS);
    DWORD length = GetModuleFileNameW(nullptr, ownPath, OWN_PATH_UNITS);
    if (length == 0) {
        DWORD error = GetLastError();
        if (error == ERROR_CALL_NOT_IMPLEMENTED) {
            ReportError("This installer is for Windows 2000 and later\n");
            *exitCode = EXIT_UNSUPPORTED_OS;
        } else {
            ReportError("GetModuleFileName() failed => %u\n", error);
            *exitCode = EXIT_SYSTEM_ERROR;
        }
        return false;
    }
    if (length >= OWN_PATH_UNITS) {
        DWORD error = GetLastError();
        ReportError("GetModuleFileName() failed => %u\n",
                    error != ERROR_SUCCESS ? error : (DWORD)ERROR_INSUFFICIENT_BUFFER);
        *exitCode = EXIT_SYSTEM_ERROR;
        return false;
    }
    return true;
}

bool FindRuntimePackage(DWORD* offset, UINT* exitCode) {
    switch (FindImageSection(STUB_SECTION_NAME, offset)) {
    case SECTION_FOUND:
        return true;
    case SECTION_BAD_IMAGE:
        ReportError("Executable has no valid MZ signature\n");
        break;
    case SECTION_ABSENT:
        ReportError("Executable has no %s section\n", STUB_SECTION_NAME);
        break;
    }
    *exitCode = EXIT_BAD_IMAGE;
    return false;
}

// Takes the temporary directory. One that leaves no room for the folder and file names is
// refused rather than cut; the buffer stays empty, so no clean-up runs for what was never made.
bool TakeTempDirectory(WCHAR* tempPath, UINT* exitCode) {
    DWORD length = GetTempPathW(TEMP_PATH_UNITS, tempPath);
    if (length == 0) {
        DWORD error = GetLastError();
        tempPath[0] = 0;
        ReportError("GetTempPath() failed => %u\n", error);
        *exitCode = EXIT_SYSTEM_ERROR;
        return false;
    }
    if (length > TEMP_PATH_UNITS - TEMP_NAME_UNITS) {
        tempPath[0] = 0;
        ReportError("GetTempPath() failed => %u\n", (DWORD)ERROR_INSUFFICIENT_BUFFER);
        *exitCode = EXIT_SYSTEM_ERROR;
        return false;
    }
    return true;
}

// Creates the private folder in the temporary directory and composes the temporary path:
// the folder and "Qel%08lX.dll" with the value of the folder's name. On failure the buffer
// is emptied, as nothing was made.
bool ComposeTempPath(WCHAR* tempPath, DWORD nameValue, UINT* exitCode) {
    DWORD error = 0;
    if (!CreatePrivateFolder(tempPath, &nameValue, &error)) {
        tempPath[0] = 0;
        ReportError("CreateDirectory() failed => %u\n", error);
        *exitCode = EXIT_SYSTEM_ERROR;
        return false;
    }
    wsprintfW(tempPath + lstrlenW(tempPath), WIDE("Qel%08lX.dll"), nameValue);
    return true;
}

bool ExtractRuntime(const WCHAR* ownPath, DWORD offset, const WCHAR* tempPath, UINT* exitCode) {
    DWORD result = ExtractEntryToFile(ownPath, offset, ENTRY_ID_RUNTIME_LIBRARY.idLow,
                                      ENTRY_ID_RUNTIME_LIBRARY.idHigh, tempPath);
    if (result != 0) {
        ReportError("Error %u while extracting QEL.DLL to %ls\n", result, tempPath);
        *exitCode = EXIT_RUNTIME_FAILED;
        return false;
    }
    return true;
}

// flags are those of RestrictLibrarySearch: either way the runtime's own dependencies are
// looked for first beside it.
HMODULE LoadRuntime(const WCHAR* tempPath, DWORD flags, UINT* exitCode) {
    HMODULE module = LoadLibraryExW(tempPath, nullptr, flags);
    if (module == nullptr) {
        ReportError("Error %u while loading QEL.DLL %ls\n", GetLastError(), tempPath);
        *exitCode = EXIT_RUNTIME_FAILED;
    }
    return module;
}

RuntimeEntry FindRuntimeEntry(HMODULE module, const WCHAR* tempPath, UINT* exitCode) {
    FARPROC address = GetProcAddress(module, RUNTIME_ENTRY_NAME);
    if (address == nullptr) {
        ReportError("Error %u while retrieving entry point from %ls\n", GetLastError(), tempPath);
        *exitCode = EXIT_RUNTIME_FAILED;
        return nullptr;
    }
    return reinterpret_cast<RuntimeEntry>(reinterpret_cast<void (*)()>(address));
}

// The composed command line with " /d:\"<own path>\"" behind it, or null after a report.
WCHAR* ComposeCommandLine(const WCHAR* ownPath, UINT* exitCode) {
    WCHAR* commandLine = BuildCommandLine(ownPath, (DWORD)lstrlenW(ownPath) + COMMAND_LINE_EXTRA);
    if (commandLine == nullptr) {
        ReportError("Error %u while building the command line\n", (DWORD)ERROR_NOT_ENOUGH_MEMORY);
        *exitCode = EXIT_RUNTIME_FAILED;
        return nullptr;
    }
    wsprintfW(commandLine + lstrlenW(commandLine), WIDE(" /d:\"%s\""), ownPath);
    return commandLine;
}

// Releases every reference, the ones the library took on itself included.
void UnloadRuntime(HMODULE module) {
    for (DWORD i = 0; i < UNLOAD_LIMIT && FreeLibrary(module); ++i) {
    }
}

// Clears the attributes the extraction set and deletes the file, waiting while something
// still holds it. Silent: the exit code stays as it is.
void RemoveTempFile(const WCHAR* tempPath) {
    DWORD attributes = GetFileAttributesW(tempPath);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return;
    }
    SetFileAttributesW(tempPath, attributes & ~(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM));
    for (DWORD attempt = 0; attempt < DELETE_ATTEMPTS; ++attempt) {
        if (DeleteFileW(tempPath)) {
            return;
        }
        if (GetLastError() != ERROR_ACCESS_DENIED) {
            return;
        }
        Sleep(DELETE_PAUSE_MS);
    }
}

// What the steps take and the end steps release.
struct LaunchState {
    WCHAR ownPath[OWN_PATH_UNITS];    // the system directory first, then the own path
    WCHAR tempPath[TEMP_PATH_UNITS];  // empty until the folder is made and the path composed
    DWORD tempDirectoryUnits;         // the temporary directory's part of tempPath
    DWORD runtimeLoadFlags;           // as the search path allows
    HMODULE runtime;                  // set once the runtime library is loaded
    WCHAR* commandLine;               // owned until just before the exit
    UINT exitCode;                    // the runtime's result, or the failing step's code
};

// The steps up to the call of the runtime's entry, in order; the first failure has
// reported itself and set the exit code, and ends them.
void RunSteps(LaunchState& launch) {
    launch.runtimeLoadFlags = RestrictLibrarySearch();
    DWORD processId = GetCurrentProcessId();
    EnterSystemDirectory(launch.ownPath);
    DWORD nameValue = DrawTempNameValue(processId);
    if (!TakeOwnPath(launch.ownPath, &launch.exitCode)) {
        return;
    }
    DWORD offset = 0;
    if (!FindRuntimePackage(&offset, &launch.exitCode) || !TakeTempDirectory(launch.tempPath, &launch.exitCode)) {
        return;
    }
    launch.tempDirectoryUnits = static_cast<DWORD>(lstrlenW(launch.tempPath));
    if (!ComposeTempPath(launch.tempPath, nameValue, &launch.exitCode) ||
        !ExtractRuntime(launch.ownPath, offset, launch.tempPath, &launch.exitCode)) {
        return;
    }
    launch.runtime = LoadRuntime(launch.tempPath, launch.runtimeLoadFlags, &launch.exitCode);
    if (launch.runtime == nullptr) {
        return;
    }
    RuntimeEntry entry = FindRuntimeEntry(launch.runtime, launch.tempPath, &launch.exitCode);
    if (entry == nullptr) {
        return;
    }
    launch.commandLine = ComposeCommandLine(launch.ownPath, &launch.exitCode);
    if (launch.commandLine == nullptr) {
        return;
    }
    launch.exitCode = entry(launch.commandLine, 0);
}

}  // namespace

DWORD TempNameValue(DWORD processId, DWORD threadId, DWORD ticks, FILETIME systemTime) {
    return ~threadId ^ processId ^ ticks ^ systemTime.dwHighDateTime ^ systemTime.dwLowDateTime;
}

void RunLaunchSequence() {
    LaunchState launch;
    launch.tempPath[0] = 0;
    launch.tempDirectoryUnits = 0;
    launch.runtime = nullptr;
    launch.commandLine = nullptr;
    launch.exitCode = 0;

    RunSteps(launch);

    if (launch.runtime != nullptr) {
        UnloadRuntime(launch.runtime);
    }
    if (launch.tempPath[0] != 0) {
        RemoveTempFile(launch.tempPath);
        RemovePrivateFolder(launch.tempPath);
        // Last, so that nobody waits for it before the runtime starts.
        launch.tempPath[launch.tempDirectoryUnits] = 0;
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        SweepEarlierFolders(launch.tempPath, now);
    }
    FreeBlock(launch.commandLine);
    ExitProcess(launch.exitCode);
}
