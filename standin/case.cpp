// Host stand-in for the case calls: CharUpperBuffW and CompareStringOrdinal, both over one
// table of Unicode's simple uppercase mappings, unit by unit, as Windows folds file names.
#include "standin/host_seam.h"
#include "standin/upper_case_table.h"

namespace {

WCHAR UpperUnit(WCHAR unit) {
    if (unit < 0x80) {
        return unit >= 'a' && unit <= 'z' ? static_cast<WCHAR>(unit - 32) : unit;
    }
    size_t low = 0;
    size_t high = sizeof UPPER_CASE_PAIRS / sizeof UPPER_CASE_PAIRS[0];
    while (low < high) {
        const size_t middle = (low + high) / 2;
        if (UPPER_CASE_PAIRS[middle][0] < unit) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    const size_t count = sizeof UPPER_CASE_PAIRS / sizeof UPPER_CASE_PAIRS[0];
    return low < count && UPPER_CASE_PAIRS[low][0] == unit ? static_cast<WCHAR>(UPPER_CASE_PAIRS[low][1]) : unit;
}

int LengthOf(LPCWSTR text, int length) {
    if (length >= 0) {
        return length;
    }
    int count = 0;
    while (text[count] != 0) {
        ++count;
    }
    return count;
}

}  // namespace

DWORD CharUpperBuffW(LPWSTR text, DWORD length) {
    if (text == nullptr) {
        return 0;
    }
    for (DWORD i = 0; i < length; ++i) {
        text[i] = UpperUnit(text[i]);
    }
    return length;
}

int CompareStringOrdinal(LPCWSTR a, int aLength, LPCWSTR b, int bLength, BOOL ignoreCase) {
    if (a == nullptr || b == nullptr || aLength < -1 || bLength < -1) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const int first = LengthOf(a, aLength);
    const int second = LengthOf(b, bLength);
    for (int i = 0; i < first && i < second; ++i) {
        const WCHAR x = ignoreCase ? UpperUnit(a[i]) : a[i];
        const WCHAR y = ignoreCase ? UpperUnit(b[i]) : b[i];
        if (x != y) {
            return x < y ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
        }
    }
    return first == second ? CSTR_EQUAL : (first < second ? CSTR_LESS_THAN : CSTR_GREATER_THAN);
}
