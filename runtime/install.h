// The installation: one transaction (runtime/transaction.h) over one forward pass of the
// archive. Under the folder's lock, after an earlier run's journal is settled, every target
// is checked before anything changes (no link is followed, no folder replaced, no path too
// long); then every existing file is moved aside into the run's folder, each listed entry is
// extracted to folder\path and checked against its CRC-32, and the others are skipped.
// Success commits and deletes the copies aside; any failure or cancellation takes every
// change back, and says so only when that is true. Two paths of the archive that the file
// system takes for one file are refused, both named.
#pragma once

#include "package/reader.h"
#include "platform/win32.h"
#include "runtime/manifest.h"
#include "runtime/report.h"

// What the run asks its user while it works. Every call may be null: the run then decides
// alone, silently (a bounded number of tries a second apart, then it gives up).
struct InstallQuestions {
    // Another setup holds the folder: true to try again.
    bool (*retryBusy)(void* context);
    // A file in use cannot be moved aside (path): true to try again.
    bool (*retryInUse)(void* context, LPCWSTR path);
    void* context;
};

struct InstallOutcome {
    DWORD result;           // 0, 1223 cancelled, 1618 another setup runs, else the failure's error
    LPWSTR failedPath;      // owned; the file or folder at fault, or null
    LPWSTR otherPath;       // owned; with 13 for two paths that name one file: the other one
    bool restored;          // on failure: every change was taken back, the folder is as it was
    LPWSTR originalsAt;     // owned; when not restored: the folder that holds the originals
    ULONGLONG installedBytes;
    DWORD installedFiles;
};

struct Transaction;

// The product's own changes within the run's transaction (runtime/upgrade.h): each call may
// be null. locked runs under the lock, after an earlier run is settled and before anything
// of this run changes; beforeCommit after every file is in place; committed after the
// commit. An error from the first two takes the whole run back.
struct InstallSteps {
    DWORD extraChanges;  // journal room beyond the manifest's files
    DWORD (*locked)(void* context, Transaction* transaction);
    DWORD (*beforeCommit)(void* context, Transaction* transaction);
    void (*committed)(void* context, Transaction* transaction);
    void* context;
};

// Installs the manifest's files from the reader, which stands right after the manifest
// entry, into folder (created as needed; a full path, no trailing separator but a root's).
// Writes what it does to log. A follower already set on the reader (the window's) is told
// everything the reader tells, after the run's own CRC-32 check, and its stop cancels the
// run; it is set back when the run ends. The reader is left to its owner, who closes it.
void InstallArchive(PackageReader* reader, const Manifest* manifest, LPCWSTR folder, RuntimeLog* log,
                    const InstallQuestions* questions, InstallOutcome* outcome, const InstallSteps* steps = nullptr);
void FreeInstallOutcome(InstallOutcome* outcome);
