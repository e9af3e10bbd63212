// The host PE reader and version-resource walk beyond what the stand-in's tests reach: a
// PE32+ file, whose data directories sit 16 bytes later, gives its version resource to the
// stand-in and the writer but is refused as a loader; and the writer finds a version string
// exactly where the loader's query finds it, keys in any case.
#include "tests/support/pe_fixture.h"
#include "host/pe_resource.h"
#include "host/version_info.h"
#include "platform/win32.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using pefixture::Bytes;

const size_t OPTIONAL_OFFSET = 0x80 + 24;  // where BuildPe32 puts the optional header

pefixture::VersionLayout OneString(const std::u16string& table, const std::u16string& key,
                                   const std::u16string& value) {
    pefixture::VersionLayout layout;
    layout.translation = pefixture::TranslationBytes({{0x0409, 0x04B0}});
    layout.tables.push_back({table, {pefixture::TextValue(key, value)}});
    return layout;
}

// The PE32 file rewritten as PE32+: the magic, and the directory count and table moved to
// the places the wider header has them (the last two, empty, entries dropped).
Bytes AsPe32Plus(Bytes image) {
    uint8_t* opt = image.data() + OPTIONAL_OFFSET;
    opt[0] = 0x0B;
    opt[1] = 0x02;
    std::memmove(opt + 108, opt + 92, 4);
    std::memmove(opt + 112, opt + 96, 224 - 112);
    std::memset(opt + 96, 0, 12);
    return image;
}

TEST(HostPeReader, APe32PlusFileGivesItsVersionResourceButIsNoLoader) {
    const Bytes resource = pefixture::BuildVersionResource(OneString(u"040904b0", u"Arguments", u"abc"));
    const Bytes pe32 = pefixture::BuildPe32(resource);
    const Bytes pe32plus = AsPe32Plus(pe32);

    size_t offset = 0;
    size_t length = 0;
    ASSERT_TRUE(pe::FindVersionResource(pe32plus.data(), pe32plus.size(), &offset, &length));
    EXPECT_EQ(resource, Bytes(pe32plus.begin() + static_cast<ptrdiff_t>(offset),
                              pe32plus.begin() + static_cast<ptrdiff_t>(offset + length)));

    uint64_t product32 = 0, file32 = 0, productPlus = 0, filePlus = 0;
    pe::ReadFileVersions(pe32, product32, file32);
    pe::ReadFileVersions(pe32plus, productPlus, filePlus);
    EXPECT_NE(0u, product32 | file32);
    EXPECT_EQ(product32, productPlus);
    EXPECT_EQ(file32, filePlus);

    pe::PeImage image;
    std::string error;
    EXPECT_TRUE(pe::ReadWholePeImage(pe32, image, error)) << error;
    EXPECT_FALSE(pe::ReadWholePeImage(pe32plus, image, error));
    EXPECT_EQ("not a PE32 image: a 64-bit (PE32+) image", error);
}

// The writer's lookup and VerQueryValueW over the same block agree on the value's place
// and length, whatever the case of the keys, the root's included.
TEST(HostVersionWalk, TheWritersLookupFindsWhatTheLoadersQueryFinds) {
    Bytes block = pefixture::BuildVersionResource(OneString(u"040904B0", u"ARGUMENTS", u"abc"));
    const char16_t lowerRoot[] = u"vs_version_info";
    for (size_t i = 0; i + 1 < sizeof lowerRoot / sizeof lowerRoot[0]; ++i) {
        block[6 + 2 * i] = static_cast<uint8_t>(lowerRoot[i]);
    }

    pe::VersionString found;
    ASSERT_TRUE(pe::FindVersionString(block.data(), block.size(), u"Arguments", found));
    LPVOID value = nullptr;
    UINT units = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), u"\\StringFileInfo\\040904b0\\Arguments", &value, &units));
    EXPECT_EQ(static_cast<void*>(block.data() + found.valueOffset), value);
    EXPECT_EQ(3u, found.units);
    EXPECT_EQ(3u, units);
    EXPECT_FALSE(pe::FindVersionString(block.data(), block.size(), u"PackageCode", found));
}

}  // namespace
