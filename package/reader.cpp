// The reader session: opens a package at an offset inside a file, validates its 77-byte
// start, prepares the decoder, and walks the decoded stream entry by entry, skipping data
// or extracting it into a file in chunks of at most 64 KiB, told chunk by chunk to a
// follower and, as posted messages, to a progress window when the caller set them.
// Every path releases what it took; a reader that failed is only closed or destroyed.
#include "package/reader.h"

#include "base/heap.h"
#include "package/output_window.h"
#include "package/start.h"

namespace {

const WCHAR SKIP_ITEM_NAME[] = WIDE("---");

// Where the header, the check pair and the properties block end.
const DWORD START_PIECE_ENDS[] = {PACKAGE_HEADER_SIZE, PACKAGE_HEADER_SIZE + CHECK_PAIR_SIZE,
                                  PACKAGE_STREAM_OFFSET};

// One progress message to the target's window.
void Post(const PackageReader* reader, UINT message, LPARAM value) {
    PostMessageW(reader->progress.window, message, 0, value);
}

// After a burst of messages; the result matters only after a chunk.
LONG CallBack(const PackageReader* reader) {
    return reader->progress.callback != nullptr ? reader->progress.callback() : 1;
}

// The start of a data call, to both ways of following it; false when the follower stops.
bool ReportStart(const PackageReader* reader, LPCWSTR name, const EntryHeader* header) {
    if (reader->progress.window != nullptr) {
        Post(reader, PKM_ITEM_NAME, reinterpret_cast<LPARAM>(name != nullptr ? name : SKIP_ITEM_NAME));
        Post(reader, PKM_ITEM_SIZE, reinterpret_cast<LPARAM>(&header->size));
        CallBack(reader);
    }
    const ReaderFollower& follower = reader->follower;
    return follower.entryBegins == nullptr || follower.entryBegins(follower.context, header, name);
}

// A chunk just decoded, before it is written or dropped; false when the follower stops.
bool FollowChunk(const PackageReader* reader, const BYTE* bytes, DWORD count) {
    const ReaderFollower& follower = reader->follower;
    return follower.chunk == nullptr || follower.chunk(follower.context, bytes, count);
}

// PKM_PROGRESS for a finished chunk; false when the callback cancels.
bool ReportChunk(const PackageReader* reader, DWORD chunk) {
    if (reader->progress.window == nullptr) {
        return true;
    }
    Post(reader, PKM_PROGRESS, static_cast<LPARAM>(chunk));
    return CallBack(reader) != 0;
}

void ReportDone(const PackageReader* reader, DWORD result) {
    if (reader->progress.window != nullptr) {
        Post(reader, PKM_DONE, static_cast<LPARAM>(result));
        CallBack(reader);
    }
    if (reader->follower.entryEnds != nullptr) {
        reader->follower.entryEnds(reader->follower.context, result);
    }
}

// The next chunk of an entry's remaining data: 64 KiB, or all of what is left.
DWORD NextChunk(ULONGLONG remaining) {
    return remaining >= CHUNK_SIZE ? CHUNK_SIZE : static_cast<DWORD>(remaining);
}

DWORD OpenAndValidate(PackageReader* reader, LPCWSTR path, DWORD offset) {
    DWORD result = OpenInputWindow(&reader->input);
    if (result != 0) {
        return result;
    }
    // Delete sharing lets a reader open a file that its maker holds for deletion on close
    // (the uninstaller's copy that removes the uninstaller); the running image's own
    // mapping already keeps an installer from being deleted while it runs.
    reader->input.handle = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                       OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (reader->input.handle == INVALID_HANDLE_VALUE) {
        return GetLastError();
    }
    if (offset != 0 &&
        SetFilePointer(reader->input.handle, static_cast<LONG>(offset), nullptr, FILE_BEGIN) !=
            offset) {
        return GetLastError();
    }
    // Read and checked piece by piece, so that a file ending after a failing piece still
    // reports that piece's fault rather than the end of the file.
    BYTE start[PACKAGE_STREAM_OFFSET];
    PackageStart split;
    DWORD have = 0;
    for (DWORD pieceEnd : START_PIECE_ENDS) {
        result = ReadExact(&reader->input, pieceEnd - have, start + have);
        if (result != 0) {
            return result;
        }
        have = pieceEnd;
        result = CheckPackageStart(start, have, &split);
        if (have == PACKAGE_HEADER_SIZE) {
            reader->header = split.header;
        }
        if (result != 0) {
            return result;
        }
    }
    return PrepareDecoder(split.properties, &reader->decoder);
}

}  // namespace

PackageReader* CreatePackageReader() {
    PackageReader* reader = static_cast<PackageReader*>(AllocZeroed(sizeof(PackageReader)));
    if (reader != nullptr) {
        reader->input.handle = INVALID_HANDLE_VALUE;
    }
    return reader;
}

DWORD OpenPackage(PackageReader* reader, LPCWSTR path, DWORD offset) {
    if (reader == nullptr || path == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    DWORD result = OpenAndValidate(reader, path, offset);
    if (result != 0) {
        ClosePackageReader(reader);
    }
    return result;
}

DWORD ReadEntryHeader(PackageReader* reader, EntryHeader* header) {
    if (header != nullptr) {
        BYTE* bytes = reinterpret_cast<BYTE*>(header);
        for (DWORD i = 0; i < ENTRY_HEADER_SIZE; ++i) {
            bytes[i] = 0;
        }
    }
    if (reader == nullptr || header == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    DecoderInput input = {SupplyDecoderInput, &reader->input};
    DWORD produced = 0;
    LONG decoded = DecodeBytes(reader->decoder, &input, reinterpret_cast<BYTE*>(header),
                               ENTRY_HEADER_SIZE, &produced);
    if (decoded != 0 || produced != ENTRY_HEADER_SIZE) {
        return ERROR_READ_FAULT;
    }
    if (header->magic != ENTRY_MAGIC) {
        return ERROR_INVALID_DATA;
    }
    return 0;
}

DWORD FindEntry(PackageReader* reader, EntryHeader* header, DWORD idLow, DWORD idHigh) {
    if (reader == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    for (;;) {
        DWORD result = ReadEntryHeader(reader, header);
        if (result != 0) {
            return result;
        }
        if (header->idLow == idLow && header->idHigh == idHigh) {
            return 0;
        }
        result = SkipEntryData(reader, header);
        if (result != 0) {
            return result;
        }
    }
}

DWORD SkipEntryData(PackageReader* reader, const EntryHeader* header) {
    if (reader == nullptr || header == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    DWORD result = ReportStart(reader, nullptr, header) ? 0 : ERROR_CANCELLED;
    DecoderInput input = {SupplyDecoderInput, &reader->input};
    ULONGLONG remaining = header->size;
    BYTE* scratch = nullptr;
    if (result == 0) {
        scratch = static_cast<BYTE*>(AllocZeroed(CHUNK_SIZE));
        result = scratch == nullptr ? ERROR_NOT_ENOUGH_MEMORY : 0;
    }
    while (result == 0 && remaining != 0) {
        DWORD chunk = NextChunk(remaining);
        DWORD produced = 0;
        if (DecodeBytes(reader->decoder, &input, scratch, chunk, &produced) != 0) {
            result = ERROR_READ_FAULT;
        } else if (produced != chunk) {
            result = ERROR_HANDLE_EOF;
        } else {
            bool goOn = FollowChunk(reader, scratch, chunk);
            remaining -= chunk;
            if (!ReportChunk(reader, chunk) || !goOn) {
                result = ERROR_CANCELLED;
            }
        }
    }
    FreeBlock(scratch);
    ReportDone(reader, result);
    return result;
}

namespace {

// Both data calls that write a file: fresh asks for a file where nothing is (CREATE_NEW), so
// nothing is looked at or cleared first; otherwise an existing file is replaced.
DWORD ExtractInto(PackageReader* reader, const EntryHeader* header, LPCWSTR path, bool fresh) {
    if (reader == nullptr || header == nullptr || path == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    if (!ReportStart(reader, path, header)) {
        ReportDone(reader, ERROR_CANCELLED);
        return ERROR_CANCELLED;
    }

    DWORD attributes = fresh ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(path);
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        // A read-only or system file could not be replaced.
        SetFileAttributesW(path, attributes & ~(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM));
    }

    OutputWindow output;
    DWORD result = OpenOutputWindow(&output, WINDOW_SIZE);
    if (result == 0) {
        output.handle = CreateFileW(path, GENERIC_WRITE, 0, nullptr, fresh ? CREATE_NEW : CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        if (output.handle == INVALID_HANDLE_VALUE) {
            result = GetLastError();
            // A folder of that name may refuse access rather than say that the name is taken.
            if (fresh && (result == ERROR_ALREADY_EXISTS ||
                          (result == ERROR_ACCESS_DENIED && GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES))) {
                result = ERROR_FILE_EXISTS;
            }
        }
    }

    DecoderInput input = {SupplyDecoderInput, &reader->input};
    ULONGLONG remaining = header->size;
    while (result == 0 && remaining != 0) {
        DWORD chunk = NextChunk(remaining);
        DWORD room = static_cast<DWORD>(output.end - output.fill);
        if (chunk > room) {
            chunk = room;
        }
        // Decoded straight into the window, then written out whole before the next chunk.
        DWORD produced = 0;
        if (DecodeBytes(reader->decoder, &input, output.fill, chunk, &produced) != 0) {
            result = ERROR_READ_FAULT;
            break;
        }
        if (produced != chunk) {
            result = ERROR_HANDLE_EOF;
            break;
        }
        bool goOn = FollowChunk(reader, output.fill, chunk);
        output.fill += chunk;
        output.cursor = output.start;
        result = FlushOutputWindow(&output);
        if (result != 0) {
            break;
        }
        output.cursor = output.start;
        output.fill = output.start;
        remaining -= chunk;
        if (!ReportChunk(reader, chunk) || !goOn) {
            result = ERROR_CANCELLED;
        }
    }

    if (result == 0) {
        SetFileTime(output.handle, nullptr, nullptr, &header->lastWriteTime);
        CloseOutputWindow(&output);
        // A file just written has the archive attribute and no other: only other ones are set.
        if ((header->attributes & ~(FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NORMAL)) != 0) {
            SetFileAttributesW(path, header->attributes);
        }
    } else {
        // The file keeps the chunks written so far; its owner deletes it.
        CloseOutputWindow(&output);
    }
    ReportDone(reader, result);
    return result;
}

}  // namespace

DWORD ExtractEntryData(PackageReader* reader, const EntryHeader* header, LPCWSTR path) {
    return ExtractInto(reader, header, path, false);
}

DWORD ExtractEntryToNewFile(PackageReader* reader, const EntryHeader* header, LPCWSTR path) {
    return ExtractInto(reader, header, path, true);
}

DWORD ClosePackageReader(PackageReader* reader) {
    if (reader == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    if (reader->decoder != nullptr) {
        ReleaseDecoder(reader->decoder);
        reader->decoder = nullptr;
    }
    CloseInputWindow(&reader->input);
    return 0;
}

DWORD DestroyPackageReader(PackageReader* reader) {
    if (reader == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    ClosePackageReader(reader);
    FreeBlock(reader);
    return 0;
}

DWORD ExtractEntryToFile(LPCWSTR packagePath, DWORD offset, DWORD idLow, DWORD idHigh,
                         LPCWSTR outputPath) {
    PackageReader* reader = CreatePackageReader();
    DWORD result = ERROR_NOT_ENOUGH_MEMORY;
    if (reader != nullptr) {
        EntryHeader header;
        result = OpenPackage(reader, packagePath, offset);
        if (result == 0) {
            result = FindEntry(reader, &header, idLow, idHigh);
        }
        if (result == 0) {
            result = ExtractEntryData(reader, &header, outputPath);
        }
    }
    DestroyPackageReader(reader);
    return result;
}
