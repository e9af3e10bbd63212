// Host stand-in for the text calls the core makes: MultiByteToWideChar for UTF-8 and the
// ANSI code page (Windows-1252 here), the wsprintf formats in use, lstrlenW and lstrcpynW,
// each with the return values and last-error codes that Windows gives.
#include "standin/host_seam.h"
#include "host/text.h"

#include <string>

namespace {

const DWORD ERROR_INVALID_FLAGS_CODE = 1004;
const DWORD MB_ERR_INVALID_CHARS_FLAG = 0x00000008;
// wsprintf writes at most this many units, the NUL included.
const size_t WSPRINTF_LIMIT = 1024;

// The Windows-1252 byte for a unit, or '?' where the code page has none.
char UnitToCp1252(char16_t unit) {
    uint8_t byte = 0;
    return textconv::EncodeCp1252(unit, byte) ? static_cast<char>(byte) : '?';
}

// The formatter behind wsprintfW and wvsprintfA over one output unit type.
template <typename Unit>
class Formatter {
public:
    // The buffer is borrowed and its size is not known here, so the caller must provide room for
    // WSPRINTF_LIMIT units.
    explicit Formatter(Unit* buffer) : buffer_(buffer) {}

    void Put(Unit unit) {
        // Keeps one place back for the NUL, so at most 1023 units are stored. Later ones are
        // dropped silently while formatting goes on.
        if (count_ + 1 < WSPRINTF_LIMIT) {
            buffer_[count_++] = unit;
        }
    }
    int Finish() {
        buffer_[count_] = 0;
        return static_cast<int>(count_);
    }

private:
    Unit* buffer_;
    size_t count_ = 0;
};

// One is made afresh for each '%', so no flag or width carries over to the next conversion.
struct Conversion {
    bool left = false;
    bool zero = false;
    bool alternate = false;
    size_t width = 0;
    // Tells a precision of 0 from none at all: the first prints no characters of a string, the
    // second prints all of it.
    bool hasPrecision = false;
    size_t precision = 0;
};

template <typename Unit>
void PutPadded(Formatter<Unit>& out, const std::u16string& text, const Conversion& conversion, bool numeric) {
    // The width only ever pads; longer text is written in full.
    const size_t pad = conversion.width > text.size() ? conversion.width - text.size() : 0;
    const char16_t fill = (conversion.zero && !conversion.left) ? u'0' : u' ';
    size_t start = 0;
    // The minus goes ahead of the zeros: "-42" with width 6 and zero fill has a pad of 3 and
    // becomes "-00042". With spaces it stays beside its digits, as "   -42". Strings pass numeric
    // as false, so a leading '-' in them is not moved.
    if (numeric && fill == u'0' && !text.empty() && text[0] == u'-') {
        out.Put(static_cast<Unit>(u'-'));
        start = 1;
    }
    if (!conversion.left) {
        for (size_t i = 0; i < pad; ++i) out.Put(static_cast<Unit>(fill));
    }
    for (size_t i = start; i < text.size(); ++i) {
        const char16_t unit = text[i];
        // Text is kept as UTF-16 until this point; only the narrow variant converts, unit by unit.
        if constexpr (sizeof(Unit) == 1) {
            out.Put(static_cast<Unit>(UnitToCp1252(unit)));
        } else {
            out.Put(static_cast<Unit>(unit));
        }
    }
    if (conversion.left) {
        for (size_t i = 0; i < pad; ++i) out.Put(static_cast<Unit>(u' '));
    }
}

// Digits come out lowest first and are reversed at the end. Value 255 in base 16, upper case, with
// minimum 4 collects F, F, 0, 0 and returns "00FF". Zero yields no digits of its own, so a minimum
// of 1 gives "0" and a minimum of 0 gives an empty string.
std::u16string Digits(uint32_t value, unsigned base, bool upper, size_t minimum) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::u16string reversed;
    while (value != 0) {
        reversed.push_back(static_cast<char16_t>(digits[value % base]));
        value /= base;
    }
    while (reversed.size() < minimum) reversed.push_back(u'0');
    return std::u16string(reversed.rbegin(), reversed.rend());
}

// Windows long is 32 bits, so 'l' reads the same 32-bit argument as no size at all.
template <typename Unit>
int FormatInto(Unit* buffer, const Unit* format, va_list arguments) {
    Formatter<Unit> out(buffer);
    for (const Unit* f = format; *f != 0; ++f) {
        if (*f != '%') {
            out.Put(*f);
            continue;
        }
        ++f;
        Conversion conversion;
        // Flags may come in any order. A '0' counts as a flag only before the width starts: in
        // "%08x" it asks for zero fill, while in "%10d" the '1' ends this loop and the '0' belongs
        // to the width.
        for (;; ++f) {
            if (*f == '-') conversion.left = true;
            else if (*f == '0') conversion.zero = true;
            else if (*f == '#') conversion.alternate = true;
            else break;
        }
        while (*f >= '0' && *f <= '9') conversion.width = conversion.width * 10 + static_cast<size_t>(*f++ - '0');
        // A '.' with no digits after it means precision 0.
        if (*f == '.') {
            conversion.hasPrecision = true;
            ++f;
            while (*f >= '0' && *f <= '9') conversion.precision = conversion.precision * 10 + static_cast<size_t>(*f++ - '0');
        }
        bool wideArgument = sizeof(Unit) == 2;  // what %s takes in this variant
        // 'S' and 'C' are the conversion letters themselves, so f stays put; 'l' and 'h' are
        // prefixes and are stepped over. The integer cases ignore wideArgument.
        if (*f == 'S' || *f == 'C') {
            wideArgument = !wideArgument;  // the other variant's string or character
        } else if (*f == 'l') {
            wideArgument = true;
            ++f;
        } else if (*f == 'h') {
            wideArgument = false;
            ++f;
        }
        const size_t minimumDigits = conversion.hasPrecision ? conversion.precision : 1;
        // Folds the capitals into one case each, while *f keeps the letter as written.
        switch (*f == 'S' ? 's' : *f == 'C' ? 'c' : *f) {
            case 0:
                // The format ended inside a conversion, as with a lone '%' at its end. Returning
                // here keeps the loop's ++f from stepping past the terminator.
                return out.Finish();
            case '%':
                out.Put(static_cast<Unit>('%'));
                break;
            case 'c': {
                const int unit = va_arg(arguments, int);
                std::u16string text(1, static_cast<char16_t>(wideArgument ? unit & 0xFFFF : unit & 0xFF));
                // A narrow character is one Windows-1252 byte and has to be decoded: 0x80 becomes
                // the euro sign, U+20AC.
                if (!wideArgument) text[0] = textconv::DecodeCp1252(static_cast<uint8_t>(unit));
                PutPadded(out, text, conversion, false);
                break;
            }
            case 's': {
                std::u16string text;
                if (wideArgument) {
                    const char16_t* s = va_arg(arguments, const char16_t*);
                    if (s == nullptr) s = u"(null)";
                    // The precision is an upper bound here: "%.3s" of "abcdef" gives "abc". It
                    // cuts the "(null)" text in the same way.
                    for (; *s != 0 && (!conversion.hasPrecision || text.size() < conversion.precision); ++s) text.push_back(*s);
                } else {
                    const char* s = va_arg(arguments, const char*);
                    if (s == nullptr) s = "(null)";
                    for (; *s != 0 && (!conversion.hasPrecision || text.size() < conversion.precision); ++s) {
                        text.push_back(textconv::DecodeCp1252(static_cast<uint8_t>(*s)));
                    }
                }
                PutPadded(out, text, conversion, false);
                break;
            }
            case 'd':
            case 'i': {
                const int32_t value = va_arg(arguments, int32_t);
                // Negating in unsigned arithmetic also handles the lowest value: -2147483648 gives
                // 2147483648, where signed negation would overflow.
                const uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
                std::u16string text = Digits(magnitude, 10, false, minimumDigits);
                // Added after Digits, so the sign does not count towards the precision: "%.3d" of
                // -5 gives "-005".
                if (value < 0) text.insert(text.begin(), u'-');
                PutPadded(out, text, conversion, true);
                break;
            }
            case 'u':
                PutPadded(out, Digits(va_arg(arguments, uint32_t), 10, false, minimumDigits), conversion, true);
                break;
            case 'x':
            case 'X': {
                const uint32_t value = va_arg(arguments, uint32_t);
                std::u16string text = Digits(value, 16, *f == 'X', minimumDigits);
                // The prefix counts towards the width but not the precision. 31 under "%#X" gives
                // "0X1F"; zero gets no prefix.
                if (conversion.alternate && value != 0) text.insert(0, *f == 'X' ? u"0X" : u"0x");
                PutPadded(out, text, conversion, true);
                break;
            }
            // Only the letter goes out, so "%q" gives "q"; flags and width are discarded and no
            // argument is consumed.
            default:
                // An unknown conversion is written as it stands, as Windows does.
                out.Put(*f);
                break;
        }
    }
    return out.Finish();
}

}  // namespace

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR source, int sourceBytes,
                        LPWSTR destination, int destinationUnits) {
    if (host::detail::InjectFault(host::Op::MultiByteToWideChar)) {
        return 0;
    }
    if (codePage != CP_UTF8 && codePage != CP_ACP) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // UTF-8 takes no flag but MB_ERR_INVALID_CHARS; the ANSI page also the composition
    // flags, which change nothing in Windows-1252.
    const DWORD allowed = codePage == CP_UTF8 ? MB_ERR_INVALID_CHARS_FLAG : 0x0000000Fu;
    const bool strict = (flags & MB_ERR_INVALID_CHARS_FLAG) != 0;
    // Flag 0x1 passes for CP_ACP but is refused for CP_UTF8.
    if ((flags & ~allowed) != 0) {
        SetLastError(ERROR_INVALID_FLAGS_CODE);
        return 0;
    }
    // -1 is the only negative length accepted, and a length of 0 is an error, not an empty result.
    if (source == nullptr || sourceBytes == 0 || sourceBytes < -1 || destinationUnits < 0 ||
        (destination == nullptr && destinationUnits != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // With -1 the terminator is converted and counted too: "ab" gives 3 units, but with a length
    // of 2 it gives 2 and no NUL.
    const size_t length = sourceBytes == -1 ? std::char_traits<char>::length(source) + 1
                                            : static_cast<size_t>(sourceBytes);
    const uint8_t* in = reinterpret_cast<const uint8_t*>(source);
    std::u16string out;
    if (codePage == CP_UTF8) {
        // Without the strict flag malformed UTF-8 is replaced and the call goes on; with it the
        // whole call fails and nothing reaches the destination.
        const textconv::Malformed mode = strict ? textconv::Malformed::Refuse : textconv::Malformed::Replace;
        if (!textconv::Utf8ToUtf16(in, length, mode, out)) {
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return 0;
        }
    } else {
        for (size_t i = 0; i < length; ++i) out.push_back(textconv::DecodeCp1252(in[i]));
    }
    // A size query. The text has already been converted in full, so the count matches what a real
    // call with the same input needs.
    if (destinationUnits == 0) {
        return static_cast<int>(out.size());
    }
    // Windows fills what fits and then reports the shortage.
    const size_t fits = out.size() < static_cast<size_t>(destinationUnits) ? out.size() : static_cast<size_t>(destinationUnits);
    // copy adds no NUL; the output ends in one only if the source length covered it. Five units
    // into room for three writes three and returns 0.
    out.copy(destination, fits);
    if (out.size() > static_cast<size_t>(destinationUnits)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    return static_cast<int>(out.size());
}

int WINAPIV wsprintfW(LPWSTR buffer, LPCWSTR format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int written = FormatInto<char16_t>(buffer, format, arguments);
    va_end(arguments);
    return written;
}

// The caller keeps ownership of the list: it must call va_start before and va_end after, and must
// not read further arguments from it in between.
int wvsprintfA(LPSTR buffer, LPCSTR format, va_list arguments) {
    return FormatInto<char>(buffer, format, arguments);
}

int lstrlenW(LPCWSTR text) {
    if (text == nullptr) {
        return 0;
    }
    return static_cast<int>(std::char_traits<char16_t>::length(text));
}

LPWSTR lstrcpynW(LPWSTR destination, LPCWSTR source, int count) {
    if (destination == nullptr || source == nullptr) {
        return nullptr;
    }
    // With no room even for the NUL, nothing is written.
    if (count <= 0) {
        return destination;
    }
    int i = 0;
    // Stopping at count - 1 leaves a place for the NUL: "abcdef" with count 4 copies "abc", and
    // count 1 writes the NUL alone.
    for (; i < count - 1 && source[i] != 0; ++i) {
        destination[i] = source[i];
    }
    destination[i] = 0;
    return destination;
}
