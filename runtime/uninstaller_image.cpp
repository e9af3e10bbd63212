// The installer's headers are read from its file (not trusted as the loaded image is): every
// offset is checked against what was read. The checksum is the PE one: 16-bit words summed
// with their carries folded in, the checksum field counted as zero, plus the file's length.
#include "runtime/uninstaller_image.h"

#include "base/bytes.h"
#include "base/heap.h"
#include "runtime/whole_file.h"

namespace {

const DWORD HEADER_BYTES = 4096;
const DWORD CHUNK_BYTES = 64 * 1024;
const DWORD SECTION_HEADER_BYTES = 40;
const char ARCHIVE_NAME[8] = {'.', 'q', 'e', 'l', 'a', 'r', 'c', 'h'};

DWORD Read32(const BYTE* at) {
    return static_cast<DWORD>(at[0]) | static_cast<DWORD>(at[1]) << 8 | static_cast<DWORD>(at[2]) << 16 |
           static_cast<DWORD>(at[3]) << 24;
}

struct Layout {
    DWORD checksumAt;  // file offset of the optional header's CheckSum
    DWORD length;      // bytes the uninstaller keeps
};

// Patches the headers in place (HEADER_BYTES of them) and says what to keep.
bool Patch(BYTE* header, DWORD got, Layout* layout) {
    if (got < 0x40 || header[0] != 'M' || header[1] != 'Z') {
        return false;
    }
    DWORD pe = Read32(header + 0x3C);
    if (pe > got - 24 || Read32(header + pe) != 0x00004550u) {
        return false;
    }
    DWORD sections = header[pe + 6] | header[pe + 7] << 8;
    DWORD optionalSize = header[pe + 20] | header[pe + 21] << 8;
    DWORD optional = pe + 24;
    // PE32 only: the loader is an i386 image.
    if (optionalSize < 96 + 5 * 8 || optional + optionalSize > got || (header[optional] | header[optional + 1] << 8) != 0x10B ||
        sections == 0) {
        return false;
    }
    DWORD table = optional + optionalSize;
    if (table + sections * SECTION_HEADER_BYTES > got) {
        return false;
    }
    BYTE* last = header + table + (sections - 1) * SECTION_HEADER_BYTES;
    if (CompareBytes(last, ARCHIVE_NAME, 8) != 0) {
        return false;
    }
    DWORD archiveAddress = Read32(last + 12);
    DWORD archivePointer = Read32(last + 20);
    // No other section's raw data may lie past the archive's start.
    for (DWORD i = 0; i + 1 < sections; ++i) {
        const BYTE* s = header + table + i * SECTION_HEADER_BYTES;
        if (Read32(s + 20) + Read32(s + 16) > archivePointer) {
            return false;
        }
    }
    for (DWORD i = 0; i < SECTION_HEADER_BYTES; ++i) {
        last[i] = 0;
    }
    --sections;
    header[pe + 6] = static_cast<BYTE>(sections);
    header[pe + 7] = static_cast<BYTE>(sections >> 8);
    WriteLe32(header + optional + 56, archiveAddress);  // SizeOfImage: up to where the archive was
    WriteLe32(header + optional + 96 + 4 * 8, 0);       // the certificate table
    WriteLe32(header + optional + 96 + 4 * 8 + 4, 0);
    WriteLe32(header + optional + 64, 0);
    layout->checksumAt = optional + 64;
    layout->length = archivePointer;
    return archivePointer >= got;
}

DWORD LastError() {
    DWORD error = GetLastError();
    return error != 0 ? error : ERROR_WRITE_FAULT;
}

DWORD ReadAll(HANDLE file, BYTE* bytes, DWORD count, DWORD* got) {
    *got = 0;
    while (*got < count) {
        DWORD read = 0;
        if (!ReadFile(file, bytes + *got, count - *got, &read, nullptr)) {
            return LastError();
        }
        if (read == 0) {
            break;
        }
        *got += read;
    }
    return 0;
}

// Adds bytes (an even count, but at the end) to the checksum's running sum.
DWORD AddToChecksum(DWORD sum, const BYTE* bytes, DWORD count) {
    for (DWORD i = 0; i < count; i += 2) {
        DWORD word = bytes[i] | (i + 1 < count ? bytes[i + 1] << 8 : 0);
        sum += word;
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return sum;
}

}  // namespace

DWORD WriteUninstallerImage(LPCWSTR installerPath, LPCWSTR target) {
    HANDLE in = CreateFileW(installerPath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
    if (in == INVALID_HANDLE_VALUE) {
        return LastError();
    }
    BYTE* buffer = static_cast<BYTE*>(AllocZeroed(CHUNK_BYTES));
    if (buffer == nullptr) {
        CloseHandle(in);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    DWORD got = 0;
    Layout layout = {};
    DWORD result = ReadAll(in, buffer, HEADER_BYTES, &got);
    DWORD headerGot = got;
    if (result == 0 && !Patch(buffer, got, &layout)) {
        result = ERROR_BAD_EXE_FORMAT;
    }
    HANDLE out = INVALID_HANDLE_VALUE;
    if (result == 0) {
        out = CreateFileW(target, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (out == INVALID_HANDLE_VALUE) {
            result = LastError();
        }
    }
    DWORD sum = 0;
    DWORD done = 0;
    while (result == 0 && done < layout.length) {
        if (done != 0) {
            DWORD want = layout.length - done < CHUNK_BYTES ? layout.length - done : CHUNK_BYTES;
            result = ReadAll(in, buffer, want, &got);
            if (result == 0 && got != want) {
                result = ERROR_BAD_EXE_FORMAT;  // the file is shorter than its headers say
            }
        } else {
            got = headerGot;
        }
        if (result == 0) {
            sum = AddToChecksum(sum, buffer, got);
            result = WriteAll(out, buffer, got);
            done += got;
        }
    }
    if (result == 0) {
        BYTE checksum[4];
        WriteLe32(checksum, sum + layout.length);
        if (SetFilePointer(out, static_cast<LONG>(layout.checksumAt), nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) {
            result = LastError();
        } else {
            result = WriteAll(out, checksum, 4);
        }
    }
    if (result == 0 && !FlushFileBuffers(out)) {
        result = LastError();
    }
    if (out != INVALID_HANDLE_VALUE) {
        CloseHandle(out);
        if (result != 0) {
            DeleteFileW(target);
        }
    }
    CloseHandle(in);
    FreeBlock(buffer);
    return result;
}
