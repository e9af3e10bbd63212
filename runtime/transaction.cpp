// The lock, the journal and the undo. The journal is UTF-8 lines, each ended by CR LF; a
// last line without its end was torn by a power cut and is ignored, as the change it
// announced was never begun. A killed process loses nothing it wrote, so the lines are
// flushed only where a power cut matters: before the first change and at the commit.
#include "runtime/transaction.h"

#include "base/heap.h"
#include "base/system_library.h"
#include "runtime/lines.h"
#include "runtime/paths.h"
#include "runtime/text.h"
#include "runtime/uninstall_entry.h"
#include "runtime/whole_file.h"

namespace {

const char JOURNAL_HEADER[] = "QEL-JOURNAL 1";
const WCHAR LOCK_NAME[] = WIDE("lock");
const WCHAR JOURNAL_NAME[] = WIDE("journal");
const WCHAR NEW_JOURNAL_NAME[] = WIDE("journal.new");
// Bytes of journal lines kept before a write; a line of the longest path always fits.
const DWORD PENDING_BYTES = 256 * 1024;
const DWORD LONGEST_LINE = 32 + LONGEST_PATH * 3;
// The largest journal an earlier run can have left.
const DWORD JOURNAL_SIZE_LIMIT = 256u << 20;
// How often a step of the undo is tried, and how long a silent run waits for the lock.
const int UNDO_TRIES = 5;
const int LOCK_TRIES = 30;
const DWORD LOCK_PAUSE_MS = 1000;

bool IsMissing(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// The changes that keep an original in the run's file "a" + number until the run ends.
bool KeepsRunFile(JournalKind kind) {
    return kind == JOURNAL_ASIDE || kind == JOURNAL_LINK_ASIDE || kind == JOURNAL_ENTRY_SAVED;
}

void Put(LPWSTR buffer, DWORD* at, LPCWSTR text, DWORD length) {
    for (DWORD i = 0; i < length && *at < LONGEST_PATH - 1; ++i) {
        buffer[(*at)++] = text[i];
    }
    buffer[*at] = 0;
}

void PutHex(LPWSTR buffer, DWORD* at, DWORD value) {
    char text[9];
    FormatHex8(value, text);
    WCHAR digits[8];
    for (int i = 0; i < 8; ++i) {
        digits[i] = static_cast<WCHAR>(text[i]);
    }
    Put(buffer, at, digits, 8);
}

// folder\.qel-state, then \name when name is given.
LPCWSTR StatePath(Transaction* t, LPCWSTR name, bool other = false) {
    LPWSTR buffer = other ? t->otherPath : t->path;
    DWORD at = 0;
    Put(buffer, &at, t->folder, t->folderLength);
    if (at == 0 || buffer[at - 1] != '\\') {
        Put(buffer, &at, WIDE("\\"), 1);
    }
    Put(buffer, &at, STATE_FOLDER, WideLength(STATE_FOLDER));
    if (name != nullptr) {
        Put(buffer, &at, WIDE("\\"), 1);
        Put(buffer, &at, name, WideLength(name));
    }
    return buffer;
}

LPCWSTR RunFolderOf(Transaction* t, DWORD run, bool other = false) {
    LPWSTR buffer = other ? t->otherPath : t->path;
    StatePath(t, nullptr, other);
    DWORD at = WideLength(buffer);
    Put(buffer, &at, WIDE("\\run-"), 5);
    PutHex(buffer, &at, run);
    return buffer;
}

LPCWSTR RunFileOf(Transaction* t, DWORD run, WCHAR letter, DWORD number, bool other = false) {
    LPWSTR buffer = other ? t->otherPath : t->path;
    RunFolderOf(t, run, other);
    DWORD at = WideLength(buffer);
    WCHAR lead[2] = {'\\', letter};
    Put(buffer, &at, lead, 2);
    PutHex(buffer, &at, number);
    return buffer;
}

void LogPath(Transaction* t, const char* what, LPCWSTR path, const char* more = nullptr, LPCWSTR other = nullptr) {
    ReportLine line;
    ClearLine(&line);
    AddAscii(&line, what);
    AddPath(&line, path);
    if (more != nullptr) {
        AddAscii(&line, more);
        AddPath(&line, other);
    }
    WriteLogLine(t->log, &line);
}

bool Exists(LPCWSTR path) {
    return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

// Clears read-only and deletes; a file that is gone already counts as deleted.
bool RemoveFile(LPCWSTR path) {
    SetFileAttributesW(path, FILE_ATTRIBUTE_NORMAL);
    return DeleteFileW(path) || IsMissing(GetLastError());
}

void Pause(int attempt) {
    Sleep(static_cast<DWORD>(50) << attempt);
}

typedef DWORD(WINAPI* GetFinalPathProc)(HANDLE file, LPWSTR path, DWORD units, DWORD flags);

// The system's final path of what path names into buffer; 0 when it cannot be told.
DWORD FinalPathOf(GetFinalPathProc finalPath, LPCWSTR path, LPWSTR buffer) {
    HANDLE file = CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return 0;
    }
    DWORD length = finalPath(file, buffer, LONGEST_PATH, 0);
    CloseHandle(file);
    if (length >= LONGEST_PATH) {
        return 0;
    }
    while (length > 0 && buffer[length - 1] == '\\') {
        --length;
    }
    return length;
}

// ---- writing the journal

void AddBytes(Transaction* t, const char* text) {
    for (DWORD i = 0; text[i] != 0; ++i) {
        t->pending[t->pendingBytes++] = static_cast<BYTE>(text[i]);
    }
}

void AddHexBytes(Transaction* t, DWORD value) {
    char text[9];
    FormatHex8(value, text);
    AddBytes(t, text);
}

void AddLine(Transaction* t, const JournalRecord& r) {
    switch (r.kind) {
    case JOURNAL_TOP:
        AddBytes(t, "top ");
        AddHexBytes(t, r.number);
        break;
    case JOURNAL_FOLDER:
        AddBytes(t, "folder ");
        break;
    case JOURNAL_ASIDE:
        AddBytes(t, "aside ");
        AddHexBytes(t, r.number);
        AddBytes(t, " ");
        break;
    case JOURNAL_NEW:
        AddBytes(t, "new ");
        break;
    case JOURNAL_LEFTOVER: {
        AddBytes(t, "leftover ");
        AddHexBytes(t, r.run);
        char letter[3] = {' ', static_cast<char>(r.letter), 0};
        AddBytes(t, letter);
        AddHexBytes(t, r.number);
        break;
    }
    case JOURNAL_COMMIT:
        AddBytes(t, "commit");
        break;
    case JOURNAL_UNDONE:
        AddBytes(t, "undone");
        break;
    case JOURNAL_ENTRY: {
        char scope[4] = {'e', static_cast<char>(r.letter), ' ', 0};
        AddBytes(t, "entry ");
        AddBytes(t, scope + 1);
        break;
    }
    case JOURNAL_LINK:
        AddBytes(t, "link ");
        break;
    case JOURNAL_LINK_FOLDER:
        AddBytes(t, "linkfolder ");
        break;
    case JOURNAL_LINK_ASIDE:
        AddBytes(t, "linkaside ");
        AddHexBytes(t, r.number);
        AddBytes(t, " ");
        break;
    case JOURNAL_ENTRY_SAVED: {
        char scope[3] = {static_cast<char>(r.letter), ' ', 0};
        AddBytes(t, "entrysaved ");
        AddBytes(t, scope);
        AddHexBytes(t, r.number);
        AddBytes(t, " ");
        break;
    }
    }
    if (r.path != nullptr) {
        t->pendingBytes += WideToUtf8(r.path, r.pathLength, t->pending + t->pendingBytes);
    }
    AddBytes(t, "\r\n");
}

// ---- reading an earlier journal

bool ReadHex(const BYTE* at, DWORD length, DWORD* value) {
    if (length != 8) {
        return false;
    }
    *value = 0;
    for (DWORD i = 0; i < 8; ++i) {
        BYTE c = at[i];
        DWORD digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 16;
        if (digit == 16) {
            return false;
        }
        *value = *value << 4 | digit;
    }
    return true;
}

bool StartsWith(const BYTE* line, DWORD length, const char* word, DWORD* rest) {
    DWORD i = 0;
    for (; word[i] != 0; ++i) {
        if (i >= length || line[i] != static_cast<BYTE>(word[i])) {
            return false;
        }
    }
    *rest = i;
    return true;
}

// A full path that a shortcut step may name: a drive or a share, parts of valid names (so
// no "." or ".." part), and for a link a name ending in ".lnk".
bool IsShellPath(LPCWSTR path, DWORD length, JournalKind kind) {
    DWORD begin = 0;
    if (length > 4 && path[0] == '\\' && path[1] == '\\' && path[2] == '?' && path[3] == '\\') {
        begin = 4;
    }
    if (length >= begin + 3 && path[begin + 1] == ':' && path[begin + 2] == '\\' &&
        ((path[begin] | 0x20) >= 'a' && (path[begin] | 0x20) <= 'z')) {
        begin += 3;
    } else if (begin == 0 && length > 2 && path[0] == '\\' && path[1] == '\\') {
        begin = 2;
    } else {
        return false;
    }
    if (!IsSafeRelativePath(path + begin, length - begin)) {
        return false;
    }
    static const WCHAR LINK[] = WIDE(".lnk");
    return (kind != JOURNAL_LINK && kind != JOURNAL_LINK_ASIDE) || (length - begin > 4 && EqualNoCase(path + length - 4, 4, LINK, 4));
}

// One journal line into a record; its path converted into text at *used. False when the line
// is out of form or names a path that is not a safe relative path.
bool ParseLine(const BYTE* line, DWORD length, LPWSTR text, DWORD* used, JournalRecord* r) {
    JournalRecord empty = {};
    *r = empty;
    DWORD at = 0;
    const BYTE* pathBytes = nullptr;
    DWORD pathCount = 0;
    if (StartsWith(line, length, "top ", &at)) {
        r->kind = JOURNAL_TOP;
        return ReadHex(line + at, length - at, &r->number);
    } else if (StartsWith(line, length, "folder ", &at)) {
        r->kind = JOURNAL_FOLDER;
        pathBytes = line + at;
        pathCount = length - at;
    } else if (StartsWith(line, length, "new ", &at)) {
        r->kind = JOURNAL_NEW;
        pathBytes = line + at;
        pathCount = length - at;
    } else if (StartsWith(line, length, "aside ", &at)) {
        r->kind = JOURNAL_ASIDE;
        if (length < at + 9 || line[at + 8] != ' ' || !ReadHex(line + at, 8, &r->number)) {
            return false;
        }
        pathBytes = line + at + 9;
        pathCount = length - at - 9;
    } else if (StartsWith(line, length, "leftover ", &at)) {
        r->kind = JOURNAL_LEFTOVER;
        return length == at + 18 && ReadHex(line + at, 8, &r->run) && line[at + 8] == ' ' &&
               (line[at + 9] == 'a' || line[at + 9] == 'n') && ReadHex(line + at + 10, 8, &r->number) &&
               (r->letter = line[at + 9]) != 0;
    } else if (StartsWith(line, length, "entry ", &at)) {
        r->kind = JOURNAL_ENTRY;
        if (length < at + 2 || (line[at] != 'm' && line[at] != 'u') || line[at + 1] != ' ') {
            return false;
        }
        r->letter = line[at];
        pathBytes = line + at + 2;
        pathCount = length - at - 2;
    } else if (StartsWith(line, length, "entrysaved ", &at)) {
        r->kind = JOURNAL_ENTRY_SAVED;
        if (length < at + 12 || (line[at] != 'm' && line[at] != 'u') || line[at + 1] != ' ' ||
            !ReadHex(line + at + 2, 8, &r->number) || line[at + 10] != ' ') {
            return false;
        }
        r->letter = line[at];
        pathBytes = line + at + 11;
        pathCount = length - at - 11;
    } else if (StartsWith(line, length, "linkaside ", &at)) {
        r->kind = JOURNAL_LINK_ASIDE;
        if (length < at + 9 || line[at + 8] != ' ' || !ReadHex(line + at, 8, &r->number)) {
            return false;
        }
        pathBytes = line + at + 9;
        pathCount = length - at - 9;
    } else if (StartsWith(line, length, "linkfolder ", &at) || StartsWith(line, length, "link ", &at)) {
        r->kind = line[4] == 'f' ? JOURNAL_LINK_FOLDER : JOURNAL_LINK;
        pathBytes = line + at;
        pathCount = length - at;
    } else if (length == 6 && StartsWith(line, length, "commit", &at)) {
        r->kind = JOURNAL_COMMIT;
        return true;
    } else if (length == 6 && StartsWith(line, length, "undone", &at)) {
        r->kind = JOURNAL_UNDONE;
        return true;
    } else {
        return false;
    }
    DWORD units = 0;
    if (!Utf8ToWide(pathBytes, pathCount, text + *used, &units)) {
        return false;
    }
    bool shell = r->kind == JOURNAL_LINK || r->kind == JOURNAL_LINK_FOLDER || r->kind == JOURNAL_LINK_ASIDE;
    bool sound = r->kind == JOURNAL_ENTRY || r->kind == JOURNAL_ENTRY_SAVED ? IsGuidText(text + *used, units)
                 : shell                                                    ? IsShellPath(text + *used, units, r->kind)
                                                                            : IsSafeRelativePath(text + *used, units);
    if (!sound) {
        return false;
    }
    r->path = text + *used;
    r->pathLength = units;
    *used += units;
    return true;
}

// Reads the journal at path into records (room for extra more) over an owned text block.
// Returns 0, or ERROR_INVALID_DATA for a journal out of form, or a system error.
DWORD ReadJournal(Transaction* t, LPCWSTR path, DWORD* run, JournalRecord** records, DWORD* count, DWORD extra) {
    BYTE* bytes = nullptr;
    DWORD size = 0;
    DWORD result = ReadWholeFile(path, JOURNAL_SIZE_LIMIT, &bytes, &size);
    DWORD lines = 0;
    for (DWORD i = 0; result == 0 && i + 1 < size; ++i) {
        lines += bytes[i] == '\r' && bytes[i + 1] == '\n' ? 1 : 0;
    }
    // Every unit of text comes from at least one byte.
    t->recoveredText = result == 0 ? bytes : nullptr;
    LPWSTR text = result == 0 ? static_cast<LPWSTR>(AllocZeroed((size + 1) * sizeof(WCHAR))) : nullptr;
    *records = result == 0 ? static_cast<JournalRecord*>(AllocZeroed((lines + extra + 1) * sizeof(JournalRecord)))
                           : nullptr;
    if (result == 0 && (text == nullptr || *records == nullptr)) {
        result = ERROR_NOT_ENOUGH_MEMORY;
    }
    *count = 0;
    DWORD used = 0;
    DWORD begin = 0;
    DWORD number = 0;
    for (DWORD i = 0; result == 0 && i + 1 < size; ++i) {
        if (bytes[i] != '\r' || bytes[i + 1] != '\n') {
            continue;
        }
        const BYTE* line = bytes + begin;
        DWORD length = i - begin;
        DWORD rest = 0;
        if (number == 0) {
            if (length != sizeof JOURNAL_HEADER - 1 || !StartsWith(line, length, JOURNAL_HEADER, &rest)) {
                result = ERROR_INVALID_DATA;
            }
        } else if (number == 1) {
            if (!StartsWith(line, length, "run ", &rest) || !ReadHex(line + rest, length - rest, run)) {
                result = ERROR_INVALID_DATA;
            }
        } else if (!ParseLine(line, length, text, &used, &(*records)[*count])) {
            result = ERROR_INVALID_DATA;
        } else {
            ++*count;
        }
        ++number;
        begin = i + 2;
        ++i;
    }
    if (result == 0 && number < 2) {
        result = ERROR_INVALID_DATA;
    }
    // The block of converted text replaces the bytes as what the records point into.
    FreeBlock(bytes);
    t->recoveredText = reinterpret_cast<BYTE*>(text);
    if (result != 0) {
        FreeBlock(*records);
        *records = nullptr;
    }
    return result;
}

// ---- taking back and finishing

// A record's path with a NUL, in the transaction's path buffer.
LPCWSTR Terminated(Transaction* t, const JournalRecord& r) {
    DWORD length = r.pathLength < LONGEST_PATH - 1 ? r.pathLength : LONGEST_PATH - 1;
    for (DWORD i = 0; i < length; ++i) {
        t->path[i] = r.path[i];
    }
    t->path[length] = 0;
    return t->path;
}

// A shortcut moved aside, put back: its whole copy "a" (or "l" when the move across volumes
// was cut before the rename, and the link is gone); a copy "l" beside the link is a copy cut
// short, and goes.
bool PutLinkBack(Transaction* t, DWORD run, const JournalRecord& r) {
    LPCWSTR link = Terminated(t, r);
    LPCWSTR aside = RunFileOf(t, run, 'a', r.number, true);
    if (Exists(aside)) {
        return MoveFileExW(aside, link, MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED) != 0;
    }
    LPCWSTR passing = RunFileOf(t, run, 'l', r.number, true);
    if (!Exists(passing)) {
        return true;  // the move never began
    }
    if (Exists(link)) {
        return RemoveFile(passing);
    }
    return MoveFileExW(passing, link, MOVEFILE_COPY_ALLOWED) != 0;
}

// One step of an undo, tried again after a pause when it fails; logs what stays.
bool UndoStep(Transaction* t, DWORD run, const JournalRecord& r) {
    for (int attempt = 0; attempt < UNDO_TRIES; ++attempt) {
        if (attempt > 0) {
            Pause(attempt);
        }
        switch (r.kind) {
        case JOURNAL_NEW:
            // Nothing was at the path before the run wrote it: what is there is the run's.
            if (RemoveFile(FolderPath(t, r.path, r.pathLength))) {
                return true;
            }
            break;
        case JOURNAL_ASIDE: {
            LPCWSTR aside = RunFileOf(t, run, 'a', r.number);
            if (!Exists(aside)) {
                return true;  // the move never happened
            }
            if (MoveFileExW(aside, FolderPath(t, r.path, r.pathLength, true), 0)) {
                return true;
            }
            break;
        }
        case JOURNAL_FOLDER: {
            LPCWSTR folder = FolderPath(t, r.path, r.pathLength);
            if (RemoveDirectoryW(folder) || IsMissing(GetLastError())) {
                return true;
            }
            if (GetLastError() == ERROR_DIR_NOT_EMPTY) {
                LogPath(t, "left the folder ", folder, nullptr, nullptr);
                return true;  // something that is not the run's was put there: it stays
            }
            break;
        }
        case JOURNAL_ENTRY: {
            LPCWSTR id = Terminated(t, r);
            if (RemoveUninstallEntry(r.letter == 'u' ? SCOPE_USER : SCOPE_MACHINE, id) == 0) {
                return true;
            }
            break;
        }
        case JOURNAL_LINK:
            if (RemoveFile(Terminated(t, r))) {
                return true;
            }
            break;
        case JOURNAL_LINK_FOLDER: {
            LPCWSTR folder = Terminated(t, r);
            if (RemoveDirectoryW(folder) || IsMissing(GetLastError()) || GetLastError() == ERROR_DIR_NOT_EMPTY) {
                return true;  // a folder that holds what is not the run's stays
            }
            break;
        }
        case JOURNAL_LINK_ASIDE:
            if (PutLinkBack(t, run, r)) {
                return true;
            }
            break;
        case JOURNAL_ENTRY_SAVED: {
            LPCWSTR saved = RunFileOf(t, run, 'a', r.number, true);
            DWORD restored = RestoreUninstallEntry(r.letter == 'u' ? SCOPE_USER : SCOPE_MACHINE, Terminated(t, r), saved);
            // No file, or one cut short: the key was not touched yet.
            if (restored == 0 || restored == ERROR_FILE_NOT_FOUND || restored == ERROR_INVALID_DATA) {
                return true;
            }
            break;
        }
        default:
            return true;
        }
    }
    if (r.kind == JOURNAL_ENTRY) {
        LogPath(t, "could not remove the programs-list entry ", Terminated(t, r));
    } else if (r.kind == JOURNAL_ENTRY_SAVED) {
        LogPath(t, "could not put back the programs-list entry ", Terminated(t, r), "; its values are in ",
                RunFileOf(t, run, 'a', r.number, true));
    } else if (r.kind == JOURNAL_LINK_ASIDE) {
        LogPath(t, "could not put back ", Terminated(t, r), "; the original is now ", RunFileOf(t, run, 'a', r.number, true));
    } else if (r.kind == JOURNAL_LINK || r.kind == JOURNAL_LINK_FOLDER) {
        LogPath(t, "could not remove ", Terminated(t, r));
    } else if (r.kind == JOURNAL_ASIDE) {
        LogPath(t, "could not put back ", FolderPath(t, r.path, r.pathLength, true), "; the original is now ",
                RunFileOf(t, run, 'a', r.number));
    } else {
        LogPath(t, "could not remove ", FolderPath(t, r.path, r.pathLength));
    }
    return false;
}

DWORD Undo(Transaction* t, DWORD run, const JournalRecord* records, DWORD count) {
    DWORD failures = 0;
    for (DWORD i = count; i-- > 0;) {
        failures += UndoStep(t, run, records[i]) ? 0 : 1;
    }
    return failures;
}

// Deletes the run files that a final journal still names. Returns how many stay; with
// atRestart, those are asked to go at the next restart where the process may.
DWORD DeleteRunFiles(Transaction* t, DWORD run, const JournalRecord* records, DWORD count, bool atRestart,
                     JournalRecord* carried, DWORD* carriedCount) {
    DWORD left = 0;
    for (DWORD i = 0; i < count; ++i) {
        const JournalRecord& r = records[i];
        if (!KeepsRunFile(r.kind) && r.kind != JOURNAL_LEFTOVER) {
            continue;
        }
        DWORD owner = r.kind == JOURNAL_LEFTOVER ? r.run : run;
        WCHAR letter = r.kind == JOURNAL_LEFTOVER ? r.letter : 'a';
        LPCWSTR file = RunFileOf(t, owner, letter, r.number);
        if (RemoveFile(file) || RemoveFile(file)) {
            continue;
        }
        if (atRestart && MoveFileExW(file, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
            LogPath(t, "in use, deleted at the next restart: ", file);
            MoveFileExW(RunFolderOf(t, owner), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
            MoveFileExW(StatePath(t, nullptr), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
            continue;
        }
        LogPath(t, "in use, to be deleted by the next setup: ", file);
        if (carried != nullptr) {
            JournalRecord leftover = {JOURNAL_LEFTOVER, r.number, owner, letter, nullptr, 0};
            carried[(*carriedCount)++] = leftover;
        }
        ++left;
    }
    return left;
}

void RemoveRunFolders(Transaction* t, DWORD run, const JournalRecord* records, DWORD count) {
    RemoveDirectoryW(RunFolderOf(t, run));
    for (DWORD i = 0; i < count; ++i) {
        if (records[i].kind == JOURNAL_LEFTOVER) {
            RemoveDirectoryW(RunFolderOf(t, records[i].run));
        }
    }
}

void CloseFile(HANDLE* file) {
    if (*file != INVALID_HANDLE_VALUE) {
        CloseHandle(*file);
        *file = INVALID_HANDLE_VALUE;
    }
}

// The end of a run whose journal is final: its files in the run folder go; when none stays,
// so do the journal, the lock and the state folder. Returns how many files stay.
DWORD Finish(Transaction* t, bool atRestart) {
    DWORD left = DeleteRunFiles(t, t->run, t->records, t->count, atRestart, nullptr, nullptr);
    CloseFile(&t->journal);
    if (left == 0) {
        // The folders first: the journal that names them goes last.
        RemoveRunFolders(t, t->run, t->records, t->count);
        RemoveFile(StatePath(t, JOURNAL_NAME)) || RemoveFile(StatePath(t, JOURNAL_NAME));
    }
    CloseFile(&t->lock);
    if (RemoveFile(StatePath(t, LOCK_NAME)) || RemoveFile(StatePath(t, LOCK_NAME))) {
        RemoveDirectoryW(StatePath(t, nullptr)) || RemoveDirectoryW(StatePath(t, nullptr));
    }
    return left;
}

// The folders above the installation folder that a record says a run made, removed while
// empty, from the installation folder up.
void RemoveTop(Transaction* t, DWORD levels) {
    DWORD length = t->folderLength;
    for (DWORD level = 0; level < levels && length > 0; ++level) {
        DWORD at = 0;
        Put(t->path, &at, t->folder, length);
        if (!RemoveDirectoryW(t->path)) {
            return;
        }
        while (length > 0 && t->folder[length - 1] != '\\' && t->folder[length - 1] != '/') {
            --length;
        }
        while (length > 0 && (t->folder[length - 1] == '\\' || t->folder[length - 1] == '/')) {
            --length;
        }
    }
}

// The folder and every folder above it, made where missing. *made: how many were made.
DWORD MakeFolderChain(Transaction* t, DWORD* made) {
    *made = 0;
    LPCWSTR folder = t->folder;
    DWORD length = t->folderLength;
    // The first part that can be made: after \\?\, a drive, a server and share, or a root.
    DWORD first = 0;
    if (length >= 4 && folder[0] == '\\' && folder[1] == '\\' && folder[2] == '?' && folder[3] == '\\') {
        first = 4;
    }
    bool unc = (first == 0 && length >= 2 && folder[0] == '\\' && folder[1] == '\\') ||
               (first == 4 && length >= 8 && EqualNoCase(folder + 4, 4, WIDE("UNC\\"), 4));
    if (unc) {
        DWORD parts = 0;
        for (first = first == 4 ? 8 : 2; first < length && parts < 2; ++first) {
            parts += folder[first] == '\\' || folder[first] == '/' ? 1 : 0;
        }
    } else if (first + 1 < length && folder[first + 1] == ':') {
        first += 3;
    } else {
        first += 1;
    }
    for (DWORD at = first; at <= length; ++at) {
        if (at != length && folder[at] != '\\' && folder[at] != '/') {
            continue;
        }
        if (at == 0 || folder[at - 1] == '\\' || folder[at - 1] == '/') {
            continue;
        }
        DWORD put = 0;
        Put(t->path, &put, folder, at);
        DWORD attributes = GetFileAttributesW(t->path);
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            DWORD error = GetLastError();
            if (!IsMissing(error)) {
                return error;
            }
            if (CreateDirectoryW(t->path, nullptr)) {
                LogPath(t, "created folder ", t->path);
                ++*made;
                continue;
            }
            if (GetLastError() != ERROR_ALREADY_EXISTS) {
                return GetLastError();
            }
            attributes = GetFileAttributesW(t->path);  // made by another run just now
        }
        if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            return ERROR_DIRECTORY;
        }
    }
    return 0;
}

// The state folder: made, or an existing one that is a real folder.
DWORD MakeStateFolder(Transaction* t) {
    LPCWSTR state = StatePath(t, nullptr);
    if (CreateDirectoryW(state, nullptr)) {
        SetFileAttributesW(state, FILE_ATTRIBUTE_HIDDEN);
        return 0;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) {
        return GetLastError();
    }
    DWORD attributes = GetFileAttributesW(state);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return GetLastError();
    }
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        return ERROR_REPARSE_POINT_ENCOUNTERED;
    }
    return attributes & FILE_ATTRIBUTE_DIRECTORY ? 0 : ERROR_DIRECTORY;
}

// A file of the state folder that is a link or a folder is refused: the run never writes
// through a link, and what a user or another program put there is not the run's.
DWORD CheckStateFile(Transaction* t, LPCWSTR name) {
    DWORD attributes = GetFileAttributesW(StatePath(t, name));
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD error = GetLastError();
        return IsMissing(error) ? 0 : error;
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) || IsLinkedElsewhere(StatePath(t, name))) {
        return ERROR_REPARSE_POINT_ENCOUNTERED;
    }
    return attributes & FILE_ATTRIBUTE_DIRECTORY ? ERROR_DIRECTORY : 0;
}

// The folders and copies of an earlier run's journal that the undo or the finish would move
// or delete: none may be a link, which would take a file from elsewhere or delete there.
DWORD CheckRunFiles(Transaction* t, DWORD run, const JournalRecord* records, DWORD count) {
    for (DWORD i = 0; i <= count; ++i) {
        if (i < count && !KeepsRunFile(records[i].kind) && records[i].kind != JOURNAL_LEFTOVER) {
            continue;
        }
        DWORD owner = i < count && records[i].kind == JOURNAL_LEFTOVER ? records[i].run : run;
        DWORD attributes = GetFileAttributesW(RunFolderOf(t, owner));
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            LogPath(t, "a link stands where an earlier setup kept its files: ", RunFolderOf(t, owner));
            return ERROR_REPARSE_POINT_ENCOUNTERED;
        }
        if (i == count) {
            continue;
        }
        LPCWSTR copy = RunFileOf(t, owner, records[i].kind == JOURNAL_LEFTOVER ? records[i].letter : 'a',
                                 records[i].number);
        attributes = GetFileAttributesW(copy);
        if (attributes != INVALID_FILE_ATTRIBUTES &&
            ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) || IsLinkedElsewhere(copy))) {
            LogPath(t, "a link stands where an earlier setup kept its files: ", copy);
            return ERROR_REPARSE_POINT_ENCOUNTERED;
        }
    }
    return 0;
}

// The lock: the old lock file deleted and a new one made, held without sharing. Another run
// that holds it makes both fail.
DWORD TakeLock(Transaction* t, const LockWait* wait) {
    DWORD result = CheckStateFile(t, LOCK_NAME);
    if (result != 0) {
        return result;
    }
    int remade = 0;
    for (int attempt = 0;; ++attempt) {
        LPCWSTR lock = StatePath(t, LOCK_NAME);
        if (DeleteFileW(lock) || IsMissing(GetLastError())) {
            t->lock = CreateFileW(lock, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN,
                                  nullptr);
            if (t->lock != INVALID_HANDLE_VALUE) {
                return 0;
            }
        }
        DWORD error = GetLastError();
        if (IsMissing(error) && remade++ < LOCK_TRIES) {
            // The run that held the lock removed the state folder as it ended: made again, the
            // lock is free to take at once. A new file cannot be missing, so a missing file is
            // that folder too (Wine says so when the folder goes while the call looks at it).
            error = MakeStateFolder(t);
            if (error != 0) {
                return error;
            }
            --attempt;
            continue;
        }
        if (error != ERROR_SHARING_VIOLATION && error != ERROR_FILE_EXISTS && error != ERROR_ACCESS_DENIED) {
            return error;
        }
        if (wait != nullptr && wait->retry != nullptr) {
            if (!wait->retry(wait->context)) {
                return ERROR_INSTALL_ALREADY_RUNNING;
            }
        } else if (attempt + 1 >= LOCK_TRIES) {
            return ERROR_INSTALL_ALREADY_RUNNING;
        } else {
            Sleep(LOCK_PAUSE_MS);
        }
    }
}

// An earlier run's journal: a final one is finished, any other taken back. Records that must
// outlive it (the folders it made, copies still to delete) are put in carried.
DWORD Recover(Transaction* t, JournalRecord** carried, DWORD* carriedCount) {
    *carried = nullptr;
    *carriedCount = 0;
    DWORD result = CheckStateFile(t, JOURNAL_NAME);
    if (result == 0) {
        result = CheckStateFile(t, NEW_JOURNAL_NAME);
    }
    if (result != 0) {
        return result;
    }
    // A journal that never replaced the old one announced no change.
    DeleteFileW(StatePath(t, NEW_JOURNAL_NAME));
    if (!Exists(StatePath(t, JOURNAL_NAME))) {
        return IsMissing(GetLastError()) ? 0 : GetLastError();
    }
    DWORD run = 0;
    JournalRecord* records = nullptr;
    DWORD count = 0;
    result = ReadJournal(t, StatePath(t, JOURNAL_NAME), &run, &records, &count, 0);
    if (result != 0) {
        LogPath(t, "the journal of an earlier setup cannot be read: ", StatePath(t, JOURNAL_NAME));
        return result;
    }
    result = CheckRunFiles(t, run, records, count);
    if (result != 0) {
        FreeBlock(records);
        return result;
    }
    bool final = false;
    DWORD extra = 0;
    for (DWORD i = 0; i < count; ++i) {
        final = final || records[i].kind == JOURNAL_COMMIT || records[i].kind == JOURNAL_UNDONE;
        extra += records[i].kind == JOURNAL_TOP || KeepsRunFile(records[i].kind) ||
                         records[i].kind == JOURNAL_LEFTOVER
                     ? 1
                     : 0;
    }
    *carried = static_cast<JournalRecord*>(AllocZeroed((extra + 1) * sizeof(JournalRecord)));
    if (*carried == nullptr) {
        FreeBlock(records);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    ReportLine line;
    ClearLine(&line);
    AddAscii(&line, final ? "finishing an earlier setup in this folder" : "taking back an interrupted setup in this folder");
    WriteLogLine(t->log, &line);
    if (!final) {
        DWORD failures = Undo(t, run, records, count);
        if (failures != 0) {
            ClearLine(&line);
            AddAscii(&line, "the interrupted setup could not be taken back: ");
            AddNumber(&line, failures);
            AddAscii(&line, " changes stay");
            WriteLogLine(t->log, &line);
            FreeBlock(records);
            return ERROR_CAN_NOT_COMPLETE;
        }
    }
    for (DWORD i = 0; i < count; ++i) {
        if (records[i].kind == JOURNAL_TOP) {
            (*carried)[(*carriedCount)++] = records[i];
        }
    }
    DeleteRunFiles(t, run, records, count, false, *carried, carriedCount);
    RemoveRunFolders(t, run, records, count);
    ClearLine(&line);
    AddAscii(&line, final ? "the earlier setup is finished" : "the interrupted setup was taken back");
    WriteLogLine(t->log, &line);
    FreeBlock(records);
    FreeBlock(t->recoveredText);
    t->recoveredText = nullptr;
    return 0;
}

bool IsRunName(LPCWSTR name, const char* lead, DWORD* value) {
    DWORD at = 0;
    for (; lead[at] != 0; ++at) {
        if (name[at] != static_cast<WCHAR>(lead[at])) {
            return false;
        }
    }
    *value = 0;
    for (DWORD i = 0; i < 8; ++i) {
        WCHAR c = name[at + i];
        DWORD digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 16;
        if (digit == 16) {
            return false;
        }
        *value = *value << 4 | digit;
    }
    return name[at + 8] == 0;
}

// Run folders that no journal names any more (their copies were given to the next restart,
// which may never come): their copies are deleted where they can be, then the folders.
// Only names of the run's own form are touched, never through a link; failures are silent.
void SweepOrphanRunFolders(Transaction* t, const JournalRecord* carried, DWORD carriedCount) {
    WIN32_FIND_DATAW found;
    HANDLE folders = FindFirstFileW(StatePath(t, WIDE("run-*"), true), &found);
    if (folders == INVALID_HANDLE_VALUE) {
        return;
    }
    do {
        DWORD run = 0;
        bool named = false;
        if (!IsRunName(found.cFileName, "run-", &run) || !(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
            (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            continue;
        }
        for (DWORD i = 0; i < carriedCount; ++i) {
            named = named || (carried[i].kind == JOURNAL_LEFTOVER && carried[i].run == run);
        }
        if (named) {
            continue;
        }
        RunFolderOf(t, run);
        DWORD at = WideLength(t->path);
        Put(t->path, &at, WIDE("\\a*"), 3);
        WIN32_FIND_DATAW copy;
        HANDLE copies = FindFirstFileW(t->path, &copy);
        if (copies != INVALID_HANDLE_VALUE) {
            do {
                DWORD number = 0;
                if (IsRunName(copy.cFileName, "a", &number) &&
                    !(copy.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
                    LPCWSTR file = RunFileOf(t, run, 'a', number);
                    if (!IsLinkedElsewhere(file)) {
                        RemoveFile(file);
                    }
                }
            } while (FindNextFileW(copies, &copy));
            FindClose(copies);
        }
        RemoveDirectoryW(RunFolderOf(t, run));
    } while (FindNextFileW(folders, &found));
    FindClose(folders);
}

// This run's id: a name of a run folder that no earlier run left. Under the lock no other run
// makes one, so the folder is made only once the journal names it: a run killed before that
// leaves no folder that nothing names.
DWORD ChooseRun(Transaction* t) {
    DWORD run = GetTickCount() ^ (GetCurrentProcessId() << 12);
    for (int attempt = 0; attempt < 16; ++attempt, run = run * 69069 + 1) {
        if (run == 0) {
            continue;
        }
        if (!Exists(RunFolderOf(t, run))) {
            if (!IsMissing(GetLastError())) {
                return GetLastError();
            }
            t->run = run;
            return 0;
        }
    }
    return ERROR_ALREADY_EXISTS;
}

DWORD MakeRunFolder(Transaction* t) {
    return CreateDirectoryW(RunFolderOf(t, t->run), nullptr) ? 0 : GetLastError();
}

// The new journal: written whole beside the old one's name and moved over it, so that the
// records carried from an earlier run are never lost between the two.
DWORD StartJournal(Transaction* t) {
    LPCWSTR fresh = StatePath(t, NEW_JOURNAL_NAME);
    t->journal = CreateFileW(fresh, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (t->journal == INVALID_HANDLE_VALUE) {
        return GetLastError();
    }
    t->pendingBytes = 0;
    AddBytes(t, JOURNAL_HEADER);
    AddBytes(t, "\r\nrun ");
    AddHexBytes(t, t->run);
    AddBytes(t, "\r\n");
    for (DWORD i = 0; i < t->count; ++i) {
        AddLine(t, t->records[i]);
    }
    DWORD result = WriteJournal(t, true);
    if (result == 0 && !MoveFileExW(StatePath(t, NEW_JOURNAL_NAME), StatePath(t, JOURNAL_NAME, true),
                                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        result = GetLastError();
    }
    return result;
}

}  // namespace

bool IsLinkedElsewhere(LPCWSTR path) {
    HMODULE kernel = GetModuleHandleW(WIDE("kernel32.dll"));
    GetFinalPathProc finalPath =
        kernel != nullptr ? LookUp<GetFinalPathProc>(kernel, "GetFinalPathNameByHandleW") : nullptr;
    DWORD length = WideLength(path);
    DWORD parent = length;
    while (parent > 0 && path[parent - 1] != '\\') {
        --parent;
    }
    if (finalPath == nullptr || parent < 2) {
        return false;
    }
    // A root keeps its separator: "C:" alone names the drive's current folder.
    LPWSTR folder = CopyWide(path, path[parent - 2] == ':' ? parent : parent - 1);
    LPWSTR finalFile = static_cast<LPWSTR>(AllocZeroed(LONGEST_PATH * sizeof(WCHAR)));
    LPWSTR finalFolder = static_cast<LPWSTR>(AllocZeroed(LONGEST_PATH * sizeof(WCHAR)));
    bool linked = false;
    if (folder != nullptr && finalFile != nullptr && finalFolder != nullptr) {
        DWORD fileLength = FinalPathOf(finalPath, path, finalFile);
        DWORD folderLength = fileLength != 0 ? FinalPathOf(finalPath, folder, finalFolder) : 0;
        if (folderLength != 0) {
            DWORD fileFolder = fileLength;
            while (fileFolder > 0 && finalFile[fileFolder - 1] != '\\') {
                --fileFolder;
            }
            linked = fileFolder == 0 || !EqualNoCase(finalFile, fileFolder - 1, finalFolder, folderLength);
        }
    }
    FreeBlock(folder);
    FreeBlock(finalFile);
    FreeBlock(finalFolder);
    return linked;
}

LPCWSTR FolderPath(Transaction* t, LPCWSTR relative, DWORD length, bool other) {
    LPWSTR buffer = other ? t->otherPath : t->path;
    DWORD at = 0;
    Put(buffer, &at, t->folder, t->folderLength);
    if (length != 0 && (at == 0 || buffer[at - 1] != '\\')) {
        Put(buffer, &at, WIDE("\\"), 1);
    }
    Put(buffer, &at, relative, length);
    return buffer;
}

LPCWSTR RunFilePath(Transaction* t, WCHAR letter, DWORD number, bool other) {
    return RunFileOf(t, t->run, letter, number, other);
}

LPCWSTR RunFolderPath(Transaction* t) {
    return RunFolderOf(t, t->run);
}

DWORD NextRunFileNumber(Transaction* t) {
    return ++t->nextNumber;
}

DWORD MoveLinkAside(Transaction* t, LPCWSTR linkPath) {
    DWORD number = NextRunFileNumber(t);
    DWORD result = NoteChange(t, JOURNAL_LINK_ASIDE, number, linkPath, WideLength(linkPath));
    if (result == 0) {
        result = WriteJournal(t, true);
    }
    if (result == 0 && !MoveFileExW(linkPath, RunFileOf(t, t->run, 'l', number), MOVEFILE_COPY_ALLOWED)) {
        result = GetLastError();
    }
    if (result == 0 &&
        !MoveFileExW(RunFileOf(t, t->run, 'l', number), RunFileOf(t, t->run, 'a', number, true), 0)) {
        result = GetLastError();
    }
    return result;
}

DWORD SaveEntryAside(Transaction* t, InstallScope scope, LPCWSTR productId) {
    DWORD number = NextRunFileNumber(t);
    // The file is whole before the journal names it: an undo finds either none or all of it.
    DWORD result = SaveUninstallEntry(scope, productId, RunFileOf(t, t->run, 'a', number));
    if (result != 0) {
        return result;
    }
    result = NoteChange(t, JOURNAL_ENTRY_SAVED, number, productId, WideLength(productId), scope == SCOPE_USER ? 'u' : 'm');
    if (result != 0) {
        DeleteFileW(RunFileOf(t, t->run, 'a', number));
        return result;
    }
    return WriteJournal(t, true);
}

DWORD NoteChange(Transaction* t, JournalKind kind, DWORD number, LPCWSTR path, DWORD pathLength, WCHAR letter) {
    if (t->count >= t->capacity) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (t->pendingBytes + LONGEST_LINE > PENDING_BYTES) {
        DWORD result = WriteJournal(t, false);
        if (result != 0) {
            return result;
        }
    }
    JournalRecord record = {kind, number, t->run, letter, path, pathLength};
    t->records[t->count++] = record;
    DWORD before = t->pendingBytes;
    AddLine(t, record);
    t->lastLineBytes = t->pendingBytes - before;
    t->lastLinePending = true;
    return 0;
}

DWORD ForgetLastChange(Transaction* t) {
    if (t->count == 0) {
        return 0;
    }
    --t->count;
    if (t->lastLinePending) {
        t->pendingBytes -= t->lastLineBytes;
        t->lastLinePending = false;
        return 0;
    }
    // Written already: cut off the journal's end, so that not even a recovery after a kill
    // takes the change for this run's.
    LONG back = -static_cast<LONG>(t->lastLineBytes);
    if (SetFilePointer(t->journal, back, nullptr, FILE_END) == INVALID_SET_FILE_POINTER ||
        !SetEndOfFile(t->journal) || !FlushFileBuffers(t->journal)) {
        return GetLastError();
    }
    return 0;
}

DWORD WriteJournal(Transaction* t, bool flush) {
    DWORD result = WriteAll(t->journal, t->pending, t->pendingBytes);
    t->pendingBytes = 0;
    t->lastLinePending = false;
    if (result == 0 && flush && !FlushFileBuffers(t->journal)) {
        result = GetLastError();
    }
    return result;
}

DWORD BeginTransaction(Transaction* t, LPCWSTR folder, DWORD changes, RuntimeLog* log, const LockWait* wait) {
    Transaction empty = {};
    *t = empty;
    t->lock = INVALID_HANDLE_VALUE;
    t->journal = INVALID_HANDLE_VALUE;
    t->log = log;
    t->folderLength = WideLength(folder);
    t->folder = CopyWide(folder, t->folderLength);
    t->path = static_cast<LPWSTR>(AllocZeroed(LONGEST_PATH * sizeof(WCHAR)));
    t->otherPath = static_cast<LPWSTR>(AllocZeroed(LONGEST_PATH * sizeof(WCHAR)));
    t->pending = static_cast<BYTE*>(AllocZeroed(PENDING_BYTES));
    if (t->folder == nullptr || t->path == nullptr || t->otherPath == nullptr || t->pending == nullptr) {
        CloseTransaction(t);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    DWORD made = 0;
    DWORD result = MakeFolderChain(t, &made);
    bool stateMade = false;
    if (result == 0) {
        stateMade = !Exists(StatePath(t, nullptr));
        result = MakeStateFolder(t);
    }
    if (result == 0) {
        result = TakeLock(t, wait);
    }
    JournalRecord* carried = nullptr;
    DWORD carriedCount = 0;
    if (result == 0) {
        result = Recover(t, &carried, &carriedCount);
    }
    if (result == 0) {
        SweepOrphanRunFolders(t, carried, carriedCount);
    }
    if (result == 0) {
        t->capacity = changes + carriedCount + 4;
        t->records = static_cast<JournalRecord*>(AllocZeroed(t->capacity * sizeof(JournalRecord)));
        result = t->records == nullptr ? ERROR_NOT_ENOUGH_MEMORY : ChooseRun(t);
    }
    if (result == 0) {
        for (DWORD i = 0; i < carriedCount; ++i) {
            t->records[t->count++] = carried[i];
        }
        if (made != 0) {
            JournalRecord top = {JOURNAL_TOP, made, t->run, 0, nullptr, 0};
            t->records[t->count++] = top;
        }
        result = StartJournal(t);
    }
    bool journalPlaced = result == 0;
    if (result == 0) {
        result = MakeRunFolder(t);
    }
    FreeBlock(carried);
    if (result != 0) {
        // Nothing of the folder changed but what this call made, which goes again; a journal
        // in place that carries an earlier run's records stays for the next run.
        CloseFile(&t->journal);
        if (journalPlaced && carriedCount == 0) {
            DeleteFileW(StatePath(t, JOURNAL_NAME));
        }
        if (t->run != 0) {
            DeleteFileW(StatePath(t, NEW_JOURNAL_NAME));
            RemoveDirectoryW(RunFolderOf(t, t->run));
        }
        bool locked = t->lock != INVALID_HANDLE_VALUE;
        CloseFile(&t->lock);
        if (locked) {
            DeleteFileW(StatePath(t, LOCK_NAME));
        }
        if (stateMade || locked) {
            RemoveDirectoryW(StatePath(t, nullptr));
        }
        RemoveTop(t, made);
        CloseTransaction(t);
    }
    return result;
}

DWORD CommitTransaction(Transaction* t) {
    DWORD result = NoteChange(t, JOURNAL_COMMIT, 0, nullptr, 0);
    if (result == 0) {
        result = WriteJournal(t, true);
        if (result != 0) {
            --t->count;
        }
    }
    if (result != 0) {
        return result;
    }
    Finish(t, true);
    return 0;
}

bool UndoTransaction(Transaction* t) {
    t->pendingBytes = 0;  // lines not yet written announce changes never begun
    if (Undo(t, t->run, t->records, t->count) != 0) {
        CloseFile(&t->journal);
        CloseFile(&t->lock);
        DeleteFileW(StatePath(t, LOCK_NAME));
        return false;
    }
    NoteChange(t, JOURNAL_UNDONE, 0, nullptr, 0);
    WriteJournal(t, false);
    DWORD levels = 0;
    for (DWORD i = 0; i < t->count; ++i) {
        levels = t->records[i].kind == JOURNAL_TOP && t->records[i].number > levels ? t->records[i].number : levels;
    }
    if (Finish(t, false) == 0) {
        RemoveTop(t, levels);
    }
    return true;
}

void CloseTransaction(Transaction* t) {
    CloseFile(&t->journal);
    CloseFile(&t->lock);
    FreeBlock(t->folder);
    FreeBlock(t->path);
    FreeBlock(t->otherPath);
    FreeBlock(t->pending);
    FreeBlock(t->records);
    FreeBlock(t->recoveredText);
    t->folder = nullptr;
    t->path = nullptr;
    t->otherPath = nullptr;
    t->pending = nullptr;
    t->records = nullptr;
    t->recoveredText = nullptr;
}
