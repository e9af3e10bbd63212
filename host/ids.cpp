// The text forms of hexadecimal numbers, entry ids and package codes.
#include "host/ids.h"

// Turns numbers, entry ids and package codes into hexadecimal text and back. The formatters join
// fields padded by HexText. The parsers check the total length and the separators first, then read
// each field at its fixed position through ParseHexText, and write the caller's structure only
// once every field has parsed.
std::string HexText(uint64_t value, int digits) {
    static const char DIGITS[] = "0123456789ABCDEF";
    std::string text;
    // The body runs before the test, so 0 gives one digit rather than an empty text.
    do {
        text.insert(text.begin(), DIGITS[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    // digits is a minimum: 0x1F with 4 digits becomes 001F, while a longer number keeps all its
    // digits.
    if (static_cast<int>(text.size()) < digits) {
        text.insert(text.begin(), digits - text.size(), '0');
    }
    return text;
}

// On a bad digit, value is left holding the digits read before it, so callers parse into a local
// variable.
bool ParseHexText(const std::string& text, size_t at, size_t digits, uint64_t& value) {
    if (at + digits > text.size()) {
        return false;
    }
    value = 0;
    for (size_t i = at; i < at + digits; ++i) {
        char c = text[i];
        unsigned digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return false;
        value = (value << 4) | digit;
    }
    return true;
}

std::string Hex32(uint32_t value) {
    return "0x" + HexText(value, 8);
}

std::string HexBytes(const uint8_t* bytes, size_t count) {
    static const char DIGITS[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text.push_back(DIGITS[bytes[i] >> 4]);
        text.push_back(DIGITS[bytes[i] & 0xF]);
    }
    return text;
}

std::string FormatPackageCode(const PackageGuid& code) {
    std::string text =
        "{" + HexText(code.data1, 8) + "-" + HexText(code.data2, 4) + "-" + HexText(code.data3, 4) + "-";
    for (int i = 0; i < 8; ++i) {
        if (i == 2) {
            text += "-";
        }
        text += HexText(code.data4[i], 2);
    }
    return text + "}";
}

bool ParsePackageCode(const std::string& input, PackageGuid& code) {
    std::string text = input;
    // Braces come off only as a pair; a text with just one of them fails the checks below.
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        text = text.substr(1, 36);
    }
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
        return false;
    }
    uint64_t v;
    PackageGuid parsed = {};
    if (!ParseHexText(text, 0, 8, v)) return false;
    parsed.data1 = static_cast<DWORD>(v);
    if (!ParseHexText(text, 9, 4, v)) return false;
    parsed.data2 = static_cast<WORD>(v);
    if (!ParseHexText(text, 14, 4, v)) return false;
    parsed.data3 = static_cast<WORD>(v);
    for (int i = 0; i < 8; ++i) {
        // Bytes 0 and 1 stand at 19 and 21, the dash at 23, and bytes 2 to 7 at 24 to 34.
        size_t at = i < 2 ? 19 + 2 * i : 24 + 2 * (i - 2);
        if (!ParseHexText(text, at, 2, v)) return false;
        parsed.data4[i] = static_cast<BYTE>(v);
    }
    code = parsed;
    return true;
}

std::string FormatEntryId(EntryId id) {
    return HexText(id.idHigh, 8) + ":" + HexText(id.idLow, 8);
}

bool ParseEntryId(const std::string& text, EntryId& id) {
    uint64_t high;
    uint64_t low;
    // The length test comes first, so that text[8] exists when it is read.
    if (text.size() != 17 || text[8] != ':' || !ParseHexText(text, 0, 8, high) || !ParseHexText(text, 9, 8, low)) {
        return false;
    }
    id.idHigh = static_cast<DWORD>(high);
    id.idLow = static_cast<DWORD>(low);
    return true;
}

bool IsReservedId(EntryId id) {
    // Masking out the low byte lets one comparison cover the whole block of 256 ids.
    return id.idHigh == ENTRY_ID_RESERVED_HIGH && (id.idLow & 0xFFFFFF00u) == ENTRY_ID_RESERVED_LOW_BASE;
}
