// The test seam of the host stand-in: last-error, call numbering and injected faults,
// short transfers, the record of what the core did, and the UTF-8 / UTF-16 path helpers.
#include "platform/stand_in_state.h"

#include <vector>

namespace host {
namespace {

struct FaultRule {
    Op op;
    unsigned first;  // call number, counted since Reset()
    bool onwards;    // every call from first on, not only that one
    DWORD error;
};

struct Seam {
    unsigned calls[static_cast<size_t>(Op::Count)] = {};
    std::vector<FaultRule> faults;
    DWORD readLimit = 0;
    DWORD writeLimit = 0;
    std::vector<unsigned> writeNothing;  // WriteFile call numbers
    Records records;
};

// A function-local static is built on first use, so callers running during static initialisation
// find it ready.
Seam& S() {
    static Seam seam;
    return seam;
}

thread_local DWORD lastError = ERROR_SUCCESS;

unsigned& Calls(Op op) {
    return S().calls[static_cast<size_t>(op)];
}

}  // namespace

void Reset() {
    // Replacing the whole object clears counts, rules, limits and records together. The last error
    // below is cleared for the calling thread only.
    S() = Seam();
    lastError = ERROR_SUCCESS;
    detail::ResetSystem();
    detail::ResetFiles();
    detail::ResetEnvironment();
}

// nth counts from now: after 3 calls, nth 1 stores call number 4. With nth 0 the rule names a call
// already made and does not fire.
void FailCall(Op op, unsigned nth, DWORD error) {
    S().faults.push_back({op, Calls(op) + nth, false, error});
}

void FailCallsFrom(Op op, unsigned nth, DWORD error) {
    S().faults.push_back({op, Calls(op) + nth, true, error});
}

void LimitTransfer(Op op, DWORD maxBytes) {
    if (op == Op::ReadFile) {
        S().readLimit = maxBytes;
    } else if (op == Op::WriteFile) {
        S().writeLimit = maxBytes;
    }
}

void WriteNothingOnCall(unsigned nth) {
    S().writeNothing.push_back(Calls(Op::WriteFile) + nth);
}

unsigned CallCount(Op op) {
    // Op::Count is one past the end of the counter array.
    return op < Op::Count ? Calls(op) : 0;
}

const Records& GetRecords() {
    return S().records;
}

std::vector<PostedMessage> TakePosted() {
    std::vector<PostedMessage> taken;
    // The swap leaves the recorded list empty, so each message is handed out once.
    taken.swap(S().records.posted);
    return taken;
}

std::u16string ToWide(const std::string& utf8) {
    std::u16string out;
    size_t i = 0;
    while (i < utf8.size()) {
        uint8_t lead = static_cast<uint8_t>(utf8[i]);
        uint32_t code = 0xFFFD;
        // Length 0 marks a byte that cannot start a sequence, such as a stray continuation byte.
        size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        bool valid = length != 0 && i + length <= utf8.size();
        if (valid) {
            // The shift leaves the payload bits of the lead byte: masks 0x1F, 0x0F and 0x07 for
            // lengths 2, 3 and 4.
            code = length == 1 ? lead : lead & (0x7F >> length);
            for (size_t k = 1; k < length; ++k) {
                uint8_t next = static_cast<uint8_t>(utf8[i + k]);
                if ((next & 0xC0) != 0x80) {
                    valid = false;
                    break;
                }
                code = (code << 6) | (next & 0x3F);
            }
        }
        // Smallest code that needs each length, used to refuse overlong forms: C0 80 decodes to 0,
        // below 0x80.
        static const uint32_t LEAST[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (!valid || code < LEAST[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            out.push_back(0xFFFD);
            // Only one byte is skipped, so decoding resumes at the next one; a cut-off E2 82 gives
            // two replacement characters.
            ++i;
            continue;
        }
        if (code >= 0x10000) {
            // U+1F600 leaves 0xF600 here, which splits into D83D and DE00.
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(code));
        }
        i += length;
    }
    return out;
}

std::string ToUtf8(const std::u16string& wide) {
    std::string out;
    for (size_t i = 0; i < wide.size(); ++i) {
        uint32_t code = wide[i];
        if (code >= 0xD800 && code <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 &&
            wide[i + 1] <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
            // The low half of the pair is consumed here as well.
            ++i;
        } else if (code >= 0xD800 && code <= 0xDFFF) {
            code = 0xFFFD;  // a lone surrogate
        }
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
    return out;
}

std::string HostSymbolName(const char* name) {
    if (name == nullptr) {
        return std::string();
    }
    // Only the standard-call decoration "_name@digits" has a host spelling of its own.
    std::string text = name;
    size_t at = text.find('@');
    // Requires a non-empty name, one '@' and only digits after it: "_Foo@8" becomes "Foo_8", while
    // "_@8" is returned unchanged.
    bool decorated = text.size() > 2 && text[0] == '_' && at != std::string::npos && at > 1 &&
                     at + 1 < text.size() && text.find('@', at + 1) == std::string::npos &&
                     text.find_first_not_of("0123456789", at + 1) == std::string::npos;
    if (!decorated) {
        return text;
    }
    text[at] = '_';
    return text.substr(1);
}

namespace detail {

bool InjectFault(Op op) {
    if (op >= Op::Count) {
        return false;
    }
    // Counted before the rules are looked at, so failed calls have numbers too. The first matching
    // rule in order of addition supplies the error.
    unsigned number = ++Calls(op);
    for (const FaultRule& rule : S().faults) {
        if (rule.op == op && (number == rule.first || (rule.onwards && number > rule.first))) {
            // HeapAlloc on Windows does not set the last error, so an injected failure leaves it
            // alone.
            if (op != Op::HeapAlloc) {
                lastError = rule.error;
            }
            return true;
        }
    }
    return false;
}

std::string HostPath(LPCWSTR path) {
    if (path == nullptr) {
        return std::string();
    }
    std::string out = ToUtf8(std::u16string(path, WideLength(path)));
    // Only separators change; a drive prefix stays, so "C:\a" becomes "C:/a".
    for (char& c : out) {
        if (c == '\\') {
            c = '/';
        }
    }
    return out;
}

size_t WideLength(LPCWSTR text) {
    size_t n = 0;
    while (text[n] != 0) {
        ++n;
    }
    return n;
}

Records& MutableRecords() {
    return S().records;
}

DWORD TransferLimit(Op op) {
    return op == Op::ReadFile ? S().readLimit : op == Op::WriteFile ? S().writeLimit : 0;
}

bool WriteNothingNow() {
    // Reads the counter without advancing it, so the answer concerns the WriteFile call that
    // InjectFault numbered last.
    unsigned number = Calls(Op::WriteFile);
    for (unsigned target : S().writeNothing) {
        if (target == number) {
            return true;
        }
    }
    return false;
}

}  // namespace detail
}  // namespace host

DWORD GetLastError() {
    return host::lastError;
}

void SetLastError(DWORD error) {
    host::lastError = error;
}
