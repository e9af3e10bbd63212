// The runtime's text helpers: comparison without ASCII case, copies, strict UTF-8 decoding by
// the table of well-formed byte sequences and its inverse, and decimal and hexadecimal digits.
#include "runtime/text.h"

#include "base/heap.h"

namespace {

WCHAR Lower(WCHAR unit) {
    return unit >= 'A' && unit <= 'Z' ? static_cast<WCHAR>(unit + 32) : unit;
}

}  // namespace

bool EqualNoCase(LPCWSTR a, DWORD aLength, LPCWSTR b, DWORD bLength) {
    if (aLength != bLength) {
        return false;
    }
    for (DWORD i = 0; i < aLength; ++i) {
        if (Lower(a[i]) != Lower(b[i])) {
            return false;
        }
    }
    return true;
}

LPWSTR CopyWide(LPCWSTR text, DWORD count) {
    LPWSTR copy = static_cast<LPWSTR>(AllocZeroed((count + 1) * sizeof(WCHAR)));
    if (copy != nullptr) {
        for (DWORD i = 0; i < count; ++i) {
            copy[i] = text[i];
        }
    }
    return copy;
}

bool Utf8ToWide(const BYTE* bytes, DWORD count, LPWSTR out, DWORD* units) {
    DWORD produced = 0;
    DWORD at = 0;
    while (at < count) {
        BYTE lead = bytes[at];
        DWORD extra;
        DWORD code;
        BYTE low = 0x80;
        BYTE high = 0xBF;
        if (lead < 0x80) {
            extra = 0;
            code = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
            code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            code = lead & 0x0F;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            code = lead & 0x07;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        if (count - at <= extra) {
            return false;
        }
        for (DWORD k = 1; k <= extra; ++k) {
            BYTE next = bytes[at + k];
            // Only the first continuation byte has the narrowed range.
            if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) {
                return false;
            }
            code = (code << 6) | (next & 0x3F);
        }
        at += extra + 1;
        if (code >= 0x10000) {
            if (out != nullptr) {
                out[produced] = static_cast<WCHAR>(0xD800 + ((code - 0x10000) >> 10));
                out[produced + 1] = static_cast<WCHAR>(0xDC00 + ((code - 0x10000) & 0x3FF));
            }
            produced += 2;
        } else {
            if (out != nullptr) {
                out[produced] = static_cast<WCHAR>(code);
            }
            produced += 1;
        }
    }
    *units = produced;
    return true;
}

DWORD WideToUtf8(LPCWSTR text, DWORD units, BYTE* out) {
    DWORD produced = 0;
    for (DWORD i = 0; i < units; ++i) {
        DWORD code = text[i];
        if (code >= 0xD800 && code <= 0xDBFF && i + 1 < units && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (code >= 0xD800 && code <= 0xDFFF) {
            code = 0xFFFD;
        }
        BYTE encoded[4];
        DWORD length;
        if (code < 0x80) {
            encoded[0] = static_cast<BYTE>(code);
            length = 1;
        } else if (code < 0x800) {
            encoded[0] = static_cast<BYTE>(0xC0 | (code >> 6));
            encoded[1] = static_cast<BYTE>(0x80 | (code & 0x3F));
            length = 2;
        } else if (code < 0x10000) {
            encoded[0] = static_cast<BYTE>(0xE0 | (code >> 12));
            encoded[1] = static_cast<BYTE>(0x80 | ((code >> 6) & 0x3F));
            encoded[2] = static_cast<BYTE>(0x80 | (code & 0x3F));
            length = 3;
        } else {
            encoded[0] = static_cast<BYTE>(0xF0 | (code >> 18));
            encoded[1] = static_cast<BYTE>(0x80 | ((code >> 12) & 0x3F));
            encoded[2] = static_cast<BYTE>(0x80 | ((code >> 6) & 0x3F));
            encoded[3] = static_cast<BYTE>(0x80 | (code & 0x3F));
            length = 4;
        }
        for (DWORD k = 0; k < length; ++k) {
            if (out != nullptr) {
                out[produced] = encoded[k];
            }
            ++produced;
        }
    }
    return produced;
}

void FormatDecimal(ULONGLONG value, char* text) {
    char digits[21];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (int i = 0; i < count; ++i) {
        text[i] = digits[count - 1 - i];
    }
    text[count] = 0;
}

void FormatHex8(DWORD value, char* text) {
    for (int i = 7; i >= 0; --i) {
        text[i] = "0123456789ABCDEF"[value & 15];
        value >>= 4;
    }
    text[8] = 0;
}
