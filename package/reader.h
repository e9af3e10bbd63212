// A reader session over one package inside a file: opening validates the package's first
// 77 bytes and prepares the decoder, then the entries are walked in order, each header read
// and its data skipped or extracted into a file, with optional progress reports.
#pragma once

#include "package/decoder.h"
#include "package/format.h"
#include "package/input_window.h"
#include "platform/win32.h"

static const UINT PKM_ITEM_NAME = 0x1400;  // lParam: the output path, or "---" when skipping
static const UINT PKM_ITEM_SIZE = 0x1401;  // lParam: address of the entry header's size
static const UINT PKM_PROGRESS = 0x1402;   // lParam: bytes of the chunk just finished
static const UINT PKM_DONE = 0x1403;       // lParam: the operation's result code

static const DWORD CHUNK_SIZE = 65536;

struct ProgressTarget {
    HWND window;            // receives the messages; null: no messages, no callback
    LONG (*callback)();     // called after each burst; 0 after a chunk cancels
};

struct PackageReader {
    PackageHeader header;   // copy of the package's first 64 bytes
    InputWindow input;      // the package file, read forward from the package's offset
    DecoderState* decoder;  // owned; null while not open
    ProgressTarget progress;
};

PackageReader* CreatePackageReader();
DWORD OpenPackage(PackageReader* reader, LPCWSTR path, DWORD offset);
DWORD ReadEntryHeader(PackageReader* reader, EntryHeader* header);
DWORD FindEntry(PackageReader* reader, EntryHeader* header, DWORD idLow, DWORD idHigh);
DWORD SkipEntryData(PackageReader* reader, const EntryHeader* header);
DWORD ExtractEntryData(PackageReader* reader, const EntryHeader* header, LPCWSTR path);
DWORD ClosePackageReader(PackageReader* reader);
DWORD DestroyPackageReader(PackageReader* reader);
DWORD ExtractEntryToFile(LPCWSTR packagePath, DWORD offset, DWORD idLow, DWORD idHigh,
                         LPCWSTR outputPath);
