// PE image builders for the tests (see pe_fixture.h).
#include "pe_fixture.h"

#include "host/bytes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace pefixture {
namespace {

void Pad4(Bytes& bytes) {
    while (bytes.size() % 4 != 0) {
        bytes.push_back(0);
    }
}

VersionNode Node(const std::u16string& key, uint16_t type, std::vector<VersionNode> children) {
    VersionNode node;
    node.key = key;
    node.type = type;
    node.children = std::move(children);
    return node;
}

}  // namespace

Bytes SerializeVersionNode(const VersionNode& node) {
    Bytes out(6, 0);
    for (char16_t unit : node.key) {
        out.push_back(static_cast<uint8_t>(unit));
        out.push_back(static_cast<uint8_t>(unit >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    Pad4(out);
    out.insert(out.end(), node.value.begin(), node.value.end());
    for (const VersionNode& child : node.children) {
        Pad4(out);
        const Bytes bytes = SerializeVersionNode(child);
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    if (out.size() > 0xFFFF) {
        throw std::length_error("version node too long");
    }
    pe::PutLe16(out, 0, static_cast<uint32_t>(out.size()));
    pe::PutLe16(out, 2, node.valueLength);
    pe::PutLe16(out, 4, node.type);
    return out;
}

VersionNode TextValue(const std::u16string& name, const std::u16string& value, int valueLength) {
    VersionNode node;
    node.key = name;
    node.type = 1;
    const size_t units = valueLength < 0 ? value.size() : static_cast<size_t>(valueLength);
    std::u16string stored = value;
    if (stored.size() < units) stored.resize(units, u'\0');
    node.value = Utf16Le(stored);
    node.valueLength = static_cast<uint16_t>(units);
    return node;
}

Bytes TranslationBytes(const std::vector<std::pair<uint16_t, uint16_t>>& pairs) {
    Bytes out;
    for (const auto& pair : pairs) {
        out.push_back(static_cast<uint8_t>(pair.first));
        out.push_back(static_cast<uint8_t>(pair.first >> 8));
        out.push_back(static_cast<uint8_t>(pair.second));
        out.push_back(static_cast<uint8_t>(pair.second >> 8));
    }
    return out;
}

Bytes BuildVersionResource(const VersionLayout& layout) {
    VersionNode root = Node(u"VS_VERSION_INFO", 0, {});
    root.value.assign(52, 0);
    pe::PutLe32(root.value, 0, 0xFEEF04BDu);   // dwSignature
    pe::PutLe32(root.value, 4, 0x00010000u);   // dwStrucVersion
    pe::PutLe32(root.value, 8, 0x00010000u);   // file version 1.0.0.0
    pe::PutLe32(root.value, 16, 0x00010000u);  // product version 1.0.0.0
    pe::PutLe32(root.value, 32, 0x00040004u);  // VOS_NT_WINDOWS32
    pe::PutLe32(root.value, 36, 1);            // VFT_APP
    root.valueLength = 52;
    if (!layout.tables.empty()) {
        VersionNode strings = Node(u"StringFileInfo", 1, {});
        for (const VersionTable& table : layout.tables) {
            strings.children.push_back(Node(table.key, 1, table.strings));
        }
        root.children.push_back(strings);
    }
    if (layout.hasTranslation) {
        VersionNode var = Node(u"Translation", 0, {});
        var.value = layout.translation;
        var.valueLength = static_cast<uint16_t>(layout.translation.size());
        root.children.push_back(Node(u"VarFileInfo", 1, {var}));
    }
    return SerializeVersionNode(root);
}

VersionLayout LoaderVersionLayout(const std::u16string& arguments) {
    std::u16string room = arguments;
    room.resize(64, u'\0');
    VersionLayout layout;
    layout.translation = TranslationBytes({{0x0000, 0x04B0}});
    layout.tables.push_back({u"000004b0",
                           {TextValue(u"Arguments", room, 64),
                            TextValue(u"PackageCode", std::u16string(u"{00000000-0000-0000-0000-000000000000}") + u'\0')}});
    return layout;
}

Bytes BuildPe32(const Bytes& versionResource) {
    const size_t ntOffset = 0x80;
    const size_t optionalOffset = ntOffset + 24;
    const size_t sectionTable = optionalOffset + 0xE0;
    const uint32_t fileAlignment = 0x200;
    const uint32_t sectionAlignment = 0x1000;
    const bool withResource = !versionResource.empty();
    const uint16_t sections = withResource ? 2 : 1;

    // .rsrc: root, type and language directories of one entry each, one data entry, the data.
    Bytes rsrc;
    const uint32_t rsrcRva = 0x2000;
    if (withResource) {
        rsrc.assign(0x58, 0);
        pe::PutLe16(rsrc, 0x0E, 1);                     // root: one id entry
        pe::PutLe32(rsrc, 0x10, 16);                    // RT_VERSION
        pe::PutLe32(rsrc, 0x14, 0x80000000u | 0x18);
        pe::PutLe16(rsrc, 0x18 + 0x0E, 1);              // name directory
        pe::PutLe32(rsrc, 0x28, 1);
        pe::PutLe32(rsrc, 0x2C, 0x80000000u | 0x30);
        pe::PutLe16(rsrc, 0x30 + 0x0E, 1);              // language directory
        pe::PutLe32(rsrc, 0x40, 0);
        pe::PutLe32(rsrc, 0x44, 0x48);                  // data entry
        pe::PutLe32(rsrc, 0x48, rsrcRva + 0x58);
        pe::PutLe32(rsrc, 0x4C, static_cast<uint32_t>(versionResource.size()));
        rsrc.insert(rsrc.end(), versionResource.begin(), versionResource.end());
    }
    const uint32_t rsrcVirtualSize = static_cast<uint32_t>(rsrc.size());
    const uint32_t rsrcRawSize = static_cast<uint32_t>(pe::AlignUp(rsrc.size(), fileAlignment));
    rsrc.resize(rsrcRawSize, 0);

    // Headers, then .text at 0x200 of 0x200 bytes, then .rsrc; made at its full size at once.
    Bytes image(0x400 + rsrc.size(), 0);
    image[0] = 'M';
    image[1] = 'Z';
    pe::PutLe32(image, 0x3C, static_cast<uint32_t>(ntOffset));
    image[ntOffset] = 'P';
    image[ntOffset + 1] = 'E';
    pe::PutLe16(image, ntOffset + 4, 0x014C);
    pe::PutLe16(image, ntOffset + 6, sections);
    pe::PutLe16(image, ntOffset + 20, 0xE0);
    pe::PutLe16(image, ntOffset + 22, 0x0102);
    pe::PutLe16(image, optionalOffset, 0x10B);
    pe::PutLe32(image, optionalOffset + 28, 0x00400000u);          // ImageBase
    pe::PutLe32(image, optionalOffset + 32, sectionAlignment);
    pe::PutLe32(image, optionalOffset + 36, fileAlignment);
    pe::PutLe16(image, optionalOffset + 40, 5);                     // OS version 5.0
    pe::PutLe16(image, optionalOffset + 48, 5);                     // subsystem version 5.0
    pe::PutLe32(image, optionalOffset + 56, withResource ? 0x3000 : 0x2000);  // SizeOfImage
    pe::PutLe32(image, optionalOffset + 60, 0x200);                 // SizeOfHeaders
    pe::PutLe16(image, optionalOffset + 68, 2);                     // GUI
    pe::PutLe32(image, optionalOffset + 92, 16);                    // NumberOfRvaAndSizes
    if (withResource) {
        pe::PutLe32(image, optionalOffset + 96 + 2 * 8, rsrcRva);
        pe::PutLe32(image, optionalOffset + 96 + 2 * 8 + 4, rsrcVirtualSize);
    }
    auto section = [&](size_t index, const char* name, uint32_t virtualSize, uint32_t rva,
                       uint32_t rawSize, uint32_t rawPointer, uint32_t characteristics) {
        const size_t at = sectionTable + 40 * index;
        for (size_t i = 0; i < 8 && name[i] != 0; ++i) image[at + i] = static_cast<uint8_t>(name[i]);
        pe::PutLe32(image, at + 8, virtualSize);
        pe::PutLe32(image, at + 12, rva);
        pe::PutLe32(image, at + 16, rawSize);
        pe::PutLe32(image, at + 20, rawPointer);
        pe::PutLe32(image, at + 36, characteristics);
    };
    section(0, ".text", 0x10, 0x1000, 0x200, 0x200, 0x60000020u);
    image[0x200] = 0xC3;  // ret
    if (withResource) {
        section(1, ".rsrc", rsrcVirtualSize, rsrcRva, rsrcRawSize, 0x400, 0x40000040u);
        std::copy(rsrc.begin(), rsrc.end(), image.begin() + 0x400);
    }
    return image;
}

Bytes MakeSectionImage(const std::vector<ImageSection>& sections, size_t headerBytes) {
    const size_t nt = 0x80;
    const size_t table = nt + 24 + 0xE0;
    Bytes image(std::max(headerBytes, table + 40 * sections.size()), 0);
    image[0] = 'M';
    image[1] = 'Z';
    pe::PutLe32(image, 0x3C, static_cast<uint32_t>(nt));
    std::memcpy(&image[nt], "PE\0\0", 4);
    pe::PutLe16(image, nt + 4, 0x014C);
    pe::PutLe16(image, nt + 6, static_cast<uint32_t>(sections.size()));
    pe::PutLe16(image, nt + 20, 0xE0);
    pe::PutLe16(image, nt + 24, 0x010B);
    for (size_t i = 0; i < sections.size(); ++i) {
        const size_t header = table + 40 * i;
        std::memcpy(&image[header], sections[i].name.data(), std::min<size_t>(8, sections[i].name.size()));
        pe::PutLe32(image, header + 20, sections[i].rawData);
    }
    return image;
}

Bytes WithExports(Bytes image, const std::vector<std::string>& names) {
    auto get16 = [&](size_t at) { return static_cast<uint32_t>(image[at] | (image[at + 1] << 8)); };
    auto get32 = [&](size_t at) { return get16(at) | (get16(at + 2) << 16); };
    const size_t nt = get32(0x3C);
    const size_t optional = nt + 24;
    const uint32_t count = get16(nt + 6);
    const size_t header = optional + get16(nt + 20) + 40 * count;
    const uint32_t fileAlignment = get32(optional + 36);
    const uint32_t sectionAlignment = get32(optional + 32);
    const uint32_t rva = static_cast<uint32_t>(pe::AlignUp(get32(optional + 56), sectionAlignment));
    const uint32_t textRva = get32(optional + get16(nt + 20) + 12);

    // Directory, function, name and ordinal arrays, the library's name, then the names.
    const uint32_t n = static_cast<uint32_t>(names.size());
    const uint32_t functions = 40, namePointers = functions + 4 * n, ordinals = namePointers + 4 * n;
    Bytes edata(ordinals + 2 * n, 0);
    const std::string library = "runtime.dll";
    const uint32_t libraryName = static_cast<uint32_t>(edata.size());
    edata.insert(edata.end(), library.begin(), library.end());
    edata.push_back(0);
    pe::PutLe32(edata, 12, rva + libraryName);
    pe::PutLe32(edata, 16, 1);
    pe::PutLe32(edata, 20, n);
    pe::PutLe32(edata, 24, n);
    pe::PutLe32(edata, 28, rva + functions);
    pe::PutLe32(edata, 32, rva + namePointers);
    pe::PutLe32(edata, 36, rva + ordinals);
    for (uint32_t i = 0; i < n; ++i) {
        pe::PutLe32(edata, functions + 4 * i, textRva);
        pe::PutLe32(edata, namePointers + 4 * i, rva + static_cast<uint32_t>(edata.size()));
        pe::PutLe16(edata, ordinals + 2 * i, static_cast<uint16_t>(i));
        edata.insert(edata.end(), names[i].begin(), names[i].end());
        edata.push_back(0);
    }
    const uint32_t virtualSize = static_cast<uint32_t>(edata.size());
    const uint32_t rawSize = static_cast<uint32_t>(pe::AlignUp(edata.size(), fileAlignment));
    const uint32_t rawPointer = static_cast<uint32_t>(pe::AlignUp(image.size(), fileAlignment));
    image.resize(rawPointer, 0);
    edata.resize(rawSize, 0);
    image.insert(image.end(), edata.begin(), edata.end());

    const char name[8] = {'.', 'e', 'd', 'a', 't', 'a', 0, 0};
    for (size_t i = 0; i < 8; ++i) image[header + i] = static_cast<uint8_t>(name[i]);
    pe::PutLe32(image, header + 8, virtualSize);
    pe::PutLe32(image, header + 12, rva);
    pe::PutLe32(image, header + 16, rawSize);
    pe::PutLe32(image, header + 20, rawPointer);
    pe::PutLe32(image, header + 36, 0x40000040u);
    pe::PutLe16(image, nt + 6, static_cast<uint16_t>(count + 1));
    pe::PutLe16(image, nt + 22, static_cast<uint16_t>(get16(nt + 22) | 0x2000));
    pe::PutLe32(image, optional + 56, static_cast<uint32_t>(pe::AlignUp(rva + virtualSize, sectionAlignment)));
    pe::PutLe32(image, optional + 96, rva);
    pe::PutLe32(image, optional + 100, virtualSize);
    return image;
}

Bytes WithTail(Bytes image, size_t padTo, const Bytes& tail) {
    if (image.size() < padTo) {
        image.resize(padTo, 0);
    }
    image.insert(image.end(), tail.begin(), tail.end());
    return image;
}

Bytes Narrow(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

Bytes Utf16Le(const std::u16string& units) {
    Bytes out;
    for (char16_t unit : units) {
        out.push_back(static_cast<uint8_t>(unit));
        out.push_back(static_cast<uint8_t>(unit >> 8));
    }
    return out;
}

Bytes Concat(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

std::string EscapeUnits(const std::u16string& units) {
    std::string out;
    for (char16_t unit : units) {
        if (unit >= 0x20 && unit < 0x7F) {
            out += static_cast<char>(unit);
        } else {
            char hex[12];
            std::snprintf(hex, sizeof hex, "\\u%04X", static_cast<unsigned>(unit));
            out += hex;
        }
    }
    return out;
}

}  // namespace pefixture
