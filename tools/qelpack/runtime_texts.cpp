// The options are read by the runtime's own parser (ParseRuntimeOptions) and the folder
// judged by its own rule (IsFullPath), over the known folders of name_check.
#include "tools/qelpack/runtime_texts.h"

#include "tools/qelpack/name_check.h"

#include "host/text.h"
#include "runtime/options.h"
#include "runtime/paths.h"

#include <new>

namespace qelpack {

namespace {

std::string Utf8(LPCWSTR text) {
    std::u16string wide;
    for (; text != nullptr && *text != 0; ++text) wide.push_back(*text);
    return textconv::Utf16ToUtf8(wide);
}

std::string FolderFault(const std::string& folder, const std::string& what) {
    std::string expanded;
    std::string unknown;
    if (!ExpandKnownFolders(folder, expanded, unknown)) {
        std::string known;
        for (const auto& variable : KnownFolderVariables()) known += (known.empty() ? "%" : ", %") + variable.first + "%";
        return what + " '" + folder + "' uses %" + unknown + "%, which is not a known folder (" + known + ")";
    }
    std::u16string wide;
    if (!textconv::Utf8ToUtf16(expanded, wide) || wide.size() < 3 ||
        !IsFullPath(reinterpret_cast<LPCWSTR>(wide.c_str()))) {
        return what + " '" + folder + "' is not a full path" + (expanded != folder ? " once expanded ('" + expanded + "')" : "") +
               "; give a drive (C:\\...), a share (\\\\server\\share\\...) or a known folder such as %ProgramFiles%\\...";
    }
    return "";
}

}  // namespace

std::string InstallDirFault(const std::string& installDir) {
    return FolderFault(installDir, "the installation folder");
}

std::string RuntimeOptionsFault(const std::string& text) {
    std::u16string line;
    if (!textconv::Utf8ToUtf16("setup.exe " + text + " /d:\"setup.exe\"", line)) return "not UTF-8";
    RuntimeOptions options;
    const DWORD result = ParseRuntimeOptions(reinterpret_cast<LPCWSTR>(line.c_str()), &options);
    std::string fault;
    if (result == ERROR_NOT_ENOUGH_MEMORY) {
        FreeRuntimeOptions(&options);
        throw std::bad_alloc();
    }
    if (result != 0) {
        const std::string token = Utf8(options.faultToken);
        switch (options.fault) {
        case OPTIONS_EMPTY_VALUE: fault = "the runtime refuses '" + token + "': an option without a value"; break;
        case OPTIONS_BAD_QUOTES: fault = "the runtime refuses '" + token + "': unbalanced quotes"; break;
        default: fault = "the runtime refuses '" + token + "': not one of its options (/S, /DIR=, /LOG=, /?)"; break;
        }
        // A blank inside an unquoted value cuts the option in two: show the quoted form.
        const size_t at = text.find(" " + token);
        if (options.fault == OPTIONS_UNKNOWN && at != std::string::npos) {
            const size_t start = text.rfind('/', at);
            const std::string head = start == std::string::npos ? "" : text.substr(start, at - start);
            const size_t equals = head.find('=');
            if (equals != std::string::npos && head.find('"') == std::string::npos) {
                const size_t end = text.find(' ', at + 1);
                const std::string value = text.substr(start + equals + 1, (end == std::string::npos ? text.size() : end) -
                                                                              start - equals - 1);
                fault += "; a value with blanks is quoted: " + head.substr(0, equals + 1) + "\"" + value + "\"";
            }
        }
    } else if (options.folder != nullptr) {
        fault = FolderFault(Utf8(options.folder), "/DIR=");
    }
    FreeRuntimeOptions(&options);
    return fault;
}

}  // namespace qelpack
