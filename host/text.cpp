// The one UTF-8 decoder, the UTF-16 encoder and decoder, and the Windows-1252 table.
#include "host/text.h"

namespace textconv {
namespace {

// Converts text between UTF-8, UTF-16, code points and Windows-1252. The UTF-8 readers all run
// Decode with a sink that appends each code point, as it is or through AppendUtf16, and the mode
// decides whether malformed input ends the call or yields this replacement character. Utf16ToUtf8
// goes the other way, joining surrogate pairs itself and writing through AppendUtf8. The two code
// page functions share one table, indexed in one direction and searched in the other.
const char32_t REPLACEMENT = 0xFFFD;

// Windows-1252 bytes 0x80..0x9F; the rest of the page is Latin-1.
const char16_t CP1252_HIGH[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

void AppendUtf16(std::u16string& out, char32_t codePoint) {
    if (codePoint < 0x10000) {
        out.push_back(static_cast<char16_t>(codePoint));
    } else {
        // The subtraction leaves 20 bits, ten for each surrogate: U+1F600 becomes 0xF600, which
        // splits into 0x3D and 0x200 and gives D83D DE00.
        codePoint -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (codePoint >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF)));
    }
}

// Decodes bytes and hands each code point to sink. The second byte's range excludes
// overlong forms, surrogates and values above U+10FFFF, so every accepted sequence is
// well-formed and an ill-formed subpart ends at the first byte that cannot continue it.
template <typename Sink>
bool Decode(const uint8_t* in, size_t length, Malformed mode, Sink sink) {
    size_t i = 0;
    while (i < length) {
        const uint8_t lead = in[i];
        if (lead < 0x80) {
            sink(lead);
            ++i;
            continue;
        }
        size_t needed = 0;
        char32_t codePoint = 0;
        uint8_t low = 0x80;
        uint8_t high = 0xBF;
        // C0 and C1 are left out because they could only start overlong forms of ASCII; like stray
        // continuation bytes and F5 upwards, they reach the last branch.
        if (lead >= 0xC2 && lead <= 0xDF) {
            needed = 1;
            codePoint = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            needed = 2;
            codePoint = lead & 0x0F;
            // E0 80 80 would spell U+0000 in three bytes, and ED A0 80 would spell the surrogate
            // U+D800; the narrowed ranges stop both at the second byte.
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            needed = 3;
            codePoint = lead & 0x07;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            if (mode == Malformed::Refuse) return false;
            sink(REPLACEMENT);
            ++i;
            continue;
        }
        // Counts the lead and the accepted continuation bytes, but not the byte that failed, which
        // is then decoded afresh. When replacing, E2 82 41 gives one U+FFFD and then "A".
        size_t taken = 1;
        bool complete = true;
        for (size_t k = 0; k < needed; ++k) {
            if (i + taken >= length) {
                complete = false;
                break;
            }
            const uint8_t next = in[i + taken];
            if (next < (k == 0 ? low : 0x80) || next > (k == 0 ? high : 0xBF)) {
                complete = false;
                break;
            }
            // Each continuation byte adds six bits: E2 82 AC grows from 0x2 to 0x82 to 0x20AC.
            codePoint = (codePoint << 6) | (next & 0x3F);
            ++taken;
        }
        if (!complete) {
            if (mode == Malformed::Refuse) return false;
            codePoint = REPLACEMENT;
        }
        sink(codePoint);
        i += taken;
    }
    return true;
}

// Expects a valid code point and does no check of its own; U+20AC is written as E2 82 AC.
void AppendUtf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

}  // namespace

// Appends to out without clearing it, unlike the strict string form of Utf8ToUtf16.
bool Utf8ToCodePoints(const uint8_t* bytes, size_t count, Malformed mode, std::u32string& out) {
    return Decode(bytes, count, mode, [&out](char32_t codePoint) { out.push_back(codePoint); });
}

bool Utf8ToUtf16(const uint8_t* bytes, size_t count, Malformed mode, std::u16string& out) {
    return Decode(bytes, count, mode, [&out](char32_t codePoint) { AppendUtf16(out, codePoint); });
}

bool Utf8ToUtf16(const std::string& utf8, std::u16string& out) {
    out.clear();
    return Utf8ToUtf16(reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size(), Malformed::Refuse, out);
}

std::u16string Utf8ToUtf16Replacing(const std::string& utf8) {
    std::u16string out;
    // The result can be ignored, since Decode returns false only in Refuse mode.
    Utf8ToUtf16(reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size(), Malformed::Replace, out);
    return out;
}

std::u16string CodePointsToUtf16(const std::u32string& points) {
    std::u16string out;
    for (char32_t codePoint : points) {
        AppendUtf16(out, codePoint);
    }
    return out;
}

std::string Utf16ToUtf8(const char16_t* units, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        char32_t code = units[i];
        // The test of i + 1 comes before the read of the next unit, so a high surrogate at the
        // very end falls through to the replacement.
        if (code >= 0xD800 && code <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            // Reverses AppendUtf16: D83D DE00 gives 0x10000 + 0xF400 + 0x200, which is U+1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (code >= 0xD800 && code <= 0xDFFF) {
            code = REPLACEMENT;
        }
        AppendUtf8(out, code);
    }
    return out;
}

std::string Utf16ToUtf8(const std::u16string& units) {
    return Utf16ToUtf8(units.data(), units.size());
}

char16_t DecodeCp1252(uint8_t byte) {
    return byte >= 0x80 && byte <= 0x9F ? CP1252_HIGH[byte - 0x80] : byte;
}

bool EncodeCp1252(char32_t codePoint, uint8_t& byte) {
    // Code points 0x80 to 0x9F must go through the table: U+0081 is found there, but U+0080 is not
    // and fails.
    if (codePoint < 0x80 || (codePoint >= 0xA0 && codePoint <= 0xFF)) {
        byte = static_cast<uint8_t>(codePoint);
        return true;
    }
    for (int i = 0; i < 32; ++i) {
        if (CP1252_HIGH[i] == codePoint) {
            // The index gives the byte: U+2122 stands at index 25 and becomes 0x99. On failure
            // byte is left as it was.
            byte = static_cast<uint8_t>(0x80 + i);
            return true;
        }
    }
    return false;
}

}  // namespace textconv
