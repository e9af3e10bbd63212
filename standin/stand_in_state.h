// What the parts of the host stand-in share among themselves: the record, the transfer
// controls of the seam, path canonicalisation, and the resets that Reset() runs.
#pragma once

#include "standin/host_seam.h"

#include <string>

namespace host {
namespace detail {

Records& MutableRecords();

// The most ReadFile or WriteFile may move in one call (0: no limit).
DWORD TransferLimit(Op op);
// Whether the WriteFile just counted is one that must succeed with nothing written.
bool WriteNothingNow();

// The key under which a host path's attributes, handles and libraries are kept: the real
// path of the file, or of its directory followed by the name when the file does not exist.
std::string CanonicalPath(const std::string& hostPath);

// Whether a library loaded through LoadLibraryExW lives at this canonical path.
bool IsLoadedLibrary(const std::string& canonical);

// The error Windows gives for a path that names nothing: ERROR_FILE_NOT_FOUND when its
// directory exists, ERROR_PATH_NOT_FOUND when that is missing too.
DWORD MissingPathError(const std::string& hostPath);

// The path a loaded library was loaded from, and a loaded library by its file name.
bool LibraryPath(HMODULE module, std::u16string* path);
HMODULE LibraryByName(LPCWSTR name);

// The system directory as GetSystemDirectoryW gives it.
std::u16string SystemDirectory();

// Length of a NUL-terminated UTF-16 string.
size_t WideLength(LPCWSTR text);

// The built-in advapi32's exports, and whether a handle is one of its tokens (closed if so).
FARPROC SecurityExport(const char* name);
// The built-in advapi32's registry exports, and whether the token shows an elevated run.
FARPROC RegistryExport(const char* name);
bool TokenIsElevated();
bool CloseTokenHandle(HANDLE handle);
// The descriptor of security attributes in the form DirectorySecurity gives ("" for the
// default); false for a descriptor that Windows would refuse.
bool DescribeSecurity(const SECURITY_ATTRIBUTES* security, std::string* text);
// For a rename: the attributes and time kept for the file at from now belong to to.
void MoveFileRecord(const std::string& fromCanonical, const std::string& toCanonical);
// Whether a handle is open on the file without FILE_SHARE_DELETE (no rename, no delete).
bool OpenWithoutDeleteShare(const std::string& canonical);
// The attributes as the stand-in reports them, INVALID_FILE_ATTRIBUTES for no file.
DWORD StandInAttributes(const std::string& hostPath);
// The Windows code of an errno for a call on hostPath.
DWORD ErrorOfErrnoFor(int error, const std::string& hostPath);

void ResetSystem();
void ResetEnvironment();
void ResetFiles();
// Closes every file and mapping handle still open (a killed process's end).
void CloseEveryHandle();
// Whether the token shows the Administrators group (SetElevated).
bool Elevated();
void ResetDirectories();
void ResetSecurity();
void ResetSearchPath();

// The built-in kernel32: its handle, and its export of that name (null when there is none
// or it is hidden). Whether the LOAD_LIBRARY_SEARCH_* flags exist on this system.
HMODULE KernelModule();
FARPROC KernelExport(const char* name);
bool HasSearchFlags();
void ResetRegistry();

}  // namespace detail
}  // namespace host
