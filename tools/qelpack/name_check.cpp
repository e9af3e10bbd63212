// The part rules (IsSafeName, IsDeviceName) and the clash check (CheckNamesApart) are the
// runtime's own calls from runtime/paths.h; this module only turns their verdicts into
// messages that name the files.
#include "tools/qelpack/name_check.h"

#include "host/text.h"
#include "runtime/paths.h"

#include <algorithm>
#include <cctype>

namespace qelpack {

namespace {

std::u16string Wide(const std::string& text) {
    std::u16string wide;
    textconv::Utf8ToUtf16(text, wide);
    return wide;
}

LPCWSTR Units(const std::u16string& text) {
    return reinterpret_cast<LPCWSTR>(text.c_str());
}

// Why Windows cannot hold the part; "" when it can.
std::string PartFault(const std::string& part) {
    const std::u16string wide = Wide(part);
    const DWORD length = static_cast<DWORD>(wide.size());
    if (part.empty()) return "an empty name (a path must be relative, without doubled or trailing '/')";
    if (IsSafeName(Units(wide), length)) return "";
    if (IsDeviceName(Units(wide), length)) {
        return "'" + part + "' is a device name on Windows (CON, PRN, AUX, NUL, COM0-9, LPT0-9, CONIN$, CONOUT$, "
               "with any extension); rename it";
    }
    for (char16_t unit : wide) {
        if (IsForbidden(unit)) {
            std::string shown = unit < 0x20 ? "a control character" : std::string("'") + static_cast<char>(unit) + "'";
            return "'" + part + "' holds " + shown + ", which a Windows name cannot; rename it";
        }
    }
    return "'" + part + "' ends in a " + std::string(part.back() == '.' ? "dot" : "blank") +
           ", which Windows drops from a name; rename it";
}

struct ClashContext {
    const std::vector<NamedItem>* items;
    std::vector<FileError>* refusals;
};

void TellClash(void* context, DWORD index, DWORD other, NameClash kind) {
    const ClashContext& c = *static_cast<ClashContext*>(context);
    const NamedItem& item = (*c.items)[index];
    const NamedItem& met = (*c.items)[other];
    std::string message;
    switch (kind) {
    case NAMES_FILE_AND_FOLDER:
        message = "a file and a folder of one name on Windows, where case does not count: it meets " + met.shown +
                  "; rename one of them";
        break;
    case NAMES_FOLDER_SPELLINGS:
        message = "its folder is spelled otherwise in " + met.shown +
                  "; on Windows, where case does not count, both are one folder; use one spelling";
        break;
    default:
        message = "one name with " + met.shown + " on Windows, where case does not count; rename one of them";
        break;
    }
    c.refusals->push_back(FileError(item.file, item.lead + message));
}

}  // namespace

std::vector<FileError> NameRefusals(const std::vector<NamedItem>& items) {
    std::vector<FileError> refusals;
    std::vector<std::u16string> names;
    std::vector<size_t> indices;  // into items, for the names that pass the part rules
    for (const NamedItem& item : items) {
        std::string fault;
        size_t begin = 0;
        while (fault.empty() && begin <= item.parts.size()) {
            size_t end = item.parts.find('/', begin);
            if (end == std::string::npos) end = item.parts.size();
            fault = PartFault(item.parts.substr(begin, end - begin));
            begin = end + 1;
        }
        std::u16string name = Wide(item.parts);
        for (char16_t& unit : name) {
            if (unit == u'/') unit = u'\\';
        }
        if (fault.empty() && !IsSafeRelativePath(Units(name), static_cast<DWORD>(name.size()))) {
            fault = "its path is " + std::to_string(name.size()) + " UTF-16 units long; the runtime takes at most " +
                    std::to_string(RELATIVE_PATH_LIMIT);
        }
        if (!fault.empty()) {
            refusals.push_back(FileError(item.file, item.lead + fault));
            continue;
        }
        names.push_back(name);
        indices.push_back(&item - items.data());
    }
    std::vector<NamedPath> set;
    for (size_t i = 0; i < names.size(); ++i) {
        set.push_back({Units(names[i]), static_cast<DWORD>(names[i].size()), items[indices[i]].folder});
    }
    std::vector<NamedItem> passed;
    for (size_t index : indices) passed.push_back(items[index]);
    ClashContext context = {&passed, &refusals};
    if (CheckNamesApart(set.data(), static_cast<DWORD>(set.size()), TellClash, &context) == ERROR_NOT_ENOUGH_MEMORY) {
        throw std::bad_alloc();
    }
    return refusals;
}

const std::vector<std::pair<std::string, std::string>>& KnownFolderVariables() {
    static const std::vector<std::pair<std::string, std::string>> known = {
        {"ProgramFiles", "C:\\Program Files"},
        {"ProgramFiles(x86)", "C:\\Program Files (x86)"},
        {"ProgramW6432", "C:\\Program Files"},
        {"CommonProgramFiles", "C:\\Program Files\\Common Files"},
        {"CommonProgramFiles(x86)", "C:\\Program Files (x86)\\Common Files"},
        {"ProgramData", "C:\\ProgramData"},
        {"ALLUSERSPROFILE", "C:\\ProgramData"},
        {"PUBLIC", "C:\\Users\\Public"},
        {"SystemDrive", "C:"},
        {"SystemRoot", "C:\\Windows"},
        {"windir", "C:\\Windows"},
        {"USERPROFILE", "C:\\Users\\User"},
        {"APPDATA", "C:\\Users\\User\\AppData\\Roaming"},
        {"LOCALAPPDATA", "C:\\Users\\User\\AppData\\Local"},
        {"TEMP", "C:\\Users\\User\\AppData\\Local\\Temp"},
        {"TMP", "C:\\Users\\User\\AppData\\Local\\Temp"},
    };
    return known;
}

bool ExpandKnownFolders(const std::string& text, std::string& expanded, std::string& unknown) {
    expanded.clear();
    for (size_t at = 0; at < text.size();) {
        const size_t close = text[at] == '%' ? text.find('%', at + 1) : std::string::npos;
        if (close == std::string::npos) {
            expanded += text[at++];
            continue;
        }
        const std::string name = text.substr(at + 1, close - at - 1);
        bool found = false;
        for (const auto& variable : KnownFolderVariables()) {
            // Environment names are case-insensitive on Windows.
            if (variable.first.size() == name.size() &&
                std::equal(name.begin(), name.end(), variable.first.begin(),
                           [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
                expanded += variable.second;
                found = true;
            }
        }
        if (!found) {
            unknown = name;
            return false;
        }
        at = close + 1;
    }
    return true;
}

std::vector<std::string> LongPathWarnings(const std::vector<NamedItem>& items, const std::string& installDir) {
    std::vector<std::string> warnings;
    std::string folder;
    std::string unknown;
    if (!ExpandKnownFolders(installDir, folder, unknown)) return warnings;
    const size_t folderUnits = Wide(folder).size();
    for (const NamedItem& item : items) {
        const size_t units = folderUnits + 1 + Wide(item.parts).size();
        // A path and its NUL must fit in MAX_PATH for the calls without the long form.
        if (units > MAX_PATH - 1) {
            warnings.push_back(item.file + ": " + item.lead + std::to_string(units) + " units under " + folder +
                               ", longer than Windows allows (" + std::to_string(MAX_PATH - 1) + ")");
        }
    }
    return warnings;
}

}  // namespace qelpack
