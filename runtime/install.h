// The installation: one forward pass over the archive package, each listed entry extracted
// to folder\path and checked against its CRC-32, the others skipped. It is atomic: an
// existing file is moved aside (path + ".qel-old") before it is replaced; success deletes
// the moved-aside copies; any failure or cancellation removes every file and folder the run
// created and puts every moved-aside file back under its name, with its bytes, times and
// attributes. A copy that an earlier, killed run left aside is taken as the original.
#pragma once

#include "package/reader.h"
#include "platform/win32.h"
#include "runtime/manifest.h"
#include "runtime/report.h"

struct InstallOutcome {
    DWORD result;          // 0, 1223 cancelled, else the Windows error of the failure
    LPWSTR failedPath;     // owned; the file or folder at fault, or null
    ULONGLONG installedBytes;
    DWORD installedFiles;
};

// Installs the manifest's files from the reader, which stands right after the manifest
// entry, into folder (created as needed). Writes what it does to log. A follower already
// set on the reader (the window's) is told everything the reader tells, after the run's own
// CRC-32 check, and its stop cancels the run; it is set back when the run ends. The reader
// is left to its owner, who closes it.
void InstallArchive(PackageReader* reader, Manifest* manifest, LPCWSTR folder, RuntimeLog* log,
                    InstallOutcome* outcome);
void FreeInstallOutcome(InstallOutcome* outcome);
