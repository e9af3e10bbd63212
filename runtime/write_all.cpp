// Writing a block to a file whole: WriteFile until every byte is taken.
#include "runtime/write_all.h"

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
