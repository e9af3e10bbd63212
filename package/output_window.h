// The output side of an extraction: a file written strictly in sequence through one 64 KiB
// buffer. The decoder writes each chunk straight into the buffer, which is then written out
// whole before the next chunk.
#pragma once

#include "platform/win32.h"

struct OutputWindow {
    HANDLE handle;  // the file; INVALID_HANDLE_VALUE when there is none
    BYTE* start;    // first byte of the owned buffer
    BYTE* cursor;   // first byte not yet written to the file
    BYTE* fill;     // one past the last byte the decoder produced
    BYTE* end;      // start + the buffer's size
};

// Sets up a window with a new buffer of size bytes and no file: cursor = fill = start.
// Returns ERROR_NOT_ENOUGH_MEMORY (and a closed window) when there is no buffer.
DWORD OpenOutputWindow(OutputWindow* window, DWORD size);
// Writes the bytes from cursor to fill, a partial write followed by the rest: 0, the error
// of a failed WriteFile, or ERROR_HANDLE_DISK_FULL for a write of 0 bytes.
DWORD FlushOutputWindow(OutputWindow* window);
// Closes the file if open and frees the buffer; safe on a closed window. Always 0.
DWORD CloseOutputWindow(OutputWindow* window);
