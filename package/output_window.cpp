// The output window of an extraction: one buffer written out to a file in sequence.
#include "package/output_window.h"

#include "base/heap.h"

DWORD OpenOutputWindow(OutputWindow* window, DWORD size) {
    BYTE* buffer = static_cast<BYTE*>(AllocZeroed(size));
    // Without a buffer all four pointers are null, the same state CloseOutputWindow leaves.
    OutputWindow opened = {INVALID_HANDLE_VALUE, buffer, buffer, buffer, buffer != nullptr ? buffer + size : nullptr};
    *window = opened;
    return buffer != nullptr ? 0 : ERROR_NOT_ENOUGH_MEMORY;
}

DWORD FlushOutputWindow(OutputWindow* window) {
    while (window->cursor < window->fill) {
        DWORD written = 0;
        // If 65536 bytes are pending and 40000 get written, the next pass asks for the remaining
        // 25536.
        if (!WriteFile(window->handle, window->cursor,
                       static_cast<DWORD>(window->fill - window->cursor), &written, nullptr)) {
            return GetLastError();
        }
        // A successful write of nothing would leave cursor in place and repeat this loop forever.
        if (written == 0) {
            return ERROR_HANDLE_DISK_FULL;
        }
        window->cursor += written;
    }
    // The pointers stay at the end of the data; the caller rewinds both to start before reusing
    // the buffer.
    return 0;
}

// Does not flush: bytes between cursor and fill are dropped.
DWORD CloseOutputWindow(OutputWindow* window) {
    if (window->handle != INVALID_HANDLE_VALUE) {
        CloseHandle(window->handle);
    }
    FreeBlock(window->start);
    OutputWindow closed = {INVALID_HANDLE_VALUE, nullptr, nullptr, nullptr, nullptr};
    *window = closed;
    return 0;
}
