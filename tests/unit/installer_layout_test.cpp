// Where the installer writer puts its two packages and how it sizes their dictionaries:
// the placement of the sections on pages of the file with the padding inside the section
// before, the default dictionary that just holds each package's stream, and the progress
// the writer reports while it compresses.
#include "writer/installer_writer.h"
#include "writer/package_writer.h"
#include "writer/section_layout.h"

#include "installer_fixture.h"

#include <gtest/gtest.h>

namespace {

using installerfixture::Bytes;
using installerfixture::Le32;

// Checks the arithmetic behind an installer's layout and the effect of its dictionary sizes. The
// two table-driven tests call PlacePackageSections and FittingDictionarySize directly with numbers
// worked out by hand. The later tests build a whole installer through Make and read the dictionary
// fields and compressed streams back out of the file at the offsets the writer reported in its
// layout. A fixed seed keeps separate builds comparable.
struct PlacementCase {
    const char* name;
    uint64_t previousPointer, previousRawSize, stubSize, archiveSize;
    uint64_t previousRawAfter, stubPointer, stubRawSize, archivePointer, archiveRawSize;
};

class SectionPlacement : public ::testing::TestWithParam<PlacementCase> {};

// The section before grows until its end lies on a 4096-byte page, the stub's raw size is rounded
// up to whole pages so that the archive starts on one too, and the archive's raw size is rounded
// only to the file alignment, 0x200.
TEST_P(SectionPlacement, PagesOfTheFileWithThePaddingInTheSectionBefore) {
    const PlacementCase& c = GetParam();
    const writer::SectionPlacement p =
        writer::PlacePackageSections(c.previousPointer, c.previousRawSize, c.stubSize, c.archiveSize, 0x200);
    EXPECT_EQ(c.previousRawAfter, p.previousRawSize);
    EXPECT_EQ(c.stubPointer, p.stubPointer);
    EXPECT_EQ(c.stubRawSize, p.stubRawSize);
    EXPECT_EQ(c.archivePointer, p.archivePointer);
    EXPECT_EQ(c.archiveRawSize, p.archiveRawSize);
}

// In OneSectorShort the previous section ends at 0x5E00 and grows by 0x200 to reach 0x6000. The
// stub's 4097 bytes take two pages, so the archive starts at 0x8000, and its 513 bytes take two
// sectors, 0x400. In OneSectorPast the end at 0x6200 has just passed a page, so the section grows
// to 0x7000, a raw size of 0x2000.
INSTANTIATE_TEST_SUITE_P(
    Cases, SectionPlacement,
    ::testing::Values(
        // The loader as it is built: .reloc at 0xA800, 0x200 bytes.
        PlacementCase{"LoaderLike", 0xA800, 0x200, 15000, 300, 0x800, 0xB000, 0x4000, 0xF000, 0x200},
        PlacementCase{"AlreadyOnAPage", 0x5000, 0x1000, 4096, 512, 0x1000, 0x6000, 0x1000, 0x7000, 0x200},
        PlacementCase{"OneSectorShort", 0x5000, 0xE00, 4097, 513, 0x1000, 0x6000, 0x2000, 0x8000, 0x400},
        PlacementCase{"OneSectorPast", 0x5000, 0x1200, 77, 77, 0x2000, 0x7000, 0x1000, 0x8000, 0x200},
        PlacementCase{"Large", 0x400, 0x200, 17u << 20, (17u << 20) + 1, 0xC00, 0x1000, 17u << 20,
                      0x1000 + (17u << 20), (17u << 20) + 0x200}),
    [](const ::testing::TestParamInfo<PlacementCase>& info) { return std::string(info.param.name); });

struct DictionaryCase {
    const char* name;
    uint64_t decoded;
    uint32_t cap;
    uint32_t expected;
};

class FittingDictionary : public ::testing::TestWithParam<DictionaryCase> {};

// The result never drops below 4096, even for an empty stream, nor rises above the cap, which wins
// when the stream is larger.
TEST_P(FittingDictionary, SmallestPowerOfTwoThatHoldsTheStream) {
    const DictionaryCase& c = GetParam();
    EXPECT_EQ(c.expected, writer::FittingDictionarySize(c.decoded, c.cap));
}

// A stream of 15064 bytes gets 16384, and one byte past 4096 doubles the size to 8192. For 5 GiB
// the next power of two would not fit the 32-bit result, so the cap must decide.
INSTANTIATE_TEST_SUITE_P(
    Cases, FittingDictionary,
    ::testing::Values(DictionaryCase{"Empty", 0, 64u << 20, 4096}, DictionaryCase{"OneByte", 1, 64u << 20, 4096},
                      DictionaryCase{"Exactly4K", 4096, 64u << 20, 4096},
                      DictionaryCase{"OnePast4K", 4097, 64u << 20, 8192},
                      DictionaryCase{"SmallRuntime", 15000 + 64, 64u << 20, 16384},
                      DictionaryCase{"ExactlyTheCap", 16u << 20, 16u << 20, 16u << 20},
                      DictionaryCase{"OnePastTheCap", (16u << 20) + 1, 16u << 20, 16u << 20},
                      DictionaryCase{"Past4GiB", 5ull << 30, 64u << 20, 64u << 20}),
    [](const ::testing::TestParamInfo<DictionaryCase>& info) { return std::string(info.param.name); });

// An installer of a runtime and one archive entry, with its two packages found.
struct Made {
    Bytes file;
    writer::InstallerLayout layout;
    // The dictionary size is the four bytes at 73 of a package, and the compressed stream follows
    // at 77. The stream accessors leave that field out, so streams made with different
    // dictionaries can be compared.
    uint32_t StubDictionary() const { return Le32(file, layout.stubOffset + 73); }
    uint32_t ArchiveDictionary() const { return Le32(file, layout.archiveOffset + 73); }
    Bytes StubStream() const {
        // Ends at the package's own size, so the zero padding that fills the section is not part
        // of the stream.
        return Bytes(file.begin() + layout.stubOffset + 77, file.begin() + layout.stubOffset + layout.stubSize);
    }
    Bytes ArchiveStream() const {
        return Bytes(file.begin() + layout.archiveOffset + 77,
                     file.begin() + layout.archiveOffset + layout.archiveSize);
    }
};

Bytes Sample(size_t size) {
    Bytes data(size);
    for (size_t i = 0; i < size; ++i) {
        // The shift binds tighter than the exclusive or, so this is (i * 7) ^ (i >> 9). The low
        // byte of i * 7 repeats every 256 bytes, and the second part changes the pattern every
        // 512.
        data[i] = static_cast<uint8_t>(i * 7 ^ i >> 9);  // compressible, but not trivially
    }
    return data;
}

Made Make(writer::InstallerOptions options, size_t archiveSize) {
    // Without a fixed seed two builds could differ for reasons other than the options under test.
    options.hasSeed = true;
    options.seed = 3;
    writer::InputFile runtime;
    runtime.data = installerfixture::RuntimeImage(0, 0);
    writer::InputFile file;
    file.data = Sample(archiveSize);
    Made made;
    made.file = writer::WriteInstaller(installerfixture::LoaderImage(), runtime,
                                       {writer::MakeArchiveEntry({1, 2}, file)}, options, &made.layout);
    return made;
}

TEST(DefaultDictionary, JustHoldsEachStreamAndCompressesAsTheOldDefault) {
    const size_t archiveSize = 100000;
    const Made fitted = Make(writer::InstallerOptions(), archiveSize);
    const uint64_t runtimeStream = ENTRY_HEADER_SIZE + installerfixture::RuntimeImage(0, 0).size();
    EXPECT_EQ(writer::FittingDictionarySize(runtimeStream, 64u << 20), fitted.StubDictionary());
    // The smallest power of two that holds a stream of this size is less than twice the stream, so
    // this catches a dictionary one step too large.
    EXPECT_LT(fitted.StubDictionary(), 2 * runtimeStream);
    EXPECT_EQ(131072u, fitted.ArchiveDictionary()) << "100,064 bytes of stream";

    writer::InstallerOptions old;
    old.stubDictionarySize = writer::DEFAULT_STUB_DICTIONARY;
    old.archiveDictionarySize = writer::DEFAULT_ARCHIVE_DICTIONARY;
    const Made before = Make(old, archiveSize);
    EXPECT_EQ(64u << 20, before.StubDictionary());
    EXPECT_EQ(16u << 20, before.ArchiveDictionary());
    // Both dictionaries hold the entire stream, so the encoder can reach back equally far with
    // either, and the smaller one must cost nothing in compression.
    EXPECT_EQ(before.StubStream(), fitted.StubStream());
    EXPECT_EQ(before.ArchiveStream(), fitted.ArchiveStream());
}

TEST(DefaultDictionary, AGivenSizeWins) {
    writer::InstallerOptions options;
    options.stubDictionarySize = 1u << 20;
    // Far smaller than the 100,064 bytes of the stream: a given size is kept as it is and not
    // raised to fit.
    options.archiveDictionarySize = 4096;
    const Made made = Make(options, 100000);
    EXPECT_EQ(1u << 20, made.StubDictionary());
    EXPECT_EQ(4096u, made.ArchiveDictionary());
}

TEST(BuildProgress, CountsBothStreamsUpToTheirTotal) {
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    writer::InstallerOptions options;
    options.progress = [&calls](uint64_t done, uint64_t total) { calls.push_back({done, total}); };
    const size_t archiveSize = 5u << 19;  // several slices of the encoder's input
    const Made made = Make(options, archiveSize);
    // Progress counts uncompressed bytes, and each of the two entries adds its header to its data.
    const uint64_t total = 2 * ENTRY_HEADER_SIZE + installerfixture::RuntimeImage(0, 0).size() + archiveSize;
    ASSERT_GT(calls.size(), 3u);
    uint64_t last = 0;
    for (const auto& call : calls) {
        EXPECT_EQ(total, call.second);
        // The count runs on from one stream into the other and must not start again at zero.
        EXPECT_GE(call.first, last);
        last = call.first;
    }
    EXPECT_EQ(total, calls.back().first);
    EXPECT_NE(0u, made.layout.archiveSize);
}

}  // namespace
