// The private folder of the runtime library. Its descriptor is set at creation: an elevated
// process lets SYSTEM and the Administrators group in, and nobody else (a program of the same
// user without elevation holds that group only for denying, and is not its owner); any other
// process lets SYSTEM and its own user in. The descriptor's calls come from advapi32, loaded
// from the system directory for this one step and looked up by name, so the image imports
// from kernel32 and user32 only; without them the folder takes the default descriptor.
#include "loader/private_folder.h"

#include "base/system_library.h"

namespace {

// A SID in its binary form with room for two subauthorities: the two well-known ones here.
struct WellKnownSid {
    BYTE revision;
    BYTE subAuthorityCount;
    BYTE authority[6];
    DWORD subAuthority[2];
};
const WellKnownSid LOCAL_SYSTEM = {1, 1, {0, 0, 0, 0, 0, 5}, {18, 0}};          // S-1-5-18
const WellKnownSid ADMINISTRATORS = {1, 2, {0, 0, 0, 0, 0, 5}, {32, 544}};      // S-1-5-32-544

// The longest SID has 15 subauthorities: 8 bytes and 4 for each.
const DWORD SID_BYTES_MAX = 8 + 15 * 4;
// TOKEN_USER and the SID behind it; the ACL with its two allowing entries.
const DWORD TOKEN_USER_BYTES = sizeof(TOKEN_USER) + SID_BYTES_MAX;
const DWORD ACL_BYTES = sizeof(ACL) + 2 * (sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + SID_BYTES_MAX);

DWORD SidBytes(const void* sid) {
    return 8 + 4 * static_cast<DWORD>(static_cast<const BYTE*>(sid)[1]);
}

PSID AsSid(const WellKnownSid& sid) {
    return const_cast<WellKnownSid*>(&sid);
}

// The descriptor and all it points to; it lives as long as the folder's creation.
struct FolderSecurity {
    HMODULE advapi;                  // released once the folder is made
    SECURITY_DESCRIPTOR descriptor;  // absolute form: it points into this record
    SECURITY_ATTRIBUTES attributes;  // what CreateDirectoryW is given
    alignas(TOKEN_USER) BYTE tokenUser[TOKEN_USER_BYTES];  // the token's user, when not elevated
    alignas(DWORD) BYTE acl[ACL_BYTES];                    // SYSTEM and the one other principal
};


// The SID of the process's own user, inside security.tokenUser, or null.
PSID CurrentUser(FolderSecurity& security, OpenProcessTokenProc openToken, GetTokenInformationProc query) {
    HANDLE token = nullptr;
    if (!openToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return nullptr;
    }
    DWORD needed = 0;
    const BOOL read = query(token, TokenUser, security.tokenUser, sizeof security.tokenUser, &needed);
    CloseHandle(token);
    if (!read) {
        return nullptr;
    }
    PSID user = reinterpret_cast<TOKEN_USER*>(security.tokenUser)->User.Sid;
    return user != nullptr && SidBytes(user) <= SID_BYTES_MAX ? user : nullptr;
}

// Fills security.attributes with the private descriptor; false leaves the default one.
bool BuildFolderSecurity(FolderSecurity& security) {
    security.advapi = LoadSystemLibrary(WIDE("\\advapi32.dll"));
    if (security.advapi == nullptr) {
        return false;
    }
    HMODULE advapi = security.advapi;
    CheckTokenMembershipProc isMember = LookUp<CheckTokenMembershipProc>(advapi, "CheckTokenMembership");
    OpenProcessTokenProc openToken = LookUp<OpenProcessTokenProc>(advapi, "OpenProcessToken");
    GetTokenInformationProc query = LookUp<GetTokenInformationProc>(advapi, "GetTokenInformation");
    InitializeAclProc initAcl = LookUp<InitializeAclProc>(advapi, "InitializeAcl");
    AddAccessAllowedAceExProc allow = LookUp<AddAccessAllowedAceExProc>(advapi, "AddAccessAllowedAceEx");
    InitializeSecurityDescriptorProc initDescriptor =
        LookUp<InitializeSecurityDescriptorProc>(advapi, "InitializeSecurityDescriptor");
    SetSecurityDescriptorDaclProc setDacl = LookUp<SetSecurityDescriptorDaclProc>(advapi, "SetSecurityDescriptorDacl");
    SetSecurityDescriptorOwnerProc setOwner =
        LookUp<SetSecurityDescriptorOwnerProc>(advapi, "SetSecurityDescriptorOwner");
    SetSecurityDescriptorControlProc setControl =
        LookUp<SetSecurityDescriptorControlProc>(advapi, "SetSecurityDescriptorControl");
    if (isMember == nullptr || openToken == nullptr || query == nullptr || initAcl == nullptr ||
        allow == nullptr || initDescriptor == nullptr || setDacl == nullptr || setOwner == nullptr ||
        setControl == nullptr) {
        return false;
    }

    // Only an enabled group counts as a member: a deny-only Administrators does not.
    BOOL elevated = FALSE;
    if (!isMember(nullptr, AsSid(ADMINISTRATORS), &elevated)) {
        elevated = FALSE;
    }
    PSID principal = elevated ? AsSid(ADMINISTRATORS) : CurrentUser(security, openToken, query);
    if (principal == nullptr) {
        return false;
    }
    PACL acl = reinterpret_cast<PACL>(security.acl);
    const DWORD inherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
    // Protected: nothing is inherited from the temporary directory. An elevated process
    // makes the group the owner, so that the user's other programs get no implicit rights.
    if (!initAcl(acl, sizeof security.acl, ACL_REVISION) ||
        !allow(acl, ACL_REVISION, inherit, FILE_ALL_ACCESS, AsSid(LOCAL_SYSTEM)) ||
        !allow(acl, ACL_REVISION, inherit, FILE_ALL_ACCESS, principal) ||
        !initDescriptor(&security.descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !setDacl(&security.descriptor, TRUE, acl, FALSE) ||
        !setControl(&security.descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED) ||
        (elevated && !setOwner(&security.descriptor, AsSid(ADMINISTRATORS), FALSE))) {
        return false;
    }
    security.attributes.nLength = sizeof security.attributes;
    security.attributes.lpSecurityDescriptor = &security.descriptor;
    security.attributes.bInheritHandle = FALSE;
    return true;
}

}  // namespace

DWORD NextTempNameValue(DWORD value) {
    // A full-period linear congruential step modulo 2^32.
    return value * 69069u + 1u;
}

bool CreatePrivateFolder(WCHAR* path, DWORD* value, DWORD* error) {
    FolderSecurity security;
    LPSECURITY_ATTRIBUTES attributes = BuildFolderSecurity(security) ? &security.attributes : nullptr;

    WCHAR* name = path + lstrlenW(path);
    DWORD candidate = *value;
    bool created = false;
    *error = ERROR_ALREADY_EXISTS;
    for (DWORD attempt = 0; attempt < PRIVATE_FOLDER_ATTEMPTS && !created; ++attempt) {
        if (attempt != 0) {
            candidate = NextTempNameValue(candidate);
        }
        wsprintfW(name, WIDE("Qel%08lX.tmp\\"), candidate);
        created = CreateDirectoryW(path, attributes) != FALSE;
        if (!created) {
            *error = GetLastError();
            if (*error != ERROR_ALREADY_EXISTS) {
                break;
            }
        }
    }
    if (security.advapi != nullptr) {
        FreeLibrary(security.advapi);
    }
    if (!created) {
        *name = 0;
        return false;
    }
    *value = candidate;
    return true;
}

void RemovePrivateFolder(WCHAR* filePath) {
    WCHAR* lastSeparator = nullptr;
    for (WCHAR* at = filePath; *at != 0; ++at) {
        if (*at == '\\') {
            lastSeparator = at;
        }
    }
    if (lastSeparator != nullptr) {
        *lastSeparator = 0;
        RemoveDirectoryW(filePath);
    }
}
