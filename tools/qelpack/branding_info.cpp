// The branding strings and versions of a version resource, for qelpack list.
#include "tools/qelpack/branding_info.h"

#include "writer/branding.h"
#include "host/text.h"
#include "host/version_info.h"

namespace qelpack {

namespace {

// Takes the branding out of a version resource and renders it for two kinds of listing.
// ReadBrandingInfo looks up each of these keys in the block and fills a BrandingInfo, which
// BrandingLines turns into text lines and BrandingJson into JSON members. The order of this table
// is the order of the strings in both outputs.
const char16_t* const KEYS[] = {u"ProductName",    u"ProductVersion", u"CompanyName",
                                u"FileDescription", u"LegalCopyright", u"FileVersion"};

}  // namespace

BrandingInfo ReadBrandingInfo(const uint8_t* block, size_t size) {
    BrandingInfo info;
    for (const char16_t* key : KEYS) {
        pe::VersionString value;
        // A key the block lacks is left out, so strings may hold fewer pairs than KEYS, or none.
        if (!pe::FindVersionString(block, size, key, value)) continue;
        std::u16string text;
        // units counts 16-bit units, so unit i lies 2 * i bytes past valueOffset. A zero unit ends
        // the text early, which keeps a terminator within the count out of the output.
        for (size_t i = 0; i < value.units; ++i) {
            const char16_t unit = static_cast<char16_t>(pe::GetLe16(block, value.valueOffset + 2 * i));
            if (unit == 0) break;
            text.push_back(unit);
        }
        info.strings.push_back({textconv::Utf16ToUtf8(std::u16string(key)), textconv::Utf16ToUtf8(text)});
    }
    info.hasFixedVersions = pe::ReadFixedVersions(block, size, info.productVersion, info.fileVersion);
    return info;
}

std::string BrandingLines(const BrandingInfo& info) {
    std::string out;
    for (const auto& string : info.strings) {
        out += "  version resource " + string.first + ": \"" + string.second + "\"\n";
    }
    if (info.hasFixedVersions) {
        out += "  fixed versions: product " + writer::FormatVersionText(info.productVersion) + ", file " +
               writer::FormatVersionText(info.fileVersion) + "\n";
    }
    return out;
}

std::string BrandingJson(const BrandingInfo& info, std::string (*quote)(const std::string&)) {
    // Begins with a comma, so the caller must already have written a member. The three names are
    // there in any case: no strings give {}, no fixed versions give null.
    std::string out = ",\"versionStrings\":{";
    for (size_t i = 0; i < info.strings.size(); ++i) {
        out += (i ? "," : "") + quote(info.strings[i].first) + ":" + quote(info.strings[i].second);
    }
    out += "},\"fixedProductVersion\":" +
           (info.hasFixedVersions ? quote(writer::FormatVersionText(info.productVersion)) : std::string("null"));
    out += ",\"fixedFileVersion\":" +
           (info.hasFixedVersions ? quote(writer::FormatVersionText(info.fileVersion)) : std::string("null"));
    return out;
}

}  // namespace qelpack
