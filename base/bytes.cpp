// Byte copy and comparison, written out so that the image needs no C runtime for them.
#include "base/bytes.h"

void CopyBytes(BYTE* destination, const BYTE* source, DWORD count) {
    for (DWORD i = 0; i < count; ++i) {
        destination[i] = source[i];
    }
}

LONG CompareBytes(const void* first, const void* second, DWORD count) {
    if (first == second) {
        return 0;
    }
    if (first == nullptr) {
        return -1;
    }
    if (second == nullptr) {
        return 1;
    }
    const BYTE* a = static_cast<const BYTE*>(first);
    const BYTE* b = static_cast<const BYTE*>(second);
    for (DWORD k = 0; k < count; ++k) {
        LONG difference = (LONG)a[k] - (LONG)b[k];
        if (difference != 0) {
            return difference;
        }
    }
    return 0;
}
