// What qelpack list shows of an installer's branding: the version resource's strings that
// Explorer and the elevation prompt show, and its fixed versions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qelpack {

struct BrandingInfo {
    std::vector<std::pair<std::string, std::string>> strings;  // key and UTF-8 value, those present
    bool hasFixedVersions = false;
    uint64_t productVersion = 0;
    uint64_t fileVersion = 0;
};

// From the version resource block (size bytes), through the checked walk.
BrandingInfo ReadBrandingInfo(const uint8_t* block, size_t size);

// Lines for the text listing ("  version resource KEY: "VALUE"") and members for the JSON
// object (",\"branding\":{...}"); JSON strings come from the caller's quoting function.
std::string BrandingLines(const BrandingInfo& info);
std::string BrandingJson(const BrandingInfo& info, std::string (*quote)(const std::string&));

}  // namespace qelpack
