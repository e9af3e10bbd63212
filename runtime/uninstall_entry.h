// The product's entry in the system's list of installed programs: the key
// Software\Microsoft\Windows\CurrentVersion\Uninstall\<product id> under HKLM (machine
// scope) or HKCU (user scope), with the values the list shows and the commands it runs.
// Written, read back and removed through advapi32's registry calls, looked up at run time
// in the system directory's copy of the library (the runtime imports no advapi32).
#pragma once

#include "platform/win32.h"
#include "runtime/record.h"

// The values an entry may hold, in the order they are written.
static const DWORD UNINSTALL_VALUE_COUNT = 12;
extern const char* const UNINSTALL_VALUE_NAMES[UNINSTALL_VALUE_COUNT];

struct UninstallEntry {
    LPCWSTR productId;             // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}: the key's name
    LPCWSTR displayName;           // DisplayName
    LPCWSTR displayVersion;        // DisplayVersion
    LPCWSTR publisher;             // Publisher; null or "" for none
    LPCWSTR displayIcon;           // DisplayIcon: "path" or "path,index"
    LPCWSTR installLocation;       // InstallLocation: the install folder
    LPCWSTR uninstallString;       // UninstallString: the uninstaller's command line
    LPCWSTR quietUninstallString;  // QuietUninstallString: the same with /S
    LPCWSTR urlInfoAbout;          // URLInfoAbout; null or "" for none
    DWORD estimatedSize;           // EstimatedSize, in KiB (EstimatedSizeKiB)
    WCHAR installDate[9];          // InstallDate, YYYYMMDD (FormatInstallDate)
};                                 // NoModify and NoRepair are always 1

// The key's path below its root for a product id, in a new block (8 for memory).
DWORD UninstallKeyPath(LPCWSTR productId, LPWSTR* path);
// Bytes as KiB, rounded up, at most 0xFFFFFFFF.
DWORD EstimatedSizeKiB(ULONGLONG bytes);
// The calendar date of a FILETIME (give it the local time) as YYYYMMDD and a NUL.
void FormatInstallDate(FILETIME time, WCHAR* date);

// Creates the key (or opens the one an earlier version made) and sets every value: the
// texts as REG_SZ, EstimatedSize, NoModify and NoRepair as REG_DWORD; an optional value
// given as none is deleted, so that a newer version does not keep an older one's. Returns
// 0, ERROR_INVALID_PARAMETER (87) for a missing text or a product id out of form,
// ERROR_MOD_NOT_FOUND (126) / ERROR_PROC_NOT_FOUND (127) when advapi32 or one of its calls
// is not there, or the registry's error (ERROR_ACCESS_DENIED (5) for HKLM without
// administrator rights). A key that this call created is deleted again when a value fails.
DWORD WriteUninstallEntry(InstallScope scope, const UninstallEntry* entry);
// Deletes the product's key. Returns 0 also when there was none, 87, 126/127, or the
// registry's error (5 when another program has put subkeys under it).
DWORD RemoveUninstallEntry(InstallScope scope, LPCWSTR productId);
// Writes the values of the product's key that UNINSTALL_VALUE_NAMES names, as they are (type
// and bytes), to a new file at path (replaced if it exists), flushed: the magic "QELENTRY",
// then per value its index in UNINSTALL_VALUE_NAMES, type and byte count (each 32 bits,
// little-endian) and its bytes, then the index 0xFFFFFFFF. Returns 0, ERROR_FILE_NOT_FOUND
// (2) when there is no key (no file is written), 87, 126/127, 8, or the registry's or the
// file's error.
DWORD SaveUninstallEntry(InstallScope scope, LPCWSTR productId, LPCWSTR path);
// Puts back the key that SaveUninstallEntry saved at path: the key as it is now is deleted
// and made again with the saved values. Returns 0, ERROR_FILE_NOT_FOUND (2) when there is no
// file, ERROR_INVALID_DATA (13) for a file out of form or cut short (the key is not touched),
// 87, 126/127, 8, or the registry's error.
DWORD RestoreUninstallEntry(InstallScope scope, LPCWSTR productId, LPCWSTR path);
// The InstallLocation of the product's entry in a new block (*location): ERROR_FILE_NOT_FOUND
// (2) when there is no entry or no such value, ERROR_INVALID_DATA (13) when it is not a
// REG_SZ text of 1 to 32767 units without control characters, 87, 126/127, 8.
DWORD ReadInstallLocation(InstallScope scope, LPCWSTR productId, LPWSTR* location);
