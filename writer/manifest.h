// The manifest of an installation archive: the first entry of `.qelarch` (id
// FFFFFFFF:FFFF0001), UTF-8 text lines that name the product, its default installation
// folder and, for each file the runtime installs, its entry id, relative path, size and
// CRC-32. docs/format.md describes the lines; the runtime's reader checks every field.
#pragma once

#include "writer/package_writer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace writer {

static const char MANIFEST_FORMAT_LINE[] = "QEL-MANIFEST 1";
static const char DEFAULT_INSTALL_ROOT[] = "%ProgramFiles%\\";

struct ManifestInfo {
    std::string productName;     // UTF-8, no control characters
    std::string productVersion;  // A.B.C.D, each part 0-65535
    std::string installDir;      // UTF-8; %NAME% expanded on the target
    // Folders the runtime makes though no file lies in them (manifest paths).
    std::vector<std::string> folders;
    uint64_t licenceSize = 0;    // bytes of the licence entry that follows the manifest; 0: none
    std::string runAfter = {};   // a listed file's path that the window offers to start, or empty
};

// The product lines of the manifest; all empty for a manifest without them.
struct ManifestProductInfo {
    std::string productId;       // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}, upper-case digits
    std::string publisher;
    std::string url;
    bool userScope = false;      // scope user; else machine
    struct Shortcut {
        bool desktop;            // on the desktop; else in the Start menu's product folder
        std::string name;        // the link's file name without ".lnk"
        std::string target;      // a manifest path among the files
    };
    std::vector<Shortcut> shortcuts;
};

// One installed file: its entry and its path relative to the installation folder (UTF-8,
// '\' between the parts).
struct ManifestFile {
    const Entry* entry;
    std::string path;
};

// The manifest's text. Throws InstallerError (Options) for a field that the runtime would
// refuse: a control character or malformed UTF-8 in a text, a malformed version.
std::string ManifestText(const ManifestInfo& info, const std::vector<ManifestFile>& files,
                         const ManifestProductInfo& product = {});

// The manifest as an archive entry: reserved attributes, the newest time among the files.
Entry MakeManifestEntry(const ManifestInfo& info, const std::vector<ManifestFile>& files,
                        const ManifestProductInfo& product = {});

// The licence agreement as the archive entry that follows the manifest (UTF-8 text, a byte
// order mark dropped). Throws InstallerError (Options) for text that is not UTF-8, empty or
// over the runtime's limit.
Entry MakeLicenceEntry(const std::vector<uint8_t>& text);

// A.B.C.D with each part a decimal of 0-65535 in its plain form: no sign, blanks or leading zeros.
bool ParseFourPartVersion(const std::string& text);

// {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX} with upper-case hexadecimal digits.
bool IsProductIdText(const std::string& text);
// A product id that stays the same for the same publisher and product name.
std::string DeriveProductId(const std::string& publisher, const std::string& productName);

// A relative host path as a manifest path: '/' becomes '\', a leading "./" goes.
std::string ManifestPathOf(const std::string& relative);

}  // namespace writer
