// The installer writer: where the two sections go and what the headers say about them, the
// checksum, the package code in its three places, the Arguments room and the tail block as
// the loader's own readers see them, and the loaders it refuses.
#include "writer/installer_writer.h"

#include "cmdline/stored_args.h"
#include "installer_fixture.h"
#include "base/heap.h"
#include "package/reader.h"
#include "tests/support/pe_fixture.h"
#include "tests/support/test_files.h"
#include "standin/host_seam.h"
#include "result_name.h"
#include "host/bytes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

namespace {

using installerfixture::Bytes;
using installerfixture::Le16;
using installerfixture::Le32;
using installerfixture::Le64;

// Builds installers from a small loader image, a runtime and archive entries, then checks the
// result from two sides: the raw header fields and package bytes, and what the loader's own
// readers make of the file. Build makes the standard installer from Options and Archive, and a
// test changes the options first when it needs something else. Files the readers must open go
// through Scratch to disk. The refusal tests start from valid input, spoil it in a chosen way and
// expect an InstallerError that names the input at fault.
const PackageGuid CODE = {0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
// The same code as CODE in text form: upper case, in braces, with the last eight bytes split into
// two and six.
const char CODE_TEXT[] = "{12345678-9ABC-DEF0-0123-456789ABCDEF}";

struct Built {
    Bytes loader;
    Bytes runtime;
    Bytes installer;
    writer::InstallerLayout layout;
};

// The code and the seed are both fixed, so nothing in these options is left to be drawn at random.
writer::InstallerOptions Options() {
    writer::InstallerOptions options;
    options.hasPackageCode = true;
    options.packageCode = CODE;
    options.hasSeed = true;
    options.seed = 7;
    return options;
}

// The first entry has a reserved id and the second an ordinary one, and the reader test relies on
// that order. An id is written low half first, so {0xFFFF0002, 0xFFFFFFFF} is FFFFFFFF:FFFF0002.
std::vector<writer::Entry> Archive() {
    std::vector<writer::Entry> entries;
    writer::InputFile a;
    a.data.assign(1000, 'a');
    a.lastWriteTime = {0x11111111, 0x01D00000};
    entries.push_back(writer::MakeArchiveEntry({0xFFFF0002, 0xFFFFFFFF}, a));
    writer::InputFile b;
    // The low byte of i * 7 repeats every 256 bytes, so 70000 bytes compress to very little.
    for (int i = 0; i < 70000; ++i) b.data.push_back(static_cast<uint8_t>(i * 7));
    entries.push_back(writer::MakeArchiveEntry({0x89ABCDEF, 0x01234567}, b));
    return entries;
}

Built Build(const writer::InstallerOptions& options = Options()) {
    Built built;
    built.loader = installerfixture::LoaderImage();
    // The product and file versions differ, as do the two times below, so a writer that swapped a
    // pair would be caught.
    built.runtime = installerfixture::RuntimeImage(installerfixture::Version(9, 61, 0, 6083),
                                                   installerfixture::Version(2016, 8, 26, 1512));
    writer::InputFile runtime;
    runtime.data = built.runtime;
    runtime.creationTime = {0x22222222, 0x01D20000};
    runtime.lastWriteTime = {0x33333333, 0x01D30000};
    built.installer = writer::WriteInstaller(built.loader, runtime, Archive(), options, &built.layout);
    return built;
}

std::string Scratch(const std::string& name, const Bytes& bytes) {
    std::string path = testfiles::ScratchPath(name);
    testfiles::WriteFileBytes(path, bytes);
    return path;
}

// Takes ownership of a string returned by the loader's readers and frees it after copying. A null
// result becomes a visible marker, so a missing string cannot pass for an empty one.
std::u16string TakeString(LPWSTR text) {
    if (text == nullptr) return u"<none>";
    std::u16string result(text);
    FreeBlock(text);
    return result;
}

// The section header at index, as offsets into the file.
struct Section {
    std::string name;  // all 8 bytes
    uint32_t virtualSize, virtualAddress, rawSize, rawPointer, characteristics;
};

// The section table follows the optional header: 4 bytes of signature and 20 of file header after
// the NT offset, then as many bytes as the field at nt + 20 says. Each section header is 40 bytes.
Section SectionAt(const Bytes& file, size_t index) {
    const size_t nt = Le32(file, 0x3C);
    const size_t at = nt + 24 + Le16(file, nt + 20) + 40 * index;
    Section s;
    // Names such as .qelstub use all eight bytes and have no terminating NUL, so the length is
    // given explicitly.
    s.name.assign(reinterpret_cast<const char*>(&file[at]), 8);
    s.virtualSize = Le32(file, at + 8);
    s.virtualAddress = Le32(file, at + 12);
    s.rawSize = Le32(file, at + 16);
    s.rawPointer = Le32(file, at + 20);
    s.characteristics = Le32(file, at + 36);
    return s;
}

// The argument, tail and refusal fixtures derive from this one, so their cases start from the same
// reset host.
class InstallerWriter : public ::testing::Test {
protected:
    void SetUp() override {
        host::Reset();
        host::SetSystemDirectory(host::ToWide(testfiles::ScratchPath("system")));
    }
};

TEST_F(InstallerWriter, PlacesBothSectionsAfterTheLoadersOwnAndCountsThemInTheHeaders) {
    const Built built = Build();
    const Bytes& in = built.loader;
    const Bytes& out = built.installer;
    const size_t nt = Le32(out, 0x3C);
    // The optional header's fields are read at this offset in both files, which relies on the
    // writer leaving the NT headers where they were.
    const size_t opt = nt + 24;
    const unsigned before = Le16(in, nt + 6);
    ASSERT_EQ(before + 2u, Le16(out, nt + 6));

    const Section last = SectionAt(in, before - 1);
    const Section stub = SectionAt(out, before);
    const Section arch = SectionAt(out, before + 1);
    EXPECT_EQ(std::string(".qelstub", 8), stub.name);
    EXPECT_EQ(std::string(".qelarch", 8), arch.name);
    // In PE terms these flags mean initialized data that is readable and discardable, neither
    // writable nor executable.
    EXPECT_EQ(0x42000040u, stub.characteristics);
    EXPECT_EQ(0x42000040u, arch.characteristics);

    const uint32_t fileAlignment = Le32(in, opt + 36);
    const uint32_t sectionAlignment = Le32(in, opt + 32);
    ASSERT_EQ(0x200u, fileAlignment);
    // If the loader already ended on a page, the checks of the grown section below would prove
    // nothing.
    ASSERT_NE(0u, (last.rawPointer + last.rawSize) % 4096) << "the fixture must need padding";
    // Both packages start on a page of the file; the padding before each is the raw data of
    // the section before it, so no byte lies outside every section.
    EXPECT_EQ(0u, stub.rawPointer % 4096);
    EXPECT_EQ(0u, arch.rawPointer % 4096);
    const Section grown = SectionAt(out, before - 1);
    // Only the raw size of the loader's last section may change. Its start and virtual size stay,
    // so the loader's own layout in memory is not disturbed.
    EXPECT_EQ(last.rawPointer, grown.rawPointer);
    EXPECT_EQ(last.virtualSize, grown.virtualSize);
    EXPECT_EQ(grown.rawPointer + grown.rawSize, stub.rawPointer);
    // Less than a page of growth means that the section was extended to the very next page and no
    // further.
    EXPECT_LT(grown.rawSize - last.rawSize, 4096u);
    EXPECT_EQ(0u, grown.rawSize % fileAlignment);
    for (uint64_t i = last.rawPointer + last.rawSize; i < stub.rawPointer; ++i) ASSERT_EQ(0, out[i]) << i;
    EXPECT_EQ(stub.rawPointer + stub.rawSize, arch.rawPointer);
    EXPECT_EQ(out.size(), arch.rawPointer + arch.rawSize) << "no tail: the file ends with .qelarch";

    // A package stores its own total size as 64 bits at offset 32, which separates its content
    // from the padding after it.
    const uint64_t stubSize = Le64(out, stub.rawPointer + 32);
    const uint64_t archSize = Le64(out, arch.rawPointer + 32);
    // The stub's virtual size is the exact package size, while its raw size is rounded up to 4096
    // so that the archive after it starts on a page.
    EXPECT_EQ(stubSize, stub.virtualSize);
    EXPECT_EQ((stubSize + 0xFFF) & ~0xFFFull, stub.rawSize);
    EXPECT_EQ((archSize + 0x1FF) & ~0x1FFull, arch.rawSize);
    // The archive differs from the stub: its raw size is rounded only to 0x200, and its virtual
    // size includes that padding.
    EXPECT_EQ(arch.rawSize, arch.virtualSize);
    for (uint64_t i = stubSize; i < stub.rawSize; ++i) ASSERT_EQ(0, out[stub.rawPointer + i]) << i;
    for (uint64_t i = archSize; i < arch.rawSize; ++i) ASSERT_EQ(0, out[arch.rawPointer + i]) << i;

    // In memory each new section starts at the next multiple of the section alignment after the
    // one before. The mask form of rounding up needs the alignment to be a power of two.
    const uint32_t lastEnd = last.virtualAddress + last.virtualSize;
    EXPECT_EQ((lastEnd + sectionAlignment - 1) & ~(sectionAlignment - 1), stub.virtualAddress);
    EXPECT_EQ((stub.virtualAddress + stub.virtualSize + sectionAlignment - 1) & ~(sectionAlignment - 1),
              arch.virtualAddress);
    EXPECT_EQ((arch.virtualAddress + arch.virtualSize + sectionAlignment - 1) & ~(sectionAlignment - 1),
              Le32(out, opt + 56)) << "SizeOfImage";
    // The padding added to the loader's last section counts as initialized data too, along with
    // the raw sizes of both new sections.
    EXPECT_EQ(Le32(in, opt + 8) + (grown.rawSize - last.rawSize) + stub.rawSize + arch.rawSize, Le32(out, opt + 8))
        << "SizeOfInitializedData";

    EXPECT_EQ(built.layout.stubOffset, stub.rawPointer);
    EXPECT_EQ(built.layout.archiveOffset, arch.rawPointer);
}

TEST_F(InstallerWriter, ChecksumIsTheStandardOneOverTheWholeFile) {
    writer::InstallerOptions withTail = Options();
    withTail.hasTail = true;
    // The markers add four bytes, so the block is 65003 bytes long, and it follows sections that
    // end at a multiple of 0x200.
    withTail.tail.assign(64999, 'x');  // an odd file length: the last byte is summed as a low byte
    for (const writer::InstallerOptions& options : {Options(), withTail}) {
        const Bytes out = Build(options).installer;
        EXPECT_EQ(options.hasTail ? 1u : 0u, out.size() % 2);
        // The CheckSum field is 64 bytes into the optional header.
        const size_t checkSum = Le32(out, 0x3C) + 24 + 64;
        EXPECT_NE(0u, Le32(out, checkSum));
        // The reference sum skips the field itself, so it can be taken over the finished file with
        // the checksum already in place.
        EXPECT_EQ(installerfixture::Checksum(out, checkSum), Le32(out, checkSum));
    }
}

TEST_F(InstallerWriter, OnePackageCodeInBothPackagesAndInTheVersionResource) {
    const Built built = Build();
    for (uint64_t offset : {built.layout.stubOffset, built.layout.archiveOffset}) {
        // The code is the 16 bytes at offset 48 of a package, in the memory layout of PackageGuid.
        EXPECT_EQ(0, std::memcmp(&built.installer[offset + 48], &CODE, 16)) << offset;
    }
    const std::string path = Scratch("code.exe", built.installer);
    const std::u16string wide = host::ToWide(path);
    DWORD handle = 0;
    // The version functions work in two steps: ask for the size, then fill a block of that size.
    // The value found later points into this block, so the block must outlive it.
    const DWORD size = GetFileVersionInfoSizeW(wide.c_str(), &handle);
    ASSERT_NE(0u, size);
    std::vector<uint8_t> block(size);
    ASSERT_TRUE(GetFileVersionInfoW(wide.c_str(), handle, size, block.data()));
    LPVOID value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), u"\\StringFileInfo\\000004b0\\PackageCode", &value, &length));
    EXPECT_EQ(host::ToWide(CODE_TEXT), std::u16string(static_cast<const char16_t*>(value)));

    // Without --package-code one is drawn, still the same in all three places.
    writer::InstallerOptions drawn = Options();
    drawn.hasPackageCode = false;
    const Built other = Build(drawn);
    EXPECT_EQ(0, std::memcmp(&other.installer[other.layout.stubOffset + 48],
                             &other.installer[other.layout.archiveOffset + 48], 16));
    // The layout must report the drawn code, since the caller has no other record of it.
    EXPECT_EQ(0, std::memcmp(&other.installer[other.layout.stubOffset + 48], &other.layout.packageCode, 16));
    EXPECT_NE(0, std::memcmp(&other.layout.packageCode, &CODE, 16));
}

TEST_F(InstallerWriter, PackagesAreReadableByTheReaderWithTheRuntimeAsItsOnlyEntry) {
    const Built built = Build();
    const std::string path = Scratch("read.exe", built.installer);
    PackageReader* reader = CreatePackageReader();
    ASSERT_NE(nullptr, reader);
    // A package is opened by its offset in the file, so the reader works directly on the installer
    // without unpacking it first.
    ASSERT_RESULT(0, OpenPackage(reader, host::ToWide(path).c_str(), static_cast<DWORD>(built.layout.stubOffset)));
    EntryHeader header = {};
    ASSERT_RESULT(0, ReadEntryHeader(reader, &header));
    EXPECT_EQ(ENTRY_ID_RUNTIME_LIBRARY.idLow, header.idLow);
    EXPECT_EQ(ENTRY_ID_RUNTIME_LIBRARY.idHigh, header.idHigh);
    EXPECT_EQ(built.runtime.size(), header.size);
    EXPECT_EQ(5u, header.attributes);
    EXPECT_EQ(0x33333333u, header.lastWriteTime.dwLowDateTime);
    EXPECT_EQ(0x22222222u, header.creationTime.dwLowDateTime);
    // Four 16-bit parts with the major version on top: 9 is 0x0009, 61 is 0x003D and 6083 is
    // 0x17C3.
    EXPECT_EQ(0x0009003D000017C3ull, header.productVersion);  // 9.61.0.6083
    EXPECT_EQ(0x07E00008001A05E8ull, header.fileVersion);     // 2016.8.26.1512
    // The entries follow one another in a single compressed stream, so the data must be passed
    // over before the next header can be read.
    ASSERT_RESULT(0, SkipEntryData(reader, &header));
    EXPECT_RESULT(ERROR_READ_FAULT, ReadEntryHeader(reader, &header)) << "one entry only";
    DestroyPackageReader(reader);

    const std::string runtimeOut = testfiles::ScratchPath("runtime.out");
    // A second way to the same entry: this opens the file by itself and finds the runtime by its
    // id, so it needs none of the reader's state from above.
    ASSERT_RESULT(0, ExtractEntryToFile(host::ToWide(path).c_str(), static_cast<DWORD>(built.layout.stubOffset),
                                        ENTRY_ID_RUNTIME_LIBRARY.idLow, ENTRY_ID_RUNTIME_LIBRARY.idHigh,
                                        host::ToWide(runtimeOut).c_str()));
    EXPECT_EQ(built.runtime, testfiles::ReadFileBytes(runtimeOut));

    // The reserved archive entry carries 5, the ordinary one 0.
    reader = CreatePackageReader();
    ASSERT_RESULT(0, OpenPackage(reader, host::ToWide(path).c_str(), static_cast<DWORD>(built.layout.archiveOffset)));
    ASSERT_RESULT(0, ReadEntryHeader(reader, &header));
    EXPECT_EQ(5u, header.attributes);
    ASSERT_RESULT(0, SkipEntryData(reader, &header));
    ASSERT_RESULT(0, ReadEntryHeader(reader, &header));
    EXPECT_EQ(0u, header.attributes);
    EXPECT_EQ(0u, header.productVersion) << "not a PE file: no versions";
    DestroyPackageReader(reader);
}

struct ArgumentsCase {
    const char* name;
    std::string text;
    std::u16string expected;  // what the loader reads; empty with refused
    bool refused;
};

class InstallerArguments : public InstallerWriter, public ::testing::WithParamInterface<ArgumentsCase> {};

// Limits are counted in UTF-16 units, because that is how the version resource stores the text.
// One unit of the 64 must remain for the terminating NUL.
TEST_P(InstallerArguments, RoomOf64HoldsAtMost63Characters) {
    const ArgumentsCase& c = GetParam();
    writer::InstallerOptions options = Options();
    options.arguments = c.text;
    if (c.refused) {
        // Only InstallerError counts as a refusal. The error must blame the options and state the
        // limit, and no file is read back in that case.
        try {
            Build(options);
            FAIL() << "not refused";
        } catch (const writer::InstallerError& error) {
            EXPECT_EQ(writer::InstallerInput::Options, error.input);
            EXPECT_NE(std::string::npos, std::string(error.what()).find("64 units, 63 of them usable")) << error.what();
        }
        return;
    }
    const std::string path = Scratch(std::string("args-") + c.name + ".exe", Build(options).installer);
    EXPECT_EQ(c.expected, TakeString(ReadVersionArguments(host::ToWide(path).c_str())));
}

// The nonascii63 case is 64 bytes of UTF-8 but only 63 units, so it fits. The surrogates case has
// just 62 characters, but the last two take two units each: 60 + 4 = 64, one too many.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstallerArguments,
    ::testing::Values(ArgumentsCase{"none", "", u"", false},
                      ArgumentsCase{"short", "/S /v:\"a b\"", u"/S /v:\"a b\"", false},
                      ArgumentsCase{"full63", std::string(63, 'x'), std::u16string(63, u'x'), false},
                      ArgumentsCase{"nonascii63", "\xC3\xA9" + std::string(62, 'y'), u"\u00E9" + std::u16string(62, u'y'), false},
                      ArgumentsCase{"over64", std::string(64, 'x'), u"", true},
                      ArgumentsCase{"surrogates", std::string(60, 'z') + "\xF0\x9F\x98\x80" + "\xF0\x9F\x98\x80", u"", true}),
    [](const ::testing::TestParamInfo<ArgumentsCase>& info) { return std::string(info.param.name); });

struct TailCase {
    const char* name;
    writer::TailEncoding encoding;
    std::string text;
    Bytes ending;             // the last bytes of the file
    std::u16string expected;  // as the loader reads it
};

class InstallerTail : public InstallerWriter, public ::testing::WithParamInterface<TailCase> {};

// The block must be the very last bytes of the file, because the expected ending is compared from
// the end backwards, and the loader must then find the same text in it.
TEST_P(InstallerTail, BlockEndsTheFileAndTheLoaderReadsItBack) {
    const TailCase& c = GetParam();
    writer::InstallerOptions options = Options();
    options.hasTail = true;
    options.tail = c.text;
    options.tailEncoding = c.encoding;
    const Built built = Build(options);
    const Bytes& out = built.installer;
    ASSERT_GE(out.size(), c.ending.size());
    EXPECT_EQ(c.ending, Bytes(out.end() - static_cast<ptrdiff_t>(c.ending.size()), out.end()));
    EXPECT_GE(out.size(), 65536u) << "the loader sees no tail in a smaller file";
    // The archive is the last section in the table. The tail must start at or after its end,
    // outside every section, so it never overlaps package data.
    const Section arch = SectionAt(out, Le16(out, Le32(out, 0x3C) + 6) - 1);
    EXPECT_LE(arch.rawPointer + arch.rawSize, built.layout.tailOffset);
    const std::string path = Scratch(std::string("tail-") + c.name + ".exe", out);
    EXPECT_EQ(c.expected, TakeString(ReadTailArguments(host::ToWide(path).c_str())));
}

// Each encoding changes the markers as well as the text. Windows-1252 turns the euro sign into the
// single byte 0x80, UTF-8 puts a byte order mark before the opening marker, and UTF-16 writes two
// bytes per unit, low byte first, so U+0142 becomes 42 01. An empty block is still a block: it
// reads back as an empty string, with a zero byte just before it. In closingInside the text
// contains the closing marker and must come back whole, so the first one found cannot end it.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstallerTail,
    ::testing::Values(
        TailCase{"ansi", writer::TailEncoding::Ansi, "/x \xC3\xA9\xE2\x82\xAC",
                 {'<', '|', '/', 'x', ' ', 0xE9, 0x80, '|', '>'}, u"/x \u00E9\u20AC"},
        TailCase{"ansiEmpty", writer::TailEncoding::Ansi, "", {0, '<', '|', '|', '>'}, u""},
        TailCase{"utf8", writer::TailEncoding::Utf8, "/q \xC5\x82",
                 {0xEF, 0xBB, 0xBF, '<', '|', '/', 'q', ' ', 0xC5, 0x82, '|', '>'}, u"/q \u0142"},
        TailCase{"utf16", writer::TailEncoding::Utf16, "/q \xC5\x82",
                 {'<', 0, '|', 0, '/', 0, 'q', 0, ' ', 0, 0x42, 0x01, '|', 0, '>', 0}, u"/q \u0142"},
        TailCase{"closingInside", writer::TailEncoding::Ansi, "a|>b", {'<', '|', 'a', '|', '>', 'b', '|', '>'},
                 u"a|>b"}),
    [](const ::testing::TestParamInfo<TailCase>& info) { return std::string(info.param.name); });

struct RefusalCase {
    const char* name;
    // Spoils a valid loader or a valid set of options in place; whatever it leaves alone stays
    // acceptable.
    std::function<void(Bytes& loader, writer::InstallerOptions& options)> change;
    writer::InstallerInput input;
    const char* message;  // a part of the message
};

class InstallerRefusal : public InstallerWriter, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(InstallerRefusal, RefusesWithAClearMessage) {
    const RefusalCase& c = GetParam();
    Bytes loader = installerfixture::LoaderImage();
    writer::InstallerOptions options = Options();
    // Runs outside the try block, so an exception thrown while the case is being prepared does not
    // count as the expected refusal.
    c.change(loader, options);
    writer::InputFile runtime;
    runtime.data = {1, 2, 3};
    try {
        writer::WriteInstaller(loader, runtime, {}, options);
        FAIL() << "not refused";
    } catch (const writer::InstallerError& error) {
        // The error must blame the right input as well as carry the right text.
        EXPECT_EQ(c.input, error.input) << error.what();
        EXPECT_NE(std::string::npos, std::string(error.what()).find(c.message)) << error.what();
    }
}

// The cases go from the loader's headers through its contents to the options and the encoder.
// 0x20B is the optional header magic of a 64-bit image. A section count of 0xFFFF would need 65535
// * 40 = 2,621,400 bytes of table, far more than the fixture has. The tail is refused when it
// contains the opening marker, though InstallerTail shows that the closing one is allowed. With lc
// 4 and lp 1 the sum is 5, one above the limit, so the error comes from the encoder.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstallerRefusal,
    ::testing::Values(
        RefusalCase{"text", [](Bytes& l, writer::InstallerOptions&) { l.assign(4096, 'x'); },
                    writer::InstallerInput::Loader, "not a PE32 image"},
        RefusalCase{"empty", [](Bytes& l, writer::InstallerOptions&) { l.clear(); },
                    writer::InstallerInput::Loader, "not a PE32 image"},
        RefusalCase{"pe32plus", [](Bytes& l, writer::InstallerOptions&) { pe::PutLe16(l, Le32(l, 0x3C) + 24, 0x20B); },
                    writer::InstallerInput::Loader, "not a PE32 image: a 64-bit"},
        RefusalCase{"lfanewOutside", [](Bytes& l, writer::InstallerOptions&) { l[0x3C] = 0xF0; l[0x3D] = 0xFF; },
                    writer::InstallerInput::Loader, "not a PE32 image"},
        RefusalCase{"sectionTableOutside", [](Bytes& l, writer::InstallerOptions&) { pe::PutLe16(l, Le32(l, 0x3C) + 6, 0xFFFF); },
                    writer::InstallerInput::Loader, "section table runs past"},
        RefusalCase{"noHeaderRoom",
                    [](Bytes& l, writer::InstallerOptions&) {
                        // The fixture as it is built, without WithHeaderRoom, has space for one
                        // more section header but not for two.
                        l = pefixture::BuildPe32(pefixture::BuildVersionResource(pefixture::LoaderVersionLayout()));
                    },
                    writer::InstallerInput::Loader, "no room in the header area"},
        RefusalCase{"alreadyAnInstaller",
                    [](Bytes& l, writer::InstallerOptions& o) {
                        writer::InputFile r;
                        r.data = {1};
                        // The first build must succeed; its output then becomes the loader of the
                        // build under test.
                        l = writer::WriteInstaller(l, r, {}, o);
                    },
                    writer::InstallerInput::Loader, "already has a .qelstub section"},
        RefusalCase{"bytesAfterLastSection", [](Bytes& l, writer::InstallerOptions&) { l.push_back(1); },
                    writer::InstallerInput::Loader, "1 bytes after its last section"},
        RefusalCase{"noVersionResource", [](Bytes& l, writer::InstallerOptions&) {
                        // The header room is still provided, so that the missing version resource
                        // is what stops the writer.
                        l = installerfixture::WithHeaderRoom(pefixture::BuildPe32({}));
                    },
                    writer::InstallerInput::Loader, "no PackageCode string"},
        RefusalCase{"tailWithOpening", [](Bytes&, writer::InstallerOptions& o) { o.hasTail = true; o.tail = "a<|b"; },
                    writer::InstallerInput::Options, "contains \"<|\""},
        RefusalCase{"tailNotInCp1252",
                    [](Bytes&, writer::InstallerOptions& o) { o.hasTail = true; o.tail = "\xC5\x82"; },
                    writer::InstallerInput::Options, "U+0142, which Windows-1252 cannot encode"},
        RefusalCase{"tailTooLong",
                    [](Bytes&, writer::InstallerOptions& o) {
                        o.hasTail = true;
                        // In UTF-16 the 40000 characters take 80000 bytes before the markers are
                        // added, while the same text in a one-byte encoding would fit.
                        o.tail.assign(40000, 'x');
                        o.tailEncoding = writer::TailEncoding::Utf16;
                    },
                    writer::InstallerInput::Options, "too long"},
        RefusalCase{"tailOneByteOverTheLimit",
                    [](Bytes&, writer::InstallerOptions& o) { o.hasTail = true; o.tail.assign(65532, 'x'); },
                    writer::InstallerInput::Options, "the block would be 65536 bytes"},
        RefusalCase{"argsNotUtf8", [](Bytes&, writer::InstallerOptions& o) { o.arguments = "\xC3"; },
                    writer::InstallerInput::Options, "not valid UTF-8"},
        RefusalCase{"lcPlusLpAbove4", [](Bytes&, writer::InstallerOptions& o) { o.lc = 4; o.lp = 1; },
                    writer::InstallerInput::Encoder, "cannot write the .qelstub package"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// Parsing accepts either case, and a package code with or without braces. Formatting gives one
// form only, upper case, with braces around a package code.
TEST(InstallerWriterText, PackageCodesAndIdsRoundTripAndMalformedOnesAreRefused) {
    PackageGuid code;
    ASSERT_TRUE(ParsePackageCode("12345678-9abc-def0-0123-456789abcdef", code));
    EXPECT_EQ(CODE_TEXT, FormatPackageCode(code));
    ASSERT_TRUE(ParsePackageCode(CODE_TEXT, code));
    EXPECT_EQ(0, std::memcmp(&code, &CODE, 16));
    // In order: nothing at all, a brace that is never closed, a digit that is not hexadecimal, no
    // hyphens, and one hyphen missing.
    for (const char* bad : {"", "{12345678-9ABC-DEF0-0123-456789ABCDEF", "12345678-9ABC-DEF0-0123-456789ABCDEG",
                            "123456789ABCDEF00123456789ABCDEF", "{12345678-9ABC-DEF00123-456789ABCDEF}"}) {
        EXPECT_FALSE(ParsePackageCode(bad, code)) << bad;
    }
    EntryId id;
    // The text has the high half first, while the initializer two checks below has the low half
    // first.
    ASSERT_TRUE(ParseEntryId("ffffffff:ffff000f", id));
    EXPECT_EQ("FFFFFFFF:FFFF000F", FormatEntryId(id));
    EXPECT_TRUE(IsReservedId(id));
    // The high half alone does not make an id reserved: FFFE in the upper part of the low half is
    // already outside the range.
    EXPECT_FALSE(IsReservedId({0xFFFE000F, 0xFFFFFFFF}));
    // In order: a wrong separator, a digit too few, a digit too many, a digit that is not
    // hexadecimal, and nothing at all.
    for (const char* bad : {"FFFFFFFF-FFFF000F", "FFFFFFFF:FFFF000", "FFFFFFFFF:FFFF000F", "FFFFFFFF:FFFF000G", ""}) {
        EXPECT_FALSE(ParseEntryId(bad, id)) << bad;
    }
}

}  // namespace

namespace {

// The header area must hold both new section headers, 80 bytes: a loader whose section
// table ends exactly 80 bytes before its first section's data takes them, one with a byte
// less is refused.
TEST_F(InstallerWriter, TwoNewHeadersFitExactlyOrAreRefused) {
    const Bytes tight = pefixture::BuildPe32(pefixture::BuildVersionResource(pefixture::LoaderVersionLayout()));
    const size_t nt = Le32(tight, 0x3C);
    const size_t tableEnd = nt + 24 + Le16(tight, nt + 20) + 40 * Le16(tight, nt + 6);
    // The raw data pointer of the first section header, 20 bytes into it; new headers have to end
    // before this offset.
    const size_t firstData = Le32(tight, nt + 24 + Le16(tight, nt + 20) + 20);
    writer::InputFile runtime;
    runtime.data = {1, 2, 3};
    writer::InstallerOptions options;
    options.hasSeed = true;
    for (size_t room : {80u, 79u}) {
        // The headers moved down, so that the section table ends room bytes before the data.
        const size_t down = tableEnd + room - firstData;
        // The subtraction above is unsigned. If the table already ended more than room bytes
        // before the data, it would wrap to a huge value, and this check would stop the test.
        ASSERT_LE(down, nt);
        Bytes loader = tight;
        // Everything from the new header start to the first data is cleared before the copy, so no
        // remains of the old section table lie in the room being measured.
        std::fill(loader.begin() + static_cast<std::ptrdiff_t>(nt - down), loader.begin() + static_cast<std::ptrdiff_t>(firstData), 0);
        std::copy(tight.begin() + static_cast<std::ptrdiff_t>(nt), tight.begin() + static_cast<std::ptrdiff_t>(tableEnd),
                  loader.begin() + static_cast<std::ptrdiff_t>(nt - down));
        // One byte is enough: the headers started at 0x80 and have only moved down, so the other
        // bytes of the field stay zero.
        loader[0x3C] = static_cast<uint8_t>(nt - down);
        try {
            writer::WriteInstaller(loader, runtime, {}, options);
            // Reaching this line is right only for 80 bytes, and reaching the handler only for 79,
            // so a limit that is off by one in either direction fails the test.
            EXPECT_EQ(80u, room) << "a header area of " << room << " bytes taken";
        } catch (const writer::InstallerError& error) {
            EXPECT_EQ(79u, room) << error.what();
            EXPECT_NE(std::string::npos, std::string(error.what()).find("no room in the header area")) << error.what();
        }
    }
}

}  // namespace
