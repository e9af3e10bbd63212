// The product's shortcuts: .lnk files in a Start-menu folder named after the product and on
// the desktop, the common ones for a machine installation and the user's own for a user
// installation. The logic (where a shortcut goes, the folder made for it and removed when
// it is empty again) is the same in both builds; the system's part, finding the shell's
// folders and writing a shell link, is a table of calls: system_shell.cpp's in
// qelruntime.dll (shell32 and COM, looked up at run time), a fake in host tests.
#pragma once

#include "platform/win32.h"
#include "runtime/record.h"

// The shell's folders that the runtime asks for.
enum ShellFolder {
    SHELL_FOLDER_PROGRAMS,        // the Start menu's Programs folder
    SHELL_FOLDER_DESKTOP,
    SHELL_FOLDER_LOCAL_APP_DATA,  // the user's local application data (no common one)
};

struct ShellLinkRequest {
    LPCWSTR linkPath;       // the .lnk file to write (replaced if it exists)
    LPCWSTR target;         // the program's full path
    LPCWSTR workingFolder;  // the program's folder
    LPCWSTR description;    // the tip the shell shows; may be null
};

struct ShellCalls {
    void* context;
    // The folder for the scope, without a trailing separator, into path (MAX_PATH units,
    // NUL included); 0 or the error.
    DWORD (*folderPath)(void* context, InstallScope scope, ShellFolder folder, LPWSTR path);
    // Writes the shell link; 0 or the error.
    DWORD (*saveLink)(void* context, const ShellLinkRequest* link);
};

struct CreatedShortcut {
    LPWSTR relativePath;  // for the record: relative to the place's folder (owned)
    LPWSTR linkPath;      // the .lnk written (owned)
    bool madeFolder;      // this call made the product's Start-menu folder
};

// Writes the shortcut name (a file name without ".lnk") to target in the place for the
// scope: the Programs folder's subfolder productName (made when missing) or the desktop;
// the working folder is the target's folder. Returns 0, ERROR_INVALID_PARAMETER (87) for a
// name or product name that is not one valid file name or a target without a folder,
// ERROR_FILENAME_EXCED_RANGE (206) for a link path past MAX_PATH, or the error of the
// failing call; on failure nothing stays (a folder it made is removed again).
DWORD CreateShortcut(const ShellCalls* calls, InstallScope scope, ShortcutPlace place, LPCWSTR productName,
                     LPCWSTR name, LPCWSTR target, CreatedShortcut* created);
void FreeCreatedShortcut(CreatedShortcut* created);

// The full path of the shortcut that the record lists at relativePath in the place for the
// scope, in a new block (*linkPath). Returns 0, 87 for a path that is not a safe relative
// path to a .lnk, 206, 8, or the error of the folder lookup.
DWORD ShortcutLinkPath(const ShellCalls* calls, InstallScope scope, ShortcutPlace place, LPCWSTR relativePath,
                       LPWSTR* linkPath);
// Deletes the shortcut that the record lists at relativePath in the place for the scope
// (one already gone is fine), then each folder of relativePath, deepest first, that is
// empty now. Returns 0, 87 for a path that is not a safe relative path to a .lnk, 206, or
// the error of the folder lookup or of DeleteFileW; a folder that is not empty stays
// without an error.
DWORD RemoveShortcut(const ShellCalls* calls, InstallScope scope, ShortcutPlace place, LPCWSTR relativePath);
