// The test seam of the host stand-in: last-error, call numbering and injected faults,
// short transfers, the record of what the core did, and the UTF-8 / UTF-16 path helpers.
#include "standin/stand_in_state.h"
#include "host/text.h"

#include <string>
#include <vector>

namespace host {
namespace {

struct FaultRule {
    Op op;
    unsigned first;  // call number, counted since Reset()
    bool onwards;    // every call from first on, not only that one
    DWORD error;
};

// Held in one object so that Reset() can drop it all with a single assignment, the call numbers
// included.
struct Seam {
    unsigned calls[static_cast<size_t>(Op::Count)] = {};
    std::vector<FaultRule> faults;
    DWORD readLimit = 0;
    DWORD writeLimit = 0;
    std::vector<unsigned> writeNothing;  // WriteFile call numbers
    Records records;
    bool killArmed = false;
    Op killOp = Op::Count;
    unsigned killAt = 0;  // the call of killOp after which the process is dead
    bool killed = false;
    std::vector<std::pair<std::string, std::string>> aliases;
};

Seam& S() {
    static Seam seam;
    return seam;
}

// Each thread has its own last-error, as on Windows, while the call numbers and fault rules are
// shared by all threads. Reset() clears it for the calling thread only.
thread_local DWORD lastError = ERROR_SUCCESS;

unsigned& Calls(Op op) {
    return S().calls[static_cast<size_t>(op)];
}

}  // namespace

void Reset() {
    S() = Seam();
    lastError = ERROR_SUCCESS;
    detail::ResetSystem();
    detail::ResetFiles();
    detail::ResetDirectories();
    detail::ResetSecurity();
    detail::ResetRegistry();
    detail::ResetEnvironment();
    detail::ResetSearchPath();
}

void FailCall(Op op, unsigned nth, DWORD error) {
    // The caller counts from now, the rule from Reset(): after 3 calls of an operation, nth 1 is
    // stored as call 4. Counting starts at 1, as 0 would name a call already made.
    S().faults.push_back({op, Calls(op) + nth, false, error});
}

void FailCallsFrom(Op op, unsigned nth, DWORD error) {
    S().faults.push_back({op, Calls(op) + nth, true, error});
}

// Operations other than ReadFile and WriteFile are ignored.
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

void AliasPath(const std::string& alias, const std::string& target) {
    S().aliases.push_back({alias, target});
}

// There is one such setting at a time; a second call replaces the first.
void KillAfterCall(Op op, unsigned nth) {
    S().killArmed = true;
    S().killOp = op;
    S().killAt = Calls(op) + nth;
}

// Makes calls work again, as for a newly started process. Call numbers, fault rules and records
// carry over.
void EndKilledProcess() {
    detail::CloseEveryHandle();
    S().killArmed = false;
    S().killed = false;
}

bool Killed() {
    return S().killed;
}

unsigned CallCount(Op op) {
    return op < Op::Count ? Calls(op) : 0;
}

const Records& GetRecords() {
    return S().records;
}

std::vector<PostedMessage> TakePosted() {
    std::vector<PostedMessage> taken;
    // The swap empties the record, so each message is handed out once.
    taken.swap(S().records.posted);
    return taken;
}

std::u16string ToWide(const std::string& utf8) {
    return textconv::Utf8ToUtf16Replacing(utf8);
}

std::string ToUtf8(const std::u16string& wide) {
    return textconv::Utf16ToUtf8(wide);
}

std::string HostSymbolName(const char* name) {
    if (name == nullptr) {
        return std::string();
    }
    // Only the standard-call decoration "_name@digits" has a host spelling of its own.
    std::string text = name;
    size_t at = text.find('@');
    bool decorated = text.size() > 2 && text[0] == '_' && at != std::string::npos && at > 1 &&
                     at + 1 < text.size() && text.find('@', at + 1) == std::string::npos &&
                     text.find_first_not_of("0123456789", at + 1) == std::string::npos;
    if (!decorated) {
        return text;
    }
    // "_Add@8" becomes "Add_8": the leading underscore goes and the '@' turns into one. "_@8",
    // "Add@8" and "_Add@x" do not fit the pattern and come back unchanged.
    text[at] = '_';
    return text.substr(1);
}

namespace detail {

bool InjectFault(Op op) {
    if (op >= Op::Count) {
        return false;
    }
    // Once the process is dead, calls fail without being numbered. Heap allocation is exempt and
    // goes on as usual.
    if (S().killed && op != Op::HeapAlloc) {
        lastError = ERROR_PROCESS_ABORTED;
        return true;
    }
    unsigned number = ++Calls(op);
    if (S().killArmed && op == S().killOp && number == S().killAt) {
        // This call still happens; the process is dead right after it.
        S().killArmed = false;
        S().killed = true;
    }
    // The rules are tried in the order they were added, and the first that fits supplies the
    // error.
    for (const FaultRule& rule : S().faults) {
        if (rule.op == op && (number == rule.first || (rule.onwards && number > rule.first))) {
            // HeapAlloc does not set last-error when it fails on Windows, so the rule's error is
            // not stored for it.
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
    // The long form \\?\ names the same file.
    size_t skip = path[0] == '\\' && path[1] == '\\' && path[2] == '?' && path[3] == '\\' ? 4 : 0;
    std::string out = ToUtf8(std::u16string(path + skip, WideLength(path + skip)));
    for (char& c : out) {
        if (c == '\\') {
            c = '/';
        }
    }
    for (const auto& alias : S().aliases) {
        const std::string& from = alias.first;
        // An alias must match whole path components: "C:/tmp" applies to "C:/tmp/x" but not to
        // "C:/tmpfile". Aliases are compared after the separators are turned, so they must be
        // written with '/'. The first match wins.
        if (out.compare(0, from.size(), from) == 0 && (out.size() == from.size() || out[from.size()] == '/')) {
            return alias.second + out.substr(from.size());
        }
    }
    return out;
}

size_t WideLength(LPCWSTR text) {
    return std::char_traits<char16_t>::length(text);
}

Records& MutableRecords() {
    return S().records;
}

DWORD TransferLimit(Op op) {
    return op == Op::ReadFile ? S().readLimit : op == Op::WriteFile ? S().writeLimit : 0;
}

bool WriteNothingNow() {
    // This is the number of the latest write, so InjectFault must have counted the current call
    // before this is asked.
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
