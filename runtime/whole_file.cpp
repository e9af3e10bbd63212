// Reading and writing the runtime's own files whole: ReadFile and WriteFile until every byte
// is taken, each failure said by one error.
#include "runtime/whole_file.h"

#include "base/heap.h"

namespace {

DWORD LastErrorOr(DWORD fallback) {
    DWORD error = GetLastError();
    return error != 0 ? error : fallback;
}

}  // namespace

DWORD ReadWholeFile(LPCWSTR path, DWORD limit, BYTE** bytes, DWORD* size) {
    *bytes = nullptr;
    *size = 0;
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return LastErrorOr(ERROR_FILE_NOT_FOUND);
    }
    DWORD high = 0;
    SetLastError(0);
    DWORD length = GetFileSize(file, &high);
    DWORD result = 0;
    BYTE* block = nullptr;
    if (length == INVALID_FILE_SIZE && GetLastError() != 0) {
        result = GetLastError();
    } else if (high != 0 || length > limit) {
        result = ERROR_INVALID_DATA;
    } else if ((block = static_cast<BYTE*>(AllocZeroed(length + 1))) == nullptr) {
        result = ERROR_NOT_ENOUGH_MEMORY;
    }
    for (DWORD done = 0; result == 0 && done < length;) {
        DWORD read = 0;
        if (!ReadFile(file, block + done, length - done, &read, nullptr)) {
            result = LastErrorOr(ERROR_READ_FAULT);
        } else if (read == 0) {
            result = ERROR_INVALID_DATA;  // shorter than its size said: cut while it was read
        }
        done += read;
    }
    CloseHandle(file);
    if (result != 0) {
        FreeBlock(block);
        return result;
    }
    *bytes = block;
    *size = length;
    return 0;
}

DWORD WriteAll(HANDLE file, const BYTE* bytes, DWORD count) {
    DWORD done = 0;
    while (done < count) {
        DWORD written = 0;
        if (!WriteFile(file, bytes + done, count - done, &written, nullptr)) {
            DWORD error = GetLastError();
            return error == ERROR_HANDLE_DISK_FULL ? ERROR_DISK_FULL : error != 0 ? error : ERROR_WRITE_FAULT;
        }
        if (written == 0) {
            return ERROR_DISK_FULL;
        }
        done += written;
    }
    return 0;
}
