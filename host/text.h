// Text conversion for host code: UTF-8 to and from UTF-16, and the Windows-1252 code page
// to and from UTF-16. One UTF-8 decoder serves two callers with opposite needs: the writer
// refuses malformed text, while the stand-in's MultiByteToWideChar replaces it as Windows does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace textconv {

// What the UTF-8 decoder does with an ill-formed sequence (an overlong form, a surrogate, a
// value above U+10FFFF, a stray or missing continuation byte).
enum class Malformed {
    Refuse,   // the conversion fails
    Replace,  // each maximal ill-formed subpart becomes one U+FFFD, as Windows converts
};

// Code points of UTF-8 bytes. With Refuse, false at the first ill-formed sequence (out then
// holds what came before it); with Replace, always true.
bool Utf8ToCodePoints(const uint8_t* bytes, size_t count, Malformed mode, std::u32string& out);

// UTF-16 of UTF-8 bytes, appended to out; the same results as above.
bool Utf8ToUtf16(const uint8_t* bytes, size_t count, Malformed mode, std::u16string& out);

// The two forms host code uses most: strict (false for malformed text) and replacing.
bool Utf8ToUtf16(const std::string& utf8, std::u16string& out);
std::u16string Utf8ToUtf16Replacing(const std::string& utf8);

// UTF-16 of code points (each at most U+10FFFF and no surrogate).
std::u16string CodePointsToUtf16(const std::u32string& points);

// UTF-8 of UTF-16 units; a surrogate without its partner becomes U+FFFD.
std::string Utf16ToUtf8(const char16_t* units, size_t count);
std::string Utf16ToUtf8(const std::u16string& units);

// The character of a Windows-1252 byte; the five bytes the code page leaves undefined stand
// for the C1 control of the same value, as Windows maps them.
char16_t DecodeCp1252(uint8_t byte);

// The Windows-1252 byte of a code point; false where the code page has none.
bool EncodeCp1252(char32_t codePoint, uint8_t& byte);

}  // namespace textconv
