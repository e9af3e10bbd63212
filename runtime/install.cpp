// The installation in four steps: begin the transaction (lock, earlier journal), check every
// target, move the existing files aside (one journal write, flushed, announces them all),
// then extract entry by entry, each file's new folders and the file itself announced in the
// journal before they are made. The run's state is kept here, beside the parsed manifest.
#include "runtime/install.h"

#include "base/heap.h"
#include "package/crc32.h"
#include "runtime/paths.h"
#include "runtime/text.h"
#include "runtime/transaction.h"

namespace {

// The longest name of one part of a path that Windows file systems hold.
const DWORD LONGEST_NAME = 255;
// How often a silent run tries to move a file that is in use, a second apart.
const int IN_USE_TRIES = 5;
const DWORD IN_USE_PAUSE_MS = 1000;

struct FileState {
    DWORD length;          // of the manifest path
    DWORD existingPrefix;  // units of the path's folders that existed before the run
    DWORD asideNumber;     // of the original's copy in the run's folder; 0: nothing was there
    bool done;             // installed by this run
};

struct Session {
    PackageReader* reader;
    const Manifest* manifest;
    RuntimeLog* log;
    const InstallQuestions* questions;
    Transaction transaction;
    FileState* files;
    InstallOutcome* outcome;
    DWORD crc;               // of the current file's data so far
    ReaderFollower outer;    // the run's own follower (the window's), told everything after the check
    DWORD ensuredParent;     // index + 1 of the file whose folders were made last; 0: none
    DWORD sameFileAs;        // index + 1 of a file that the file system took for another
    bool sameFileAfterUndo;  // the other one can only be told once the originals are back
};

bool IsMissing(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// Records the first failure's path (relative ones are joined to the folder) and returns result.
DWORD FailAt(Session* session, DWORD result, LPCWSTR path, DWORD length = 0) {
    if (session->outcome->failedPath == nullptr && path != nullptr) {
        if (length != 0) {
            path = FolderPath(&session->transaction, path, length, true);
        }
        session->outcome->failedPath = CopyWide(path, WideLength(path));
    }
    return result;
}

// The reader's codes for a stream that ends early or does not decode mean damage; a write
// that takes no bytes is a full disk.
DWORD DamageOf(DWORD result) {
    if (result == ERROR_HANDLE_DISK_FULL) {
        return ERROR_DISK_FULL;
    }
    return result == ERROR_READ_FAULT || result == ERROR_HANDLE_EOF ? ERROR_INVALID_DATA : result;
}

// The installation follows the reader itself for the CRC-32 of the entry being extracted,
// taken over each chunk as the reader decodes it, so the check costs no second read of the
// file; what the reader tells goes on to the follower the run set, whose stop is a cancel.
bool EntryBegins(void* context, const EntryHeader* header, LPCWSTR path) {
    Session* session = static_cast<Session*>(context);
    session->crc = CRC32_INITIAL;
    const ReaderFollower& outer = session->outer;
    return outer.entryBegins == nullptr || outer.entryBegins(outer.context, header, path);
}

bool SeeChunk(void* context, const BYTE* bytes, DWORD count) {
    Session* session = static_cast<Session*>(context);
    session->crc = UpdateCrc32(session->crc, bytes, count);
    const ReaderFollower& outer = session->outer;
    return outer.chunk == nullptr || outer.chunk(outer.context, bytes, count);
}

void EntryEnds(void* context, DWORD result) {
    const ReaderFollower& outer = static_cast<Session*>(context)->outer;
    if (outer.entryEnds != nullptr) {
        outer.entryEnds(outer.context, result);
    }
}

DWORD ParentLength(LPCWSTR path, DWORD length) {
    while (length > 0 && path[length - 1] != '\\') {
        --length;
    }
    return length > 0 ? length - 1 : 0;
}

// The longest run of whole folders that both parents begin with.
DWORD CommonFolders(LPCWSTR a, DWORD aLength, LPCWSTR b, DWORD bLength) {
    DWORD common = 0;
    for (DWORD i = 0;; ++i) {
        bool aEnd = i == aLength || (i < aLength && a[i] == '\\');
        bool bEnd = i == bLength || (i < bLength && b[i] == '\\');
        if (aEnd && bEnd) {
            common = i;
        }
        if (i >= aLength || i >= bLength || a[i] != b[i]) {
            return common;
        }
    }
}

// What stands at folder\path[0..length): a folder, a file, a link, or nothing.
DWORD Look(Session* session, LPCWSTR path, DWORD length, DWORD* attributes) {
    *attributes = GetFileAttributesW(FolderPath(&session->transaction, path, length));
    if (*attributes != INVALID_FILE_ATTRIBUTES) {
        return *attributes & FILE_ATTRIBUTE_REPARSE_POINT ? ERROR_REPARSE_POINT_ENCOUNTERED : 0;
    }
    DWORD error = GetLastError();
    return IsMissing(error) ? 0 : error;
}

// Every target before anything changes: the lengths Windows holds, no name of the run's own
// state, no link inside the folder, a folder where folders go and no folder where a file
// goes. Notes which targets exist and how much of each path's folders.
DWORD CheckTargets(Session* session) {
    Transaction* t = &session->transaction;
    LPCWSTR lastParent = nullptr;
    DWORD lastLength = 0;
    DWORD lastExisting = 0;
    for (DWORD i = 0; i < session->manifest->fileCount; ++i) {
        LPCWSTR path = session->manifest->files[i].path;
        FileState& file = session->files[i];
        file.length = WideLength(path);
        DWORD stateLength = WideLength(STATE_FOLDER);
        DWORD first = 0;
        while (first < file.length && path[first] != '\\') {
            ++first;
        }
        if (EqualNoCase(path, first, STATE_FOLDER, stateLength)) {
            return FailAt(session, ERROR_INVALID_DATA, path, file.length);
        }
        for (DWORD begin = 0, at = 0; at <= file.length; ++at) {
            if (at == file.length || path[at] == '\\') {
                if (at - begin > LONGEST_NAME) {
                    return FailAt(session, ERROR_FILENAME_EXCED_RANGE, path, file.length);
                }
                begin = at + 1;
            }
        }
        if (t->folderLength + 1 + file.length >= LONGEST_PATH) {
            return FailAt(session, ERROR_FILENAME_EXCED_RANGE, path, file.length);
        }
        DWORD parent = ParentLength(path, file.length);
        DWORD common = lastParent == nullptr ? 0 : CommonFolders(path, parent, lastParent, lastLength);
        DWORD existing = common > lastExisting ? lastExisting : common;
        if (common <= lastExisting) {
            for (DWORD at = common + (common != 0 ? 1 : 0); at <= parent && parent != 0; ++at) {
                if (at != parent && path[at] != '\\') {
                    continue;
                }
                DWORD attributes = 0;
                DWORD result = Look(session, path, at, &attributes);
                if (result != 0) {
                    return FailAt(session, result, path, at);
                }
                if (attributes == INVALID_FILE_ATTRIBUTES) {
                    break;
                }
                if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
                    return FailAt(session, ERROR_DIRECTORY, path, at);
                }
                existing = at;
            }
        }
        file.existingPrefix = existing;
        lastParent = path;
        lastLength = parent;
        lastExisting = existing;
        if (existing == parent) {
            DWORD attributes = 0;
            DWORD result = Look(session, path, file.length, &attributes);
            if (result != 0) {
                return FailAt(session, result, path, file.length);
            }
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
                // A folder where a file goes is the user's: it is never moved.
                return FailAt(session, ERROR_ACCESS_DENIED, path, file.length);
            }
            if (attributes != INVALID_FILE_ATTRIBUTES && IsLinkedElsewhere(FolderPath(t, path, file.length))) {
                return FailAt(session, ERROR_REPARSE_POINT_ENCOUNTERED, path, file.length);
            }
            file.asideNumber = attributes != INVALID_FILE_ATTRIBUTES ? 1 : 0;
        }
    }
    return 0;
}

// Identity of the file at path as the file system keeps it; false when it cannot be opened.
bool IdentityOf(LPCWSTR path, BY_HANDLE_FILE_INFORMATION* information) {
    HANDLE file = CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    bool known = GetFileInformationByHandle(file, information) != 0;
    CloseHandle(file);
    return known;
}

// The earlier file of the archive that the file system takes for file index: the one with the
// same volume and file index among those that are there (installed, or put back).
void TellSameFile(Session* session, DWORD index) {
    Transaction* t = &session->transaction;
    const ManifestFile* files = session->manifest->files;
    BY_HANDLE_FILE_INFORMATION wanted;
    if (!IdentityOf(FolderPath(t, files[index].path, session->files[index].length), &wanted)) {
        return;
    }
    for (DWORD j = 0; j < index; ++j) {
        bool present = session->sameFileAfterUndo ? session->files[j].asideNumber != 0 : session->files[j].done;
        BY_HANDLE_FILE_INFORMATION other;
        if (present && IdentityOf(FolderPath(t, files[j].path, session->files[j].length), &other) &&
            other.dwVolumeSerialNumber == wanted.dwVolumeSerialNumber &&
            other.nFileIndexHigh == wanted.nFileIndexHigh && other.nFileIndexLow == wanted.nFileIndexLow) {
            LPCWSTR path = FolderPath(t, files[j].path, session->files[j].length);
            session->outcome->otherPath = CopyWide(path, WideLength(path));
            return;
        }
    }
}

// Moves one original aside; a file in use is tried again as the questions say.
DWORD MoveAside(Session* session, DWORD index) {
    Transaction* t = &session->transaction;
    const FileState& file = session->files[index];
    LPCWSTR path = session->manifest->files[index].path;
    for (int attempt = 1;; ++attempt) {
        if (MoveFileExW(FolderPath(t, path, file.length), RunFilePath(t, 'a', file.asideNumber, true), 0)) {
            WriteLogPath(session->log, "moved aside ", FolderPath(t, path, file.length));
            return 0;
        }
        DWORD error = GetLastError();
        if (IsMissing(error)) {
            // It was there when checked, and only this run moves files here: another path of
            // the archive named the same file and took it aside first.
            session->sameFileAs = index + 1;
            session->sameFileAfterUndo = true;
            return FailAt(session, ERROR_INVALID_DATA, path, file.length);
        }
        if (error != ERROR_SHARING_VIOLATION) {
            return FailAt(session, error, path, file.length);
        }
        const InstallQuestions* questions = session->questions;
        bool again = questions != nullptr && questions->retryInUse != nullptr
                         ? questions->retryInUse(questions->context, FolderPath(t, path, file.length))
                         : attempt < IN_USE_TRIES;
        if (!again) {
            WriteLogPath(session->log, "in use, could not be replaced: ", FolderPath(t, path, file.length));
            return FailAt(session, error, path, file.length);
        }
        if (questions == nullptr || questions->retryInUse == nullptr) {
            Sleep(IN_USE_PAUSE_MS);
        }
    }
}

DWORD MoveOriginalsAside(Session* session) {
    Transaction* t = &session->transaction;
    DWORD result = 0;
    for (DWORD i = 0; result == 0 && i < session->manifest->fileCount; ++i) {
        FileState& file = session->files[i];
        if (file.asideNumber != 0) {
            file.asideNumber = NextRunFileNumber(t);
            result = NoteChange(t, JOURNAL_ASIDE, file.asideNumber, session->manifest->files[i].path, file.length);
        }
    }
    if (result == 0) {
        result = WriteJournal(t, true);
    }
    for (DWORD i = 0; result == 0 && i < session->manifest->fileCount; ++i) {
        if (session->files[i].asideNumber != 0) {
            result = MoveAside(session, i);
        }
    }
    return result;
}

// The folders of file index that did not exist, made after the journal names them.
DWORD MakeFolders(Session* session, DWORD index) {
    Transaction* t = &session->transaction;
    LPCWSTR path = session->manifest->files[index].path;
    DWORD parent = ParentLength(path, session->files[index].length);
    DWORD from = session->files[index].existingPrefix;
    if (session->ensuredParent != 0) {
        DWORD last = session->ensuredParent - 1;
        LPCWSTR lastPath = session->manifest->files[last].path;
        DWORD made = CommonFolders(path, parent, lastPath, ParentLength(lastPath, session->files[last].length));
        from = made > from ? made : from;
    }
    session->ensuredParent = index + 1;
    for (DWORD at = from + (from != 0 ? 1 : 0); at <= parent && parent != 0 && from < parent; ++at) {
        if (at != parent && path[at] != '\\') {
            continue;
        }
        DWORD result = NoteChange(t, JOURNAL_FOLDER, 0, path, at);
        if (result == 0) {
            result = WriteJournal(t, false);
        }
        if (result != 0) {
            return result;
        }
        LPCWSTR folder = FolderPath(t, path, at);
        if (CreateDirectoryW(folder, nullptr)) {
            WriteLogPath(session->log, "created folder ", folder);
            continue;
        }
        DWORD error = GetLastError();
        DWORD attributes = error == ERROR_ALREADY_EXISTS ? GetFileAttributesW(folder) : INVALID_FILE_ATTRIBUTES;
        // Made already by this run, under a spelling the file system takes for the same.
        if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
            (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            return FailAt(session, error == ERROR_ALREADY_EXISTS ? ERROR_DIRECTORY : error, path, at);
        }
    }
    return 0;
}

DWORD InstallFile(Session* session, const EntryHeader* header, DWORD index) {
    Transaction* t = &session->transaction;
    const ManifestFile& file = session->manifest->files[index];
    FileState& state = session->files[index];
    if (header->size != file.size) {
        return FailAt(session, ERROR_INVALID_DATA, file.path, state.length);
    }
    DWORD result = MakeFolders(session, index);
    if (result != 0) {
        return result;
    }
    result = NoteChange(t, JOURNAL_NEW, 0, file.path, state.length);
    if (result == 0) {
        result = WriteJournal(t, false);
    }
    if (result != 0) {
        return result;
    }
    // Every original is aside by now, so the file is made only where nothing is: a name that
    // is taken is not this run's to write or to delete.
    result = DamageOf(ExtractEntryToNewFile(session->reader, header, FolderPath(t, file.path, state.length)));
    if (result == ERROR_FILE_EXISTS) {
        // A file this run installed under another path that the file system takes for this
        // one, or one that someone else put there since the check.
        // Should the cut of its line fail, the undo below is still right; only a kill
        // during it would read the line again.
        (void)ForgetLastChange(t);
        session->sameFileAs = index + 1;
        TellSameFile(session, index);
        return FailAt(session, ERROR_INVALID_DATA, file.path, state.length);
    }
    if (result == 0 && session->crc != file.crc) {
        // The decoder does not notice every damaged stream; the manifest's checksum does.
        result = ERROR_INVALID_DATA;
    }
    if (result != 0) {
        return FailAt(session, result, file.path, state.length);
    }
    state.done = true;
    session->outcome->installedBytes += file.size;
    ++session->outcome->installedFiles;
    WriteLogPath(session->log, "installed ", FolderPath(t, file.path, state.length));
    return 0;
}

// The manifest file of an entry id that this run has not installed yet: the next one in
// manifest order first, as the writer keeps that order, then any. An id met again after its
// file is in place is skipped, never written twice.
DWORD FileOf(Session* session, const EntryHeader& header, DWORD* cursor) {
    const Manifest* manifest = session->manifest;
    for (DWORD step = 0; step < manifest->fileCount; ++step) {
        DWORD index = (*cursor + step) % manifest->fileCount;
        const ManifestFile& file = manifest->files[index];
        if (file.idLow == header.idLow && file.idHigh == header.idHigh && !session->files[index].done) {
            *cursor = index + 1;
            return index;
        }
    }
    return manifest->fileCount;
}

DWORD ExtractListedFiles(Session* session) {
    DWORD remaining = session->manifest->fileCount;
    DWORD cursor = 0;
    DWORD result = 0;
    while (result == 0 && remaining != 0) {
        // A Cancel pressed between two files is the follower's stop when the next entry begins.
        EntryHeader header;
        result = DamageOf(ReadEntryHeader(session->reader, &header));
        if (result != 0) {
            // Listed files that the package does not hold: the archive is damaged.
            return result;
        }
        DWORD index = FileOf(session, header, &cursor);
        if (index < session->manifest->fileCount) {
            result = InstallFile(session, &header, index);
            --remaining;
        } else {
            result = DamageOf(SkipEntryData(session->reader, &header));
        }
    }
    return result;
}

// The folders the manifest lists though no file lies in them, each part made where missing
// after the journal names it; what stands in the way (a file, a link) fails the run.
DWORD MakeListedFolders(Session* session) {
    Transaction* t = &session->transaction;
    for (DWORD i = 0; i < session->manifest->folderCount; ++i) {
        LPCWSTR path = session->manifest->folders[i];
        DWORD length = WideLength(path);
        for (DWORD at = 1; at <= length; ++at) {
            if (at != length && path[at] != '\\') {
                continue;
            }
            DWORD attributes = 0;
            DWORD result = Look(session, path, at, &attributes);
            if (result != 0) {
                return FailAt(session, result, path, at);
            }
            if (attributes != INVALID_FILE_ATTRIBUTES) {
                if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
                    return FailAt(session, ERROR_DIRECTORY, path, at);
                }
                continue;
            }
            result = NoteChange(t, JOURNAL_FOLDER, 0, path, at);
            if (result == 0) {
                result = WriteJournal(t, false);
            }
            if (result != 0) {
                return result;
            }
            if (!CreateDirectoryW(FolderPath(t, path, at), nullptr)) {
                return FailAt(session, GetLastError(), path, at);
            }
            WriteLogPath(session->log, "created folder ", FolderPath(t, path, at));
        }
    }
    return 0;
}

// Changes a run can make: each file's move aside and itself, and each folder of its path.
DWORD ChangesOf(const Manifest* manifest) {
    DWORD changes = 0;
    for (DWORD i = 0; i < manifest->folderCount; ++i) {
        changes += 1;
        for (LPCWSTR at = manifest->folders[i]; *at != 0; ++at) {
            changes += *at == '\\' ? 1 : 0;
        }
    }
    for (DWORD i = 0; i < manifest->fileCount; ++i) {
        changes += 2;
        for (LPCWSTR at = manifest->files[i].path; *at != 0; ++at) {
            changes += *at == '\\' ? 1 : 0;
        }
    }
    return changes;
}

bool AskBusy(Session* session) {
    const InstallQuestions* questions = session->questions;
    return questions != nullptr && questions->retryBusy != nullptr;
}

bool RetryBusy(void* context) {
    Session* session = static_cast<Session*>(context);
    return session->questions->retryBusy(session->questions->context);
}

}  // namespace

void InstallArchive(PackageReader* reader, const Manifest* manifest, LPCWSTR folder, RuntimeLog* log,
                    const InstallQuestions* questions, InstallOutcome* outcome, const InstallSteps* steps) {
    InstallOutcome empty = {};
    *outcome = empty;
    outcome->restored = true;
    Session session = {};
    session.reader = reader;
    session.manifest = manifest;
    session.log = log;
    session.questions = questions;
    session.outcome = outcome;
    session.files = static_cast<FileState*>(AllocZeroed((manifest->fileCount + 1) * sizeof(FileState)));
    if (session.files == nullptr) {
        outcome->result = ERROR_NOT_ENOUGH_MEMORY;
        return;
    }
    const LockWait wait = {RetryBusy, &session};
    Transaction* t = &session.transaction;
    DWORD changes = ChangesOf(manifest) + (steps != nullptr ? steps->extraChanges : 0);
    outcome->result = BeginTransaction(t, folder, changes, log, AskBusy(&session) ? &wait : nullptr);
    if (outcome->result != 0) {
        FreeBlock(session.files);
        return;
    }
    session.outer = reader->follower;
    const ReaderFollower follower = {EntryBegins, SeeChunk, EntryEnds, &session};
    reader->follower = follower;
    DWORD result = steps != nullptr && steps->locked != nullptr ? steps->locked(steps->context, t) : 0;
    if (result == 0) {
        result = CheckTargets(&session);
    }
    if (result == 0) {
        result = MoveOriginalsAside(&session);
    }
    if (result == 0) {
        result = ExtractListedFiles(&session);
    }
    if (result == 0) {
        result = MakeListedFolders(&session);
    }
    reader->follower = session.outer;
    if (result == 0 && steps != nullptr && steps->beforeCommit != nullptr) {
        result = steps->beforeCommit(steps->context, t);
    }
    if (result == 0 && !FollowerGoesOn(session.outer)) {
        result = ERROR_CANCELLED;  // stopped after the last file, before the commit
    }
    if (result == 0) {
        result = CommitTransaction(t);
        if (result == 0 && steps != nullptr && steps->committed != nullptr) {
            steps->committed(steps->context, t);
        }
    }
    if (result != 0) {
        outcome->installedBytes = 0;
        outcome->installedFiles = 0;
        outcome->restored = UndoTransaction(t);
        if (!outcome->restored) {
            LPCWSTR at = RunFolderPath(t);
            outcome->originalsAt = CopyWide(at, WideLength(at));
        } else if (session.sameFileAs != 0 && session.sameFileAfterUndo) {
            TellSameFile(&session, session.sameFileAs - 1);
        }
    }
    outcome->result = result;
    CloseTransaction(t);
    FreeBlock(session.files);
}

void FreeInstallOutcome(InstallOutcome* outcome) {
    FreeBlock(outcome->failedPath);
    FreeBlock(outcome->otherPath);
    FreeBlock(outcome->originalsAt);
    outcome->failedPath = nullptr;
    outcome->otherPath = nullptr;
    outcome->originalsAt = nullptr;
}
