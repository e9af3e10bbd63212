// Bounded copies of UTF-16 text.
#include "base/bounded.h"

LPWSTR CopyStringBounded(LPWSTR destination, LPCWSTR source, LPWSTR limit) {
    while (*source != 0 && destination < limit) {
        *destination++ = *source++;
    }
    *destination = 0;
    return destination;
}

LPWSTR CopyRangeBounded(LPWSTR destination, LPCWSTR begin, LPCWSTR end, LPWSTR limit) {
    while (begin < end && destination < limit) {
        *destination++ = *begin++;
    }
    *destination = 0;
    return destination;
}
