// The product's part of an installation: under the folder's lock, the record an earlier
// version left (runtime/record.h) decides what the run may do (an older version over a newer
// one is refused, the same version repairs); after the files are in place, the files of the
// old record that the new manifest lacks are moved aside in the same transaction (deleted
// by the commit, put back by an undo) and the new record replaces the old one, journalled as
// a new file, after the programs-list entry and the shortcuts (runtime/registration.h);
// after the commit, the old version's shortcuts that the new one lacks and the folders it
// made that are empty now go.
// Files and folders that no record lists are the user's and are never touched.
#pragma once

#include "platform/win32.h"
#include "runtime/install.h"
#include "runtime/manifest.h"
#include "runtime/record.h"
#include "runtime/registration.h"
#include "runtime/report.h"

// Names of the install folder that belong to the runtime, not to the archive.
static const WCHAR RECORD_NEW_FILE_NAME[] = WIDE("install.qelrec.new");

struct ProductInstall {
    const Manifest* manifest;
    LPCWSTR folder;         // the install folder as people write it
    const ShellCalls* shell;  // null when the run has no shell (no shortcut can be made)
    LPCWSTR installerPath;  // the running installer, whose image the uninstaller is made of;
                            // null: no uninstaller is written
    bool allowDowngrade;    // /DOWNGRADE
    RuntimeLog* log;
    Record old;             // the record found under the lock (zeroed when there was none)
    bool hadRecord;
    DWORD removedFiles;     // files of the old record that this version no longer has
    LPCWSTR* keptFolders;   // owned: the new record's folders, the old record's first
    DWORD keptFolderCount;
    DWORD copiedFrom;       // keptFolders from here on are owned copies
    bool* oldFolderKept;    // owned: per folder of the old record, whether the new one lists it
    Registration registration;  // the entry and shortcuts written
};

// The version of a record in folder (the long form), read without the lock, for telling the
// user before the run what is installed there. True when a record of productId is there.
bool FindInstalledVersion(LPCWSTR folder, LPCWSTR productId, WORD* version);
// Compares versions: below 0, 0 or above 0 as a is older, the same or newer than b.
int CompareVersions(const WORD* a, const WORD* b);

// Fills steps for InstallArchive with the product's steps over product, which lives until
// InstallArchive has returned; extra journal room for what a record in folder may list.
void PrepareProductSteps(ProductInstall* product, LPCWSTR folder, InstallSteps* steps);
void FreeProductInstall(ProductInstall* product);
