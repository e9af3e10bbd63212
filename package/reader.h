// A reader session over one package inside a file: opening validates the package's first
// 77 bytes and prepares the decoder, then the entries are walked in order, each header read
// and its data skipped or extracted into a file, followed chunk by chunk by a caller that
// asks to (ReaderFollower) and with optional progress messages (ProgressTarget).
//
// Calling order: CreatePackageReader, then OpenPackage once; after a successful open the
// decoded stream stands at the first entry header. Then, as often as wanted, ReadEntryHeader
// (or FindEntry, which reads headers and skips entries itself) followed by exactly one of
// SkipEntryData, ExtractEntryData or ExtractEntryToNewFile with that same header: the
// header's size tells the data call how many bytes belong to the entry, so a data call out
// of turn makes the next header read land inside data. There is no index and no going back.
// After a failed data call or a cancellation the stream stands inside an entry: the reader
// is then only closed or destroyed. ReadEntryHeader, FindEntry and the data calls need a
// reader that OpenPackage opened successfully.
//
// The package has no closing entry: after the last entry's data the decoder meets the
// end-of-stream marker and the next ReadEntryHeader gives ERROR_READ_FAULT (30), as a damaged
// stream does. A caller that must tell the two apart looks at the decoder: a clean end
// leaves decoder->remainLength at DECODER_FINISHED without a byte of the header decoded.
//
// Every call but CreatePackageReader returns a Windows error code, 0 for success.
#pragma once

#include "package/decoder.h"
#include "package/format.h"
#include "package/input_window.h"
#include "platform/win32.h"

// Two ways to follow a data call (SkipEntryData, ExtractEntryData), independent of each
// other and usable together:
//  - ReaderFollower, for the code of this project: function calls with the entry's header,
//    its output path (null when skipped), each decoded chunk's bytes, the result, and an
//    answer to go on or stop. Nothing is posted and no pointer travels in a message.
//  - ProgressTarget, for a caller that wants window messages: PKM_* posted to a window and a
//    callback after each burst.
// Both start out null in a new reader and stay null in the loader.

// Progress messages; wParam is always 0. Their numbers are private window messages.
static const UINT PKM_ITEM_NAME = 0x1400;  // lParam: the output path, or "---" when skipping
static const UINT PKM_ITEM_SIZE = 0x1401;  // lParam: address of the entry header's size
static const UINT PKM_PROGRESS = 0x1402;   // lParam: bytes of the chunk just finished
static const UINT PKM_DONE = 0x1403;       // lParam: the operation's result code

// Entry data moves in chunks of this many bytes (the last one of an entry may be shorter).
static const DWORD CHUNK_SIZE = 65536;

// Where a reader posts its progress messages. A data call posts PKM_ITEM_NAME and
// PKM_ITEM_SIZE, then one PKM_PROGRESS per chunk, then PKM_DONE; the callback runs after the
// opening pair, after each PKM_PROGRESS and after PKM_DONE. Window null: no messages and no
// callback.
struct ProgressTarget {
    HWND window;            // receives the messages through PostMessageW (result ignored)
    LONG (*callback)();     // called after each burst when window is set; its answer after a
                            // PKM_PROGRESS: 0 cancels (ERROR_CANCELLED)
};

// Follows a data call entry by entry, in this order: entryBegins once, chunk once per chunk
// of data (none for an empty entry), entryEnds once, whatever the outcome. Any of the three
// may be null. A stop answer ends the data call with ERROR_CANCELLED: from entryBegins
// before any data is decoded (ExtractEntryData has then not touched the file), from chunk
// after that chunk is written or dropped. A ProgressTarget's cancel and a follower's stop
// are the same cancellation; PKM_DONE and entryEnds then carry ERROR_CANCELLED.
struct ReaderFollower {
    // The data call for the entry with this header begins (its size is header->size); path
    // is the file it is written to, or null when the entry is skipped. true: go on.
    bool (*entryBegins)(void* context, const EntryHeader* header, LPCWSTR path);
    // One chunk of the entry's data as decoded, before ExtractEntryData writes it or
    // SkipEntryData drops it; bytes stay valid only during the call. true: go on. The reader
    // never passes a count of 0: a chunk of no bytes, outside any entry, is a caller's
    // question whether to go on (FollowerGoesOn).
    bool (*chunk)(void* context, const BYTE* bytes, DWORD count);
    // The data call ends with result, the value it returns.
    void (*entryEnds)(void* context, DWORD result);
    void* context;  // handed back to each call unchanged
};

// Asks the follower, between entries, whether to go on: for a caller that passes the
// reader's calls on and comes to a step that cannot be stopped part-way (an installation's
// commit), so that a stop said after the last chunk still counts. True without a follower.
inline bool FollowerGoesOn(const ReaderFollower& follower) {
    return follower.chunk == nullptr || follower.chunk(follower.context, nullptr, 0);
}

struct PackageReader {
    PackageHeader header;   // copy of the package's first 64 bytes, read by OpenPackage
    InputWindow input;      // the package file, read forward from the package's offset
    DecoderState* decoder;  // owned; null while not open
    ProgressTarget progress;  // set by the caller between CreatePackageReader and a data call
    ReaderFollower follower;  // likewise
};

// A new reader record from AllocZeroed: every field zero or null, input.handle
// INVALID_HANDLE_VALUE. Returns null when the record cannot be allocated. The caller owns
// the record and gives it back with DestroyPackageReader.
PackageReader* CreatePackageReader();

// Opens the package that starts at byte offset (below 2^31) of the file at path (UTF-16):
// sets up reader->input with a new 64 KiB buffer, opens the file for reading (shared for
// reading, sequential), positions it (no call for offset 0), reads and checks the 64-byte
// header, the check pair and the properties block in that order (CheckPackageStart), and
// prepares the decoder, which the reader then owns. The file stays open until the reader
// is closed; bytes read ahead stay in the window for the decoder.
// Returns, for the first check that fails:
//   0                              the reader is open at the first entry header;
//   ERROR_INVALID_PARAMETER (87)   null reader or path; nothing else happens;
//   a system error                 from CreateFileW, SetFilePointer or ReadFile;
//   ERROR_HANDLE_EOF (38)          the file ends inside the 77 bytes;
//   ERROR_INVALID_DATA (13)        wrong magic or format version, or a failing check pair
//                                  of a package not marked enciphered;
//   ERROR_DECRYPTION_FAILED (6001) a failing check pair of a package marked enciphered;
//   ERROR_DLL_INIT_FAILED (1114)   properties that PrepareDecoder refuses;
//   ERROR_NOT_ENOUGH_MEMORY (8)    no window buffer, or no memory for the decoder.
// On every failure but 87 the reader is closed (ClosePackageReader) before return.
DWORD OpenPackage(PackageReader* reader, LPCWSTR path, DWORD offset);

// Decodes the next 64 bytes of the stream into *header, which is zero-filled first whenever
// it is given; after ERROR_READ_FAULT it holds the bytes decoded before the failure. Sends
// no progress.
// Returns: 0 (the stream stands at the entry's data); ERROR_INVALID_PARAMETER (87) for a null
// reader or header; ERROR_READ_FAULT (30) when the decoder fails or gives fewer than 64 bytes
// (a damaged stream, or the clean end after the last entry); ERROR_INVALID_DATA (13) when the
// header's magic is not ENTRY_MAGIC.
DWORD ReadEntryHeader(PackageReader* reader, EntryHeader* header);

// Reads headers and skips entries (SkipEntryData, so progress is posted and the follower
// told for each skipped one) until an entry with both id words equal; *header then holds
// its header and the stream stands at its data. Returns 0, 87 for a null reader, or the first non-zero result of
// ReadEntryHeader or SkipEntryData as it came: a missing id gives ERROR_READ_FAULT (30)
// after the whole package has been decoded.
DWORD FindEntry(PackageReader* reader, EntryHeader* header, DWORD idLow, DWORD idHigh);

// Decodes the current entry's header->size bytes in chunks into a 64 KiB scratch buffer of
// its own (freed before return) and throws them away; posts progress with "---" as the name
// and tells the follower a null path.
// Returns: 0; 87 for a null reader or header; ERROR_NOT_ENOUGH_MEMORY (8) without a scratch
// buffer; ERROR_READ_FAULT (30) when the decoder fails; ERROR_HANDLE_EOF (38) when the stream
// ends inside the data; ERROR_CANCELLED (1223) when the callback answers 0 after a chunk or
// the follower says stop.
DWORD SkipEntryData(PackageReader* reader, const EntryHeader* header);

// Writes the current entry's data into the file at path (UTF-16): clears read-only and
// system on an existing file, creates it anew (no sharing), decodes and writes chunk by
// chunk through an output window of its own, then sets the header's lastWriteTime and, after
// closing, its attributes (those two results are ignored). Posts progress with path as the
// name and tells the follower path. On failure or cancellation the file keeps the chunks
// written so far, without the time and attributes; deleting it is the caller's business
// (a stop at entryBegins leaves path untouched).
// Returns: 0; 87 for a null reader, header or path (nothing sent); ERROR_NOT_ENOUGH_MEMORY (8)
// without an output buffer; the system error of CreateFileW or WriteFile;
// ERROR_HANDLE_DISK_FULL (39) when a write takes no bytes; ERROR_READ_FAULT (30) when the
// decoder fails; ERROR_HANDLE_EOF (38) when the stream ends inside the data;
// ERROR_CANCELLED (1223) when the callback answers 0 after a chunk or the follower says stop.
DWORD ExtractEntryData(PackageReader* reader, const EntryHeader* header, LPCWSTR path);

// ExtractEntryData for a path where nothing may be: the file is created only where nothing
// of that name exists (CREATE_NEW), so nothing is looked at or cleared first, and a file,
// folder or link already there is never opened or changed. Returns what ExtractEntryData
// returns, and ERROR_FILE_EXISTS (80) when the name is taken (by a file, link or folder),
// after entryBegins and before any data is decoded; only that failure looks at the path.
DWORD ExtractEntryToNewFile(PackageReader* reader, const EntryHeader* header, LPCWSTR path);

// Releases the decoder and closes the input window (file and buffer); the record stays and
// may be opened again. Safe on a closed reader. Returns 0, or 87 for a null reader.
DWORD ClosePackageReader(PackageReader* reader);

// ClosePackageReader, then frees the record. Returns 0, or 87 for a null reader.
DWORD DestroyPackageReader(PackageReader* reader);

// The loader's one use of the reader: create, open the package at offset of packagePath,
// FindEntry (idLow, idHigh), ExtractEntryData into outputPath, destroy. Returns 0,
// ERROR_NOT_ENOUGH_MEMORY (8) when there is no reader, or the first failing call's result.
DWORD ExtractEntryToFile(LPCWSTR packagePath, DWORD offset, DWORD idLow, DWORD idHigh,
                         LPCWSTR outputPath);
