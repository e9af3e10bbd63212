// Test controls of the host stand-in: what the process looks like (its own file, image,
// command line, directories, ids and clock), faults to inject into chosen calls, the record
// of what the core showed, posted, slept and released, and counters of what is still open.
// Only tests and host tools include this; the core sees nothing but win32.h.
#pragma once

#include "platform/win32.h"

#include <string>
#include <vector>

namespace host {

// Calls whose failure a test can inject. The stand-in counts the calls of each kind made
// since the last Reset(); FailCall names one of them by its 1-based number.
enum class Op {
    CreateFile,
    ReadFile,
    WriteFile,
    SetFilePointer,
    GetFileSize,
    SetFileTime,
    CloseHandle,
    GetFileAttributes,
    SetFileAttributes,
    DeleteFile,
    CreateFileMapping,
    MapViewOfFile,
    HeapAlloc,
    GetTempPath,
    GetSystemDirectory,
    SetCurrentDirectory,
    GetModuleFileName,
    LoadLibrary,
    GetProcAddress,
    MultiByteToWideChar,
    GetFileVersionInfoSize,
    GetFileVersionInfo,
    VerQueryValue,
    CreateDirectory,
    RemoveDirectory,
    CheckTokenMembership,
    OpenProcessToken,
    GetTokenInformation,
    InitializeAcl,
    AddAccessAllowedAce,
    InitializeSecurityDescriptor,
    SetSecurityDescriptor,  // SetSecurityDescriptorDacl, ...Owner and ...Control
    MoveFile,
    ExpandEnvironmentStrings,
    FlushFileBuffers,
    GetFileInformationByHandle,
    FindFile,           // FindFirstFileW and FindNextFileW
    SetDllDirectories,  // SetDefaultDllDirectories and SetDllDirectoryW
    RegCreateKey,
    RegOpenKey,
    RegSetValue,
    RegQueryValue,
    RegDeleteValue,
    RegDeleteKey,
    RegCloseKey,
    SetEndOfFile,
    Count
};

// Forgets every setting, fault, record and attribute, closes nothing that is still open
// (the counters keep counting it) and restarts the call numbering. Tests call it first.
void Reset();

// The nth call of op from now (1-based) fails: it returns the call's failure value and sets
// last-error to error. For HeapAlloc the block is simply not given (null, no last-error).
void FailCall(Op op, unsigned nth, DWORD error);
// Every call of op from the nth on fails the same way.
void FailCallsFrom(Op op, unsigned nth, DWORD error);
// A process killed right after the nth call of op from now: that call happens, and every
// stand-in call after it (of any kind but HeapAlloc) fails with ERROR_PROCESS_ABORTED and
// changes nothing, as if the process had ended there. EndKilledProcess then closes every
// file and mapping handle it had open, as the system does for a dead process, and lets
// calls succeed again.
void KillAfterCall(Op op, unsigned nth);
void EndKilledProcess();
bool Killed();
// ReadFile and WriteFile move at most maxBytes per call (0: no limit): short transfers.
void LimitTransfer(Op op, DWORD maxBytes);
// The nth WriteFile from now succeeds but reports 0 bytes written and writes nothing.
void WriteNothingOnCall(unsigned nth);
// HeapAlloc gives no block of more than maxBytes (0: no limit), as the heap of a 32-bit
// process gives none near the size of its address space. Fuzzing sets it, so that a
// package's 4 GiB dictionary fails as it would there instead of taking the host's memory.
void LimitHeapBlock(size_t maxBytes);
// How many times op has been called since Reset().
unsigned CallCount(Op op);
// MapViewOfFile hands out an exact-size heap copy of the range instead of a mapping, so
// that an address sanitizer sees a read past either end of a view (a mapping's last page
// reads as zeros up to the page's end). Views so made stay valid until unmapped.
void CopyViewsToHeap(bool copy);

// Host paths: a UTF-16 path is converted to UTF-8 and backslashes become slashes, so
// tests use ordinary host paths; these helpers convert in both directions (host/text:
// malformed UTF-8 and lone surrogates become U+FFFD, as MultiByteToWideChar makes them).
std::u16string ToWide(const std::string& utf8);
std::string ToUtf8(const std::u16string& wide);

// Makes every path that begins with the host path alias (a whole part) name the same as
// target: as a Windows file system takes a short name or another case for the long name.
// Reset() forgets it.
void AliasPath(const std::string& alias, const std::string& target);

// The process as the core sees it.
void SetModuleFileName(const std::u16string& path);   // GetModuleFileNameW(NULL, ...)
void SetImage(const std::vector<BYTE>& image);         // GetModuleHandleW(NULL) returns a copy's address
void SetCommandLine(const std::u16string& line);       // GetCommandLineW
void SetTempPath(const std::u16string& path);          // GetTempPathW, should end in a separator
void SetSystemDirectory(const std::u16string& path);   // GetSystemDirectoryW
void SetProcessIds(DWORD processId, DWORD threadId);
void SetTickCount(DWORD ticks);
void SetSystemTime(FILETIME time);
// GetDiskFreeSpaceExW reports bytes free on every drive instead of the host file system's.
void SetDiskFree(ULONGLONG bytes);
// ExpandEnvironmentStringsW: the variables it knows (names compared without case); Reset()
// forgets them. Unknown %NAME% stay as written, as on Windows.
void SetEnvironmentValue(const std::u16string& name, const std::u16string& value);
// What SetCurrentDirectoryW was last given (empty if never).
std::u16string CurrentDirectory();

// Attributes that Windows keeps and a host file system does not: hidden, system and
// archive live in a table beside the file; read-only is kept there too and enforced
// (writing, replacing and deleting a read-only file fail with ERROR_ACCESS_DENIED).
void SetAttributes(const std::string& path, DWORD attributes);
DWORD Attributes(const std::string& path);  // INVALID_FILE_ATTRIBUTES if there is no file
// Last-write time as set through SetFileTime, or the file's own modification time.
FILETIME LastWriteTime(const std::string& path);
// DeleteFileW fails with error for every call on a path whose name ends with suffix
// (empty suffix: no such rule).
void FailDeleteOf(const std::string& suffix, DWORD error);

// Directories. CreateDirectoryW makes a host directory (183 when the name exists, 3 when
// its parent is missing) and keeps what its security attributes asked for; RemoveDirectoryW
// removes an empty one (145 when it is not empty, 267 for a file, 2 when it is missing).
// The descriptor a directory was created with, in the security descriptor string form:
// "O:<owner>D:<flags>(<entry>)...", where an entry is "A;<OI|CI flags>;<FA or 0x mask>;;;<SID>"
// and SY, BA stand for SYSTEM and Administrators; "" for the default descriptor (or for a
// directory that the stand-in did not make).
std::string DirectorySecurity(const std::string& path);

// The token the built-in advapi32 shows: whether the Administrators group is enabled in it
// (true after Reset(), the state of an installer that was elevated), and the user's SID as
// a string (after Reset() "S-1-5-21-1004336348-1177238915-682003330-1001").
void SetElevated(bool elevated);
void SetUserSid(const std::string& sid);
// GetProcAddress on the built-in advapi32 finds no export of this name (until Reset()), as
// on a system that lacks the call.
void HideSecurityExport(const std::string& name);
unsigned OpenTokenCount();  // token handles not yet closed

// The registry of the built-in advapi32: an in-memory tree under HKEY_LOCAL_MACHINE and
// HKEY_CURRENT_USER that Reset() empties. Paths are UTF-8 with '\\' between the keys; key
// and value names compare without A-Z case. Changes under HKEY_LOCAL_MACHINE (creating a
// key, setting or deleting a value, deleting a key) fail with ERROR_ACCESS_DENIED while the
// token is not elevated (SetElevated(false)), as Windows' default permissions make them;
// a key is deleted only when it has no subkeys (else ERROR_ACCESS_DENIED, as on Windows).
struct RegistryData {
    DWORD type;
    std::vector<BYTE> data;
};
bool RegistryKeyExists(HKEY root, const std::string& path);
// The value's type and bytes; false when the key or the value is missing.
bool ReadRegistryValue(HKEY root, const std::string& path, const std::string& name, RegistryData* value);
// A REG_SZ or REG_EXPAND_SZ value as UTF-8 without its terminating NUL; "" when missing.
std::string RegistryText(HKEY root, const std::string& path, const std::string& name);
// The names of the key's values, in the order they were first set.
std::vector<std::string> RegistryValueNames(HKEY root, const std::string& path);
// Sets a value (making the key and its parents), whatever the token: a test's own fixture.
void SetRegistryValue(HKEY root, const std::string& path, const std::string& name, const RegistryData& value);
unsigned OpenRegistryKeyCount();  // key handles not yet closed

// Libraries. LoadLibraryExW dlopens the file; the paths <system directory>\version.dll and
// <system directory>\advapi32.dll give built-in modules whose exports are the stand-in's
// version and security functions. Reference
// counts work as on Windows: each load of a loaded library adds one, FreeLibrary takes one
// and unloads at zero, and FreeLibrary on a handle that is no longer loaded fails.
// GetProcAddress maps a decorated name such as "_QelMainW@8" to the host spelling
// "QelMainW_8": a leading underscore dropped and '@' replaced by '_'.
std::string HostSymbolName(const char* name);
unsigned LoadedLibraryCount();  // modules currently loaded (built-in ones included)

// The library search path. GetModuleHandleW(u"kernel32.dll") gives a built-in kernel32,
// always loaded and not counted above, whose exports are SetDefaultDllDirectories,
// SetDllDirectoryW and CompareStringOrdinal. Hiding an export (until Reset()) makes the system one that lacks the
// call (CompareStringOrdinal is handed out too: hidden, the core folds case as older systems
// do); without SetDefaultDllDirectories, as on the systems without it, LoadLibraryExW
// refuses the LOAD_LIBRARY_SEARCH_* flags with ERROR_INVALID_PARAMETER. It refuses them
// together with LOAD_WITH_ALTERED_SEARCH_PATH too, and LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR
// with a path that is not a full one, as Windows does.
void HideKernelExport(const std::string& name);

// The record of what the core did.
struct MessageBoxRecord {
    std::string text;
    std::string caption;
    UINT style;
};
struct PostedMessage {
    HWND window;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};
struct LibraryLoad {
    std::string path;  // the host path given to LoadLibraryExW
    DWORD flags;
};
// A call that changed the library search path, and where it came among the loads.
struct SearchPathCall {
    std::string function;  // "SetDefaultDllDirectories" or "SetDllDirectoryW"
    DWORD flags;           // SetDefaultDllDirectories' flags
    std::string path;      // SetDllDirectoryW's text as UTF-8 ("(null)" for a null pointer)
    size_t loadsBefore;    // LoadLibraryExW calls recorded before this one
};
struct Records {
    std::vector<MessageBoxRecord> boxes;
    std::vector<std::string> debugOutput;  // OutputDebugStringA texts
    std::vector<PostedMessage> posted;
    std::vector<DWORD> sleeps;            // Sleep records the pause and returns at once
    unsigned freeLibraryCalls = 0;        // every FreeLibrary call, failing ones included
    std::vector<std::string> deleteAttempts;  // host paths given to DeleteFileW
    std::vector<LibraryLoad> loads;           // every LoadLibraryExW call, failing ones included
    std::vector<std::string> directoriesCreated;  // host paths given to CreateDirectoryW
    std::vector<std::string> directoriesRemoved;  // host paths given to RemoveDirectoryW
    std::vector<std::string> deletesAtRestart;    // MoveFileExW(path, NULL, MOVEFILE_DELAY_UNTIL_REBOOT)
    std::vector<SearchPathCall> searchPath;       // every search path call, failing ones included
};
const Records& GetRecords();
// Hands out the posted messages recorded so far and forgets them (a host tool's progress
// callback drains them as they come).
std::vector<PostedMessage> TakePosted();

// ExitProcess calls this hook (when set) with the code, then ends the process with _exit.
// A test that runs the launch in a child process uses it to send the records home.
typedef void (*ExitHook)(UINT code);
void SetExitHook(ExitHook hook);

// Counters for "nothing is left open".
unsigned OpenHandleCount();   // file and mapping handles not yet closed
unsigned OpenSearchCount();   // FindFirstFileW searches not yet closed
unsigned OpenMappingCount();  // mapping handles not yet closed
unsigned MappedViewCount();   // views not yet unmapped
unsigned LiveHeapBlocks();    // HeapAlloc blocks not yet freed

// ANSI code page of the stand-in: Windows-1252, used by MultiByteToWideChar(CP_ACP) and by
// wvsprintfA to turn %ls arguments into 8-bit text (unmappable units become '?').

}  // namespace host

namespace host {
namespace detail {
// For the stand-in's own files: counts a call of op and says whether an injected fault
// applies to it, having set last-error to the chosen code when it does.
bool InjectFault(Op op);
// The stand-in's path conversion: a UTF-16 path as a host path.
std::string HostPath(LPCWSTR path);
}  // namespace detail
}  // namespace host
