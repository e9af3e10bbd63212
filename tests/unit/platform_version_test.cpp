// The stand-in's version calls and the checked PE resource reader under them: values found
// as Windows finds them (case-insensitive keys, lengths in characters for text and bytes
// for binary), and damaged files refused without a read outside the file.
#include "tests/support/pe_fixture.h"
#include "tests/support/test_files.h"
#include "standin/host_seam.h"
#include "result_name.h"
#include "host/pe_resource.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using pefixture::Bytes;

// Runs version-resource lookups from file to value. The fixture tests build a PE image in memory,
// write it to a scratch file, ask for the resource's size, copy that many bytes into block_ and
// then query block_ by path. That order is fixed: the size call sizes the buffer the copy call
// fills, and a query needs the filled buffer. Tests of failures and short resources write their
// own files and make the same calls on them. The PeResource tests use neither files nor version
// calls and hand image bytes straight to the reader.
class VersionCallsTest : public ::testing::Test {
protected:
    void SetUp() override { host::Reset(); }

    // Writes a PE file with the given resource and copies the resource out as the core does.
    void Load(const pefixture::VersionLayout& layout, const std::string& name) {
        path_ = testfiles::ScratchPath(name);
        testfiles::WriteFileBytes(path_, pefixture::BuildPe32(pefixture::BuildVersionResource(layout)));
        // Starts at a value other than zero, so the check below proves that the size call itself
        // writes 0.
        DWORD handle = 99;
        const DWORD size = GetFileVersionInfoSizeW(Wide(), &handle);
        // A failed ASSERT leaves Load but not the test that called it, so the caller goes on with
        // whatever block_ held before.
        ASSERT_NE(0u, size);
        EXPECT_EQ(0u, handle);
        EXPECT_EQ(pefixture::BuildVersionResource(layout).size(), size);
        block_.assign(size, 0);
        ASSERT_TRUE(GetFileVersionInfoW(Wide(), handle, size, block_.data()));
    }
    LPCWSTR Wide() {
        // Kept in a member because the returned pointer must outlive this function; the next call
        // of Wide() replaces the string and ends the earlier pointer's use.
        wide_ = host::ToWide(path_);
        return wide_.c_str();
    }

    std::string path_;
    std::u16string wide_;
    std::vector<uint8_t> block_;
};

TEST_F(VersionCallsTest, FindsTheFixedInfoTheTranslationsAndTheStrings) {
    pefixture::VersionLayout layout = pefixture::LoaderVersionLayout(u"/A");
    layout.translation = pefixture::TranslationBytes({{0x0000, 0x04B0}, {0x0409, 0x04E4}});
    Load(layout, "values.exe");

    LPVOID value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block_.data(), u"\\", &value, &length));
    // The fixed info is thirteen 32-bit fields, 13 * 4 = 52 bytes, and as binary data it is
    // counted in bytes.
    EXPECT_EQ(52u, length);
    const uint8_t* fixed = static_cast<const uint8_t*>(value);
    // The signature 0xFEEF04BD is stored low byte first, as BD 04 EF FE, so its first and fourth
    // bytes show that value points at the start of the structure.
    EXPECT_EQ(0xBD, fixed[0]);
    EXPECT_EQ(0xFE, fixed[3]);

    ASSERT_TRUE(VerQueryValueW(block_.data(), u"\\VarFileInfo\\Translation", &value, &length));
    // Two pairs of 16-bit numbers: 2 * 2 * 2 = 8 bytes.
    EXPECT_EQ(8u, length);
    EXPECT_EQ(pefixture::TranslationBytes({{0x0000, 0x04B0}, {0x0409, 0x04E4}}),
              Bytes(static_cast<uint8_t*>(value), static_cast<uint8_t*>(value) + length));

    // Text values report wValueLength in characters: the whole room of 64.
    ASSERT_TRUE(VerQueryValueW(block_.data(), u"\\StringFileInfo\\000004b0\\Arguments", &value, &length));
    EXPECT_EQ(64u, length);
    // Building the string from a bare pointer stops at the first zero unit, so the padding counted
    // in the length of 64 drops out of the comparison.
    EXPECT_EQ(std::u16string(u"/A"), std::u16string(static_cast<const char16_t*>(value)));
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(value) % 4) << "values start on a 32-bit boundary";

    ASSERT_TRUE(VerQueryValueW(block_.data(), u"\\StringFileInfo\\000004b0\\PackageCode", &value, &length));
    // The braced text has 38 characters, 36 for digits and hyphens and 2 for the braces; the
    // terminating zero makes 39.
    EXPECT_EQ(39u, length);
    EXPECT_EQ(std::u16string(u"{00000000-0000-0000-0000-000000000000}"),
              std::u16string(static_cast<const char16_t*>(value)));
}

TEST_F(VersionCallsTest, KeysMatchWithoutRegardToCase) {
    pefixture::VersionLayout layout = pefixture::LoaderVersionLayout(u"/A");
    layout.tables[0].key = u"000004B0";
    Load(layout, "case.exe");
    LPVOID value = nullptr;
    UINT length = 0;
    // The file's key is now in upper case, so the first path differs from it in the table key
    // alone and the second in the other keys. The third has an empty part at each end, which the
    // lookup must skip.
    for (const char16_t* path : {u"\\StringFileInfo\\000004b0\\Arguments", u"\\stringfileinfo\\000004B0\\ARGUMENTS",
                                 u"\\\\StringFileInfo\\000004b0\\Arguments\\"}) {
        EXPECT_TRUE(VerQueryValueW(block_.data(), path, &value, &length)) << host::ToUtf8(path);
        EXPECT_EQ(std::u16string(u"/A"), std::u16string(static_cast<const char16_t*>(value)));
    }
    // Near misses: a table that is not there, a key one letter short, a part below a value that
    // has no children, and a key one letter too long. They hold the lookup to whole keys, since a
    // prefix match in either direction would accept one of them.
    for (const char16_t* path : {u"\\StringFileInfo\\040904b0\\Arguments", u"\\StringFileInfo\\000004b0\\Argument",
                                 u"\\StringFileInfo\\000004b0\\Arguments\\More", u"\\VarFileInfo\\Translations"}) {
        EXPECT_FALSE(VerQueryValueW(block_.data(), path, &value, &length)) << host::ToUtf8(path);
    }
}

TEST_F(VersionCallsTest, AValueLongerThanItsNodeIsCutToTheNode) {
    pefixture::VersionLayout layout;
    layout.translation = pefixture::TranslationBytes({{0, 0x04B0}});
    pefixture::VersionNode overlong = pefixture::TextValue(u"Arguments", u"abcd");
    // Set after TextValue has filled in the node, so the declared length of 5000 disagrees with
    // the four characters stored. Trusting it would send a caller far past the node.
    overlong.valueLength = 5000;
    layout.tables.push_back({u"000004b0", {overlong}});
    Load(layout, "overlong.exe");
    LPVOID value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block_.data(), u"\\StringFileInfo\\000004b0\\Arguments", &value, &length));
    EXPECT_EQ(4u, length);
}

TEST_F(VersionCallsTest, ASmallerBufferGetsACopyThatQueriesStayInside) {
    Load(pefixture::LoaderVersionLayout(u"/A"), "small.exe");
    // The string table comes first, so a copy cut after 100 bytes lacks the translation.
    std::vector<uint8_t> small(100);
    ASSERT_TRUE(GetFileVersionInfoW(Wide(), 0, static_cast<DWORD>(small.size()), small.data()));
    LPVOID value = nullptr;
    UINT length = 0;
    // The fixed info still fits in the cut copy: a 6-byte header and a 32-byte key with its
    // terminator make 38, padding brings that to 40, and 52 more bytes end at 92, below 100.
    EXPECT_TRUE(VerQueryValueW(small.data(), u"\\", &value, &length));
    // VerQueryValueW takes no buffer size as an argument, so a lookup of something beyond the cut
    // has to end in a refusal and not in a read past the 100 bytes.
    EXPECT_FALSE(VerQueryValueW(small.data(), u"\\VarFileInfo\\Translation", &value, &length));
}

TEST_F(VersionCallsTest, FailuresGiveZeroWithAnError) {
    DWORD handle = 0;
    const std::u16string missing = host::ToWide(testfiles::ScratchPath("no-such-file.exe"));
    EXPECT_EQ(0u, GetFileVersionInfoSizeW(missing.c_str(), &handle));
    EXPECT_RESULT(ERROR_FILE_NOT_FOUND, GetLastError());

    const std::string bare = testfiles::ScratchPath("bare.exe");
    // A well-formed program without a version resource, which must give a different error from a
    // file that does not exist.
    testfiles::WriteFileBytes(bare, pefixture::BuildPe32({}));
    EXPECT_EQ(0u, GetFileVersionInfoSizeW(host::ToWide(bare).c_str(), &handle));
    EXPECT_RESULT(ERROR_RESOURCE_TYPE_NOT_FOUND, GetLastError());

    const std::string text = testfiles::ScratchPath("text.exe");
    testfiles::WriteFileBytes(text, pefixture::Narrow("not a program"));
    EXPECT_EQ(0u, GetFileVersionInfoSizeW(host::ToWide(text).c_str(), &handle));

    // Load comes before any fault is set, because its own calls would otherwise meet the fault and
    // fail its assertions.
    Load(pefixture::LoaderVersionLayout(), "faults.exe");
    // The count of 1 means the next call from here on: Load has already made a successful call of
    // the same kind, and the one below still fails.
    host::FailCall(host::Op::GetFileVersionInfoSize, 1, ERROR_ACCESS_DENIED);
    EXPECT_EQ(0u, GetFileVersionInfoSizeW(Wide(), &handle));
    EXPECT_RESULT(ERROR_ACCESS_DENIED, GetLastError());
    host::FailCall(host::Op::GetFileVersionInfo, 1, ERROR_READ_FAULT);
    EXPECT_FALSE(GetFileVersionInfoW(Wide(), 0, static_cast<DWORD>(block_.size()), block_.data()));
    host::FailCall(host::Op::VerQueryValue, 1, ERROR_RESOURCE_TYPE_NOT_FOUND);
    LPVOID value = nullptr;
    UINT length = 0;
    EXPECT_FALSE(VerQueryValueW(block_.data(), u"\\", &value, &length));
    // The fault is used up by the call above, so the same query on the same block now succeeds.
    EXPECT_TRUE(VerQueryValueW(block_.data(), u"\\", &value, &length));
}

// A resource shorter than a node header has no root to query; one of 6 bytes has a root
// without a key, which a query of an exactly sized copy refuses without reading past it.
TEST_F(VersionCallsTest, AResourceShorterThanANodeHeaderIsNone) {
    for (size_t bytes = 1; bytes <= 6; ++bytes) {
        SCOPED_TRACE(bytes);
        const std::string path = testfiles::ScratchPath("short-" + std::to_string(bytes) + ".exe");
        // With each byte 0x06, the 16-bit length at the start of the 6-byte resource reads 0x0606
        // = 1542, far more than the bytes present, so the declared length cannot serve as the
        // limit.
        testfiles::WriteFileBytes(path, pefixture::BuildPe32(Bytes(bytes, 0x06)));
        const std::u16string wide = host::ToWide(path);
        DWORD handle = 0;
        const DWORD size = GetFileVersionInfoSizeW(wide.c_str(), &handle);
        if (bytes < 6) {
            EXPECT_EQ(0u, size);
            EXPECT_EQ(static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND), GetLastError());
            continue;
        }
        ASSERT_EQ(6u, size);
        std::vector<uint8_t> block(size);
        ASSERT_TRUE(GetFileVersionInfoW(wide.c_str(), handle, size, block.data()));
        LPVOID value = nullptr;
        UINT length = 0;
        EXPECT_FALSE(VerQueryValueW(block.data(), u"\\", &value, &length));
    }
}

// The resource reader on damaged images: every prefix of a good file, and the good file
// with each header byte replaced, is read without leaving the buffer (ASan watches), and a
// prefix is accepted exactly when it still holds the resource's data.
TEST(PeResource, DamagedImagesAreRefusedWithoutReadingOutside) {
    const Bytes resource = pefixture::BuildVersionResource(pefixture::LoaderVersionLayout());
    const Bytes image = pefixture::BuildPe32(resource);
    size_t offset = 0;
    size_t length = 0;
    // The offset and length found in the good image are the reference for both loops below, so a
    // failure here must end the test.
    ASSERT_TRUE(pe::FindVersionResource(image.data(), image.size(), &offset, &length));
    ASSERT_EQ(resource.size(), length);
    EXPECT_EQ(resource, Bytes(image.begin() + static_cast<ptrdiff_t>(offset),
                              image.begin() + static_cast<ptrdiff_t>(offset + length)));

    for (size_t size = 0; size <= image.size(); ++size) {
        // Each prefix gets a buffer of its own size. A pointer into image with a smaller size
        // would hide an overread, because the bytes after the cut would still be valid memory.
        std::vector<uint8_t> prefix(image.begin(), image.begin() + static_cast<ptrdiff_t>(size));
        size_t o = 0;
        size_t l = 0;
        EXPECT_EQ(size >= offset + length, pe::FindVersionResource(prefix.data(), prefix.size(), &o, &l))
            << "prefix of " << size << " bytes";
    }
    for (size_t at = 0; at < offset; ++at) {
        // Low, large positive and highest byte values. In the top byte of a little-endian 32-bit
        // field, 0x7F and 0xFF give offsets or sizes far beyond the file, where sums may also
        // wrap.
        for (uint8_t fill : {uint8_t{0x00}, uint8_t{0x7F}, uint8_t{0xFF}}) {
            std::vector<uint8_t> damaged(image);
            damaged[at] = fill;
            size_t o = 0;
            size_t l = 0;
            // Either answer is allowed, since a changed byte may not matter to the lookup; what
            // must hold is that an accepted range ends inside the file.
            if (pe::FindVersionResource(damaged.data(), damaged.size(), &o, &l)) {
                EXPECT_LE(o + l, damaged.size());
            }
        }
    }
}

TEST(PeResource, RvaRangesMapOnlyInsideOneSectionsRawData) {
    const Bytes image = pefixture::BuildPe32(pefixture::BuildVersionResource(pefixture::LoaderVersionLayout()));
    // A range maps when it lies wholly in the headers or in one section. For example, 0x1000 is
    // the start of .text and maps to 0x200, while 0x01FC + 8 = 0x204 passes the headers' end at
    // 0x200. In 32 bits 0xFFFFFFFF + 2 wraps to 1, which would look like a header address if the
    // end were computed without care.
    struct Case {
        uint32_t rva;
        uint32_t length;
        bool found;
        size_t offset;
    } cases[] = {
        {0x1000, 0x10, true, 0x200},     // .text
        {0x1000, 0x11, false, 0},        // past .text's virtual size
        {0x2000, 4, true, 0x400},        // .rsrc
        {0x0100, 8, true, 0x100},        // headers
        {0x01FC, 8, false, 0},           // crosses the end of the headers
        {0x5000, 1, false, 0},           // no section
        {0xFFFFFFFF, 2, false, 0},       // wraps
    };
    for (const Case& c : cases) {
        size_t offset = 0;
        EXPECT_EQ(c.found, pe::RvaToFileOffset(image.data(), image.size(), c.rva, c.length, &offset))
            << std::hex << c.rva;
        // The offset is compared for accepted ranges alone; the table's 0 for a refused one is a
        // filler.
        if (c.found) {
            EXPECT_EQ(c.offset, offset) << std::hex << c.rva;
        }
    }
}

}  // namespace
