// The environment and the wide message box of the host stand-in: ExpandEnvironmentStringsW
// over a table that tests fill, and MessageBoxW recorded like MessageBoxA.
#include "standin/stand_in_state.h"

#include <map>

namespace host {
namespace {

// Only the 26 ASCII letters fold, by the fixed distance of 32 (u'b' is 98, u'B' is 66); other
// units pass unchanged.
char16_t Upper(char16_t unit) {
    return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - 32) : unit;
}

// SetEnvironmentValue and the lookup in ExpandEnvironmentStringsW both go through this, so "Path"
// and "PATH" name the same entry.
std::u16string Key(const std::u16string& name) {
    std::u16string key;
    for (char16_t unit : name) key.push_back(Upper(unit));
    return key;
}

std::map<std::u16string, std::u16string>& Values() {
    static std::map<std::u16string, std::u16string> values;
    return values;
}

}  // namespace

void SetEnvironmentValue(const std::u16string& name, const std::u16string& value) {
    Values()[Key(name)] = value;
}

namespace detail {
void ResetEnvironment() {
    Values().clear();
}
}  // namespace detail
}  // namespace host

DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size) {
    if (host::detail::InjectFault(host::Op::ExpandEnvironmentStrings)) {
        return 0;
    }
    if (source == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string text(source, host::detail::WideLength(source));
    std::u16string out;
    size_t at = 0;
    // Each round handles one %name% pair. A value is appended as it is and not scanned again, so a
    // % inside it expands nothing. With TEMP set to "t", "%NO%TEMP%" first yields "%NO", then the
    // second % opens TEMP, and the result is "%NOt".
    while (at < text.size()) {
        size_t open = text.find(u'%', at);
        size_t close = open == std::u16string::npos ? open : text.find(u'%', open + 1);
        // Without a second % no name is complete, so the rest, a lone % included, is copied as it
        // stands.
        if (close == std::u16string::npos) {
            out += text.substr(at);
            break;
        }
        out += text.substr(at, open - at);
        auto found = host::Values().find(host::Key(text.substr(open + 1, close - open - 1)));
        if (found != host::Values().end()) {
            out += found->second;
            at = close + 1;
        } else {
            // An unknown name stays, and its closing % may open the next one.
            out += text.substr(open, close - open);
            at = close;
        }
    }
    // The count includes the terminator and is returned even when nothing was written. A result
    // above the given size means that the buffer was left untouched.
    DWORD needed = static_cast<DWORD>(out.size() + 1);
    if (destination != nullptr && size >= needed) {
        for (size_t i = 0; i < out.size(); ++i) destination[i] = out[i];
        destination[out.size()] = 0;
    }
    return needed;
}

int MessageBoxW(HWND, LPCWSTR text, LPCWSTR caption, UINT style) {
    host::MessageBoxRecord box;
    box.text = text != nullptr ? host::ToUtf8(std::u16string(text, host::detail::WideLength(text))) : "";
    box.caption = caption != nullptr ? host::ToUtf8(std::u16string(caption, host::detail::WideLength(caption))) : "Error";
    box.style = style;
    host::detail::MutableRecords().boxes.push_back(box);
    return 1;  // IDOK
}
