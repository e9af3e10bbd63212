// The line cursor and the value readers; every reader checks its bounds and never reads
// past end.
#include "runtime/lines.h"

namespace {

bool IsUpperHexDigit(WCHAR unit) {
    return (unit >= '0' && unit <= '9') || (unit >= 'A' && unit <= 'F');
}

}  // namespace

LPWSTR NextTextLine(TextLines* lines, DWORD* length) {
    LPWSTR begin = lines->at;
    for (LPWSTR at = begin; at < lines->end; ++at) {
        if (*at == '\n') {
            *at = 0;
            *length = static_cast<DWORD>(at - begin);
            lines->at = at + 1;
            return begin;
        }
    }
    return nullptr;
}

bool IsLineOf(LPCWSTR line, DWORD length, const char* text) {
    DWORD i = 0;
    for (; text[i] != 0; ++i) {
        if (i >= length || line[i] != static_cast<WCHAR>(static_cast<BYTE>(text[i]))) {
            return false;
        }
    }
    return i == length;
}

LPWSTR TextAfterKey(LPWSTR line, DWORD length, const char* key, DWORD* rest) {
    DWORD i = 0;
    for (; key[i] != 0; ++i) {
        if (i >= length || line[i] != static_cast<WCHAR>(static_cast<BYTE>(key[i]))) {
            return nullptr;
        }
    }
    if (i >= length || line[i] != ' ') {
        return nullptr;
    }
    *rest = length - i - 1;
    return line + i + 1;
}

bool ReadDecimalAt(LPCWSTR* text, LPCWSTR end, ULONGLONG* value) {
    LPCWSTR begin = *text;
    LPCWSTR at = begin;
    ULONGLONG result = 0;
    while (at < end && *at >= '0' && *at <= '9') {
        DWORD digit = static_cast<DWORD>(*at - '0');
        if (result > (~0ull - digit) / 10) {
            return false;
        }
        result = result * 10 + digit;
        ++at;
    }
    if (at == begin || (*begin == '0' && at - begin > 1)) {
        return false;
    }
    *value = result;
    *text = at;
    return true;
}

bool ReadHex8At(LPCWSTR* text, LPCWSTR end, DWORD* value) {
    if (end - *text < 8) {
        return false;
    }
    DWORD result = 0;
    for (int i = 0; i < 8; ++i) {
        WCHAR unit = (*text)[i];
        if (!IsUpperHexDigit(unit)) {
            return false;
        }
        result = (result << 4) | static_cast<DWORD>(unit <= '9' ? unit - '0' : unit - 'A' + 10);
    }
    *value = result;
    *text += 8;
    return true;
}

bool ExpectUnitAt(LPCWSTR* text, LPCWSTR end, WCHAR unit) {
    if (*text >= end || **text != unit) {
        return false;
    }
    ++*text;
    return true;
}

bool IsWholeDecimal(LPCWSTR text, DWORD length, ULONGLONG* value) {
    LPCWSTR at = text;
    return ReadDecimalAt(&at, text + length, value) && at == text + length;
}

bool IsPlainTextValue(LPCWSTR text, DWORD length) {
    if (length == 0) {
        return false;
    }
    for (DWORD i = 0; i < length; ++i) {
        if (text[i] < 0x20 || text[i] == 0x7F) {
            return false;
        }
    }
    return true;
}

bool ParseVersionValue(LPCWSTR text, DWORD length, WORD* parts) {
    LPCWSTR at = text;
    LPCWSTR end = text + length;
    for (int part = 0; part < 4; ++part) {
        ULONGLONG value = 0;
        if ((part > 0 && !ExpectUnitAt(&at, end, '.')) || !ReadDecimalAt(&at, end, &value) || value > 0xFFFF) {
            return false;
        }
        parts[part] = static_cast<WORD>(value);
    }
    return at == end;
}

bool IsGuidText(LPCWSTR text, DWORD length) {
    static const char FORM[] = "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
    if (length != sizeof(FORM) - 1) {
        return false;
    }
    for (DWORD i = 0; i < length; ++i) {
        if (FORM[i] == 'X' ? !IsUpperHexDigit(text[i]) : text[i] != static_cast<WCHAR>(FORM[i])) {
            return false;
        }
    }
    return true;
}
