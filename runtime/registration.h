// The product's changes outside its folder: its entry in the system's list of installed
// programs (runtime/uninstall_entry.h) and its shortcuts (runtime/shortcuts.h), made as
// journalled changes of the installation's transaction, so that an undo, or the next run's
// recovery, removes the ones the run made; and removed again by name from a record.
#pragma once

#include "platform/win32.h"
#include "runtime/manifest.h"
#include "runtime/record.h"
#include "runtime/report.h"
#include "runtime/shortcuts.h"
#include "runtime/uninstall_entry.h"

struct Transaction;

// The uninstaller's name in the install folder.
static const WCHAR UNINSTALLER_FILE_NAME[] = WIDE("uninstall.exe");

// How the runtime reaches the shell's calls: opened only by a run that writes or removes
// shortcuts, closed at its end.
struct ShellAccess {
    DWORD (*open)(ShellCalls* calls);
    void (*close)(ShellCalls* calls);
};

struct Registration {
    const Manifest* manifest;
    LPCWSTR folder;             // the install folder as people write it
    ULONGLONG bytes;            // what the product takes, for EstimatedSize
    const ShellCalls* shell;    // null: a manifest with shortcuts fails with 120
    RuntimeLog* log;
    // What was written, for the record:
    RecordShortcut* shortcuts;  // owned, with owned paths
    DWORD shortcutCount;
    RecordRegistryKey key;      // path owned; values point at valueNames
    LPCWSTR valueNames[UNINSTALL_VALUE_COUNT];
    WCHAR valueText[UNINSTALL_VALUE_COUNT][32];
    bool wroteEntry;
    LPWSTR* journalTexts;       // owned: the paths the journal's records point at
    DWORD journalTextCount;
};

// Writes the entry and the shortcuts, each journalled first: where nothing was there before
// as made, else kept aside first (an earlier version's key's values saved, its shortcut
// moved into the run's folder), so that the undo puts the earlier ones back. Returns 0 or
// the first failure's error; what was made stays for the transaction's undo.
DWORD RegisterProduct(Transaction* transaction, Registration* registration);
void FreeRegistration(Registration* registration);

// Removes the record's shortcuts (the Start-menu folder when empty) but those that keep
// lists too, told to log. shell may be null when the record lists no shortcut. Returns 0 or
// the first failure's error; every step is tried.
DWORD UnregisterShortcuts(const Record* record, const ShellCalls* shell, RuntimeLog* log,
                          const Record* keep = nullptr);
