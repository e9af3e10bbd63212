// The input window: one 64 KiB buffer over a file read strictly forward. The reader session
// copies the package's fixed start out of it with ReadExact; the decoder then reads the
// buffer in place through SupplyDecoderInput, which refills only an empty window, so bytes
// handed out are never overwritten before the decoder has used them all.
#include "package/input_window.h"

#include "base/bytes.h"
#include "base/heap.h"

DWORD OpenInputWindow(InputWindow* window) {
    if (window == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    window->handle = INVALID_HANDLE_VALUE;
    BYTE* buffer = static_cast<BYTE*>(AllocZeroed(WINDOW_SIZE));
    window->start = buffer;
    window->cursor = buffer;
    window->fill = buffer;
    window->end = buffer != nullptr ? buffer + WINDOW_SIZE : nullptr;
    return buffer != nullptr ? 0 : ERROR_NOT_ENOUGH_MEMORY;
}

DWORD RefillInputWindow(InputWindow* window) {
    window->cursor = window->start;
    window->fill = window->start;
    DWORD room = static_cast<DWORD>(window->end - window->start);
    while (room > 0) {
        DWORD delivered = 0;
        if (!ReadFile(window->handle, window->fill, room, &delivered, nullptr)) {
            return GetLastError();
        }
        if (delivered == 0) {
            return window->fill > window->start ? 0 : ERROR_HANDLE_EOF;
        }
        window->fill += delivered;
        room -= delivered;
    }
    return 0;
}

DWORD ReadExact(InputWindow* window, DWORD count, BYTE* destination) {
    if (window == nullptr || destination == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    while (count > 0) {
        if (window->cursor == window->fill) {
            DWORD result = RefillInputWindow(window);
            // A refill that failed after delivering bytes is not reported: they are used.
            if (window->cursor == window->fill) {
                return result;
            }
        }
        DWORD unread = static_cast<DWORD>(window->fill - window->cursor);
        DWORD n = count < unread ? count : unread;
        CopyBytes(destination, window->cursor, n);
        destination += n;
        window->cursor += n;
        count -= n;
    }
    return 0;
}

LONG SupplyDecoderInput(DecoderInput* input, const BYTE** block, DWORD* count) {
    if (input == nullptr || input->window == nullptr) {
        return 1;
    }
    InputWindow* window = input->window;
    if (window->start == nullptr) {
        return 1;
    }
    if (window->cursor == window->fill) {
        // A failed read and the end of the file are alike to the decoder: no more input.
        RefillInputWindow(window);
        if (window->cursor == window->fill) {
            return 1;
        }
    }
    *block = window->cursor;
    *count = static_cast<DWORD>(window->fill - window->cursor);
    window->cursor = window->fill;
    return 0;
}

DWORD CloseInputWindow(InputWindow* window) {
    if (window == nullptr) {
        return 0;
    }
    if (window->handle != INVALID_HANDLE_VALUE) {
        CloseHandle(window->handle);
        window->handle = INVALID_HANDLE_VALUE;
    }
    FreeBlock(window->start);
    window->start = nullptr;
    window->cursor = nullptr;
    window->fill = nullptr;
    window->end = nullptr;
    return 0;
}
