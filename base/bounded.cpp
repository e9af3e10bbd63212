// The length of UTF-16 text and bounded copies of it.
#include "base/bounded.h"

// Measures and copies text; each copy returns its NUL's position, where another copy can continue.
DWORD WideLength(LPCWSTR text) {
    DWORD length = 0;
    while (text != nullptr && text[length] != 0) {
        ++length;
    }
    return length;
}

LPWSTR CopyStringBounded(LPWSTR destination, LPCWSTR source, LPWSTR limit) {
    // With limit at destination + 3, "abcd" becomes "abc" and the NUL lands on limit.
    while (*source != 0 && destination < limit) {
        *destination++ = *source++;
    }
    *destination = 0;
    return destination;
}

LPWSTR CopyRangeBounded(LPWSTR destination, LPCWSTR begin, LPCWSTR end, LPWSTR limit) {
    // An empty or reversed range writes just the NUL.
    while (begin < end && destination < limit) {
        *destination++ = *begin++;
    }
    *destination = 0;
    return destination;
}
