// Branding of the loader image (host only): the strings and fixed versions of its version
// resource and its icon group, set before the installer is written. The resource tree is
// read whole, changed, and laid out anew in a section of its own (writer/resource_section),
// so texts of any length and icons of any size fit; everything else in the version
// resource, the Arguments room and PackageCode among it, is kept node for node.
#pragma once

#include "host/resource_tree.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace writer {

struct Branding {
    std::optional<std::string> productName;   // UTF-8 texts
    std::optional<std::string> company;
    std::optional<std::string> description;
    std::optional<std::string> copyright;
    std::optional<uint64_t> productVersion;   // (major << 48) | (minor << 32) | (build << 16) | revision
    std::optional<uint64_t> fileVersion;
    std::optional<std::vector<uint8_t>> icon;  // the bytes of a .ico file
    // The installer's file name: InternalName (without its extension) and OriginalFilename.
    std::optional<std::string> fileName;
    // The application manifest's requestedExecutionLevel: "asInvoker" for a per-user
    // installer, which needs no elevation; unset keeps the loader's (requireAdministrator).
    std::optional<std::string> executionLevel;

    bool Any() const;
};

// The resource type of application manifests.
static const uint32_t RT_MANIFEST_TYPE = 24;

// The loader's application manifest following the branding: the first assemblyIdentity's
// name (the product's letters and digits joined by dots, then ".Setup") and version, the
// description (--description, else the product name) and the requested execution level.
// Throws InstallerError (Loader) for a manifest without those parts.
std::string BrandApplicationManifest(const std::string& xml, const Branding& branding, const std::string& executionLevel);

// "A.B.C.D": one to four decimal numbers of 0 to 65535; the parts not given are 0 ("2.4"
// is 2.4.0.0).
bool ParseVersionText(const std::string& text, uint64_t& version);
std::string FormatVersionText(uint64_t version);

// One image of an icon file, with its directory entry's fields as the group entry keeps them.
struct IconImage {
    uint8_t width = 0;       // 0 means 256
    uint8_t height = 0;
    uint8_t colorCount = 0;
    uint8_t reserved = 0;
    uint16_t planes = 0;
    uint16_t bitCount = 0;
    std::vector<uint8_t> data;  // a PNG or a DIB with its mask
};

// The images of a .ico file. Throws InstallerError (Icon).
std::vector<IconImage> ParseIconFile(const std::vector<uint8_t>& file);

// The version resource block with the branding's strings set in every string table (added
// where missing) and its versions in the fixed information. Throws InstallerError (Loader
// for a resource that lacks what is to be set, Options for texts that cannot be stored).
std::vector<uint8_t> BrandVersionResource(const std::vector<uint8_t>& block, const Branding& branding);

// The first icon group replaced by one of images: its icons that no other group uses are
// removed, the new ones take the lowest free ids. A tree without a group gets one, id 1.
void ReplaceIconGroup(pe::ResourceTree& tree, const std::vector<IconImage>& images);


// The loader with the branding applied and its resource section rebuilt; the loader as it
// is when branding sets nothing. Throws InstallerError.
std::vector<uint8_t> BrandLoader(const std::vector<uint8_t>& loader, const Branding& branding);

}  // namespace writer
