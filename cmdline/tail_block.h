// The search for the tail block "<|text|>" that ends an installer's file, over bytes in
// memory: the window over the file's end in which the loader looks, and the block at the
// window's end, 8-bit (Windows-1252, or UTF-8 behind the mark EF BB BF) or UTF-16LE. The
// loader reads the window from a view of its own file; the tools that examine installers
// search the same bytes with the same function.
#pragma once

#include "platform/win32.h"

// The window begins on a 64 KiB boundary at least 64 KiB before the end of the file.
static const ULONGLONG TAIL_WINDOW_GRANULE = 65536;

static const DWORD TAIL_NONE = 0;   // no block
static const DWORD TAIL_ANSI = 1;   // 8-bit text in the ANSI code page
static const DWORD TAIL_UTF8 = 2;   // 8-bit text behind the mark EF BB BF
static const DWORD TAIL_UTF16 = 3;  // UTF-16LE units, at any byte address

struct TailBlock {
    const BYTE* text;  // the text's first byte inside the window; null with TAIL_NONE
    DWORD bytes;       // the text's length in bytes (twice its units for TAIL_UTF16)
    DWORD encoding;    // TAIL_NONE, TAIL_ANSI, TAIL_UTF8 or TAIL_UTF16
};

// The file offset of the window over a file of fileSize bytes, in *start: true, or false
// for a file shorter than one granule (its window would begin before the file).
bool FindTailWindow(ULONGLONG fileSize, ULONGLONG* start);

// The block that ends the count bytes at window, whose first byte is never examined:
// when the window ends with "|>", the 8-bit block behind the last "<|" before it (UTF-8
// when EF BB BF stands just before that opening, else ANSI); otherwise, when it ends with
// the units "|>", the UTF-16 block behind the last units "<|" at an even distance from the
// end. No opening (or no closing) gives TAIL_NONE; an 8-bit closing never falls back to
// the 16-bit search. Reads only inside the count bytes, whatever count is.
TailBlock FindTailBlock(const BYTE* window, DWORD count);
