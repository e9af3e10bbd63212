// The built-in advapi32 of the host stand-in, as far as the loader's private folder uses it:
// the process token (its user and whether Administrators is enabled in it), ACLs and
// absolute security descriptors in their Windows layouts, and their string form for the
// record of CreateDirectoryW. GetCurrentProcess, the pseudo handle the token is opened on,
// lives here too.
#include "standin/stand_in_state.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

namespace host {
namespace {

const char DEFAULT_USER_SID[] = "S-1-5-21-1004336348-1177238915-682003330-1001";
const HANDLE CURRENT_PROCESS = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
const DWORD ERROR_ALLOTTED_SPACE_EXCEEDED_CODE = 1344;
// The fixed part of a SID: one byte of revision, one for the number of subauthorities and six of
// authority. Four bytes for each subauthority follow.
const size_t SID_HEADER_BYTES = 8;
const BYTE SID_SUBAUTHORITIES_MAX = 15;
// AclSize is a 16-bit field and sizes are kept to multiples of four; this is the largest such
// value that fits.
const DWORD ACL_BYTES_MAX = 0xFFFC;
// The control bits that SetSecurityDescriptorControl may change.
const WORD SETTABLE_CONTROL = 0x0100 | 0x0200 | 0x0400 | 0x0800 | SE_DACL_PROTECTED | 0x2000;
const WORD SELF_RELATIVE = 0x8000;

// What Reset() forgets.
struct Token {
    bool elevated = true;
    // Left empty until T() fills in the default user.
    std::vector<BYTE> user;  // binary SID
    std::set<std::string> hidden;
};

// What Reset() keeps: open token handles stay counted until closed.
struct Tokens {
    std::set<uintptr_t> open;
    uintptr_t next = 0x70000000;
};

// A SID string "S-1-<authority>-<sub>..." in binary form; empty when it is none.
std::vector<BYTE> SidFromString(const std::string& text) {
    // Holds the numbers in order: revision, authority, then the subauthorities.
    std::vector<unsigned long long> parts;
    if (text.compare(0, 2, "S-") != 0) {
        return {};
    }
    size_t at = 2;
    // The end of the text is let in on purpose: after a trailing '-', as in "S-1-5-", the next
    // round finds no digits there and rejects the text.
    while (at <= text.size()) {
        char* end = nullptr;
        unsigned long long value = std::strtoull(text.c_str() + at, &end, 10);
        size_t used = static_cast<size_t>(end - (text.c_str() + at));
        if (used == 0) {
            return {};
        }
        parts.push_back(value);
        at += used;
        if (at == text.size()) {
            break;
        }
        if (text[at] != '-') {
            return {};
        }
        ++at;
    }
    // "S-1-5-32-544" gives the parts 1, 5, 32 and 544, which makes two subauthorities and a SID of
    // 8 + 4 * 2 = 16 bytes.
    if (parts.size() < 2 || parts[0] != 1 || parts.size() - 2 > SID_SUBAUTHORITIES_MAX) {
        return {};
    }
    std::vector<BYTE> sid(SID_HEADER_BYTES + 4 * (parts.size() - 2));
    sid[0] = 1;
    sid[1] = static_cast<BYTE>(parts.size() - 2);
    for (int i = 0; i < 6; ++i) {
        // The authority is stored with its highest byte first, so 5 ends up in sid[7]. The
        // subauthorities below are copied in the host's byte order instead.
        sid[2 + i] = static_cast<BYTE>(parts[1] >> (8 * (5 - i)));
    }
    for (size_t i = 2; i < parts.size(); ++i) {
        uint32_t sub = static_cast<uint32_t>(parts[i]);
        std::memcpy(&sid[SID_HEADER_BYTES + 4 * (i - 2)], &sub, 4);
    }
    return sid;
}

Token& T() {
    static Token token;
    // Runs on each access, so the default user is back after Reset() has left an empty token.
    if (token.user.empty()) {
        token.user = SidFromString(DEFAULT_USER_SID);
    }
    return token;
}

Tokens& K() {
    static Tokens tokens;
    return tokens;
}

// Looks at the first two bytes only. It must pass before SidBytes or SidText is used, because both
// rely on the count byte; that the memory behind it is long enough is up to the caller.
bool ValidSid(const void* sid) {
    const BYTE* bytes = static_cast<const BYTE*>(sid);
    return sid != nullptr && bytes[0] == 1 && bytes[1] <= SID_SUBAUTHORITIES_MAX;
}

size_t SidBytes(const void* sid) {
    return SID_HEADER_BYTES + 4 * static_cast<size_t>(static_cast<const BYTE*>(sid)[1]);
}

bool SameSid(const void* sid, const std::vector<BYTE>& other) {
    // The length is compared before the bytes, so memcmp stays within both SIDs.
    return ValidSid(sid) && SidBytes(sid) == other.size() && std::memcmp(sid, other.data(), other.size()) == 0;
}

// Rebuilds the string form from the binary one, and shortens the local system account and the
// Administrators group to the two-letter names that security descriptor strings use.
std::string SidText(const void* sid) {
    const BYTE* bytes = static_cast<const BYTE*>(sid);
    unsigned long long authority = 0;
    for (int i = 0; i < 6; ++i) {
        authority = (authority << 8) | bytes[2 + i];
    }
    std::string text = "S-1-" + std::to_string(authority);
    for (BYTE i = 0; i < bytes[1]; ++i) {
        uint32_t sub = 0;
        std::memcpy(&sub, bytes + SID_HEADER_BYTES + 4 * i, 4);
        text += "-" + std::to_string(sub);
    }
    if (text == "S-1-5-18") {
        return "SY";
    }
    if (text == "S-1-5-32-544") {
        return "BA";
    }
    return text;
}

bool IsToken(HANDLE token) {
    return K().open.count(reinterpret_cast<uintptr_t>(token)) != 0;
}

// The ACL's entries end here, or null when its header or an entry is malformed.
BYTE* AclEnd(PACL acl) {
    if (acl == nullptr || (acl->AclRevision != ACL_REVISION && acl->AclRevision != 4) ||
        acl->AclSize < sizeof(ACL)) {
        return nullptr;
    }
    BYTE* at = reinterpret_cast<BYTE*>(acl) + sizeof(ACL);
    BYTE* end = reinterpret_cast<BYTE*>(acl) + acl->AclSize;
    for (WORD i = 0; i < acl->AceCount; ++i) {
        ACE_HEADER header;
        // The header has to fit before it can be read. It is copied out and not accessed in place,
        // so the entry's alignment does not matter.
        if (end - at < static_cast<ptrdiff_t>(sizeof header)) {
            return nullptr;
        }
        std::memcpy(&header, at, sizeof header);
        // A size below the header's own would let the walk stand still or land inside an entry; a
        // size past the end would take it out of the ACL.
        if (header.AceSize < sizeof header || header.AceSize > end - at) {
            return nullptr;
        }
        at += header.AceSize;
    }
    return at;
}

bool ValidDescriptor(PSECURITY_DESCRIPTOR descriptor) {
    const SECURITY_DESCRIPTOR* sd = static_cast<const SECURITY_DESCRIPTOR*>(descriptor);
    // A self-relative descriptor stores offsets where the absolute one has pointers, so its owner
    // and DACL could not be followed as the code here does.
    return sd != nullptr && sd->Revision == SECURITY_DESCRIPTOR_REVISION && !(sd->Control & SELF_RELATIVE);
}

// Flags without a name here are added as one hex number: 0x13 is object inherit (1), container
// inherit (2) and a rest of 0x10, and gives "OICI0x10".
std::string AceFlagsText(BYTE flags) {
    std::string text;
    if (flags & OBJECT_INHERIT_ACE) text += "OI";
    if (flags & CONTAINER_INHERIT_ACE) text += "CI";
    BYTE rest = flags & ~(OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
    if (rest != 0) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%x", rest);
        text += hex;
    }
    return text;
}

// The entries of a DACL in string form, or false when one is malformed.
bool AclText(PACL acl, std::string* text) {
    // Checks every entry's size first, which is why the loop below can step from entry to entry
    // without bounds tests of its own.
    if (AclEnd(acl) == nullptr) {
        return false;
    }
    const BYTE* at = reinterpret_cast<const BYTE*>(acl) + sizeof(ACL);
    for (WORD i = 0; i < acl->AceCount; ++i) {
        ACE_HEADER header;
        std::memcpy(&header, at, sizeof header);
        DWORD mask = 0;
        std::memcpy(&mask, at + sizeof header, 4);
        const BYTE* sid = at + sizeof header + 4;
        // The order matters: the entry must be long enough for a SID header before ValidSid reads
        // it, and the SID must be valid before its length is computed and compared with the entry.
        // Only access-allowed entries are accepted.
        if (header.AceType != ACCESS_ALLOWED_ACE_TYPE || header.AceSize < sizeof header + 4 + SID_HEADER_BYTES ||
            !ValidSid(sid) || sizeof header + 4 + SidBytes(sid) > header.AceSize) {
            return false;
        }
        char maskText[16];
        // The full file mask is written as "FA" and others in hex, so an inherited full-access
        // entry for Administrators reads "(A;OICI;FA;;;BA)". On a malformed entry the text keeps
        // what was added before it.
        std::snprintf(maskText, sizeof maskText, "0x%x", mask);
        *text += "(A;" + AceFlagsText(header.AceFlags) + ";" + (mask == FILE_ALL_ACCESS ? "FA" : maskText) +
                 ";;;" + SidText(sid) + ")";
        at += header.AceSize;
    }
    return true;
}

}  // namespace

namespace detail {
bool Elevated() {
    return T().elevated;
}
}  // namespace detail

void SetElevated(bool elevated) {
    // Takes effect at once, also for tokens and registry keys that are already open, since the
    // checks read this flag at each call.
    T().elevated = elevated;
}

void SetUserSid(const std::string& sid) {
    T().user = SidFromString(sid);
}

void HideSecurityExport(const std::string& name) {
    T().hidden.insert(name);
}

unsigned OpenTokenCount() {
    return static_cast<unsigned>(K().open.size());
}

namespace detail {

void ResetSecurity() {
    T() = Token();
}

bool CloseTokenHandle(HANDLE handle) {
    // False means that the handle is not an open token, be it closed before or of another kind.
    return K().open.erase(reinterpret_cast<uintptr_t>(handle)) != 0;
}

bool DescribeSecurity(const SECURITY_ATTRIBUTES* security, std::string* text) {
    // The text is emptied first, so true with an empty text means that no descriptor was given. A
    // protected DACL with one entry and an owner reads "O:BAD:P(A;OICI;FA;;;BA)".
    text->clear();
    if (security == nullptr || security->lpSecurityDescriptor == nullptr) {
        return true;
    }
    if (!ValidDescriptor(security->lpSecurityDescriptor)) {
        return false;
    }
    const SECURITY_DESCRIPTOR* sd = static_cast<const SECURITY_DESCRIPTOR*>(security->lpSecurityDescriptor);
    if (sd->Owner != nullptr) {
        if (!ValidSid(sd->Owner)) {
            return false;
        }
        *text += "O:" + SidText(sd->Owner);
    }
    if (sd->Control & SE_DACL_PRESENT) {
        *text += "D:";
        if (sd->Control & SE_DACL_PROTECTED) {
            *text += "P";
        }
        // A DACL that is present but null lets everyone in on Windows, whereas one without entries
        // lets nobody in. The text keeps them apart: the empty one is just "D:", with "P" if
        // protected.
        if (sd->Dacl == nullptr) {
            *text += "NO_ACCESS_CONTROL";
        } else if (!AclText(sd->Dacl, text)) {
            return false;
        }
    }
    return true;
}

FARPROC SecurityExport(const char* name) {
    struct Export {
        const char* name;
        void* function;
    };
    static const Export EXPORTS[] = {
        {"CheckTokenMembership", reinterpret_cast<void*>(&CheckTokenMembership)},
        {"OpenProcessToken", reinterpret_cast<void*>(&OpenProcessToken)},
        {"GetTokenInformation", reinterpret_cast<void*>(&GetTokenInformation)},
        {"InitializeAcl", reinterpret_cast<void*>(&InitializeAcl)},
        {"AddAccessAllowedAceEx", reinterpret_cast<void*>(&AddAccessAllowedAceEx)},
        {"InitializeSecurityDescriptor", reinterpret_cast<void*>(&InitializeSecurityDescriptor)},
        {"SetSecurityDescriptorDacl", reinterpret_cast<void*>(&SetSecurityDescriptorDacl)},
        {"SetSecurityDescriptorOwner", reinterpret_cast<void*>(&SetSecurityDescriptorOwner)},
        {"SetSecurityDescriptorControl", reinterpret_cast<void*>(&SetSecurityDescriptorControl)},
    };
    // Tested before either table, so hiding a name works for the registry exports as well.
    if (T().hidden.count(name) != 0) {
        return nullptr;
    }
    for (const Export& item : EXPORTS) {
        if (std::strcmp(item.name, name) == 0) {
            return reinterpret_cast<FARPROC>(item.function);
        }
    }
    // The built-in advapi32 has both sets of functions, so names not found here are looked up
    // among the registry calls.
    return RegistryExport(name);
}

bool TokenIsElevated() {
    return T().elevated;
}

}  // namespace detail
}  // namespace host

HANDLE GetCurrentProcess() {
    return host::CURRENT_PROCESS;
}

BOOL CheckTokenMembership(HANDLE token, PSID sid, PBOOL isMember) {
    if (host::detail::InjectFault(host::Op::CheckTokenMembership)) {
        return FALSE;
    }
    // A null token is allowed and is answered from the same state as an open one, as there is a
    // single token behind all handles.
    if ((token != nullptr && !host::IsToken(token)) || !host::ValidSid(sid) || isMember == nullptr) {
        SetLastError(token != nullptr && !host::IsToken(token) ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *isMember = host::SameSid(sid, host::T().user) ||
                (host::T().elevated && host::SameSid(sid, host::SidFromString("S-1-5-32-544")));
    return TRUE;
}

BOOL OpenProcessToken(HANDLE process, DWORD access, PHANDLE token) {
    if (host::detail::InjectFault(host::Op::OpenProcessToken)) {
        return FALSE;
    }
    // The access has to be nonzero but is not kept, so later calls on the token do not test it.
    if (process != host::CURRENT_PROCESS || token == nullptr || access == 0) {
        SetLastError(process != host::CURRENT_PROCESS ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A new handle is made on each call, and each needs its own close before OpenTokenCount goes
    // back down.
    uintptr_t handle = host::K().next;
    host::K().next += 4;
    host::K().open.insert(handle);
    *token = reinterpret_cast<HANDLE>(handle);
    return TRUE;
}

BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind, LPVOID information, DWORD bytes,
                         PDWORD needed) {
    if (host::detail::InjectFault(host::Op::GetTokenInformation)) {
        return FALSE;
    }
    if (!host::IsToken(token)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (kind != TokenUser || needed == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::vector<BYTE>& user = host::T().user;
    *needed = static_cast<DWORD>(sizeof(TOKEN_USER) + user.size());
    // The needed size is already stored at this point, so a first call with no buffer fails with
    // ERROR_INSUFFICIENT_BUFFER and tells the caller how much to allocate for the second.
    if (information == nullptr || bytes < *needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    BYTE* out = static_cast<BYTE*>(information);
    // The SID goes right behind the TOKEN_USER structure, whose pointer then refers to the
    // caller's own buffer. The result is therefore good only while that buffer stays where it is.
    std::memcpy(out + sizeof(TOKEN_USER), user.data(), user.size());
    TOKEN_USER header = {{out + sizeof(TOKEN_USER), 0}};
    std::memcpy(out, &header, sizeof header);
    return TRUE;
}

BOOL InitializeAcl(PACL acl, DWORD bytes, DWORD revision) {
    if (host::detail::InjectFault(host::Op::InitializeAcl)) {
        return FALSE;
    }
    if (acl == nullptr || bytes < sizeof(ACL) || bytes > host::ACL_BYTES_MAX ||
        (revision != ACL_REVISION && revision != 4)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    acl->AclRevision = static_cast<BYTE>(revision);
    acl->Sbz1 = 0;
    // Rounded down to a multiple of four: 30 bytes become 28. The limit tested above keeps the
    // result within 16 bits.
    acl->AclSize = static_cast<WORD>(bytes & ~3u);
    acl->AceCount = 0;
    acl->Sbz2 = 0;
    return TRUE;
}

BOOL AddAccessAllowedAceEx(PACL acl, DWORD revision, DWORD flags, DWORD mask, PSID sid) {
    if (host::detail::InjectFault(host::Op::AddAccessAllowedAce)) {
        return FALSE;
    }
    // AclSize is the capacity, not the part in use, so the entries have to be walked to find where
    // the next one goes. The walk also checks the ACL.
    BYTE* end = host::AclEnd(acl);
    // The caller's revision may not be above the one the ACL was initialized with.
    if (end == nullptr || revision < ACL_REVISION || revision > acl->AclRevision) {
        SetLastError(end == nullptr ? ERROR_INVALID_ACL : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!host::ValidSid(sid)) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    // Header, access mask and SID: for the 16-byte Administrators SID that is 4 + 4 + 16 = 24
    // bytes, so an ACL with this one entry needs 32 with its own header.
    const size_t aceBytes = sizeof(ACE_HEADER) + 4 + host::SidBytes(sid);
    BYTE* limit = reinterpret_cast<BYTE*>(acl) + acl->AclSize;
    if (static_cast<size_t>(limit - end) < aceBytes) {
        SetLastError(host::ERROR_ALLOTTED_SPACE_EXCEEDED_CODE);
        return FALSE;
    }
    ACE_HEADER header = {ACCESS_ALLOWED_ACE_TYPE, static_cast<BYTE>(flags), static_cast<WORD>(aceBytes)};
    std::memcpy(end, &header, sizeof header);
    std::memcpy(end + sizeof header, &mask, 4);
    std::memcpy(end + sizeof header + 4, sid, host::SidBytes(sid));
    // Raised last and only on success, so a call that fails leaves the ACL as it was.
    ++acl->AceCount;
    return TRUE;
}

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision) {
    if (host::detail::InjectFault(host::Op::InitializeSecurityDescriptor)) {
        return FALSE;
    }
    if (descriptor == nullptr || revision != SECURITY_DESCRIPTOR_REVISION) {
        SetLastError(revision != SECURITY_DESCRIPTOR_REVISION ? 1305 /* unknown revision */ : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Starts with no owner, no DACL and all control bits clear, which also makes it an absolute
    // descriptor as ValidDescriptor requires.
    SECURITY_DESCRIPTOR empty = {};
    empty.Revision = SECURITY_DESCRIPTOR_REVISION;
    *static_cast<SECURITY_DESCRIPTOR*>(descriptor) = empty;
    return TRUE;
}

namespace {

// The descriptor that one of the Set calls changes, or null (last error set) when the call
// fails or the descriptor is not one.
SECURITY_DESCRIPTOR* DescriptorToChange(PSECURITY_DESCRIPTOR descriptor) {
    // The three Set calls share one operation, so a fault's call number counts them together:
    // setting the DACL and then the owner makes the owner call number 2.
    if (host::detail::InjectFault(host::Op::SetSecurityDescriptor)) {
        return nullptr;
    }
    if (!host::ValidDescriptor(descriptor)) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return nullptr;
    }
    return static_cast<SECURITY_DESCRIPTOR*>(descriptor);
}

}  // namespace

BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL present, PACL acl, BOOL defaulted) {
    SECURITY_DESCRIPTOR* sd = DescriptorToChange(descriptor);
    if (sd == nullptr) {
        return FALSE;
    }
    // Both bits are cleared first, so a call with present false takes away a DACL set earlier,
    // along with its defaulted mark.
    sd->Control &= static_cast<WORD>(~(SE_DACL_PRESENT | SE_DACL_DEFAULTED));
    // Only the pointer is stored. The ACL must live as long as the descriptor is used, and entries
    // added to it later show up in the descriptor too.
    sd->Dacl = present ? acl : nullptr;
    if (present) {
        sd->Control |= SE_DACL_PRESENT;
        if (defaulted) {
            sd->Control |= SE_DACL_DEFAULTED;
        }
    }
    return TRUE;
}

BOOL SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR descriptor, PSID owner, BOOL defaulted) {
    SECURITY_DESCRIPTOR* sd = DescriptorToChange(descriptor);
    if (sd == nullptr) {
        return FALSE;
    }
    // Kept as a pointer as well, and not checked here; DescribeSecurity tests the SID when it
    // reads it. A null owner removes the earlier one.
    sd->Owner = owner;
    sd->Control = static_cast<WORD>(defaulted ? sd->Control | SE_OWNER_DEFAULTED : sd->Control & ~SE_OWNER_DEFAULTED);
    return TRUE;
}

BOOL SetSecurityDescriptorControl(PSECURITY_DESCRIPTOR descriptor, SECURITY_DESCRIPTOR_CONTROL mask,
                                  SECURITY_DESCRIPTOR_CONTROL bits) {
    SECURITY_DESCRIPTOR* sd = DescriptorToChange(descriptor);
    if (sd == nullptr) {
        return FALSE;
    }
    // Bits such as SE_DACL_PRESENT belong to the other Set calls; naming one in the mask fails the
    // whole call and changes nothing.
    if ((mask & ~host::SETTABLE_CONTROL) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The mask chooses which bits change and the second argument gives their new values.
    // SE_DACL_PROTECTED in both sets it, in the mask alone clears it, and bits outside the mask
    // stay as they are.
    sd->Control = static_cast<WORD>((sd->Control & ~mask) | (bits & mask));
    return TRUE;
}
