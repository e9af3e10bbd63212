// The state of a run on disk, so that a run killed at any instant can be taken back by the
// next one. It lives in a hidden folder at the top of the installation folder:
//   .qel-state\lock              held open without sharing while a run changes the folder;
//   .qel-state\journal           every change, written before it is made;
//   .qel-state\run-XXXXXXXX\     the run's own folder: the files it moved aside ("a" and a
//                                number), on the same volume as the folder, so that a move
//                                is a rename.
// docs/format.md describes the journal. Any later run, finding a journal and the lock free,
// first takes that run back (or, after its commit, finishes deleting what it replaced).
#pragma once

#include "platform/win32.h"
#include "runtime/record.h"
#include "runtime/report.h"

enum JournalKind {
    JOURNAL_TOP,       // the run made the installation folder and number - 1 folders above it
    JOURNAL_FOLDER,    // the run makes the folder path
    JOURNAL_ASIDE,     // the run moves the file at path to its file "a" + number
    JOURNAL_NEW,       // the run writes the file at path, where nothing is
    JOURNAL_LEFTOVER,  // a replaced copy of an earlier, committed run that is still to delete
    JOURNAL_COMMIT,    // every change is in place: the copies aside are no longer needed
    JOURNAL_UNDONE,    // every change was taken back
    // The product's changes outside the folder, each journalled only where nothing was:
    JOURNAL_ENTRY,       // the run makes the product's key in the programs list; letter 'm'
                         // (HKLM) or 'u' (HKCU), path the product id
    JOURNAL_LINK,        // the run writes the shortcut at path, a full path ending in ".lnk"
    JOURNAL_LINK_FOLDER, // the run makes the Start-menu folder at path, a full path
    // ...and where something was: kept in the run's file "a" + number first, put back by an
    // undo, deleted by the commit:
    JOURNAL_LINK_ASIDE,  // the run moves the shortcut at path (a full path) to its file
    JOURNAL_ENTRY_SAVED  // the run rewrites or deletes the product's key (letter and path as
                         // ENTRY's), whose values the file holds (SaveUninstallEntry)
};

struct JournalRecord {
    JournalKind kind;
    DWORD number;       // TOP: the folders made; ASIDE, LEFTOVER, LINK_ASIDE, ENTRY_SAVED: the
                        // number of the copy
    DWORD run;          // LEFTOVER: the run whose folder holds the copy
    WCHAR letter;       // LEFTOVER: the copy's letter ('a'); ENTRY, ENTRY_SAVED: the scope ('m'
                        // or 'u')
    LPCWSTR path;       // FOLDER, ASIDE, NEW: relative to the installation folder, not NUL-ended;
                        // ENTRY, ENTRY_SAVED: the product id; LINK, LINK_FOLDER, LINK_ASIDE: a
                        // full path
    DWORD pathLength;
};

// How a run waits for a lock that another run holds: asked after each failed try whether to
// try again. Null: silently, a bounded number of tries a second apart.
struct LockWait {
    bool (*retry)(void* context);
    void* context;
};

struct Transaction {
    LPWSTR folder;           // owned: the installation folder, no trailing separator
    DWORD folderLength;
    HANDLE lock;
    HANDLE journal;
    DWORD run;               // this run's id, the name of its folder
    JournalRecord* records;  // owned: room allocated when the run begins, so undoing never
                             // needs memory
    DWORD count;
    DWORD capacity;
    DWORD nextNumber;        // of the run's next file
    LPWSTR path;             // owned scratch paths, each room for the longest path built
    LPWSTR otherPath;
    BYTE* pending;           // owned: journal bytes not yet written
    DWORD pendingBytes;
    DWORD lastLineBytes;     // of the last change noted, and whether it is still pending
    bool lastLinePending;
    RuntimeLog* log;
    BYTE* recoveredText;     // owned: the text of an earlier run's journal while it is read
};

// The longest path the runtime builds, in UTF-16 units with its NUL.
static const DWORD LONGEST_PATH = 32768;
// The state folder's name, at the top of the installation folder.
static const WCHAR STATE_FOLDER[] = WIDE(".qel-state");

// Makes the folder (and the folders above it) where missing, the state folder, takes the
// lock, takes back or finishes an earlier run's journal, and starts this run's journal with
// room for changes records of its own. Returns 0; ERROR_INSTALL_ALREADY_RUNNING (1618) when
// another run holds the lock and wait gave up (nothing of the folder was changed);
// ERROR_REPARSE_POINT_ENCOUNTERED when the state folder or a file in it is a link;
// ERROR_INVALID_DATA when an earlier journal cannot be read; the error of an earlier run's
// undo that failed (its journal stays); or a system error. On failure the transaction is
// closed again (CloseTransaction) and what this call made of the folder is removed.
DWORD BeginTransaction(Transaction* transaction, LPCWSTR folder, DWORD changes, RuntimeLog* log,
                       const LockWait* wait);

// Records a change in memory and adds its line to the journal's pending bytes (letter: as
// JournalRecord's, for ENTRY and ENTRY_SAVED). Returns 0,
// ERROR_NOT_ENOUGH_MEMORY past the room the run began with, or the error of writing the
// pending lines when they fill their buffer.
DWORD NoteChange(Transaction* transaction, JournalKind kind, DWORD number, LPCWSTR path, DWORD pathLength,
                 WCHAR letter = 0);
// Writes the pending lines, before the changes they announce are made; flush also asks the
// system to put them on the disk. Returns 0 or the error of WriteFile or FlushFileBuffers.
DWORD WriteJournal(Transaction* transaction, bool flush);
// The last change noted was never made (a file of that name was found in its way): the undo
// leaves its path alone, and its journal line, if written, is cut off the journal's end and
// the journal flushed, so that a recovery after a kill leaves it alone too. Returns 0 or the
// error of the cut (the run's own undo is right either way).
DWORD ForgetLastChange(Transaction* transaction);
// The next number of a file of the run.
DWORD NextRunFileNumber(Transaction* transaction);

// Whether path names a file that is a link to one in another folder: its final path, as the
// system resolves it, lies elsewhere than its folder's (GetFinalPathNameByHandleW, looked up
// at run time; without it the answer is false). Windows also shows such a link as a reparse
// point; Wine shows a link to a file as a plain file and renames or deletes its target for it.
bool IsLinkedElsewhere(LPCWSTR path);

// folder\relative (length units) in the transaction's path (or otherPath) buffer.
LPCWSTR FolderPath(Transaction* transaction, LPCWSTR relative, DWORD length, bool other = false);
// The path of the run's file letter + number in the transaction's path (or otherPath) buffer.
LPCWSTR RunFilePath(Transaction* transaction, WCHAR letter, DWORD number, bool other = false);

// Writes the commit to the journal (flushed), deletes the copies moved aside and ends the
// transaction: journal, lock and state folder go. A copy that cannot be deleted yet (a
// running program's file) is deleted at the next restart where the process may ask for it,
// else the journal stays for the next run to finish. Returns 0 or the error of the commit
// line, in which case nothing was committed and the caller takes the run back.
DWORD CommitTransaction(Transaction* transaction);
// Takes every change back from the last, each step tried several times. True when all were
// taken back: the journal, lock and state folder then go, and so do the folders the run made
// above its own. False: each change that stays is in the log, and so is where each original
// now is; the journal stays, so that the next run finishes the undo.
bool UndoTransaction(Transaction* transaction);
// Releases the lock and the memory; safe on a transaction that never began or has ended.
void CloseTransaction(Transaction* transaction);

// The folder of the run, for telling where the originals are after a failed undo.
LPCWSTR RunFolderPath(Transaction* transaction);

// Moves the shortcut at linkPath (a full path, outside the folder) aside to the run's file
// "a" + number, journalled first as LINK_ASIDE (flushed). Across volumes the file is copied
// to the run's file "n" + number, renamed to "a" + number, and only then deleted, so that an
// "a" file is always whole. Returns 0 or the error of the journal or of the move; after a
// failure the journal's undo puts back whatever was moved.
DWORD MoveLinkAside(Transaction* transaction, LPCWSTR linkPath);
// Keeps the values of the product's key in the run's file "a" + number and journals it as
// ENTRY_SAVED (flushed), before the caller rewrites or deletes the key. Returns 0,
// ERROR_FILE_NOT_FOUND (2) when there is no key (nothing is journalled: the caller journals
// ENTRY), or the error of the registry, the file or the journal.
DWORD SaveEntryAside(Transaction* transaction, InstallScope scope, LPCWSTR productId);
