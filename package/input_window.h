// A file read strictly in sequence through one 64 KiB buffer. The reader session reads the
// fixed pieces at a package's start with ReadExact and then hands the buffer's unread bytes
// to the decoder in place with SupplyDecoderInput. An extraction writes through an output
// window of the same size (output_window.h).
#pragma once

#include "platform/win32.h"

static const DWORD WINDOW_SIZE = 65536;

struct InputWindow {
    HANDLE handle;  // the file; INVALID_HANDLE_VALUE when there is none
    BYTE* start;    // first byte of the owned buffer
    BYTE* cursor;   // first byte not yet handed out or copied out
    BYTE* fill;     // one past the last byte the file delivered
    BYTE* end;      // start + WINDOW_SIZE
};

// The decoder's input-callback record: the function that hands out compressed bytes and the
// window it reads. Each decoding operation fills one in and passes it to every DecodeBytes.
struct DecoderInput {
    // Hands out the next block of compressed bytes: 0 with the block (count 0 means no
    // more), or non-zero, which DecodeBytes returns unchanged. Always SupplyDecoderInput.
    LONG (*read)(DecoderInput* input, const BYTE** block, DWORD* count);
    InputWindow* window;  // the reader's input window, which supplies the bytes
};

// Sets up an unopened window with a new buffer: handle INVALID_HANDLE_VALUE, cursor = fill
// = start. Returns ERROR_NOT_ENOUGH_MEMORY (and a closed window) when there is no buffer.
DWORD OpenInputWindow(InputWindow* window);
// Refills an empty window from the file: 0, ERROR_HANDLE_EOF (nothing came), or the error
// of a failed ReadFile (bytes delivered before it stay readable).
DWORD RefillInputWindow(InputWindow* window);
// Copies exactly count bytes out of the window, refilling as needed: 0, 87 for a null
// destination, or the result of the refill after which the window stayed empty.
DWORD ReadExact(InputWindow* window, DWORD count, BYTE* destination);
// The decoder's input callback: hands out every unread byte of the reader's window in
// place, refilling an empty window first. 0 = bytes handed out, 1 = no more input.
LONG SupplyDecoderInput(DecoderInput* input, const BYTE** block, DWORD* count);
// Closes the file if open and frees the buffer; safe on a closed window. Always 0.
DWORD CloseInputWindow(InputWindow* window);
