// Lookup of a section in the loader's own image, and the bounded byte comparison.
#include "base/bytes.h"
#include "base/section_walk.h"
#include "standin/host_seam.h"
#include "tests/support/pe_fixture.h"

#include <gtest/gtest.h>

namespace {

using pefixture::ImageSection;
using pefixture::MakeSectionImage;

struct LookupCase {
    const char* label;
    std::vector<ImageSection> sections;
    SectionLookup outcome;
    // Compared only when the outcome is SECTION_FOUND; in the other rows the 0 is a filler that
    // the test ignores.
    DWORD offset;
};

class FindSection : public testing::TestWithParam<LookupCase> {};

TEST_P(FindSection, WalksTheTableInOrder) {
    const LookupCase& c = GetParam();
    std::vector<BYTE> image = MakeSectionImage(c.sections);
    // A marker that no row expects as an offset, so a lookup that fails but still writes its
    // output is caught: the caller's value must survive.
    DWORD offset = 0xDEADBEEF;
    EXPECT_EQ(c.outcome, FindSectionInImage(image.data(), ".qelstub", &offset));
    EXPECT_EQ(c.outcome == SECTION_FOUND ? c.offset : 0xDEADBEEF, offset);
}

const std::string EIGHT_ZEROS(8, '\0');

INSTANTIATE_TEST_SUITE_P(
    Cases, FindSection,
    testing::Values(
        LookupCase{"sixth_of_seven",
                   {{".text", 0x400}, {".rdata", 0x1000}, {".data", 0x2000}, {".rsrc", 0x2200},
                    {".reloc", 0x9000}, {".qelstub", 0xA400}, {".qelarch", 0x2E000}},
                   SECTION_FOUND, 0xA400},
        LookupCase{"no_sections", {}, SECTION_ABSENT, 0},
        LookupCase{"upper_case_name", {{".QELSTUB", 0x400}}, SECTION_ABSENT, 0},
        LookupCase{"shorter_name", {{".qelstu", 0x400}}, SECTION_ABSENT, 0},
        LookupCase{"first_of_two_has_no_data", {{".qelstub", 0}, {".qelstub", 0x600}}, SECTION_ABSENT, 0},
        LookupCase{"shares_four_bytes", {{".qelarch", 0x400}, {".qelstub", 0x800}}, SECTION_FOUND, 0x800},
        LookupCase{"first_of_two_wins", {{".qelstub", 0x400}, {".qelstub", 0x800}}, SECTION_FOUND, 0x400}),
    [](const testing::TestParamInfo<LookupCase>& info) { return std::string(info.param.label); });

TEST(FindSectionSignatures, MissingMzOrPeIsABadImage) {
    std::vector<BYTE> image = MakeSectionImage({{".qelstub", 0x400}});
    DWORD offset = 0;
    std::vector<BYTE> noMz = image;
    noMz[1] = 'X';
    EXPECT_EQ(SECTION_BAD_IMAGE, FindSectionInImage(noMz.data(), ".qelstub", &offset));
    std::vector<BYTE> noPe = image;
    // The letters P and E stay intact, so a check of just those two bytes would let this image
    // through.
    noPe[0x80 + 2] = 1;  // "PE\1\0"
    EXPECT_EQ(SECTION_BAD_IMAGE, FindSectionInImage(noPe.data(), ".qelstub", &offset));
}

TEST(FindSectionSignatures, OwnImageComesFromTheModuleHandle) {
    host::Reset();
    host::SetImage(MakeSectionImage({{".qelstub", 0x1200}}));
    DWORD offset = 0;
    EXPECT_EQ(SECTION_FOUND, FindImageSection(".qelstub", &offset));
    EXPECT_EQ(0x1200u, offset);
    // The EXPECT checks above don't leave the test on failure, so this still runs and the image
    // doesn't stay behind for later tests.
    host::Reset();
}

struct CompareCase {
    const char* label;
    // Its size is the length passed for both buffers, so second must be at least as long.
    std::vector<BYTE> first;
    std::vector<BYTE> second;
    LONG expected;
};

class CompareBytesCases : public testing::TestWithParam<CompareCase> {};

TEST_P(CompareBytesCases, GivesTheFirstUnsignedDifference) {
    const CompareCase& c = GetParam();
    EXPECT_EQ(c.expected, CompareBytes(c.first.data(), c.second.data(), (DWORD)c.first.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CompareBytesCases,
    testing::Values(CompareCase{"high_bit_is_unsigned", {0x80}, {0x7F}, 1},
                    CompareCase{"zero_against_ff", {0x00}, {0xFF}, -255},
                    CompareCase{"case_matters", {'A'}, {'a'}, -32},
                    CompareCase{"goes_past_zero_bytes", {'a', 0, 'x'}, {'a', 0, 'z'}, -2},
                    CompareCase{"equal", {1, 2, 3}, {1, 2, 3}, 0}),
    [](const testing::TestParamInfo<CompareCase>& info) { return std::string(info.param.label); });

TEST(CompareBytesPointers, SameOrNullAddresses) {
    BYTE p[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    BYTE q[8] = {};
    EXPECT_EQ(0, CompareBytes(p, p, 8));
    EXPECT_EQ(0, CompareBytes(nullptr, nullptr, 8));
    // A lone null orders below a real buffer whatever that holds: q is all zeros, yet the answer
    // is -1.
    EXPECT_EQ(-1, CompareBytes(nullptr, q, 8));
    EXPECT_EQ(1, CompareBytes(p, nullptr, 8));
    // The first bytes differ, 1 against 0, but with length 0 none are compared.
    EXPECT_EQ(0, CompareBytes(p, q, 0));
}

}  // namespace
