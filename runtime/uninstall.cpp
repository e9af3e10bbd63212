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
    RuntimeLog* log;
    const InstallQuestions* questions;
    UninstallOutcome* outcome;
};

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
        result = MoveAside(work, path, work->numbers[i]);
        if (result == 0 && i < record.fileCount) {
            ++work->outcome->removedFiles;
            WriteLogPath(work->log, "removed ", FolderPath(t, path, WideLength(path)));
        }
    }
    return result;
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

LPWSTR RecordPathIn(LPCWSTR folder) {
    return JoinPath(folder, RECORD_FILE_NAME);
}

}  // namespace

void UninstallProduct(LPCWSTR folder, LPCWSTR uninstallerName, const ShellCalls* shell, RuntimeLog* log,
                      const InstallQuestions* questions, UninstallOutcome* outcome) {
    UninstallOutcome empty = {};
    *outcome = empty;
    outcome->restored = true;
    Work work = {};
    work.log = log;
    work.questions = questions;
    work.outcome = outcome;
    // The journal's room, from the record as it is now.
    LPWSTR recordPath = RecordPathIn(folder);
    if (recordPath == nullptr) {
        outcome->result = ERROR_NOT_ENOUGH_MEMORY;
        return;
    }
    DWORD result = ReadRecord(recordPath, &work.record);
    DWORD changes = work.record.fileCount + 2;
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
    if (result == 0 && work.record.fileCount + 2 > changes) {
        result = ERROR_INSTALL_ALREADY_RUNNING;  // another setup changed the product meanwhile
    }
    if (result == 0) {
        outcome->productName = CopyWide(work.record.productName, WideLength(work.record.productName));
        work.numbers = static_cast<DWORD*>(AllocZeroed((work.record.fileCount + 1) * sizeof(DWORD)));
        result = work.numbers != nullptr ? RemoveListedFiles(&work) : ERROR_NOT_ENOUGH_MEMORY;
    }
    if (result == 0) {
        result = CommitTransaction(t);
    }
    if (result != 0) {
        outcome->removedFiles = 0;
        outcome->restored = UndoTransaction(t);
        CloseTransaction(t);
        outcome->result = result;
        FreeBlock(work.numbers);
        FreeRecord(&work.record);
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
    UnregisterShortcuts(&record, shell, log);
    for (DWORD i = 0; i < record.registryKeyCount; ++i) {
        // The record names the product's own key; its values go with it.
        InstallScope scope = record.registryKeys[i].root == REGISTRY_USER ? SCOPE_USER : SCOPE_MACHINE;
        DWORD removed = RemoveUninstallEntry(scope, record.productId);
        WriteLogPath(log, removed == 0 ? "removed the programs-list entry " : "could not remove the programs-list entry ",
                    record.productId);
    }
    LookAtWhatIsLeft(&work, t->folder, uninstallerName);
    CloseTransaction(t);
    outcome->result = atRestart ? ERROR_SUCCESS_REBOOT_REQUIRED : 0;
    FreeBlock(work.numbers);
    FreeRecord(&work.record);
}

void FreeUninstallOutcome(UninstallOutcome* outcome) {
    FreeBlock(outcome->failedPath);
    FreeBlock(outcome->firstLeft);
    FreeBlock(outcome->productName);
    outcome->failedPath = nullptr;
    outcome->firstLeft = nullptr;
    outcome->productName = nullptr;
}
