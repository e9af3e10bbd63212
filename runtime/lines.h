// Reading the runtime's line-based text formats (the install record; the form the manifest
// uses too): a cursor over decoded UTF-16 text cut at each '\n', keys followed by one blank,
// and strict readers of the values (decimals without sign or leading zero, upper-case
// hexadecimal, A.B.C.D versions, text without control characters).
#pragma once

#include "platform/win32.h"

struct TextLines {
    LPWSTR at;   // the start of the next line
    LPWSTR end;  // one past the text's last unit
};

// The next line, NUL-terminated in place and its length in *length; null when the text
// ends (or ends without a '\n').
LPWSTR NextTextLine(TextLines* lines, DWORD* length);
// True when the line is exactly text.
bool IsLineOf(LPCWSTR line, DWORD length, const char* text);
// The value after "key " in line and its length in *rest, or null.
LPWSTR TextAfterKey(LPWSTR line, DWORD length, const char* key, DWORD* rest);

// A decimal without sign or leading zero at *text, up to the first unit that is not a
// digit; advances *text. False for no digit, a leading zero or more than 64 bits.
bool ReadDecimalAt(LPCWSTR* text, LPCWSTR end, ULONGLONG* value);
// Exactly eight upper-case hexadecimal digits at *text; advances *text.
bool ReadHex8At(LPCWSTR* text, LPCWSTR end, DWORD* value);
// The unit at *text is unit; advances past it.
bool ExpectUnitAt(LPCWSTR* text, LPCWSTR end, WCHAR unit);
// The whole value is one decimal.
bool IsWholeDecimal(LPCWSTR text, DWORD length, ULONGLONG* value);
// Non-empty and free of control characters (below 0x20, and 0x7F).
bool IsPlainTextValue(LPCWSTR text, DWORD length);
// A.B.C.D, four decimals of 0 to 65535, into parts[4].
bool ParseVersionValue(LPCWSTR text, DWORD length, WORD* parts);
// A GUID as {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}, upper-case digits, exactly 38 units.
bool IsGuidText(LPCWSTR text, DWORD length);
