// The uninstallation: the install record in the folder says what the product is; under the
// folder's lock (after an earlier run's journal is settled: a killed upgrade is first taken
// back), every file it lists, then its shortcuts, are moved aside in one transaction and its
// programs-list entry is kept aside and deleted; the commit deletes what was kept, so that a
// file in use, a Cancel or a kill puts everything back. After the commit the folders it
// lists and the shortcuts' folders go when empty. Files it does not
// list are the user's: they stay, and the outcome names them. The uninstaller's own file,
// which is running, is not part of it: the caller has it removed once the process ends.
#pragma once

#include "package/reader.h"
#include "platform/win32.h"
#include "runtime/install.h"
#include "runtime/record.h"
#include "runtime/report.h"
#include "runtime/shortcuts.h"

struct UninstallOutcome {
    DWORD result;          // 0, 3010 a file to delete at restart, 1223 cancelled, 2 no record, else the error
    LPWSTR failedPath;     // owned; the file at fault, or null
    bool restored;         // on failure: every change was taken back
    DWORD removedFiles;
    DWORD leftCount;       // entries of the folder that are not the product's and stay
    LPWSTR firstLeft;      // owned; the first of them, for telling
    LPWSTR productName;    // owned; from the record
    bool folderEmpty;      // nothing but the uninstaller is left in the folder
};

// Uninstalls the product recorded in folder (the long form, no trailing separator), whose
// uninstaller's file name in it is uninstallerName. A follower (the window's; may be null)
// is told each of the record's files as an entry of size 1 with one chunk of 1 byte: its
// entryBegins before the file goes (false cancels: everything is put back), its chunk and
// entryEnds once it went, so that a bar over the record's file count moves file by file.
void UninstallProduct(LPCWSTR folder, LPCWSTR uninstallerName, const ShellCalls* shell, RuntimeLog* log,
                      const InstallQuestions* questions, UninstallOutcome* outcome,
                      const ReaderFollower* follower = nullptr);
void FreeUninstallOutcome(UninstallOutcome* outcome);
