// The installation keeps a journal of what it changed, in order; a failure undoes it from
// the end, success deletes what was moved aside. The journal is allocated whole before the
// first change, so undoing never needs memory. Each undo step is tried twice, since a
// transient failure there would otherwise leave the folder changed.
#include "runtime/install.h"

#include "base/heap.h"
#include "package/crc32.h"
#include "runtime/paths.h"
#include "runtime/text.h"

namespace {

enum ChangeKind { CREATED_FOLDER, CREATED_FILE, MOVED_ASIDE };

struct Change {
    ChangeKind kind;
    LPWSTR path;   // owned
    LPWSTR aside;  // owned; MOVED_ASIDE only
};

struct Session {
    PackageReader* reader;
    Manifest* manifest;
    LPCWSTR folder;
    RuntimeLog* log;
    Change* changes;
    DWORD count;
    DWORD capacity;
    InstallOutcome* outcome;
    DWORD crc;  // of the current file's data so far
    ReaderFollower outer;  // the run's own follower (the window's), told everything after the check
};

bool IsSeparator(WCHAR unit) {
    return unit == '\\' || unit == '/';
}

void Log2(Session* session, const char* what, LPCWSTR path) {
    ReportLine line;
    ClearLine(&line);
    AddAscii(&line, what);
    AddWide(&line, path);
    WriteLogLine(session->log, &line);
}

DWORD Fail(Session* session, DWORD result, LPCWSTR path) {
    if (session->outcome->failedPath == nullptr && path != nullptr) {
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

void Record(Session* session, ChangeKind kind, LPWSTR path, LPWSTR aside) {
    Change& change = session->changes[session->count++];
    change.kind = kind;
    change.path = path;
    change.aside = aside;
}

// Every folder of path up to its end (or up to its last separator when parentOnly), created
// when missing; the part of a drive or share root is never created.
DWORD MakeFolders(Session* session, LPCWSTR path, bool parentOnly) {
    DWORD length = WideLength(path);
    DWORD end = length;
    if (parentOnly) {
        while (end > 0 && !IsSeparator(path[end - 1])) {
            --end;
        }
        if (end == 0) {
            return 0;
        }
        --end;
    }
    DWORD first = 1;
    if (length >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
        // \\server\share: the share is the root.
        DWORD parts = 0;
        for (first = 2; first < length && parts < 2; ++first) {
            if (IsSeparator(path[first])) {
                ++parts;
            }
        }
    }
    for (DWORD at = first; at <= end; ++at) {
        if (at != end && !IsSeparator(path[at])) {
            continue;
        }
        if (at == 0 || IsSeparator(path[at - 1]) || path[at - 1] == ':') {
            continue;
        }
        LPWSTR part = CopyWide(path, at);
        if (part == nullptr) {
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        DWORD attributes = GetFileAttributesW(part);
        if (attributes != INVALID_FILE_ATTRIBUTES) {
            DWORD result = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? 0 : Fail(session, ERROR_DIRECTORY, part);
            FreeBlock(part);
            if (result != 0) {
                return result;
            }
            continue;
        }
        DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
            Fail(session, error, part);
            FreeBlock(part);
            return error;
        }
        if (session->count >= session->capacity) {
            FreeBlock(part);
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        if (!CreateDirectoryW(part, nullptr)) {
            error = GetLastError();
            Fail(session, error, part);
            FreeBlock(part);
            return error;
        }
        Log2(session, "created folder ", part);
        Record(session, CREATED_FOLDER, part, nullptr);
    }
    return 0;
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

// path + ".qel-old" in a new block.
LPWSTR AsideOf(LPCWSTR path) {
    DWORD length = WideLength(path);
    LPWSTR aside = static_cast<LPWSTR>(AllocZeroed((length + ASIDE_SUFFIX_LENGTH + 1) * sizeof(WCHAR)));
    if (aside != nullptr) {
        for (DWORD i = 0; i < length; ++i) {
            aside[i] = path[i];
        }
        for (DWORD i = 0; i < ASIDE_SUFFIX_LENGTH; ++i) {
            aside[length + i] = ASIDE_SUFFIX[i];
        }
    }
    return aside;
}

bool Exists(LPCWSTR path, DWORD* attributes, DWORD* error) {
    *attributes = GetFileAttributesW(path);
    *error = *attributes == INVALID_FILE_ATTRIBUTES ? GetLastError() : 0;
    return *attributes != INVALID_FILE_ATTRIBUTES;
}

bool IsMissing(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// Clears read-only and deletes; a file that is gone already counts as deleted.
bool RemoveFile(LPCWSTR path) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        SetFileAttributesW(path, FILE_ATTRIBUTE_NORMAL);
        if (DeleteFileW(path) || IsMissing(GetLastError())) {
            return true;
        }
    }
    return false;
}

// Moves an existing file at target aside, or takes over a copy an earlier run left there.
DWORD MoveAside(Session* session, LPWSTR target) {
    DWORD attributes = 0;
    DWORD error = 0;
    bool present = Exists(target, &attributes, &error);
    if (!present && !IsMissing(error)) {
        return Fail(session, error, target);
    }
    if (present && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return Fail(session, ERROR_ACCESS_DENIED, target);
    }
    LPWSTR aside = AsideOf(target);
    LPWSTR copy = CopyWide(target, WideLength(target));
    if (aside == nullptr || copy == nullptr) {
        FreeBlock(aside);
        FreeBlock(copy);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    DWORD asideAttributes = 0;
    if (!present) {
        // Killed right after its move aside, an earlier run left the original only there.
        if (Exists(aside, &asideAttributes, &error)) {
            Log2(session, "restoring the copy an earlier run left aside: ", aside);
            Record(session, MOVED_ASIDE, copy, aside);
            return 0;
        }
        FreeBlock(aside);
        FreeBlock(copy);
        return IsMissing(error) ? 0 : Fail(session, error, target);
    }
    if (Exists(aside, &asideAttributes, &error)) {
        // The original of a run that was killed: the file at target is that run's.
        if (!RemoveFile(target)) {
            error = GetLastError();
            FreeBlock(aside);
            FreeBlock(copy);
            return Fail(session, error, target);
        }
        Log2(session, "restoring the copy an earlier run left aside: ", aside);
    } else if (!IsMissing(error) || !MoveFileExW(target, aside, 0)) {
        error = IsMissing(error) ? GetLastError() : error;
        FreeBlock(aside);
        FreeBlock(copy);
        return Fail(session, error, target);
    } else {
        Log2(session, "moved aside ", target);
    }
    Record(session, MOVED_ASIDE, copy, aside);
    return 0;
}

DWORD InstallFile(Session* session, const EntryHeader* header, ManifestFile* file) {
    if (header->size != file->size) {
        return Fail(session, ERROR_INVALID_DATA, file->path);
    }
    if (session->count + 2 > session->capacity) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    LPWSTR target = nullptr;
    DWORD result = JoinInstallPath(session->folder, file->path, &target);
    if (result != 0) {
        return Fail(session, result, file->path);
    }
    result = MakeFolders(session, target, true);
    if (result == 0 && session->count + 2 > session->capacity) {
        result = ERROR_NOT_ENOUGH_MEMORY;
    }
    if (result == 0) {
        result = MoveAside(session, target);
    }
    if (result != 0) {
        FreeBlock(target);
        return result;
    }
    // Recorded before the file exists: a failed extraction may leave part of it.
    Record(session, CREATED_FILE, target, nullptr);
    result = DamageOf(ExtractEntryData(session->reader, header, target));
    if (result == 0 && session->crc != file->crc) {
        // The decoder does not notice every damaged stream; the manifest's checksum does.
        result = ERROR_INVALID_DATA;
    }
    if (result != 0) {
        return Fail(session, result, target);
    }
    file->installed = true;
    session->outcome->installedBytes += file->size;
    ++session->outcome->installedFiles;
    Log2(session, "installed ", target);
    return 0;
}

// The manifest file of an entry id: the next one in manifest order first, as the writer
// keeps that order, then any.
ManifestFile* FileOf(Manifest* manifest, const EntryHeader& header, DWORD* cursor) {
    for (DWORD step = 0; step < manifest->fileCount; ++step) {
        DWORD index = (*cursor + step) % manifest->fileCount;
        ManifestFile& file = manifest->files[index];
        if (file.idLow == header.idLow && file.idHigh == header.idHigh) {
            *cursor = index + 1;
            return file.installed ? nullptr : &file;
        }
    }
    return nullptr;
}

DWORD Pass(Session* session) {
    DWORD result = MakeFolders(session, session->folder, false);
    DWORD remaining = session->manifest->fileCount;
    DWORD cursor = 0;
    while (result == 0 && remaining != 0) {
        // A Cancel pressed between two files is the follower's stop when the next entry begins.
        EntryHeader header;
        result = DamageOf(ReadEntryHeader(session->reader, &header));
        if (result != 0) {
            // Listed files that the package does not hold: the archive is damaged.
            return Fail(session, result, nullptr);
        }
        ManifestFile* file = FileOf(session->manifest, header, &cursor);
        if (file != nullptr) {
            result = InstallFile(session, &header, file);
            --remaining;
        } else {
            result = DamageOf(SkipEntryData(session->reader, &header));
        }
    }
    return result;
}

void Undo(Session* session) {
    for (DWORD i = session->count; i-- > 0;) {
        Change& change = session->changes[i];
        bool done = false;
        for (int attempt = 0; attempt < 2 && !done; ++attempt) {
            switch (change.kind) {
            case CREATED_FILE:
                done = RemoveFile(change.path);
                break;
            case CREATED_FOLDER:
                done = RemoveDirectoryW(change.path) || IsMissing(GetLastError());
                break;
            case MOVED_ASIDE:
                done = MoveFileExW(change.aside, change.path, MOVEFILE_REPLACE_EXISTING) != 0;
                break;
            }
        }
        if (!done) {
            Log2(session, change.kind == MOVED_ASIDE ? "could not put back; the original is at " : "could not remove ",
                 change.kind == MOVED_ASIDE ? change.aside : change.path);
        }
    }
}

void Commit(Session* session) {
    for (DWORD i = 0; i < session->count; ++i) {
        Change& change = session->changes[i];
        if (change.kind == MOVED_ASIDE && !RemoveFile(change.aside)) {
            Log2(session, "could not delete the replaced copy ", change.aside);
        }
    }
}

// Changes a run can make: each file's folders, its move aside and itself, and the folder's.
DWORD JournalCapacity(const Manifest* manifest, LPCWSTR folder) {
    DWORD capacity = 1;
    for (LPCWSTR at = folder; *at != 0; ++at) {
        capacity += IsSeparator(*at) ? 1 : 0;
    }
    for (DWORD i = 0; i < manifest->fileCount; ++i) {
        capacity += 2;
        for (LPCWSTR at = manifest->files[i].path; *at != 0; ++at) {
            capacity += *at == '\\' ? 1 : 0;
        }
    }
    return capacity;
}

}  // namespace

void InstallArchive(PackageReader* reader, Manifest* manifest, LPCWSTR folder, RuntimeLog* log,
                    InstallOutcome* outcome) {
    InstallOutcome empty = {};
    *outcome = empty;
    Session session = {reader, manifest, folder, log, nullptr, 0, 0, outcome, CRC32_INITIAL, reader->follower};
    session.capacity = JournalCapacity(manifest, folder);
    session.changes = static_cast<Change*>(AllocZeroed(session.capacity * sizeof(Change)));
    if (session.changes == nullptr) {
        outcome->result = ERROR_NOT_ENOUGH_MEMORY;
        return;
    }
    const ReaderFollower follower = {EntryBegins, SeeChunk, EntryEnds, &session};
    reader->follower = follower;
    outcome->result = Pass(&session);
    reader->follower = session.outer;
    if (outcome->result == 0) {
        Commit(&session);
    } else {
        Undo(&session);
    }
    for (DWORD i = 0; i < session.count; ++i) {
        FreeBlock(session.changes[i].path);
        FreeBlock(session.changes[i].aside);
    }
    FreeBlock(session.changes);
}

void FreeInstallOutcome(InstallOutcome* outcome) {
    FreeBlock(outcome->failedPath);
    outcome->failedPath = nullptr;
}
