// Branding and the resource section rebuild: trees written and read back, the headers of
// an image whose resources moved, damaged trees refused, the version resource's strings
// and versions as the stand-in's version calls and the loader's own reader see them, the
// Arguments room and PackageCode kept, icon files and the icon group.
#include "writer/branding.h"
#include "writer/installer_writer.h"
#include "writer/resource_section.h"

#include "cmdline/stored_args.h"
#include "base/heap.h"
#include "host/resource_tree.h"
#include "host/version_info.h"
#include "installer_fixture.h"
#include "standin/host_seam.h"
#include "tests/support/icon_fixture.h"
#include "tests/support/pe_fixture.h"
#include "tests/support/test_files.h"
#include "host/bytes.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using installerfixture::Bytes;
using installerfixture::Le16;
using installerfixture::Le32;

pe::ResourceTree ReadTree(const Bytes& file) {
    pe::PeImage image;
    std::string error;
    EXPECT_TRUE(pe::ReadWholePeImage(file, image, error)) << error;
    pe::ResourceTree tree;
    EXPECT_TRUE(pe::ReadResourceTree(file.data(), file.size(), image, tree, error)) << error;
    return tree;
}

pe::ResourceKey Id(uint32_t id) {
    pe::ResourceKey key;
    key.id = id;
    return key;
}

pe::ResourceKey Name(const std::u16string& name) {
    pe::ResourceKey key;
    key.named = true;
    key.name = name;
    return key;
}

pe::ResourceName Leaf(pe::ResourceKey key, std::vector<std::pair<uint32_t, Bytes>> languages) {
    pe::ResourceName name;
    name.key = key;
    for (auto& l : languages) {
        pe::ResourceLanguage language;
        language.language = l.first;
        language.codePage = l.first == 0 ? 0 : 1252;
        language.data = l.second;
        name.languages.push_back(language);
    }
    return name;
}

pe::ResourceType Type(pe::ResourceKey key, std::vector<pe::ResourceName> names) {
    pe::ResourceType type;
    type.key = key;
    type.names = names;
    return type;
}

// Everything the tree says, in the lookup's order, as one text.
std::string Describe(pe::ResourceTree tree) {
    std::string out;
    auto key = [](const pe::ResourceKey& k) {
        return k.named ? "'" + std::string(k.name.begin(), k.name.end()) + "'" : std::to_string(k.id);
    };
    std::stable_sort(tree.types.begin(), tree.types.end(), [](auto& a, auto& b) { return a.key < b.key; });
    for (pe::ResourceType& type : tree.types) {
        std::stable_sort(type.names.begin(), type.names.end(), [](auto& a, auto& b) { return a.key < b.key; });
        for (pe::ResourceName& name : type.names) {
            std::stable_sort(name.languages.begin(), name.languages.end(),
                             [](auto& a, auto& b) { return a.language < b.language; });
            for (const pe::ResourceLanguage& l : name.languages) {
                out += key(type.key) + "/" + key(name.key) + "/" + std::to_string(l.language) + " cp" +
                       std::to_string(l.codePage) + " " + std::to_string(l.data.size()) + ":";
                for (uint8_t b : l.data) out += std::to_string(b) + ",";
                out += "\n";
            }
        }
    }
    return out;
}

struct TreeCase {
    const char* name;
    pe::ResourceTree tree;
};

class ResourceTreeRoundTrip : public ::testing::TestWithParam<TreeCase> {};

TEST_P(ResourceTreeRoundTrip, WrittenTreeReadsBackEntryForEntryAndSorted) {
    const pe::ResourceTree& tree = GetParam().tree;
    const Bytes out = writer::ReplaceResourceSection(installerfixture::LoaderImage(), tree);
    const pe::ResourceTree back = ReadTree(out);
    EXPECT_EQ(Describe(tree), Describe(back));
    // Named entries come first and each group is in ascending order, as lookups halve.
    for (const pe::ResourceType& type : back.types) {
        for (size_t i = 1; i < type.names.size(); ++i) {
            EXPECT_TRUE(type.names[i - 1].key < type.names[i].key) << GetParam().name;
        }
    }
    for (size_t i = 1; i < back.types.size(); ++i) EXPECT_TRUE(back.types[i - 1].key < back.types[i].key);
}

pe::ResourceTree Tree(std::vector<pe::ResourceType> types) {
    pe::ResourceTree tree;
    tree.types = types;
    return tree;
}

INSTANTIATE_TEST_SUITE_P(
    Trees, ResourceTreeRoundTrip,
    ::testing::Values(
        TreeCase{"empty", Tree({})},
        TreeCase{"idsUnsorted", Tree({Type(Id(24), {Leaf(Id(1), {{1033, {1, 2, 3}}})}),
                                      Type(Id(3), {Leaf(Id(7), {{0, {9}}}), Leaf(Id(2), {{0, {8, 8}}})})})},
        TreeCase{"namesBeforeIds",
                 Tree({Type(Id(10), {Leaf(Id(5), {{0, {1}}}), Leaf(Name(u"ZED"), {{0, {2}}}),
                                     Leaf(Name(u"ALPHA"), {{0, {3, 3, 3}}})}),
                       Type(Name(u"CUSTOM"), {Leaf(Name(u"X"), {{0x409, {4}}})})})},
        TreeCase{"languagesAndOddSizes",
                 Tree({Type(Id(16), {Leaf(Id(1), {{0x409, Bytes(13, 0xAB)}, {0x407, Bytes(1, 1)}, {0, {}}})})})}),
    [](const ::testing::TestParamInfo<TreeCase>& info) { return std::string(info.param.name); });

struct Section {
    std::string name;
    uint32_t virtualSize, virtualAddress, rawSize, rawPointer, characteristics;
};

Section SectionAt(const Bytes& file, size_t index) {
    const size_t nt = Le32(file, 0x3C);
    const size_t at = nt + 24 + Le16(file, nt + 20) + 40 * index;
    return {std::string(reinterpret_cast<const char*>(&file[at]), 8), Le32(file, at + 8), Le32(file, at + 12),
            Le32(file, at + 16), Le32(file, at + 20), Le32(file, at + 36)};
}

// The tree is rebuilt in the section that held it, which grows to hold it; no section is
// added or left behind.
TEST(ResourceSection, RebuildsTheTreeInItsOwnSectionAndKeepsEveryHeaderRight) {
    const Bytes in = installerfixture::LoaderImage();
    const pe::ResourceTree tree = Tree({Type(Id(16), {Leaf(Id(1), {{0, Bytes(5000, 7)}})})});
    const Bytes out = writer::ReplaceResourceSection(in, tree);
    const size_t nt = Le32(out, 0x3C);
    const size_t opt = nt + 24;
    ASSERT_EQ(Le16(in, nt + 6), Le16(out, nt + 6)) << "no section added";
    const Section old = SectionAt(in, 1);
    const Section added = SectionAt(out, 1);
    EXPECT_EQ(std::string(".rsrc\0\0\0", 8), added.name);
    EXPECT_EQ(old.virtualAddress, added.virtualAddress);
    EXPECT_EQ(old.rawPointer, added.rawPointer);
    EXPECT_EQ((added.virtualSize + 0x1FF) & ~0x1FFu, added.rawSize);
    EXPECT_GT(added.virtualSize, 5000u);
    EXPECT_EQ(out.size(), added.rawPointer + added.rawSize);
    EXPECT_EQ(old.characteristics, added.characteristics);
    EXPECT_EQ(added.virtualAddress, Le32(out, opt + 96 + 16)) << "resource directory";
    EXPECT_EQ(added.virtualSize, Le32(out, opt + 96 + 20));
    EXPECT_EQ((added.virtualAddress + added.virtualSize + 0xFFF) & ~0xFFFu, Le32(out, opt + 56)) << "SizeOfImage";
    EXPECT_EQ(Le32(in, opt + 8) - old.rawSize + added.rawSize, Le32(out, opt + 8)) << "SizeOfInitializedData";
    EXPECT_EQ(installerfixture::Checksum(out, opt + 64), Le32(out, opt + 64));
    EXPECT_EQ(Describe(tree), Describe(ReadTree(out)));
}

// Another directory in the old section (from its very first byte too) keeps it as it was.
TEST(ResourceSection, AnOldSectionThatHoldsOtherDataIsLeftAsItWas) {
    for (uint32_t into : {0x40u, 0u}) {
        Bytes in = installerfixture::LoaderImage();
        const size_t opt = Le32(in, 0x3C) + 24;
        const Section old = SectionAt(in, 1);
        pe::PutLe32(in, opt + 96 + 5 * 8, old.virtualAddress + into);  // relocations inside .rsrc
        pe::PutLe32(in, opt + 96 + 5 * 8 + 4, 8);
        const Bytes out = writer::ReplaceResourceSection(in, Tree({}));
        EXPECT_EQ(std::string(".rsrc\0\0\0", 8), SectionAt(out, 1).name) << into;
        EXPECT_EQ(Bytes(in.begin() + old.rawPointer, in.begin() + old.rawPointer + old.rawSize),
                  Bytes(out.begin() + old.rawPointer, out.begin() + old.rawPointer + old.rawSize))
            << into;
    }
}

struct PlacementRefusal {
    const char* name;
    std::function<void(Bytes&)> change;
    const char* message;
};

class ResourceSectionRefusal : public ::testing::TestWithParam<PlacementRefusal> {};

TEST_P(ResourceSectionRefusal, RefusesAnImageThatCannotTakeAnotherSection) {
    Bytes image = installerfixture::LoaderImage();
    GetParam().change(image);
    try {
        writer::ReplaceResourceSection(image, Tree({}));
        FAIL() << "not refused";
    } catch (const writer::ResourceSectionError& error) {
        EXPECT_NE(std::string::npos, std::string(error.what()).find(GetParam().message)) << error.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResourceSectionRefusal,
    ::testing::Values(
        PlacementRefusal{"bytesAfterLastSection", [](Bytes& b) { b.push_back(0); }, "1 bytes after its last section"},
        PlacementRefusal{"signed", [](Bytes& b) { pe::PutLe32(b, Le32(b, 0x3C) + 24 + 96 + 4 * 8 + 4, 8); }, "signature"},
        PlacementRefusal{"headerAreaInUse",
                         [](Bytes& b) {
                             const size_t nt = Le32(b, 0x3C);
                             b[nt + 24 + Le16(b, nt + 20) + 40 * Le16(b, nt + 6) + 3] = 1;
                             // Relocations inside .rsrc: the tree cannot be rebuilt there.
                             pe::PutLe32(b, nt + 24 + 96 + 5 * 8, Le32(b, nt + 24 + 96 + 16) + 0x40);
                             pe::PutLe32(b, nt + 24 + 96 + 5 * 8 + 4, 8);
                         },
                         "bytes after the section table are in use"},
        PlacementRefusal{"notPe", [](Bytes& b) { b[0] = 'X'; }, "not a PE32 image"}),
    [](const ::testing::TestParamInfo<PlacementRefusal>& info) { return std::string(info.param.name); });

// A PE32 whose .rsrc section (at file offset 0x400, RVA 0x2000) is 4 KiB of zeros to write
// a tree into.
Bytes ImageWithRoom() {
    return pefixture::BuildPe32(Bytes(0x1000, 0));
}

struct DamageCase {
    const char* name;
    std::function<void(Bytes&)> change;  // over the loader fixture, whose tree is at 0x400
    const char* message;
};

class DamagedResourceTree : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedResourceTree, IsRefusedWithAReason) {
    Bytes file = GetParam().change ? pefixture::BuildPe32(pefixture::BuildVersionResource(pefixture::LoaderVersionLayout()))
                                   : ImageWithRoom();
    if (GetParam().change) GetParam().change(file);
    pe::PeImage image;
    std::string error;
    ASSERT_TRUE(pe::ReadWholePeImage(file, image, error)) << error;
    pe::ResourceTree tree;
    EXPECT_FALSE(pe::ReadResourceTree(file.data(), file.size(), image, tree, error));
    EXPECT_NE(std::string::npos, error.find(GetParam().message)) << error;
    EXPECT_TRUE(tree.types.empty());
}

// Three tables of 41 entries, each entry of a level pointing at the one table of the next:
// 41^3 leaves from 1.4 KB.
void SharedTables(Bytes& file) {
    file = ImageWithRoom();
    const size_t base = 0x400;
    const uint32_t count = 41;
    const uint32_t table = 16 + 8 * count;
    for (uint32_t level = 0; level < 3; ++level) {
        const size_t at = base + level * table;
        file[at + 14] = static_cast<uint8_t>(count);
        for (uint32_t i = 0; i < count; ++i) {
            pe::PutLe32(file, at + 16 + 8 * i, i + 1);
            pe::PutLe32(file, at + 20 + 8 * i, level < 2 ? 0x80000000u | ((level + 1) * table) : 3 * table);
        }
    }
    pe::PutLe32(file, base + 3 * table, 0x2000);  // one data entry of 4 bytes
    pe::PutLe32(file, base + 3 * table + 4, 4);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedResourceTree,
    ::testing::Values(
        // The fixture's tree: root 0x400, type entry 0x410, name table 0x418, its entry 0x428,
        // language table 0x430, its entry 0x440, data entry 0x448.
        DamageCase{"rootCountPastSection", [](Bytes& b) { b[0x40E] = 0xFF; b[0x40F] = 0xFF; }, "run past"},
        DamageCase{"typeTableOutside", [](Bytes& b) { pe::PutLe32(b, 0x414, 0x8000FFF0u); }, "outside the resource section"},
        DamageCase{"typeNameOutside", [](Bytes& b) { pe::PutLe32(b, 0x410, 0x8000FFF0u); }, "a name lies outside"},
        DamageCase{"typePointsAtData", [](Bytes& b) { pe::PutLe32(b, 0x414, 0x18); }, "points at data"},
        DamageCase{"languagePointsAtTable", [](Bytes& b) { pe::PutLe32(b, 0x444, 0x80000000u | 0x48); }, "points at a table"},
        DamageCase{"dataOutsideTheFile", [](Bytes& b) { pe::PutLe32(b, 0x448, 0x7FFF0000u); }, "outside the file's sections"},
        DamageCase{"noResourceDirectory", [](Bytes& b) { pe::PutLe32(b, 0x80 + 24 + 96 + 16, 0); }, "no resource directory"},
        DamageCase{"sharedTablesBomb", [](Bytes& b) { SharedTables(b); }, "more than 65536 resources"}),
    [](const ::testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });

class Branding : public ::testing::Test {
protected:
    void SetUp() override { host::Reset(); }

    // The value of a version string as the stand-in's version.dll reads it from the file.
    std::u16string Query(const Bytes& file, const std::u16string& key) {
        const std::string path = testfiles::ScratchPath("query.exe");
        testfiles::WriteFileBytes(path, file);
        const std::u16string wide = host::ToWide(path);
        DWORD handle = 0;
        const DWORD size = GetFileVersionInfoSizeW(wide.c_str(), &handle);
        if (size == 0) return u"<no resource>";
        std::vector<uint8_t> block(size);
        if (!GetFileVersionInfoW(wide.c_str(), handle, size, block.data())) return u"<unreadable>";
        LPVOID value = nullptr;
        UINT length = 0;
        if (!VerQueryValueW(block.data(), (u"\\StringFileInfo\\000004b0\\" + key).c_str(), &value, &length)) {
            return u"<none>";
        }
        return std::u16string(static_cast<const char16_t*>(value));
    }
};

struct StringCase {
    const char* name;
    std::function<void(writer::Branding&)> set;
    std::u16string key;
    std::u16string value;
};

class BrandingStrings : public Branding, public ::testing::WithParamInterface<StringCase> {};

TEST_P(BrandingStrings, EachOptionSetsItsStringAndLeavesTheOthers) {
    const StringCase& c = GetParam();
    writer::Branding branding;
    c.set(branding);
    const Bytes out = writer::BrandLoader(installerfixture::LoaderImage(), branding);
    EXPECT_EQ(c.value, Query(out, c.key));
    EXPECT_EQ(u"{00000000-0000-0000-0000-000000000000}", Query(out, u"PackageCode"));
    for (const char16_t* other : {u"CompanyName", u"FileDescription", u"LegalCopyright", u"ProductName",
                                  u"ProductVersion", u"FileVersion"}) {
        if (other != c.key) {
            EXPECT_EQ(u"<none>", Query(out, other)) << c.name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrandingStrings,
    ::testing::Values(
        StringCase{"productName", [](writer::Branding& b) { b.productName = "Acme \xC3\x89tude"; }, u"ProductName",
                   u"Acme \u00C9tude"},
        StringCase{"company", [](writer::Branding& b) { b.company = "Acme \xE2\x82\xAC"; }, u"CompanyName",
                   u"Acme \u20AC"},
        StringCase{"description", [](writer::Branding& b) { b.description = std::string(5000, 'd'); },
                   u"FileDescription", std::u16string(5000, u'd')},
        StringCase{"copyright", [](writer::Branding& b) { b.copyright = "\xF0\x9F\x98\x80"; }, u"LegalCopyright",
                   u"\U0001F600"},
        StringCase{"emptyText", [](writer::Branding& b) { b.company = ""; }, u"CompanyName", u""},
        StringCase{"productVersion", [](writer::Branding& b) { b.productVersion = 0x0001000200030004ull; },
                   u"ProductVersion", u"1.2.3.4"},
        StringCase{"fileVersion", [](writer::Branding& b) { b.fileVersion = 0xFFFF00000000FFFFull; }, u"FileVersion",
                   u"65535.0.0.65535"}),
    [](const ::testing::TestParamInfo<StringCase>& info) { return std::string(info.param.name); });

TEST_F(Branding, VersionsGoIntoTheFixedInformationAsWell) {
    writer::Branding branding;
    branding.productVersion = installerfixture::Version(3, 1, 4, 15);
    branding.fileVersion = installerfixture::Version(2026, 12, 18, 1);
    uint64_t product = 0, file = 0;
    pe::ReadFileVersions(writer::BrandLoader(installerfixture::LoaderImage(), branding), product, file);
    EXPECT_EQ(*branding.productVersion, product);
    EXPECT_EQ(*branding.fileVersion, file);
}

TEST_F(Branding, ArgumentsRoomAndPackageCodeKeepTheirRulesInTheBrandedLoader) {
    writer::Branding branding;
    branding.productName = std::string(300, 'P');
    branding.company = "Acme";
    const Bytes loader = writer::BrandLoader(installerfixture::LoaderImage(), branding);
    size_t offset = 0, length = 0;
    ASSERT_TRUE(pe::FindVersionResource(loader.data(), loader.size(), &offset, &length));
    pe::VersionString room;
    ASSERT_TRUE(pe::FindVersionString(loader.data() + offset, length, u"Arguments", room));
    EXPECT_EQ(64u, room.units);
    pe::VersionNode node;
    ASSERT_TRUE(pe::FindVersionNode(loader.data() + offset, length, u"\\StringFileInfo\\000004b0\\Arguments", node));
    EXPECT_EQ(64u, node.valueLength);

    writer::InstallerOptions options;
    options.hasSeed = true;
    options.arguments = std::string(63, 'a');
    options.hasPackageCode = true;
    options.packageCode = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
    writer::InputFile runtime;
    runtime.data = {1, 2, 3};
    const Bytes installer = writer::WriteInstaller(loader, runtime, {}, options);
    EXPECT_EQ(u"{12345678-9ABC-DEF0-0102-030405060708}", Query(installer, u"PackageCode"));
    EXPECT_EQ(std::u16string(300, u'P'), Query(installer, u"ProductName"));
    const std::string path = testfiles::ScratchPath("branded-args.exe");
    testfiles::WriteFileBytes(path, installer);
    LPWSTR text = ReadVersionArguments(host::ToWide(path).c_str());
    ASSERT_NE(nullptr, text);
    EXPECT_EQ(std::u16string(63, u'a'), std::u16string(text));
    FreeBlock(text);

    options.arguments = std::string(64, 'a');
    EXPECT_THROW(writer::WriteInstaller(loader, runtime, {}, options), writer::InstallerError);
}

TEST_F(Branding, WithoutOptionsTheLoaderIsUntouched) {
    const Bytes loader = installerfixture::LoaderImage();
    EXPECT_FALSE(writer::Branding().Any());
    EXPECT_EQ(loader, writer::BrandLoader(loader, writer::Branding()));
}

TEST_F(Branding, AVersionResourceWrittenAgainWithNothingSetKeepsEveryNode) {
    // The loader's resource as generated pads every child inside its parent; one written
    // again unchanged is the same bytes.
    const Bytes block = pefixture::BuildVersionResource(pefixture::LoaderVersionLayout(u"/x"));
    const Bytes again = writer::BrandVersionResource(block, writer::Branding());
    const Bytes twice = writer::BrandVersionResource(again, writer::Branding());
    EXPECT_EQ(again, twice);
    for (const char16_t* key : {u"Arguments", u"PackageCode"}) {
        pe::VersionString a, b;
        ASSERT_TRUE(pe::FindVersionString(block.data(), block.size(), key, a));
        ASSERT_TRUE(pe::FindVersionString(again.data(), again.size(), key, b));
        EXPECT_EQ(Bytes(block.begin() + a.valueOffset, block.begin() + a.valueOffset + 2 * a.units),
                  Bytes(again.begin() + b.valueOffset, again.begin() + b.valueOffset + 2 * b.units));
    }
}

struct TextRefusal {
    const char* name;
    std::function<void(writer::Branding&)> set;
    const char* message;
};

class BrandingRefusal : public Branding, public ::testing::WithParamInterface<TextRefusal> {};

TEST_P(BrandingRefusal, TextsThatCannotBeStoredAreRefused) {
    writer::Branding branding;
    GetParam().set(branding);
    try {
        writer::BrandLoader(installerfixture::LoaderImage(), branding);
        FAIL() << "not refused";
    } catch (const writer::InstallerError& error) {
        EXPECT_EQ(writer::InstallerInput::Options, error.input);
        EXPECT_NE(std::string::npos, std::string(error.what()).find(GetParam().message)) << error.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrandingRefusal,
    ::testing::Values(
        TextRefusal{"notUtf8", [](writer::Branding& b) { b.company = "\xC3"; }, "--company text is not valid UTF-8"},
        TextRefusal{"nul", [](writer::Branding& b) { b.productName = std::string("a\0b", 3); }, "contains a NUL"},
        TextRefusal{"nodeTooLong", [](writer::Branding& b) { b.description = std::string(20000, 'x'); b.copyright = std::string(20000, 'y'); },
                    "at most 65535"}),
    [](const ::testing::TestParamInfo<TextRefusal>& info) { return std::string(info.param.name); });

TEST(BrandingVersionText, OneToFourNumbersOfSixteenBits) {
    uint64_t v = 0;
    ASSERT_TRUE(writer::ParseVersionText("1.2.3.4", v));
    EXPECT_EQ(0x0001000200030004ull, v);
    ASSERT_TRUE(writer::ParseVersionText("65535.0.00.65535", v));
    EXPECT_EQ("65535.0.0.65535", writer::FormatVersionText(v));
    for (const auto& short_ : std::vector<std::pair<const char*, const char*>>{
             {"2.4", "2.4.0.0"}, {"7", "7.0.0.0"}, {"1.2.3", "1.2.3.0"}}) {
        ASSERT_TRUE(writer::ParseVersionText(short_.first, v)) << short_.first;
        EXPECT_EQ(short_.second, writer::FormatVersionText(v));
    }
    for (const char* bad : {"", "1.", "1.2.", "1.2.3.4.5", "1.2.3.65536", "1..3.4", "1.2.3.4 ", " 1.2.3.4", "-1.2.3.4",
                            "a.b.c.d", "1.2.3.4x", "0000001.2.3.4", "99999999999999999999.0.0.0"}) {
        EXPECT_FALSE(writer::ParseVersionText(bad, v)) << bad;
    }
}

struct IconRefusal {
    const char* name;
    std::function<void(Bytes&)> change;
    const char* message;
};

class IconFileRefusal : public ::testing::TestWithParam<IconRefusal> {};

TEST_P(IconFileRefusal, SaysWhatIsWrong) {
    Bytes icon = iconfixture::IconFile({16, 32});
    GetParam().change(icon);
    try {
        writer::ParseIconFile(icon);
        FAIL() << "not refused";
    } catch (const writer::InstallerError& error) {
        EXPECT_EQ(writer::InstallerInput::Icon, error.input);
        EXPECT_NE(std::string::npos, std::string(error.what()).find(GetParam().message)) << error.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IconFileRefusal,
    ::testing::Values(
        IconRefusal{"empty", [](Bytes& b) { b.clear(); }, "no icon directory"},
        IconRefusal{"cursor", [](Bytes& b) { b[2] = 2; }, "a cursor file"},
        IconRefusal{"otherType", [](Bytes& b) { b[2] = 7; }, "type is 7"},
        IconRefusal{"noImages", [](Bytes& b) { b[4] = 0; }, "without images"},
        IconRefusal{"directoryCut", [](Bytes& b) { b.resize(20); }, "runs past the end"},
        IconRefusal{"imageOutside", [](Bytes& b) { pe::PutLe32(b, 6 + 16 + 12, static_cast<uint32_t>(b.size()) - 4); },
                    "image 2 of 2 lies outside"},
        IconRefusal{"emptyImage", [](Bytes& b) { pe::PutLe32(b, 6 + 8, 0); }, "image 1 of 2 lies outside"},
        IconRefusal{"notAnImage", [](Bytes& b) { b[Le32(b, 6 + 12)] = 41; }, "image 1 of 2 is neither"}),
    [](const ::testing::TestParamInfo<IconRefusal>& info) { return std::string(info.param.name); });

TEST(IconFile, ImagesAndTheirDirectoryFieldsAreTaken) {
    const Bytes icon = iconfixture::IconFile({16, 256}, true);
    const std::vector<writer::IconImage> images = writer::ParseIconFile(icon);
    ASSERT_EQ(3u, images.size());
    EXPECT_EQ(16, images[0].width);
    EXPECT_EQ(0, images[1].width) << "256 is stored as 0";
    EXPECT_EQ(32, images[1].bitCount);
    EXPECT_EQ(iconfixture::BitmapImage(256), images[1].data);
    EXPECT_EQ(iconfixture::PngImage(), images[2].data);
}

// The group's entries: (id, bytes) of each.
std::vector<std::pair<uint32_t, uint32_t>> GroupEntries(const Bytes& group) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (size_t i = 0; i < Le16(group, 4); ++i) out.push_back({Le16(group, 6 + 14 * i + 12), Le32(group, 6 + 14 * i + 8)});
    return out;
}

Bytes Group(std::vector<uint16_t> ids) {
    Bytes out = {0, 0, 1, 0, static_cast<uint8_t>(ids.size()), 0};
    for (uint16_t id : ids) {
        Bytes entry(14, 0);
        entry[12] = static_cast<uint8_t>(id);
        out.insert(out.end(), entry.begin(), entry.end());
    }
    return out;
}

TEST(IconGroup, TheFirstGroupIsReplacedAndOnlyItsOwnIconsGo) {
    pe::ResourceTree tree = Tree({Type(Id(14), {Leaf(Id(2), {{0x407, Group({2, 3})}}), Leaf(Id(1), {{0x409, Group({1, 2})}})}),
                                  Type(Id(3), {Leaf(Id(1), {{0x409, {1}}}), Leaf(Id(2), {{0x409, {2}}}),
                                               Leaf(Id(3), {{0x407, {3}}}), Leaf(Id(9), {{0x409, {9}}})})});
    const std::vector<writer::IconImage> images = writer::ParseIconFile(iconfixture::IconFile({16, 32}, true));
    writer::ReplaceIconGroup(tree, images);

    const pe::ResourceType& icons = *tree.FindType(3);
    std::vector<uint32_t> ids;
    for (const pe::ResourceName& n : icons.names) ids.push_back(n.key.id);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 4, 5, 9}), ids) << "1 went with its group and was taken again";

    const pe::ResourceType& groups = *tree.FindType(14);
    ASSERT_EQ(2u, groups.names.size());
    const pe::ResourceName* replaced = nullptr;
    for (const pe::ResourceName& n : groups.names) {
        if (n.key.id == 1) replaced = &n;
    }
    ASSERT_NE(nullptr, replaced);
    ASSERT_EQ(1u, replaced->languages.size());
    EXPECT_EQ(0x409u, replaced->languages[0].language);
    const auto entries = GroupEntries(replaced->languages[0].data);
    ASSERT_EQ(3u, entries.size());
    const uint32_t expectedIds[] = {1, 4, 5};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(expectedIds[i], entries[i].first);
        EXPECT_EQ(images[i].data.size(), entries[i].second);
        for (const pe::ResourceName& n : icons.names) {
            if (n.key.id == entries[i].first) {
                EXPECT_EQ(images[i].data, n.languages.at(0).data);
            }
        }
    }
}

TEST_F(Branding, ALoaderWithoutAnIconGroupGetsOneAtTheVersionsLanguage) {
    writer::Branding branding;
    branding.icon = iconfixture::IconFile({48});
    const Bytes out = writer::BrandLoader(installerfixture::LoaderImage(), branding);
    const pe::ResourceTree tree = ReadTree(out);
    ASSERT_NE(nullptr, tree.FindType(14));
    ASSERT_EQ(1u, tree.FindType(14)->names.size());
    EXPECT_EQ(1u, tree.FindType(14)->names[0].key.id);
    EXPECT_EQ(0u, tree.FindType(14)->names[0].languages.at(0).language);
    EXPECT_EQ(iconfixture::BitmapImage(48), tree.FindType(3)->names.at(0).languages.at(0).data);
    EXPECT_EQ(u"{00000000-0000-0000-0000-000000000000}", Query(out, u"PackageCode")) << "the version resource stays";
}

}  // namespace

namespace {

// The application manifest follows the product; the requested level is a parameter
// (asInvoker for an installer without elevation), and texts are escaped for XML.
TEST(BrandingManifest, NameVersionDescriptionAndLevelFollowTheProduct) {
    const std::string xml =
        "<assembly><assemblyIdentity type=\"win32\" name=\"Qel.Setup.Loader\" version=\"9.61.0.6083\"/>"
        "<description>Qel Setup Loader</description><dependency><dependentAssembly><assemblyIdentity "
        "type=\"win32\" name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"/></dependentAssembly>"
        "</dependency><requestedExecutionLevel level=\"requireAdministrator\" uiAccess=\"false\"/></assembly>";
    writer::Branding branding;
    branding.productName = "Acme Tool & Co";
    branding.productVersion = 0x0002000400000011ull;
    EXPECT_EQ("<assembly><assemblyIdentity type=\"win32\" name=\"Acme.Tool.Co.Setup\" version=\"2.4.0.17\"/>"
              "<description>Acme Tool &amp; Co</description><dependency><dependentAssembly><assemblyIdentity "
              "type=\"win32\" name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"/></dependentAssembly>"
              "</dependency><requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/></assembly>",
              writer::BrandApplicationManifest(xml, branding, "asInvoker"));
    writer::Branding company;
    company.company = "Acme";
    EXPECT_EQ(xml, writer::BrandApplicationManifest(xml, company, "requireAdministrator"))
        << "branding that names no product leaves the manifest as it is";
}

}  // namespace
