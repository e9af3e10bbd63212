// Each product line is taken only when the next line starts with its key, so every one of
// them may be missing; what is there is checked as strictly as the rest of the manifest.
#include "runtime/product.h"

#include "base/heap.h"
#include "runtime/lines.h"
#include "runtime/paths.h"

namespace {

// True when the text at at (up to end) starts with key and a blank.
bool StartsWithKey(LPCWSTR at, LPCWSTR end, const char* key) {
    for (DWORD i = 0; key[i] != 0; ++i, ++at) {
        if (at >= end || *at != static_cast<WCHAR>(key[i])) {
            return false;
        }
    }
    return at < end && *at == ' ';
}

// The line after "key " when the next line has that key: its value and length; null when
// the next line is another one (the cursor stays) or the text ends.
LPWSTR TakeKeyed(TextLines* lines, const char* key, DWORD* rest) {
    if (!StartsWithKey(lines->at, lines->end, key)) {
        return nullptr;
    }
    TextLines saved = *lines;
    DWORD length = 0;
    LPWSTR line = NextTextLine(lines, &length);
    if (line == nullptr) {
        *lines = saved;
        return nullptr;
    }
    return TextAfterKey(line, length, key, rest);
}

DWORD ParseShortcut(LPWSTR value, DWORD length, ManifestShortcut* shortcut) {
    static const char* const PLACES[] = {"programs", "desktop"};
    for (DWORD place = 0; place < 2; ++place) {
        DWORD rest = 0;
        LPWSTR text = TextAfterKey(value, length, PLACES[place], &rest);
        if (text == nullptr) {
            continue;
        }
        DWORD bar = 0;
        while (bar < rest && text[bar] != '|') {
            ++bar;
        }
        // The name is one file name (a part of a safe path holds no '\' and no '|').
        bool nameSound = bar > 0 && bar < rest && IsSafeRelativePath(text, bar);
        for (DWORD i = 0; nameSound && i < bar; ++i) {
            nameSound = text[i] != '\\';
        }
        if (!nameSound || !IsSafeRelativePath(text + bar + 1, rest - bar - 1)) {
            return ERROR_INVALID_DATA;
        }
        text[bar] = 0;
        shortcut->place = place == 0 ? SHORTCUT_PROGRAMS : SHORTCUT_DESKTOP;
        shortcut->name = text;
        shortcut->target = text + bar + 1;
        return 0;
    }
    return ERROR_INVALID_DATA;
}

}  // namespace

DWORD ParseProductLines(LPWSTR* at, LPWSTR end, ManifestProduct* product) {
    ManifestProduct empty = {};
    *product = empty;
    product->publisher = WIDE("");
    product->url = WIDE("");
    TextLines lines = {*at, end};
    DWORD rest = 0;
    LPWSTR value = TakeKeyed(&lines, "product-id", &rest);
    if (value != nullptr) {
        if (!IsGuidText(value, rest)) {
            return ERROR_INVALID_DATA;
        }
        product->productId = value;
    }
    if ((value = TakeKeyed(&lines, "publisher", &rest)) != nullptr) {
        if (!IsPlainTextValue(value, rest)) {
            return ERROR_INVALID_DATA;
        }
        product->publisher = value;
    }
    if ((value = TakeKeyed(&lines, "url", &rest)) != nullptr) {
        if (!IsPlainTextValue(value, rest)) {
            return ERROR_INVALID_DATA;
        }
        product->url = value;
    }
    if ((value = TakeKeyed(&lines, "scope", &rest)) != nullptr) {
        if (IsLineOf(value, rest, "user")) {
            product->scope = SCOPE_USER;
        } else if (!IsLineOf(value, rest, "machine")) {
            return ERROR_INVALID_DATA;
        }
    }
    DWORD count = 0;
    for (LPCWSTR scan = lines.at; scan < end; ++scan) {
        count += scan[0] == '\n' ? 1 : 0;
    }
    for (;;) {
        if (!StartsWithKey(lines.at, lines.end, "shortcut")) {
            break;
        }
        if (product->shortcuts == nullptr) {
            product->shortcuts = static_cast<ManifestShortcut*>(AllocZeroed((count + 1) * sizeof(ManifestShortcut)));
            if (product->shortcuts == nullptr) {
                return ERROR_NOT_ENOUGH_MEMORY;
            }
        }
        if ((value = TakeKeyed(&lines, "shortcut", &rest)) == nullptr) {
            return ERROR_INVALID_DATA;
        }
        DWORD result = ParseShortcut(value, rest, &product->shortcuts[product->shortcutCount]);
        if (result != 0) {
            return result;
        }
        ++product->shortcutCount;
    }
    // Scope and shortcuts belong to a product the record can name.
    if (product->productId == nullptr &&
        (product->scope != SCOPE_MACHINE || product->shortcutCount != 0 || product->url[0] != 0 ||
         product->publisher[0] != 0)) {
        return ERROR_INVALID_DATA;
    }
    *at = lines.at;
    return 0;
}

void FreeManifestProduct(ManifestProduct* product) {
    FreeBlock(product->shortcuts);
    ManifestProduct empty = {};
    *product = empty;
}
