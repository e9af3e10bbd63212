// Command-line assembly: splits the process's command line after its program token and
// the blanks behind it, and puts the two build-time texts in between, each piece followed
// by one blank, in one block sized from the three lengths before any copy.
#include "cmdline/cmdline.h"

#include "base/bounded.h"
#include "base/heap.h"
#include "cmdline/stored_args.h"

namespace {

const WCHAR BLANK = 0x0020;
const WCHAR TAB = 0x0009;
const WCHAR DOUBLE_QUOTE = 0x0022;
const WCHAR APOSTROPHE = 0x0027;

// Units kept free behind the text besides the caller's room: the three blanks, the NUL
// and 28 units to spare.
const DWORD FIXED_ROOM = 32;

bool IsSeparator(WCHAR unit) {
    return unit == BLANK || unit == TAB;
}


// The first unit of the user arguments: past the program token (a quoted part only when
// the very first unit opens one; no escapes) and the blanks and tabs behind it.
LPCWSTR FindUserArguments(LPCWSTR line) {
    LPCWSTR position = line;
    if (*position == DOUBLE_QUOTE || *position == APOSTROPHE) {
        const WCHAR opening = *position++;
        while (*position != 0 && *position != opening) {
            ++position;
        }
        if (*position != 0) {
            ++position;
        }
    }
    while (*position != 0 && !IsSeparator(*position)) {
        ++position;
    }
    while (IsSeparator(*position)) {
        ++position;
    }
    return position;
}

}  // namespace

LPWSTR BuildCommandLine(LPCWSTR ownPath, DWORD extraRoom) {
    LPWSTR versionText = ReadVersionArguments(ownPath);
    LPWSTR tailText = ReadTailArguments(ownPath);

    LPCWSTR line = GetCommandLineW();
    if (line == nullptr) {
        line = WIDE("");
    }
    LPCWSTR userArguments = FindUserArguments(line);

    // Counted in 64 bits: a huge extra room must not wrap into a small block.
    const ULONGLONG units = static_cast<ULONGLONG>(WideLength(line)) + WideLength(versionText) +
                            WideLength(tailText) + extraRoom + FIXED_ROOM;
    const ULONGLONG bytes = units * sizeof(WCHAR);
    LPWSTR block = nullptr;
    if (bytes <= 0xFFFFFFFFu) {
        block = static_cast<LPWSTR>(AllocZeroed(static_cast<DWORD>(bytes)));
    }
    if (block == nullptr) {
        FreeBlock(versionText);
        FreeBlock(tailText);
        return nullptr;
    }

    LPWSTR limit = block + (units - 1);
    LPWSTR end = CopyRangeBounded(block, line, userArguments, limit);
    *end++ = BLANK;
    end = CopyStringBounded(end, versionText != nullptr ? versionText : WIDE(""), limit);
    *end++ = BLANK;
    end = CopyStringBounded(end, tailText != nullptr ? tailText : WIDE(""), limit);
    *end++ = BLANK;
    CopyStringBounded(end, userArguments, limit);

    FreeBlock(versionText);
    FreeBlock(tailText);
    return block;
}
