// The tail-block search: a pure function over the window's bytes, searched backwards from
// the end, so the last opening before the closing wins and a "|>" inside the text stays text.
#include "cmdline/tail_block.h"

#include "base/bytes.h"

namespace {

const BYTE OPEN_1 = 0x3C;   // '<'
const BYTE OPEN_2 = 0x7C;   // '|'
const BYTE CLOSE_1 = 0x7C;  // '|'
const BYTE CLOSE_2 = 0x3E;  // '>'

const TailBlock NO_BLOCK = {nullptr, 0, TAIL_NONE};

TailBlock FindNarrowBlock(const BYTE* b, DWORD count) {
    for (DWORD s = count - 2; s >= 3; --s) {
        if (b[s - 2] == OPEN_1 && b[s - 1] == OPEN_2) {
            const bool marked = s >= 6 && b[s - 5] == 0xEF && b[s - 4] == 0xBB && b[s - 3] == 0xBF;
            return {b + s, count - 2 - s, marked ? TAIL_UTF8 : TAIL_ANSI};
        }
    }
    return NO_BLOCK;
}

TailBlock FindWideBlock(const BYTE* b, DWORD count) {
    for (DWORD s = count - 4; s > 4; s -= 2) {
        if (ReadLe16(b + s - 4) == OPEN_1 && ReadLe16(b + s - 2) == OPEN_2) {
            return {b + s, count - 4 - s, TAIL_UTF16};
        }
    }
    return NO_BLOCK;
}

}  // namespace

bool FindTailWindow(ULONGLONG fileSize, ULONGLONG* start) {
    if (fileSize < TAIL_WINDOW_GRANULE) {
        return false;
    }
    *start = (fileSize - TAIL_WINDOW_GRANULE) & ~(TAIL_WINDOW_GRANULE - 1);
    return true;
}

TailBlock FindTailBlock(const BYTE* window, DWORD count) {
    if (window == nullptr || count < 4) {
        return NO_BLOCK;
    }
    if (window[count - 2] == CLOSE_1 && window[count - 1] == CLOSE_2) {
        return FindNarrowBlock(window, count);
    }
    if (ReadLe16(window + count - 4) == CLOSE_1 && ReadLe16(window + count - 2) == CLOSE_2) {
        return FindWideBlock(window, count);
    }
    return NO_BLOCK;
}
