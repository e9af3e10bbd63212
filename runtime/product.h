// The product lines of the manifest: who the product is across versions (its id, publisher,
// web page), for whom it installs (the scope) and the shortcuts it asks for. They stand
// between `install-dir` and `total-size`, each optional, in a fixed order, so that a
// manifest written before they existed reads as a product without an id: installed as
// before, with no record, no upgrade and no uninstaller.
#pragma once

#include "platform/win32.h"
#include "runtime/record.h"

struct ManifestShortcut {
    ShortcutPlace place;
    LPCWSTR name;    // the link's file name without ".lnk"
    LPCWSTR target;  // a manifest path of the program it starts
};

struct ManifestProduct {
    LPCWSTR productId;  // null for a manifest without one
    LPCWSTR publisher;  // "" when there is none
    LPCWSTR url;        // "" when there is none
    InstallScope scope;
    DWORD shortcutCount;
    ManifestShortcut* shortcuts;  // owned
};

// Reads the product lines at the cursor (the line after `install-dir`) into product, which
// points into the text, and leaves the cursor after them. Returns 0, ERROR_INVALID_DATA for a
// line out of form, 8 for memory.
DWORD ParseProductLines(LPWSTR* at, LPWSTR end, ManifestProduct* product);
void FreeManifestProduct(ManifestProduct* product);
