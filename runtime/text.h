// Text helpers of the standard runtime: comparisons of UTF-16 text without ASCII case,
// copies, strict conversions between UTF-8 and UTF-16 (the manifest and the log are UTF-8;
// the system's own UTF-8 conversion takes no strictness flag before Windows XP SP2), and
// numbers in decimal and hexadecimal digits. The length of UTF-16 text is base/bounded.h's.
#pragma once

#include "base/bounded.h"
#include "platform/win32.h"

// The units of a and b equal, letters A-Z taken as a-z.
bool EqualNoCase(LPCWSTR a, DWORD aLength, LPCWSTR b, DWORD bLength);
// A new NUL-terminated copy of count units from AllocZeroed, or null.
LPWSTR CopyWide(LPCWSTR text, DWORD count);

// UTF-16 units of a strict UTF-8 run (no overlong forms, surrogates or values past
// U+10FFFF); false for malformed input. out may be null to count; it must hold the count.
bool Utf8ToWide(const BYTE* bytes, DWORD count, LPWSTR out, DWORD* units);
// UTF-8 bytes of UTF-16 units; a lone surrogate becomes U+FFFD. out may be null to count.
DWORD WideToUtf8(LPCWSTR text, DWORD units, BYTE* out);

// value in decimal digits into text, which holds 21 bytes, NUL-ended.
void FormatDecimal(ULONGLONG value, char* text);
// value as eight upper-case hexadecimal digits into text, which holds 9 bytes, NUL-ended.
void FormatHex8(DWORD value, char* text);
