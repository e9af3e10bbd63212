// The product's options: each value is checked here, the rest (names, targets among the
// files) by the manifest writer, which applies the runtime's rules.
#include "tools/qelpack/product_options.h"

#include <cstdio>

namespace qelpack {

namespace {

std::string Upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 32);
    }
    return text;
}

}  // namespace

void ApplyProductOptions(const Arguments& args, writer::ManifestInfo& manifest, writer::ManifestProductInfo& product) {
    if (args.Has("--company")) product.publisher = args.Last("--company");
    if (args.Has("--url")) product.url = args.Last("--url");
    if (args.Has("--scope")) {
        const std::string scope = args.Last("--scope");
        if (scope != "machine" && scope != "user") {
            throw UsageError("--scope", "unknown scope '" + scope + "' (machine or user)");
        }
        product.userScope = scope == "user";
        if (product.userScope && !args.Has("--install-dir")) {
            // The runtime asks the shell for the user's local application data folder.
            manifest.installDir = "%LOCALAPPDATA%\\Programs\\" + manifest.productName;
        }
    }
    if (args.Has("--product-id")) {
        product.productId = Upper(args.Last("--product-id"));
        if (!writer::IsProductIdText(product.productId)) {
            throw UsageError("--product-id", "malformed product id '" + args.Last("--product-id") +
                                                 "' (expected {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX})");
        }
    } else {
        product.productId = writer::DeriveProductId(product.publisher, manifest.productName);
    }
    if (args.Has("--shortcut")) {
        for (const std::string& value : args.values.at("--shortcut")) {
            const size_t equals = value.find('=');
            if (equals == std::string::npos || equals == 0 || equals + 1 == value.size()) {
                throw UsageError("--shortcut", "malformed '" + value + "' (expected NAME=path\\in\\archive.exe)");
            }
            product.shortcuts.push_back(
                {false, value.substr(0, equals), writer::ManifestPathOf(value.substr(equals + 1))});
        }
    }
    if (args.Has("--desktop-shortcut")) {
        for (const std::string& value : args.values.at("--desktop-shortcut")) {
            // NAME names a Start-menu shortcut whose program it starts too; NAME=path its own.
            const size_t equals = value.find('=');
            std::string name = value.substr(0, equals);
            std::string target;
            if (equals != std::string::npos) {
                target = writer::ManifestPathOf(value.substr(equals + 1));
            } else {
                for (const writer::ManifestProductInfo::Shortcut& shortcut : product.shortcuts) {
                    if (!shortcut.desktop && shortcut.name == name) target = shortcut.target;
                }
            }
            if (name.empty() || target.empty()) {
                throw UsageError("--desktop-shortcut", "'" + value +
                                                           "' names no --shortcut (give NAME of one, or NAME=path)");
            }
            product.shortcuts.push_back({true, name, target});
        }
    }
}

void NoteDerivedProductId(const Arguments& args, const writer::ManifestProductInfo& product) {
    if (args.Has("--product-id") || product.productId.empty()) return;
    std::fprintf(stderr,
                 "qelpack: product id %s, derived from the publisher and the product name; keep it the same for "
                 "every version (--product-id %s), so that each one upgrades the last\n",
                 product.productId.c_str(), product.productId.c_str());
}

}  // namespace qelpack
