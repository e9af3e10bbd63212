// The registry of the host stand-in: the built-in advapi32's key and value calls over an
// in-memory tree, with Windows' return codes (the calls return the error rather than set
// last-error), the access a handle was opened with enforced, and HKEY_LOCAL_MACHINE
// writable only by an elevated token, as Windows' default permissions have it.
#include "standin/stand_in_state.h"

#include <cstring>
#include <map>

namespace host {
namespace {

struct Value {
    std::u16string name;
    DWORD type;
    std::vector<BYTE> data;
};

struct Key {
    std::vector<Value> values;  // in the order first set
};

// A handle holds the path and not a pointer to the key, so it stays usable when the key is erased
// or the tree is emptied: KeyOf looks the path up again on each call and answers ERROR_KEY_DELETED
// if nothing is there.
struct OpenKey {
    std::u16string path;  // folded: root, then "\\" and each key name
    REGSAM access;
};

// What Reset() forgets.
struct Tree {
    // The map must stay an ordered one: HasSubkeys finds children by their place in the sort
    // order.
    std::map<std::u16string, Key> keys;  // by folded path, roots included
};

// What Reset() keeps: open handles stay counted until closed.
struct Handles {
    std::map<uintptr_t, OpenKey> open;
    // Handle values go up by 4 from here and Reset() does not turn them back, so a closed handle
    // does not come to mean a key opened later.
    uintptr_t next = 0x60000000;
};

Tree& R() {
    static Tree tree;
    return tree;
}

Handles& H() {
    static Handles handles;
    return handles;
}

// Folds the ASCII letters only: 'a' (97) becomes 'A' (65), while a letter such as U+00E9 is left
// alone and so matches only itself.
char16_t Fold(char16_t unit) {
    return unit >= 'a' && unit <= 'z' ? static_cast<char16_t>(unit - 32) : unit;
}

std::u16string Folded(const std::u16string& text) {
    std::u16string out = text;
    for (char16_t& unit : out) {
        unit = Fold(unit);
    }
    return out;
}

const char16_t MACHINE_ROOT[] = u"HKLM";
const char16_t USER_ROOT[] = u"HKCU";

// Each folded path begins with one of the two four-unit roots, so the first four units decide:
// "HKLM\SOFTWARE" is a machine path, "HKCU\SOFTWARE" is not.
bool IsMachine(const std::u16string& path) {
    return path.compare(0, 4, MACHINE_ROOT) == 0;
}

// The folded path of a key handle (a root or an open key); false for a bad handle.
bool PathOf(HKEY key, std::u16string* path, REGSAM* access) {
    // The roots are not in the handle table and carry every access bit, so the access test in
    // KeyOf passes for them. What protects HKEY_LOCAL_MACHINE is the separate elevation test in
    // the calls that change it.
    if (key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER) {
        *path = key == HKEY_LOCAL_MACHINE ? MACHINE_ROOT : USER_ROOT;
        *access = ~0u;
        return true;
    }
    auto it = H().open.find(reinterpret_cast<uintptr_t>(key));
    if (it == H().open.end()) {
        return false;
    }
    *path = it->second.path;
    *access = it->second.access;
    return true;
}

// parent + "\\" + the folded subkey; false (ERROR_BAD_PATHNAME) for a leading separator or an
// empty part. A null or empty subkey names the parent itself.
bool JoinKey(const std::u16string& parent, LPCWSTR subKey, std::u16string* path) {
    *path = parent;
    if (subKey == nullptr || subKey[0] == 0) {
        return true;
    }
    // Collects one key name at a time and appends it at each separator. With parent "HKCU", the
    // subkey "Software\App\" gives "HKCU\SOFTWARE\APP", while "Software\\App" with a doubled
    // separator fails at the second one. After a failure the path may already hold the first
    // parts, so callers of the registry API drop it.
    std::u16string part;
    for (size_t i = 0;; ++i) {
        char16_t unit = subKey[i];
        if (unit == '\\' || unit == 0) {
            // A trailing separator is accepted, as by Windows.
            if (part.empty() && !(unit == 0 && i > 0)) {
                return false;
            }
            if (!part.empty()) {
                *path += u"\\" + Folded(part);
            }
            part.clear();
            if (unit == 0) {
                return true;
            }
        } else {
            part.push_back(unit);
        }
    }
}

bool HasSubkeys(const std::u16string& path) {
    // The separator at the end keeps siblings out: "HKCU\AB" is no child of "HKCU\A". Keys that
    // start with the prefix sort together from lower_bound on, so looking at the first one is
    // enough.
    std::u16string prefix = path + u"\\";
    auto it = R().keys.lower_bound(prefix);
    return it != R().keys.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

// Creates the key and each missing ancestor: "HKCU\SOFTWARE\APP" makes "HKCU", "HKCU\SOFTWARE" and
// then the full path. Indexing the map leaves a key that is already there untouched, values
// included. Together with RegDeleteKeyW refusing a key with subkeys, this keeps the tree free of
// keys without a parent.
void MakeKeys(const std::u16string& path) {
    for (size_t at = path.find('\\'); at != std::u16string::npos; at = path.find('\\', at + 1)) {
        R().keys[path.substr(0, at)];
    }
    R().keys[path];
}

// The access is stored just as the caller asked for it; the create and open calls must have
// refused what the token may not have before they come here.
HKEY AddHandle(const std::u16string& path, REGSAM access) {
    uintptr_t handle = H().next;
    H().next += 4;
    H().open[handle] = {path, access};
    return reinterpret_cast<HKEY>(handle);
}

// An injected fault as the registry reports it: by return value.
bool Injected(Op op, LSTATUS* status) {
    // InjectFault reports through last-error, so the code is read back from there and handed on as
    // the return value.
    if (!detail::InjectFault(op)) {
        return false;
    }
    *status = static_cast<LSTATUS>(GetLastError());
    return true;
}

// Null and the empty string both name the key's default value. The result points into the key's
// vector and is good only until a value is added or erased.
Value* FindValue(Key& key, LPCWSTR name) {
    std::u16string wanted = Folded(name != nullptr ? std::u16string(name) : std::u16string());
    for (Value& value : key.values) {
        if (Folded(value.name) == wanted) {
            return &value;
        }
    }
    return nullptr;
}

std::u16string RootPath(HKEY root, const std::string& path) {
    std::u16string joined;
    JoinKey(root == HKEY_LOCAL_MACHINE ? MACHINE_ROOT : USER_ROOT, ToWide(path).c_str(), &joined);
    return joined;
}

// The key at an open handle, or the error to return.
LSTATUS KeyOf(HKEY handle, REGSAM needed, Key** key, std::u16string* path) {
    // The order of the tests decides which error wins: a bad handle first, then a key that is
    // gone, then missing access. The key pointer is set on success only.
    REGSAM access = 0;
    if (!PathOf(handle, path, &access)) {
        return ERROR_INVALID_HANDLE;
    }
    auto it = R().keys.find(*path);
    if (it == R().keys.end()) {
        // Reset() leaves the tree without its roots, so a root is put back when first used. For
        // another handle a missing path means that the key went away while the handle was open.
        if (handle == HKEY_LOCAL_MACHINE || handle == HKEY_CURRENT_USER) {
            it = R().keys.emplace(*path, Key()).first;
        } else {
            return ERROR_KEY_DELETED;
        }
    }
    // All the needed bits must be there, not just one of them.
    if ((access & needed) != needed) {
        return ERROR_ACCESS_DENIED;
    }
    *key = &it->second;
    return ERROR_SUCCESS;
}

}  // namespace

bool RegistryKeyExists(HKEY root, const std::string& path) {
    return R().keys.count(RootPath(root, path)) != 0;
}

// Looks the value up straight in the tree, with no handle, no access test and no call counted.
// When the key or the value is missing, the output is left as it was.
bool ReadRegistryValue(HKEY root, const std::string& path, const std::string& name, RegistryData* value) {
    auto it = R().keys.find(RootPath(root, path));
    if (it == R().keys.end()) {
        return false;
    }
    std::u16string wide = ToWide(name);
    Value* found = FindValue(it->second, wide.c_str());
    if (found == nullptr) {
        return false;
    }
    *value = {found->type, found->data};
    return true;
}

// A missing value, a value of a type other than the two text types and an empty text all give "",
// so use ReadRegistryValue where the difference matters.
std::string RegistryText(HKEY root, const std::string& path, const std::string& name) {
    RegistryData value;
    if (!ReadRegistryValue(root, path, name, &value) || (value.type != REG_SZ && value.type != REG_EXPAND_SZ)) {
        return "";
    }
    std::u16string text;
    // Each character is two bytes, low byte first: 0x41 0x00 becomes 'A'. The loop needs a full
    // pair, so an odd last byte is dropped.
    for (size_t i = 0; i + 1 < value.data.size(); i += 2) {
        text.push_back(static_cast<char16_t>(value.data[i] | (value.data[i + 1] << 8)));
    }
    // Text values are usually stored with their terminator, which would otherwise end up inside
    // the returned string.
    while (!text.empty() && text.back() == 0) {
        text.pop_back();
    }
    return ToUtf8(text);
}

std::vector<std::string> RegistryValueNames(HKEY root, const std::string& path) {
    std::vector<std::string> names;
    auto it = R().keys.find(RootPath(root, path));
    if (it != R().keys.end()) {
        for (const Value& value : it->second.values) {
            names.push_back(ToUtf8(value.name));
        }
    }
    return names;
}

// Sets up state directly: missing keys are made, and neither the token nor injected faults are
// consulted, so machine values can be put in place for an unelevated run. An existing value keeps
// its position and the spelling of its name.
void SetRegistryValue(HKEY root, const std::string& path, const std::string& name, const RegistryData& value) {
    std::u16string key = RootPath(root, path);
    MakeKeys(key);
    std::u16string wide = ToWide(name);
    Value* found = FindValue(R().keys[key], wide.c_str());
    if (found != nullptr) {
        found->type = value.type;
        found->data = value.data;
    } else {
        R().keys[key].values.push_back({wide, value.type, value.data});
    }
}

// Counts handles that were handed out and not closed, across Reset() too; the roots are not among
// them.
unsigned OpenRegistryKeyCount() {
    return static_cast<unsigned>(H().open.size());
}

namespace detail {

// Handles left open keep their paths, and work again once a key is created at the same path.
void ResetRegistry() {
    R() = Tree();
}

FARPROC RegistryExport(const char* name) {
    struct Export {
        const char* name;
        void* function;
    };
    static const Export EXPORTS[] = {
        {"RegCreateKeyExW", reinterpret_cast<void*>(&RegCreateKeyExW)},
        {"RegOpenKeyExW", reinterpret_cast<void*>(&RegOpenKeyExW)},
        {"RegSetValueExW", reinterpret_cast<void*>(&RegSetValueExW)},
        {"RegQueryValueExW", reinterpret_cast<void*>(&RegQueryValueExW)},
        {"RegDeleteValueW", reinterpret_cast<void*>(&RegDeleteValueW)},
        {"RegDeleteKeyW", reinterpret_cast<void*>(&RegDeleteKeyW)},
        {"RegCloseKey", reinterpret_cast<void*>(&RegCloseKey)},
    };
    // The comparison is exact, case included; null means that no such export is offered.
    for (const Export& item : EXPORTS) {
        if (std::strcmp(item.name, name) == 0) {
            return reinterpret_cast<FARPROC>(item.function);
        }
    }
    return nullptr;
}

}  // namespace detail
}  // namespace host

LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR, DWORD options, REGSAM access,
                        LPSECURITY_ATTRIBUTES, PHKEY result, LPDWORD disposition) {
    LSTATUS status = ERROR_SUCCESS;
    // The fault check comes before the arguments are looked at, so calls with bad arguments are
    // numbered as well.
    if (host::Injected(host::Op::RegCreateKey, &status)) {
        return status;
    }
    std::u16string parent;
    REGSAM parentAccess = 0;
    if (result == nullptr || reserved != 0 || options != REG_OPTION_NON_VOLATILE) {
        return ERROR_INVALID_PARAMETER;
    }
    if (!host::PathOf(key, &parent, &parentAccess)) {
        return ERROR_INVALID_HANDLE;
    }
    std::u16string path;
    // A null subkey is refused here, although RegOpenKeyExW takes it as the parent itself. An
    // empty string passes and names the parent.
    if (subKey == nullptr || !host::JoinKey(parent, subKey, &path)) {
        return ERROR_BAD_PATHNAME;
    }
    // Must be read before MakeKeys, after which the key exists in either case; both the permission
    // tests and the disposition depend on it.
    bool exists = host::R().keys.count(path) != 0;
    // A new key needs the create right on the parent handle and, below the machine root, an
    // elevated token. Neither is asked for when the key is already there.
    if (!exists && ((parentAccess & KEY_CREATE_SUB_KEY) == 0 ||
                    (host::IsMachine(path) && !host::detail::TokenIsElevated()))) {
        return ERROR_ACCESS_DENIED;
    }
    // An unelevated caller may still open an existing machine key through this call, as long as it
    // does not ask to set values.
    if (exists && host::IsMachine(path) && !host::detail::TokenIsElevated() && (access & KEY_SET_VALUE)) {
        return ERROR_ACCESS_DENIED;
    }
    host::MakeKeys(path);
    if (disposition != nullptr) {
        *disposition = exists ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
    }
    *result = host::AddHandle(path, access);
    return ERROR_SUCCESS;
}

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY result) {
    LSTATUS status = ERROR_SUCCESS;
    if (host::Injected(host::Op::RegOpenKey, &status)) {
        return status;
    }
    std::u16string parent;
    REGSAM parentAccess = 0;
    if (result == nullptr || options != 0) {
        return ERROR_INVALID_PARAMETER;
    }
    if (!host::PathOf(key, &parent, &parentAccess)) {
        return ERROR_INVALID_HANDLE;
    }
    std::u16string path;
    if (!host::JoinKey(parent, subKey, &path)) {
        return ERROR_BAD_PATHNAME;
    }
    if (host::R().keys.count(path) == 0) {
        return ERROR_FILE_NOT_FOUND;
    }
    // Reading machine keys is open to everyone; asking for the right to write or delete is refused
    // at the open, not at the later use.
    if (host::IsMachine(path) && !host::detail::TokenIsElevated() && (access & (KEY_SET_VALUE | DELETE))) {
        return ERROR_ACCESS_DENIED;
    }
    *result = host::AddHandle(path, access);
    return ERROR_SUCCESS;
}

LSTATUS RegSetValueExW(HKEY handle, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD bytes) {
    LSTATUS status = ERROR_SUCCESS;
    if (host::Injected(host::Op::RegSetValue, &status)) {
        return status;
    }
    host::Key* key = nullptr;
    std::u16string path;
    if ((status = host::KeyOf(handle, KEY_SET_VALUE, &key, &path)) != ERROR_SUCCESS) {
        return status;
    }
    if (reserved != 0 || (data == nullptr && bytes != 0)) {
        return ERROR_INVALID_PARAMETER;
    }
    // Tested on each write besides the handle's access: a root handle carries every right, and
    // SetElevated may have changed the token since the key was opened.
    if (host::IsMachine(path) && !host::detail::TokenIsElevated()) {
        return ERROR_ACCESS_DENIED;
    }
    // The bytes are copied, so the caller's buffer is free after the call. Null data with a length
    // of 0 gives an empty value.
    std::vector<BYTE> copy(data, data + bytes);
    host::Value* found = host::FindValue(*key, name);
    if (found != nullptr) {
        found->type = type;
        found->data = copy;
    } else {
        key->values.push_back({name != nullptr ? std::u16string(name) : std::u16string(), type, copy});
    }
    return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExW(HKEY handle, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD bytes) {
    LSTATUS status = ERROR_SUCCESS;
    if (host::Injected(host::Op::RegQueryValue, &status)) {
        return status;
    }
    host::Key* key = nullptr;
    std::u16string path;
    if ((status = host::KeyOf(handle, KEY_QUERY_VALUE, &key, &path)) != ERROR_SUCCESS) {
        return status;
    }
    // Ensures that the size can be read below whenever there is a buffer.
    if (reserved != nullptr || (data != nullptr && bytes == nullptr)) {
        return ERROR_INVALID_PARAMETER;
    }
    host::Value* found = host::FindValue(*key, name);
    if (found == nullptr) {
        return ERROR_FILE_NOT_FOUND;
    }
    if (type != nullptr) {
        *type = found->type;
    }
    DWORD size = static_cast<DWORD>(found->data.size());
    // A buffer that is too small gets nothing, only the size it needs: a value of 10 bytes with
    // room for 4 sets the size to 10 and returns ERROR_MORE_DATA. Null data skips this test and is
    // the way to ask for the size alone. The type has been reported by now in both cases.
    if (data != nullptr && *bytes < size) {
        *bytes = size;
        return ERROR_MORE_DATA;
    }
    if (data != nullptr) {
        std::memcpy(data, found->data.data(), size);
    }
    if (bytes != nullptr) {
        *bytes = size;
    }
    return ERROR_SUCCESS;
}

LSTATUS RegDeleteValueW(HKEY handle, LPCWSTR name) {
    LSTATUS status = ERROR_SUCCESS;
    if (host::Injected(host::Op::RegDeleteValue, &status)) {
        return status;
    }
    host::Key* key = nullptr;
    std::u16string path;
    if ((status = host::KeyOf(handle, KEY_SET_VALUE, &key, &path)) != ERROR_SUCCESS) {
        return status;
    }
    if (host::IsMachine(path) && !host::detail::TokenIsElevated()) {
        return ERROR_ACCESS_DENIED;
    }
    host::Value* found = host::FindValue(*key, name);
    if (found == nullptr) {
        return ERROR_FILE_NOT_FOUND;
    }
    // Turns the pointer back into an index, which works because the vector is contiguous: the
    // third value is at begin() + 2. The values after it move up and keep their order.
    key->values.erase(key->values.begin() + (found - key->values.data()));
    return ERROR_SUCCESS;
}

LSTATUS RegDeleteKeyW(HKEY handle, LPCWSTR subKey) {
    LSTATUS status = ERROR_SUCCESS;
    if (host::Injected(host::Op::RegDeleteKey, &status)) {
        return status;
    }
    std::u16string parent;
    REGSAM access = 0;
    // The parent handle's access is fetched only because PathOf returns it; it has no say in the
    // deletion.
    if (!host::PathOf(handle, &parent, &access)) {
        return ERROR_INVALID_HANDLE;
    }
    std::u16string path;
    // Windows refuses to delete a root, and a subkey must be named.
    if (subKey == nullptr || subKey[0] == 0 || !host::JoinKey(parent, subKey, &path)) {
        return ERROR_BAD_PATHNAME;
    }
    if (host::R().keys.count(path) == 0) {
        return ERROR_FILE_NOT_FOUND;
    }
    // Children must be deleted first, from the bottom up, or they would be left without a parent.
    if (host::HasSubkeys(path) || (host::IsMachine(path) && !host::detail::TokenIsElevated())) {
        return ERROR_ACCESS_DENIED;
    }
    // Handles still open on the key stay in the table and must still be closed; calls through them
    // now get ERROR_KEY_DELETED.
    host::R().keys.erase(path);
    return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY key) {
    LSTATUS status = ERROR_SUCCESS;
    if (host::Injected(host::Op::RegCloseKey, &status)) {
        return status;
    }
    // The roots were never opened, so closing them succeeds and changes nothing. Closing another
    // handle twice gives ERROR_INVALID_HANDLE the second time.
    if (key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER) {
        return ERROR_SUCCESS;
    }
    return host::H().open.erase(reinterpret_cast<uintptr_t>(key)) != 0 ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}
