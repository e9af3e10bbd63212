// The record is read twice: once without the lock to size the journal, once under it to act.
#include "runtime/uninstall.h"

#include "base/heap.h"
#include "runtime/paths.h"
#include "runtime/registration.h"
#include "runtime/text.h"
#include "runtime/transaction.h"
#include "runtime/uninstall_entry.h"

namespace {

const int IN_USE_TRIES = 5;
const DWORD IN_USE_PAUSE_MS = 1000;

struct Work {
    Transaction transaction;
    Record record;
    DWORD* numbers;  // per record file (and the record itself last): its copy aside, 0 when none
    LPWSTR* linkPaths;  // owned: per record shortcut, its full path while the journal names it
    RuntimeLog* log;
    const InstallQuestions* questions;
    const ReaderFollower* follower;
    LPWSTR followed;    // owned: the path the follower was given, which it may show until the
                        // file's end
    UninstallOutcome* outcome;
};

// Journal room for a record: its files, the record itself, its shortcuts and entry, and one
// to spare.
DWORD ChangesFor(const Record& record) {
    return record.fileCount + record.shortcutCount + record.registryKeyCount + 2;
}

// Tells the follower that the file at path is about to go; false once it says stop.
bool FollowFile(Work* work, LPCWSTR path) {
    const ReaderFollower* f = work->follower;
    if (f == nullptr || f->entryBegins == nullptr) {
        return true;
    }
    FreeBlock(work->followed);
    work->followed = CopyWide(path, WideLength(path));
    if (work->followed == nullptr) {
        return true;  // no name to show: the bar still moves
    }
    EntryHeader header = {};
    header.size = 1;
    return f->entryBegins(f->context, &header, work->followed);
}

void FollowFileEnds(Work* work) {
    const ReaderFollower* f = work->follower;
    if (f != nullptr && f->chunk != nullptr) {
        f->chunk(f->context, nullptr, 1);
    }
    if (f != nullptr && f->entryEnds != nullptr) {
        f->entryEnds(f->context, 0);
    }
}

bool IsPlainFile(LPCWSTR path) {
    DWORD attributes = GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES &&
           !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
}

DWORD MoveAside(Work* work, LPCWSTR path, DWORD number) {
    Transaction* t = &work->transaction;
    for (int attempt = 1;; ++attempt) {
        LPCWSTR full = FolderPath(t, path, WideLength(path));
        if (MoveFileExW(full, RunFilePath(t, 'a', number, true), 0)) {
            return 0;
        }
        DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            return 0;  // gone since it was looked at: nothing to take back
        }
        const InstallQuestions* q = work->questions;
        bool asked = q != nullptr && q->retryInUse != nullptr;
        bool again = error == ERROR_SHARING_VIOLATION &&
                     (asked ? q->retryInUse(q->context, FolderPath(t, path, WideLength(path))) : attempt < IN_USE_TRIES);
        if (!again) {
            full = FolderPath(t, path, WideLength(path));
            work->outcome->failedPath = CopyWide(full, WideLength(full));
            return error;
        }
        if (!asked) {
            Sleep(IN_USE_PAUSE_MS);
        }
    }
}

DWORD RemoveListedFiles(Work* work) {
    Transaction* t = &work->transaction;
    const Record& record = work->record;
    DWORD result = 0;
    for (DWORD i = 0; result == 0 && i < record.fileCount; ++i) {
        LPCWSTR path = record.files[i].path;
        if (IsPlainFile(FolderPath(t, path, WideLength(path)))) {
            work->numbers[i] = NextRunFileNumber(t);
            result = NoteChange(t, JOURNAL_ASIDE, work->numbers[i], path, WideLength(path));
        }
    }
    if (result == 0) {
        work->numbers[record.fileCount] = NextRunFileNumber(t);
        result = NoteChange(t, JOURNAL_ASIDE, work->numbers[record.fileCount], RECORD_FILE_NAME,
                            WideLength(RECORD_FILE_NAME));
    }
    if (result == 0) {
        result = WriteJournal(t, true);
    }
    for (DWORD i = 0; result == 0 && i <= record.fileCount; ++i) {
        if (work->numbers[i] == 0) {
            continue;
        }
        LPCWSTR path = i < record.fileCount ? record.files[i].path : RECORD_FILE_NAME;
        if (i < record.fileCount && !FollowFile(work, FolderPath(t, path, WideLength(path)))) {
            result = ERROR_CANCELLED;
            break;
        }
        result = MoveAside(work, path, work->numbers[i]);
        if (result == 0 && i < record.fileCount) {
            ++work->outcome->removedFiles;
            WriteLogPath(work->log, "removed ", FolderPath(t, path, WideLength(path)));
            FollowFileEnds(work);
        }
    }
    return result;
}

// The product's shortcuts moved aside and its programs-list entry kept aside and deleted,
// as changes of the transaction: an undo puts them back, the commit makes it final. A
// shortcut that cannot be found without the shell stays, told in the log.
DWORD RemoveOutsideChanges(Work* work, const ShellCalls* shell) {
    Transaction* t = &work->transaction;
    const Record& record = work->record;
    for (DWORD i = 0; i < record.shortcutCount; ++i) {
        const RecordShortcut& shortcut = record.shortcuts[i];
        DWORD found = shell != nullptr
                          ? ShortcutLinkPath(shell, record.scope, shortcut.place, shortcut.path, &work->linkPaths[i])
                          : ERROR_CALL_NOT_IMPLEMENTED;
        if (found != 0) {
            WriteLogPath(work->log, "could not remove the shortcut ", shortcut.path);
            continue;
        }
        LPCWSTR link = work->linkPaths[i];
        if (GetFileAttributesW(link) == INVALID_FILE_ATTRIBUTES) {
            continue;  // gone already
        }
        DWORD result = MoveLinkAside(t, link);
        if (result != 0) {
            work->outcome->failedPath = CopyWide(link, WideLength(link));
            return result;
        }
        WriteLogPath(work->log, "removed the shortcut ", link);
    }
    for (DWORD i = 0; i < record.registryKeyCount; ++i) {
        // The record names the product's own key; its values go with it.
        InstallScope scope = record.registryKeys[i].root == REGISTRY_USER ? SCOPE_USER : SCOPE_MACHINE;
        DWORD result = SaveEntryAside(t, scope, record.productId);
        if (result == ERROR_FILE_NOT_FOUND) {
            continue;  // no entry to remove
        }
        if (result == 0) {
            result = RemoveUninstallEntry(scope, record.productId);
        }
        if (result != 0) {
            WriteLogPath(work->log, "could not remove the programs-list entry ", record.productId);
            return result;
        }
        WriteLogPath(work->log, "removed the programs-list entry ", record.productId);
    }
    return 0;
}

// What the folder still holds besides the uninstaller: the user's, told by count and first.
void LookAtWhatIsLeft(Work* work, LPCWSTR folder, LPCWSTR uninstallerName) {
    LPWSTR pattern = JoinPath(folder, WIDE("*"));
    if (pattern == nullptr) {
        return;
    }
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW(pattern, &found);
    FreeBlock(pattern);
    UninstallOutcome* outcome = work->outcome;
    if (find != INVALID_HANDLE_VALUE) {
        do {
            LPCWSTR name = found.cFileName;
            DWORD length = WideLength(name);
            bool dots = (length == 1 && name[0] == '.') || (length == 2 && name[0] == '.' && name[1] == '.');
            if (dots || EqualNoCase(name, length, uninstallerName, WideLength(uninstallerName))) {
                continue;
            }
            if (outcome->leftCount++ == 0) {
                outcome->firstLeft = JoinPath(folder, name);
            }
            LPWSTR full = JoinPath(folder, name);
            if (full != nullptr) {
                WriteLogPath(work->log, "left, since the product did not install it: ", full);
            }
            FreeBlock(full);
        } while (FindNextFileW(find, &found));
        FindClose(find);
    }
    outcome->folderEmpty = outcome->leftCount == 0;
}

void FreeWork(Work* work) {
    for (DWORD i = 0; work->linkPaths != nullptr && i < work->record.shortcutCount; ++i) {
        FreeBlock(work->linkPaths[i]);
    }
    FreeBlock(work->linkPaths);
    work->linkPaths = nullptr;
    FreeBlock(work->numbers);
    work->numbers = nullptr;
    FreeBlock(work->followed);
    work->followed = nullptr;
    FreeRecord(&work->record);
}

LPWSTR RecordPathIn(LPCWSTR folder) {
    return JoinPath(folder, RECORD_FILE_NAME);
}

}  // namespace

void UninstallProduct(LPCWSTR folder, LPCWSTR uninstallerName, const ShellCalls* shell, RuntimeLog* log,
                      const InstallQuestions* questions, UninstallOutcome* outcome, const ReaderFollower* follower) {
    UninstallOutcome empty = {};
    *outcome = empty;
    outcome->restored = true;
    Work work = {};
    work.log = log;
    work.questions = questions;
    work.outcome = outcome;
    work.follower = follower;
    // The journal's room, from the record as it is now.
    LPWSTR recordPath = RecordPathIn(folder);
    if (recordPath == nullptr) {
        outcome->result = ERROR_NOT_ENOUGH_MEMORY;
        return;
    }
    DWORD result = ReadRecord(recordPath, &work.record);
    DWORD changes = ChangesFor(work.record);
    FreeRecord(&work.record);
    FreeBlock(recordPath);
    if (result != 0) {
        outcome->result = result;
        return;
    }
    Transaction* t = &work.transaction;
    result = BeginTransaction(t, folder, changes, log, nullptr);
    if (result != 0) {
        outcome->result = result;
        return;
    }
    // Under the lock, after any earlier run is settled: the record as it is now.
    result = ReadRecord(FolderPath(t, RECORD_FILE_NAME, WideLength(RECORD_FILE_NAME)), &work.record);
    if (result == 0 && ChangesFor(work.record) > changes) {
        result = ERROR_INSTALL_ALREADY_RUNNING;  // another setup changed the product meanwhile
    }
    if (result == 0) {
        outcome->productName = CopyWide(work.record.productName, WideLength(work.record.productName));
        work.numbers = static_cast<DWORD*>(AllocZeroed((work.record.fileCount + 1) * sizeof(DWORD)));
        work.linkPaths = static_cast<LPWSTR*>(AllocZeroed((work.record.shortcutCount + 1) * sizeof(LPWSTR)));
        result = work.numbers != nullptr && work.linkPaths != nullptr ? RemoveListedFiles(&work) : ERROR_NOT_ENOUGH_MEMORY;
    }
    if (result == 0) {
        result = RemoveOutsideChanges(&work, shell);
    }
    if (result == 0 && work.follower != nullptr && !FollowerGoesOn(*work.follower)) {
        result = ERROR_CANCELLED;  // stopped after the last file, before the commit
    }
    if (result == 0) {
        result = CommitTransaction(t);
    }
    if (result != 0) {
        outcome->removedFiles = 0;
        outcome->restored = UndoTransaction(t);
        CloseTransaction(t);
        outcome->result = result;
        FreeWork(&work);
        return;
    }
    // A copy aside that a running program holds is deleted at the next restart; its state
    // folder with it.
    bool atRestart = GetFileAttributesW(FolderPath(t, STATE_FOLDER, WideLength(STATE_FOLDER))) != INVALID_FILE_ATTRIBUTES;
    const Record& record = work.record;
    for (DWORD i = record.folderCount; i-- > 0;) {
        LPCWSTR full = FolderPath(t, record.folders[i], WideLength(record.folders[i]));
        if (RemoveDirectoryW(full)) {
            WriteLogPath(log, "removed folder ", full);
        }
    }
    // The shortcuts' folders that are empty now (the Start menu's product folder).
    for (DWORD i = 0; shell != nullptr && i < record.shortcutCount; ++i) {
        RemoveShortcut(shell, record.scope, record.shortcuts[i].place, record.shortcuts[i].path);
    }
    LookAtWhatIsLeft(&work, t->folder, uninstallerName);
    CloseTransaction(t);
    outcome->result = atRestart ? ERROR_SUCCESS_REBOOT_REQUIRED : 0;
    FreeWork(&work);
}

void FreeUninstallOutcome(UninstallOutcome* outcome) {
    FreeBlock(outcome->failedPath);
    FreeBlock(outcome->firstLeft);
    FreeBlock(outcome->productName);
    outcome->failedPath = nullptr;
    outcome->firstLeft = nullptr;
    outcome->productName = nullptr;
}
