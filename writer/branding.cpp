// Branding: the version resource as a tree of nodes that is changed and written again, the
// icon file's directory, the icon group's entries, and the whole applied to a loader.
#include "writer/branding.h"

#include "writer/installer_writer.h"
#include "host/bytes.h"
#include "host/pe_resource.h"
#include "writer/resource_section.h"
#include "host/text.h"
#include "host/version_info.h"

#include <algorithm>
#include <set>

namespace writer {
namespace {

const size_t FIXED_INFO_BYTES = 52;
const uint32_t FIXED_INFO_SIGNATURE = 0xFEEF04BDu;
const size_t ICON_DIRECTORY_BYTES = 6;
const size_t ICON_ENTRY_BYTES = 16;
const size_t GROUP_ENTRY_BYTES = 14;
const uint8_t PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

[[noreturn]] void Refuse(InstallerInput input, const std::string& message) {
    throw InstallerError(input, message);
}

// A version-resource node as it is written again: everything but its length is kept.
struct Node {
    std::u16string key;
    uint16_t valueLength = 0;
    uint16_t type = 0;
    std::vector<uint8_t> value;  // as stored; for a leaf whose value runs on, all of it
    std::vector<Node> children;
};

Node ReadTree(const uint8_t* block, const pe::VersionNode& at) {
    Node node;
    for (size_t i = 0; i < at.keyUnits; ++i) {
        node.key.push_back(static_cast<char16_t>(pe::GetLe16(block, at.keyOffset + 2 * i)));
    }
    node.valueLength = at.valueLength;
    node.type = at.type;
    std::vector<pe::VersionNode> children;
    if (pe::ReadVersionChildren(block, at, children)) {
        node.value.assign(block + at.valueOffset, block + at.valueOffset + at.valueBytes);
        for (const pe::VersionNode& child : children) node.children.push_back(ReadTree(block, child));
    } else {
        node.value.assign(block + at.valueOffset, block + at.end);
    }
    return node;
}

void Pad4(std::vector<uint8_t>& out) {
    while (out.size() % 4 != 0) out.push_back(0);
}

// Children start on 32-bit boundaries and each is padded to one, inside its parent's
// length, as the loader's resource is generated.
void WriteTree(const Node& node, std::vector<uint8_t>& out) {
    const size_t start = out.size();
    out.resize(start + 6, 0);
    for (char16_t unit : node.key) {
        out.push_back(static_cast<uint8_t>(unit));
        out.push_back(static_cast<uint8_t>(unit >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    Pad4(out);
    out.insert(out.end(), node.value.begin(), node.value.end());
    for (const Node& child : node.children) {
        Pad4(out);
        WriteTree(child, out);
    }
    if (!node.children.empty()) Pad4(out);
    const size_t length = out.size() - start;
    if (length > 0xFFFF) {
        Refuse(InstallerInput::Options, "the branding texts are too long: the version resource's node " +
                                          textconv::Utf16ToUtf8(node.key) + " would be " + std::to_string(length) +
                                          " bytes, and a node holds at most 65535");
    }
    pe::PutLe16(out, start, static_cast<uint16_t>(length));
    pe::PutLe16(out, start + 2, node.valueLength);
    pe::PutLe16(out, start + 4, node.type);
}

bool SameKey(const std::u16string& a, const char16_t* b) {
    const std::u16string other(b);
    if (a.size() != other.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto fold = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; };
        if (fold(a[i]) != fold(other[i])) return false;
    }
    return true;
}

void SetString(Node& table, const char16_t* key, const std::u16string& text) {
    Node* target = nullptr;
    for (Node& child : table.children) {
        if (SameKey(child.key, key)) {
            target = &child;
            break;
        }
    }
    if (target == nullptr) {
        table.children.emplace_back();
        target = &table.children.back();
        target->key = key;
    }
    // The recorded length counts the NUL, as resource compilers write it.
    target->type = pe::VERSION_TEXT_VALUE;
    target->valueLength = static_cast<uint16_t>(text.size() + 1);
    target->value.clear();
    for (char16_t unit : text + u'\0') {
        target->value.push_back(static_cast<uint8_t>(unit));
        target->value.push_back(static_cast<uint8_t>(unit >> 8));
    }
}

std::u16string BrandingText(const std::string& text, const char* option) {
    std::u16string units;
    if (!textconv::Utf8ToUtf16(text, units)) Refuse(InstallerInput::Options, std::string(option) + " text is not valid UTF-8");
    if (units.find(u'\0') != std::u16string::npos) {
        Refuse(InstallerInput::Options, std::string(option) + " text contains a NUL character, which would end it");
    }
    if (units.size() >= 0x7FFF) Refuse(InstallerInput::Options, std::string(option) + " text is too long");
    return units;
}

void PutVersion(std::vector<uint8_t>& fixed, size_t at, uint64_t version) {
    pe::PutLe32(fixed, at, static_cast<uint32_t>(version >> 32));
    pe::PutLe32(fixed, at + 4, static_cast<uint32_t>(version));
}

// The ids of the icons a group's data names; a group too short for its count names those
// that it holds.
std::vector<uint32_t> GroupIconIds(const std::vector<uint8_t>& group) {
    std::vector<uint32_t> ids;
    if (group.size() < ICON_DIRECTORY_BYTES) return ids;
    const size_t count = pe::GetLe16(group.data(), 4);
    for (size_t i = 0; i < count && ICON_DIRECTORY_BYTES + GROUP_ENTRY_BYTES * (i + 1) <= group.size(); ++i) {
        ids.push_back(pe::GetLe16(group.data(), ICON_DIRECTORY_BYTES + GROUP_ENTRY_BYTES * i + 12));
    }
    return ids;
}

}  // namespace

bool Branding::Any() const {
    return productName || company || description || copyright || productVersion || fileVersion || icon ||
           executionLevel;
}

namespace {

std::string XmlEscaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

// Sets attribute name of the first element that starts with element in xml (from at).
bool SetAttribute(std::string& xml, const std::string& element, const std::string& name, const std::string& value) {
    const size_t start = xml.find("<" + element);
    if (start == std::string::npos) return false;
    const size_t end = xml.find('>', start);
    const size_t at = xml.find(" " + name + "=\"", start);
    if (at == std::string::npos || at > end) return false;
    const size_t open = at + name.size() + 3;
    const size_t close = xml.find('"', open);
    if (close == std::string::npos || close > end) return false;
    xml.replace(open, close - open, value);
    return true;
}

// An assembly name of the product: letters, digits and dots, as the format asks.
std::string AssemblyName(const std::string& product) {
    std::string name;
    for (unsigned char c : product) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (plain) name += static_cast<char>(c);
        else if (!name.empty() && name.back() != '.') name += '.';
    }
    while (!name.empty() && name.back() == '.') name.pop_back();
    return (name.empty() ? std::string("Product") : name) + ".Setup";
}

}  // namespace

std::string BrandApplicationManifest(const std::string& xml, const Branding& branding, const std::string& executionLevel) {
    std::string out = xml;
    // The first assemblyIdentity is the installer's own; the dependency's come after it.
    if (branding.productName && !SetAttribute(out, "assemblyIdentity", "name", AssemblyName(*branding.productName))) {
        Refuse(InstallerInput::Loader, "its application manifest has no assemblyIdentity name");
    }
    if (branding.productVersion &&
        !SetAttribute(out, "assemblyIdentity", "version", FormatVersionText(*branding.productVersion))) {
        Refuse(InstallerInput::Loader, "its application manifest has no assemblyIdentity version");
    }
    const std::optional<std::string>& text = branding.description ? branding.description : branding.productName;
    if (text) {
        const size_t open = out.find("<description>");
        const size_t close = out.find("</description>");
        if (open == std::string::npos || close == std::string::npos || close < open) {
            Refuse(InstallerInput::Loader, "its application manifest has no description");
        }
        out.replace(open + 13, close - open - 13, XmlEscaped(*text));
    }
    if (!SetAttribute(out, "requestedExecutionLevel", "level", executionLevel)) {
        Refuse(InstallerInput::Loader, "its application manifest has no requestedExecutionLevel");
    }
    return out;
}

bool ParseVersionText(const std::string& text, uint64_t& version) {
    uint64_t parsed = 0;
    size_t at = 0;
    int part = 0;
    for (; part < 4; ++part) {
        if (part > 0) {
            if (at == text.size()) break;  // the parts not given are 0
            if (text[at] != '.') return false;
            ++at;
        }
        const size_t first = at;
        uint32_t value = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - first < 6) {
            value = value * 10 + static_cast<uint32_t>(text[at] - '0');
            ++at;
        }
        if (at == first || value > 0xFFFF) return false;
        parsed = (parsed << 16) | value;
    }
    if (at != text.size()) return false;
    version = parsed << (16 * (4 - part));
    return true;
}

std::string FormatVersionText(uint64_t version) {
    return std::to_string(version >> 48) + "." + std::to_string((version >> 32) & 0xFFFF) + "." +
           std::to_string((version >> 16) & 0xFFFF) + "." + std::to_string(version & 0xFFFF);
}

std::vector<IconImage> ParseIconFile(const std::vector<uint8_t>& file) {
    if (file.size() < ICON_DIRECTORY_BYTES || pe::GetLe16(file.data(), 0) != 0) {
        Refuse(InstallerInput::Icon, "not an icon file: no icon directory");
    }
    const uint16_t type = pe::GetLe16(file.data(), 2);
    if (type == 2) Refuse(InstallerInput::Icon, "a cursor file, not an icon file");
    if (type != 1) Refuse(InstallerInput::Icon, "not an icon file: its directory's type is " + std::to_string(type) + ", not 1");
    const size_t count = pe::GetLe16(file.data(), 4);
    if (count == 0) Refuse(InstallerInput::Icon, "an icon file without images");
    if (file.size() < ICON_DIRECTORY_BYTES + ICON_ENTRY_BYTES * count) {
        Refuse(InstallerInput::Icon, "damaged icon file: its directory of " + std::to_string(count) +
                                       " images runs past the end of the file");
    }
    std::vector<IconImage> images;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* entry = file.data() + ICON_DIRECTORY_BYTES + ICON_ENTRY_BYTES * i;
        const uint32_t bytes = pe::GetLe32(entry, 8);
        const uint32_t offset = pe::GetLe32(entry, 12);
        const std::string which = "image " + std::to_string(i + 1) + " of " + std::to_string(count);
        if (bytes == 0 || offset > file.size() || bytes > file.size() - offset) {
            Refuse(InstallerInput::Icon, "damaged icon file: " + which + " lies outside the file");
        }
        const uint8_t* data = file.data() + offset;
        const bool png = bytes >= sizeof PNG_SIGNATURE && std::equal(PNG_SIGNATURE, PNG_SIGNATURE + 8, data);
        const uint32_t dibHeader = bytes >= 40 ? pe::GetLe32(data, 0) : 0;
        if (!png && dibHeader != 40 && dibHeader != 108 && dibHeader != 124) {
            Refuse(InstallerInput::Icon, "damaged icon file: " + which + " is neither a PNG nor a bitmap");
        }
        IconImage image;
        image.width = entry[0];
        image.height = entry[1];
        image.colorCount = entry[2];
        image.reserved = entry[3];
        image.planes = pe::GetLe16(entry, 4);
        image.bitCount = pe::GetLe16(entry, 6);
        image.data.assign(data, data + bytes);
        images.push_back(std::move(image));
    }
    return images;
}

std::vector<uint8_t> BrandVersionResource(const std::vector<uint8_t>& block, const Branding& branding) {
    pe::VersionNode rootAt;
    if (!pe::ReadVersionRoot(block.data(), block.size(), rootAt)) {
        Refuse(InstallerInput::Loader, "its version resource is damaged");
    }
    Node root = ReadTree(block.data(), rootAt);
    if (branding.productVersion || branding.fileVersion) {
        if (root.value.size() < FIXED_INFO_BYTES || pe::GetLe32(root.value.data(), 0) != FIXED_INFO_SIGNATURE) {
            Refuse(InstallerInput::Loader, "its version resource has no fixed version information");
        }
        if (branding.fileVersion) PutVersion(root.value, 8, *branding.fileVersion);
        if (branding.productVersion) PutVersion(root.value, 16, *branding.productVersion);
    }
    std::vector<std::pair<const char16_t*, std::u16string>> strings;
    if (branding.company) strings.push_back({u"CompanyName", BrandingText(*branding.company, "--company")});
    if (branding.description) {
        strings.push_back({u"FileDescription", BrandingText(*branding.description, "--description")});
    }
    if (branding.fileVersion) {
        const std::string text = FormatVersionText(*branding.fileVersion);
        strings.push_back({u"FileVersion", std::u16string(text.begin(), text.end())});
    }
    if (branding.copyright) strings.push_back({u"LegalCopyright", BrandingText(*branding.copyright, "--copyright")});
    if (branding.productName) strings.push_back({u"ProductName", BrandingText(*branding.productName, "--product-name")});
    if (branding.productVersion) {
        const std::string text = FormatVersionText(*branding.productVersion);
        strings.push_back({u"ProductVersion", std::u16string(text.begin(), text.end())});
    }
    if (branding.fileName) {
        const std::u16string name = BrandingText(*branding.fileName, "the output file's name");
        const size_t dot = name.rfind(u'.');
        strings.push_back({u"InternalName", dot == std::u16string::npos || dot == 0 ? name : name.substr(0, dot)});
        strings.push_back({u"OriginalFilename", name});
    }
    if (!strings.empty()) {
        size_t tables = 0;
        for (Node& child : root.children) {
            if (!SameKey(child.key, u"StringFileInfo")) continue;
            for (Node& table : child.children) {
                for (const auto& string : strings) SetString(table, string.first, string.second);
                ++tables;
            }
        }
        if (tables == 0) Refuse(InstallerInput::Loader, "its version resource has no string table");
    }
    std::vector<uint8_t> out;
    WriteTree(root, out);
    return out;
}

void ReplaceIconGroup(pe::ResourceTree& tree, const std::vector<IconImage>& images) {
    if (tree.FindType(pe::RT_GROUP_ICON_TYPE) == nullptr) {
        pe::ResourceType type;
        type.key.id = pe::RT_GROUP_ICON_TYPE;
        tree.types.push_back(type);
    }
    if (tree.FindType(pe::RT_ICON_TYPE) == nullptr) {
        pe::ResourceType type;
        type.key.id = pe::RT_ICON_TYPE;
        tree.types.push_back(type);
    }
    pe::ResourceType& groups = *tree.FindType(pe::RT_GROUP_ICON_TYPE);
    pe::ResourceType& icons = *tree.FindType(pe::RT_ICON_TYPE);

    // The group that shells show is the first in the lookup's order.
    uint32_t language = 0;
    if (const pe::ResourceType* version = tree.FindType(pe::RT_VERSION_TYPE)) {
        if (!version->names.empty() && !version->names[0].languages.empty()) {
            language = version->names[0].languages[0].language;
        }
    }
    auto first = std::min_element(groups.names.begin(), groups.names.end(),
                                  [](const pe::ResourceName& a, const pe::ResourceName& b) { return a.key < b.key; });
    std::set<uint32_t> dropped;
    std::set<uint32_t> kept;
    pe::ResourceName group;
    group.key.id = 1;
    if (first != groups.names.end()) {
        group.key = first->key;
        if (!first->languages.empty()) language = first->languages[0].language;
        for (const pe::ResourceLanguage& l : first->languages) {
            for (uint32_t id : GroupIconIds(l.data)) dropped.insert(id);
        }
        groups.names.erase(first);
    }
    for (const pe::ResourceName& other : groups.names) {
        for (const pe::ResourceLanguage& l : other.languages) {
            for (uint32_t id : GroupIconIds(l.data)) kept.insert(id);
        }
    }
    icons.names.erase(std::remove_if(icons.names.begin(), icons.names.end(),
                                     [&](const pe::ResourceName& icon) {
                                         return !icon.key.named && dropped.count(icon.key.id) != 0 &&
                                                kept.count(icon.key.id) == 0;
                                     }),
                      icons.names.end());
    std::set<uint32_t> taken;
    for (const pe::ResourceName& icon : icons.names) {
        if (!icon.key.named) taken.insert(icon.key.id);
    }
    if (images.size() > 0xFFFF - taken.size()) Refuse(InstallerInput::Icon, "too many images");

    pe::ResourceLanguage groupData;
    groupData.language = language;
    std::vector<uint8_t>& data = groupData.data;
    data.assign(ICON_DIRECTORY_BYTES + GROUP_ENTRY_BYTES * images.size(), 0);
    pe::PutLe16(data, 2, 1);
    pe::PutLe16(data, 4, static_cast<uint16_t>(images.size()));
    uint32_t id = 1;
    for (size_t i = 0; i < images.size(); ++i) {
        while (taken.count(id) != 0) ++id;
        const IconImage& image = images[i];
        const size_t at = ICON_DIRECTORY_BYTES + GROUP_ENTRY_BYTES * i;
        data[at] = image.width;
        data[at + 1] = image.height;
        data[at + 2] = image.colorCount;
        data[at + 3] = image.reserved;
        pe::PutLe16(data, at + 4, image.planes);
        pe::PutLe16(data, at + 6, image.bitCount);
        pe::PutLe32(data, at + 8, static_cast<uint32_t>(image.data.size()));
        pe::PutLe16(data, at + 12, static_cast<uint16_t>(id));
        pe::ResourceName icon;
        icon.key.id = id;
        pe::ResourceLanguage iconData;
        iconData.language = language;
        iconData.data = image.data;
        icon.languages.push_back(std::move(iconData));
        icons.names.push_back(std::move(icon));
        taken.insert(id);
    }
    group.languages.push_back(std::move(groupData));
    groups.names.push_back(std::move(group));
}

std::vector<uint8_t> BrandLoader(const std::vector<uint8_t>& loader, const Branding& branding) {
    if (!branding.Any()) return loader;
    pe::PeImage image;
    std::string error;
    if (!pe::ReadWholePeImage(loader, image, error)) Refuse(InstallerInput::Loader, error);
    pe::ResourceTree tree;
    if (!pe::ReadResourceTree(loader.data(), loader.size(), image, tree, error)) {
        Refuse(InstallerInput::Loader, "cannot be branded: " + error);
    }
    const bool versioned = branding.productName || branding.company || branding.description || branding.copyright ||
                           branding.productVersion || branding.fileVersion || branding.fileName;
    if (versioned) {
        pe::ResourceType* version = tree.FindType(pe::RT_VERSION_TYPE);
        size_t count = 0;
        for (size_t n = 0; version != nullptr && n < version->names.size(); ++n) {
            for (pe::ResourceLanguage& language : version->names[n].languages) {
                language.data = BrandVersionResource(language.data, branding);
                ++count;
            }
        }
        if (count == 0) Refuse(InstallerInput::Loader, "has no version resource to brand");
    }
    if (branding.icon) ReplaceIconGroup(tree, ParseIconFile(*branding.icon));
    if (pe::ResourceType* manifests = tree.FindType(RT_MANIFEST_TYPE)) {
        for (pe::ResourceName& name : manifests->names) {
            for (pe::ResourceLanguage& language : name.languages) {
                const std::string xml(language.data.begin(), language.data.end());
                const std::string branded = BrandApplicationManifest(xml, branding, branding.executionLevel.value_or("requireAdministrator"));
                language.data.assign(branded.begin(), branded.end());
            }
        }
    }
    try {
        return ReplaceResourceSection(loader, tree);
    } catch (const ResourceSectionError& e) {
        Refuse(InstallerInput::Loader, std::string("cannot be branded: ") + e.what());
    }
}

}  // namespace writer
