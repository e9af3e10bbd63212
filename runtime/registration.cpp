// The journal names each change before it is made, and an earlier version's entry or
// shortcut is kept aside before it is rewritten; the shell's folder for a place is asked
// once per shortcut, as the shortcut module asks it again when it writes.
#include "runtime/registration.h"

#include "base/heap.h"
#include "runtime/text.h"
#include "runtime/transaction.h"

namespace {

const WCHAR LINK_SUFFIX[] = WIDE(".lnk");

// A new text of the parts, each NUL-terminated, joined; null for memory.
LPWSTR Join(LPCWSTR a, LPCWSTR b, LPCWSTR c = nullptr, LPCWSTR d = nullptr) {
    LPCWSTR parts[4] = {a, b, c, d};
    DWORD total = 0;
    for (LPCWSTR part : parts) {
        total += part != nullptr ? WideLength(part) : 0;
    }
    LPWSTR out = static_cast<LPWSTR>(AllocZeroed((total + 1) * sizeof(WCHAR)));
    if (out == nullptr) {
        return nullptr;
    }
    DWORD at = 0;
    for (LPCWSTR part : parts) {
        for (DWORD i = 0; part != nullptr && part[i] != 0; ++i) {
            out[at++] = part[i];
        }
    }
    return out;
}

void VersionText(const WORD* version, LPWSTR text) {
    DWORD at = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            text[at++] = '.';
        }
        WCHAR digits[6];
        DWORD count = 0;
        DWORD value = version[i];
        do {
            digits[count++] = static_cast<WCHAR>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (count > 0) {
            text[at++] = digits[--count];
        }
    }
    text[at] = 0;
}

DWORD WriteEntry(Transaction* t, Registration* r) {
    const Manifest* m = r->manifest;
    InstallScope scope = m->product.scope;
    LPCWSTR id = m->product.productId;
    // An earlier version's key is kept aside for the undo; where there is none, the undo
    // deletes the one made.
    DWORD saved = SaveEntryAside(t, scope, id);
    if (saved == ERROR_FILE_NOT_FOUND) {
        saved = NoteChange(t, JOURNAL_ENTRY, 0, id, WideLength(id), scope == SCOPE_USER ? 'u' : 'm');
        if (saved == 0) {
            saved = WriteJournal(t, true);
        }
    }
    if (saved != 0) {
        return saved;
    }
    WCHAR version[24];
    VersionText(m->productVersion, version);
    LPWSTR uninstaller = Join(r->folder, WIDE("\\"), UNINSTALLER_FILE_NAME);
    LPWSTR command = Join(WIDE("\""), uninstaller, WIDE("\""));
    LPWSTR quiet = Join(command, WIDE(" /S"));
    DWORD result = ERROR_NOT_ENOUGH_MEMORY;
    if (uninstaller != nullptr && command != nullptr && quiet != nullptr) {
        UninstallEntry entry = {};
        entry.productId = id;
        entry.displayName = m->productName;
        entry.displayVersion = version;
        entry.publisher = m->product.publisher;
        entry.displayIcon = uninstaller;
        entry.installLocation = r->folder;
        entry.uninstallString = command;
        entry.quietUninstallString = quiet;
        entry.urlInfoAbout = m->product.url;
        entry.estimatedSize = EstimatedSizeKiB(r->bytes);
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        FormatInstallDate(now, entry.installDate);
        result = WriteUninstallEntry(scope, &entry);
    }
    FreeBlock(uninstaller);
    FreeBlock(command);
    FreeBlock(quiet);
    if (result != 0) {
        return result;
    }
    r->wroteEntry = true;
    WriteLogPath(r->log, "wrote the programs-list entry ", id);
    // The record names the key and the values written (Publisher and URLInfoAbout only when set).
    result = UninstallKeyPath(id, const_cast<LPWSTR*>(&r->key.path));
    if (result != 0) {
        return result;
    }
    r->key.root = scope == SCOPE_USER ? REGISTRY_USER : REGISTRY_MACHINE;
    for (DWORD i = 0; i < UNINSTALL_VALUE_COUNT; ++i) {
        const char* name = UNINSTALL_VALUE_NAMES[i];
        bool isPublisher = name[0] == 'P';
        bool isUrl = name[0] == 'U' && name[1] == 'R';
        if ((isPublisher && m->product.publisher[0] == 0) || (isUrl && m->product.url[0] == 0)) {
            continue;
        }
        DWORD k = 0;
        for (; name[k] != 0 && k < 31; ++k) {
            r->valueText[r->key.valueCount][k] = static_cast<WCHAR>(name[k]);
        }
        r->valueText[r->key.valueCount][k] = 0;
        r->valueNames[r->key.valueCount] = r->valueText[r->key.valueCount];
        ++r->key.valueCount;
    }
    r->key.values = r->valueNames;
    return 0;
}

DWORD WriteShortcuts(Transaction* t, Registration* r) {
    const Manifest* m = r->manifest;
    DWORD count = m->product.shortcutCount;
    if (count == 0) {
        return 0;
    }
    if (r->shell == nullptr) {
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
    r->shortcuts = static_cast<RecordShortcut*>(AllocZeroed((count + 1) * sizeof(RecordShortcut)));
    r->journalTexts = static_cast<LPWSTR*>(AllocZeroed((2 * count + 1) * sizeof(LPWSTR)));
    if (r->shortcuts == nullptr || r->journalTexts == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    InstallScope scope = m->product.scope;
    for (DWORD i = 0; i < count; ++i) {
        const ManifestShortcut& shortcut = m->product.shortcuts[i];
        WCHAR base[MAX_PATH];
        DWORD result = r->shell->folderPath(r->shell->context, scope,
                                            shortcut.place == SHORTCUT_DESKTOP ? SHELL_FOLDER_DESKTOP
                                                                               : SHELL_FOLDER_PROGRAMS,
                                            base);
        if (result != 0) {
            return result;
        }
        LPWSTR folder = shortcut.place == SHORTCUT_PROGRAMS ? Join(base, WIDE("\\"), m->productName) : Join(base, nullptr);
        LPWSTR link = folder != nullptr ? Join(folder, WIDE("\\"), shortcut.name, LINK_SUFFIX) : nullptr;
        LPWSTR target = Join(r->folder, WIDE("\\"), shortcut.target);
        result = folder != nullptr && link != nullptr && target != nullptr ? 0 : ERROR_NOT_ENOUGH_MEMORY;
        if (result == 0 && shortcut.place == SHORTCUT_PROGRAMS && GetFileAttributesW(folder) == INVALID_FILE_ATTRIBUTES) {
            // The journal's records point at their paths until the transaction ends.
            LPWSTR kept = Join(folder, nullptr);
            r->journalTexts[r->journalTextCount++] = kept;
            result = kept != nullptr ? NoteChange(t, JOURNAL_LINK_FOLDER, 0, kept, WideLength(kept))
                                     : ERROR_NOT_ENOUGH_MEMORY;
        }
        if (result == 0) {
            // An earlier version's shortcut is moved aside for the undo, not rewritten in place.
            LPWSTR kept = Join(link, nullptr);
            r->journalTexts[r->journalTextCount++] = kept;
            result = kept == nullptr ? ERROR_NOT_ENOUGH_MEMORY
                     : GetFileAttributesW(link) == INVALID_FILE_ATTRIBUTES
                         ? NoteChange(t, JOURNAL_LINK, 0, kept, WideLength(kept))
                         : MoveLinkAside(t, kept);
        }
        if (result == 0) {
            result = WriteJournal(t, true);
        }
        CreatedShortcut created = {};
        if (result == 0) {
            result = CreateShortcut(r->shell, scope, shortcut.place, m->productName, shortcut.name, target, &created);
        }
        if (result == 0) {
            WriteLogPath(r->log, "wrote the shortcut ", created.linkPath);
            r->shortcuts[r->shortcutCount].place = shortcut.place;
            r->shortcuts[r->shortcutCount].path = created.relativePath;
            created.relativePath = nullptr;
            ++r->shortcutCount;
        }
        FreeCreatedShortcut(&created);
        FreeBlock(folder);
        FreeBlock(link);
        FreeBlock(target);
        if (result != 0) {
            return result;
        }
    }
    return 0;
}

}  // namespace

DWORD RegisterProduct(Transaction* t, Registration* r) {
    DWORD result = WriteEntry(t, r);
    if (result == 0) {
        result = WriteShortcuts(t, r);
    }
    return result;
}

void FreeRegistration(Registration* r) {
    for (DWORD i = 0; r->shortcuts != nullptr && i < r->shortcutCount; ++i) {
        FreeBlock(const_cast<LPWSTR>(r->shortcuts[i].path));
    }
    FreeBlock(r->shortcuts);
    for (DWORD i = 0; r->journalTexts != nullptr && i < r->journalTextCount; ++i) {
        FreeBlock(r->journalTexts[i]);
    }
    FreeBlock(r->journalTexts);
    r->journalTexts = nullptr;
    r->journalTextCount = 0;
    FreeBlock(const_cast<LPWSTR>(r->key.path));
    r->shortcuts = nullptr;
    r->shortcutCount = 0;
    r->key.path = nullptr;
}

DWORD UnregisterShortcuts(const Record* record, const ShellCalls* shell, RuntimeLog* log, const Record* keep) {
    DWORD first = 0;
    for (DWORD i = 0; i < record->shortcutCount; ++i) {
        const RecordShortcut& shortcut = record->shortcuts[i];
        bool kept = false;
        for (DWORD j = 0; keep != nullptr && j < keep->shortcutCount && !kept; ++j) {
            LPCWSTR other = keep->shortcuts[j].path;
            kept = keep->shortcuts[j].place == shortcut.place &&
                   EqualNoCase(other, WideLength(other), shortcut.path, WideLength(shortcut.path));
        }
        if (kept) {
            continue;
        }
        DWORD result = shell != nullptr ? RemoveShortcut(shell, record->scope, shortcut.place, shortcut.path)
                                        : ERROR_CALL_NOT_IMPLEMENTED;
        WriteLogPath(log, result == 0 ? "removed the shortcut " : "could not remove the shortcut ", shortcut.path);
        first = first != 0 ? first : result;
    }
    return first;
}
