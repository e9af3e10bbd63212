// The readers of the build-time texts: the Arguments value of the version resource through
// the version.dll calls, and the tail block at the end of the file within its window, with
// every failure giving none and nothing left open, mapped or allocated.
#include "cmdline/stored_args.h"
#include "base/heap.h"
#include "tests/support/pe_fixture.h"
#include "tests/support/test_files.h"
#include "standin/host_seam.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using pefixture::Bytes;
using pefixture::Concat;
using pefixture::Narrow;
using pefixture::Utf16Le;

// What a reader gave: none, or a text of the given units.
struct Text {
    // Keeps a null result apart from an empty text, which also has no units. When it is true,
    // units stays empty, so a test can compare both fields without a special case.
    bool none;
    std::u16string units;
};
const Text NONE = {true, u""};
Text Units(const std::u16string& units) {
    return {false, units};
}

// The quotes keep an empty text ("") distinct from none, so comparing two shown strings checks
// both fields at once, as the tail tests do.
std::string Show(const Text& text) {
    return text.none ? "none" : "\"" + pefixture::EscapeUnits(text.units) + "\"";
}

// Takes the reader's block: its units up to the NUL it must end with (the block's size is
// the text's units + 1, so reading that far stays inside it), then frees it.
Text Take(LPWSTR block, size_t units) {
    // The copy goes by count and does not stop at a NUL, so a text with a NUL inside arrives
    // whole. The check of the ending NUL reads the block, so it has to come before FreeBlock.
    if (block == nullptr) return NONE;
    Text text{false, std::u16string(block, units)};
    EXPECT_EQ(u'\0', block[units]);
    FreeBlock(block);
    return text;
}

// Measures the block itself, so it suits texts with no NUL inside: the text would end at the first
// one. A null block is passed on with length 0, which Take turns into NONE without touching
// lstrlenW.
Text TakeString(LPWSTR block) {
    return Take(block, block == nullptr ? 0 : static_cast<size_t>(lstrlenW(block)));
}

// The counters that must be back at their start values after each read.
struct Counters {
    // The member initialisers take the snapshot at the moment a Counters is declared. Declare it
    // after the process is set up and the input file written, and before the read; resetting the
    // host afterwards would make the start values meaningless.
    unsigned handles = host::OpenHandleCount();
    unsigned views = host::MappedViewCount();
    unsigned blocks = host::LiveHeapBlocks();
    unsigned libraries = host::LoadedLibraryCount();
};

// Compares with the snapshot instead of with zero, so resources that were already live at the
// start do not count. A returned block must have been freed by then, which Take has done by the
// time it returns.
void ExpectNothingLeft(const Counters& start) {
    EXPECT_EQ(start.handles, host::OpenHandleCount()) << "handles left open";
    EXPECT_EQ(start.views, host::MappedViewCount()) << "views left mapped";
    EXPECT_EQ(start.blocks, host::LiveHeapBlocks()) << "heap blocks left";
    EXPECT_EQ(start.libraries, host::LoadedLibraryCount()) << "libraries left loaded";
}

// The system directory holds nothing: version.dll there is the stand-in's built-in module.
void SetUpProcess() {
    // The tests compare call counts and release counts with plain numbers such as 1, so each
    // starts from a reset host. The directory is set after the reset.
    host::Reset();
    host::SetSystemDirectory(host::ToWide(testfiles::ScratchDirectory()));
}

// ---- Version resource ----

struct VersionCase {
    // Becomes part of the scratch file's name and the whole of the googletest parameter name, so
    // it must be unique within the suite and hold only letters, digits and underscores.
    const char* name;
    pefixture::VersionLayout layout;
    // When false, the layout is ignored and the executable is built from empty resource bytes.
    bool withResource;
    Text expected;
};

// Lets googletest print the case by its name; without an operator it falls back to dumping the
// object's bytes.
std::ostream& operator<<(std::ostream& out, const VersionCase& c) {
    return out << c.name;
}

// The layout is taken by value, so the caller's one keeps its own translation. Only the raw
// translation bytes change, which allows tables too short or too long to be whole pairs.
pefixture::VersionLayout WithTranslation(pefixture::VersionLayout layout, const Bytes& translation) {
    layout.translation = translation;
    return layout;
}

// Separates the first translation from the first string table. The translation list names
// 0409/04E4 first, while the tables are stored the other way round, so a reader that simply took
// the first table would return /second.
pefixture::VersionLayout TwoTranslations(bool firstHasArguments) {
    pefixture::VersionLayout layout;
    layout.translation = pefixture::TranslationBytes({{0x0409, 0x04E4}, {0x0000, 0x04B0}});
    // A table's key is the pair written as eight hex digits: 0x0409 and 0x04E4 give 040904e4.
    // PackageCode keeps the table filled when it has no Arguments, so the lookup fails on the
    // value and not on a missing table.
    pefixture::VersionTable first{u"040904e4", {pefixture::TextValue(u"PackageCode", u"{x}")}};
    if (firstHasArguments) {
        // The length counts the ending NUL: six characters and the NUL make 7. In the other table,
        // /second needs 8 for the same reason.
        first.strings.push_back(pefixture::TextValue(u"Arguments", u"/first", 7));
    }
    layout.tables.push_back({u"000004b0", {pefixture::TextValue(u"Arguments", u"/second", 8)}});
    layout.tables.push_back(first);
    return layout;
}

// valueLength is passed apart from the text so that the stored length can disagree with it, as
// when "abcdef" is stored with length 3.
pefixture::VersionLayout OneString(const std::u16string& name, const std::u16string& value, int valueLength) {
    pefixture::VersionLayout layout;
    layout.translation = pefixture::TranslationBytes({{0x0000, 0x04B0}});
    layout.tables.push_back({u"000004b0", {pefixture::TextValue(name, value, valueLength)}});
    return layout;
}

// The string table with /A is still there. Only the translation that leads to it is gone, so the
// expected result is none and not a guess at the table's key.
pefixture::VersionLayout NoTranslation() {
    pefixture::VersionLayout layout = pefixture::LoaderVersionLayout(u"/A");
    layout.hasTranslation = false;
    return layout;
}

class VersionArgumentsTest : public ::testing::TestWithParam<VersionCase> {
protected:
    void SetUp() override { SetUpProcess(); }
};

TEST_P(VersionArgumentsTest, ReadsTheArgumentsOfTheFirstTranslation) {
    const VersionCase& c = GetParam();
    const std::string path = testfiles::ScratchPath(std::string("version-") + c.name + ".exe");
    testfiles::WriteFileBytes(path, pefixture::BuildPe32(c.withResource ? pefixture::BuildVersionResource(c.layout) : Bytes()));
    const Counters start;
    const Text got = TakeString(ReadVersionArguments(host::ToWide(path).c_str()));
    // Both fields are checked, since NONE and an empty text have equal units and differ only in
    // the flag.
    EXPECT_EQ(c.expected.none, got.none) << Show(got);
    EXPECT_EQ(c.expected.units, got.units) << Show(got);
    ExpectNothingLeft(start);
    // Holds for the cases that give none as well, even the one without a resource: the library is
    // loaded before the file's resource is asked for, so it must be released on those paths too.
    EXPECT_EQ(1u, host::GetRecords().freeLibraryCalls) << "version.dll released once";
}

// The stored length includes the ending NUL, so one unit less is returned: "abcdef" with length 3
// gives "ab", length 1 gives the empty text, and length 0 gives none. In the same way a room of 64
// filled units gives 63. A translation table needs one whole pair of four bytes: two bytes give
// none, while in six bytes the first four (0x0000, 0x04B0) are used and the rest is ignored.
INSTANTIATE_TEST_SUITE_P(
    StoredArgs, VersionArgumentsTest,
    ::testing::Values(
        VersionCase{"room_of_nuls", pefixture::LoaderVersionLayout(), true, Units(u"")},
        VersionCase{"text_in_room", pefixture::LoaderVersionLayout(u"/A \"b c\""), true, Units(u"/A \"b c\"")},
        VersionCase{"full_room_gives_63", pefixture::LoaderVersionLayout(std::u16string(64, u'x')), true,
                    Units(std::u16string(63, u'x'))},
        VersionCase{"value_length_limits", OneString(u"Arguments", u"abcdef", 3), true, Units(u"ab")},
        VersionCase{"value_length_one", OneString(u"Arguments", u"abcdef", 1), true, Units(u"")},
        VersionCase{"value_length_zero", OneString(u"Arguments", u"abcdef", 0), true, NONE},
        VersionCase{"name_any_case", OneString(u"ARGUMENTS", u"/u", 3), true, Units(u"/u")},
        VersionCase{"no_arguments_value", OneString(u"Comments", u"/c", 3), true, NONE},
        VersionCase{"first_of_two_translations", TwoTranslations(true), true, Units(u"/first")},
        VersionCase{"first_translation_lacks_it", TwoTranslations(false), true, NONE},
        VersionCase{"table_of_two_bytes",
                    WithTranslation(pefixture::LoaderVersionLayout(u"/A"), Bytes{0x00, 0x00}), true, NONE},
        VersionCase{"table_of_six_bytes",
                    WithTranslation(pefixture::LoaderVersionLayout(u"/A"), Bytes{0x00, 0x00, 0xB0, 0x04, 0x09, 0x04}),
                    true, Units(u"/A")},
        VersionCase{"no_translation_table", NoTranslation(), true, NONE},
        VersionCase{"no_resource", pefixture::VersionLayout(), false, NONE}),
    [](const ::testing::TestParamInfo<VersionCase>& info) { return std::string(info.param.name); });

// An Arguments value stored as binary data has its length in bytes; as the resource's last
// node, a copy that took that length as units would read past the resource.
TEST(VersionArguments, ABinaryValueEndingTheResourceIsReadWithinIt) {
    SetUpProcess();
    // One pair is four bytes, and 0x0409 with 0x04B0 must match the table key 040904b0 below, or
    // the lookup would end before it reached the binary value.
    pefixture::VersionNode translation{u"Translation", 0, pefixture::TranslationBytes({{0x0409, 0x04B0}}), 4, {}};
    // The 64 bytes make 32 units of 0x4141 with no NUL among them. Read as 64 units they would
    // span 128 bytes, twice what the node holds.
    pefixture::VersionNode arguments{u"Arguments", 0, Bytes(64, 'A'), 64, {}};
    pefixture::VersionNode root{u"VS_VERSION_INFO", 0, {}, 0, {
        pefixture::VersionNode{u"VarFileInfo", 1, {}, 0, {translation}},
        pefixture::VersionNode{u"StringFileInfo", 1, {}, 0, {
            pefixture::VersionNode{u"040904b0", 1, {}, 0, {arguments}}}}}};
    const std::string path = testfiles::ScratchPath("version-binary-arguments.exe");
    testfiles::WriteFileBytes(path, pefixture::BuildPe32(pefixture::SerializeVersionNode(root)));
    const Counters start;
    const Text got = TakeString(ReadVersionArguments(host::ToWide(path).c_str()));
    EXPECT_FALSE(got.none);
    // All 32 units are expected, so nothing is cut off here as it is for a text value, and the NUL
    // that ends the result has to come from the reader.
    EXPECT_EQ(std::u16string(32, u'\x4141'), got.units) << Show(got);
    ExpectNothingLeft(start);
}

TEST(VersionArguments, FilesWithoutAResourceGiveNone) {
    SetUpProcess();
    const std::string text = testfiles::ScratchPath("version-text.exe");
    testfiles::WriteFileBytes(text, Narrow("MZ but nothing else"));
    // Two ways to have no resource: a file that begins with MZ but is no executable, and a path at
    // which this test writes nothing. Each gets its own snapshot, so a leak is reported for the
    // path that caused it.
    for (const std::string& path : {text, testfiles::ScratchPath("version-missing.exe")}) {
        const Counters start;
        EXPECT_EQ(nullptr, ReadVersionArguments(host::ToWide(path).c_str())) << path;
        ExpectNothingLeft(start);
    }
}

// Each failing call ends the read with none; what was loaded and allocated is released.
struct VersionFault {
    const char* name;
    host::Op op;
    // Counted from 1 among the calls of the same op, so it picks the step of the read that fails.
    unsigned nth;
    bool loaded;  // whether version.dll was loaded before the failure
};

std::ostream& operator<<(std::ostream& out, const VersionFault& c) {
    return out << c.name;
}

class VersionFaultTest : public ::testing::TestWithParam<VersionFault> {
protected:
    void SetUp() override { SetUpProcess(); }
};

TEST_P(VersionFaultTest, GivesNoneAndReleasesEverything) {
    const VersionFault& c = GetParam();
    const std::string path = testfiles::ScratchPath("version-fault.exe");
    testfiles::WriteFileBytes(path, pefixture::BuildPe32(pefixture::BuildVersionResource(pefixture::LoaderVersionLayout(u"/A"))));
    // Armed after the file is written and just before the read, so that the reader's own call
    // meets the failure.
    host::FailCall(c.op, c.nth, ERROR_NOT_ENOUGH_MEMORY);
    const Counters start;
    EXPECT_EQ(nullptr, ReadVersionArguments(host::ToWide(path).c_str()));
    ExpectNothingLeft(start);
    // The release must match the load: one when the failure came after loading, none when there
    // was no library to release.
    EXPECT_EQ(c.loaded ? 1u : 0u, host::GetRecords().freeLibraryCalls);
}

// The numbers follow the reader's order of calls: the first HeapAlloc is for the resource copy and
// the second for the result; the first VerQueryValue asks for the translation and the second for
// the arguments. If the reader gains an earlier call of one of these ops, the later numbers must
// move, or a case would fail a different step from the one it is named after.
INSTANTIATE_TEST_SUITE_P(
    StoredArgs, VersionFaultTest,
    ::testing::Values(VersionFault{"system_directory", host::Op::GetSystemDirectory, 1, false},
                      VersionFault{"load_library", host::Op::LoadLibrary, 1, false},
                      VersionFault{"first_function", host::Op::GetProcAddress, 1, true},
                      VersionFault{"second_function", host::Op::GetProcAddress, 2, true},
                      VersionFault{"third_function", host::Op::GetProcAddress, 3, true},
                      VersionFault{"size", host::Op::GetFileVersionInfoSize, 1, true},
                      VersionFault{"resource_copy_memory", host::Op::HeapAlloc, 1, true},
                      VersionFault{"resource_copy", host::Op::GetFileVersionInfo, 1, true},
                      VersionFault{"translation_query", host::Op::VerQueryValue, 1, true},
                      VersionFault{"arguments_query", host::Op::VerQueryValue, 2, true},
                      VersionFault{"result_memory", host::Op::HeapAlloc, 2, true}),
    [](const ::testing::TestParamInfo<VersionFault>& info) { return std::string(info.param.name); });

TEST(VersionArguments, LoadsVersionDllFromTheSystemDirectoryOnly) {
    SetUpProcess();
    const std::string path = testfiles::ScratchPath("version-dir.exe");
    testfiles::WriteFileBytes(path, pefixture::BuildPe32(pefixture::BuildVersionResource(pefixture::LoaderVersionLayout(u"/A"))));
    const std::u16string own = host::ToWide(path);
    EXPECT_EQ(Units(u"/A").units, TakeString(ReadVersionArguments(own.c_str())).units);
    // One load and three function lookups are the whole cost of a successful read, so a second
    // attempt at loading from elsewhere would show up here.
    EXPECT_EQ(1u, host::CallCount(host::Op::LoadLibrary));
    EXPECT_EQ(3u, host::CallCount(host::Op::GetProcAddress));

    // A directory of 260 units or more is not used at all; one of 259 is.
    for (size_t units : {size_t{259}, size_t{260}, size_t{300}}) {
        // Needed in each round, because the load count below is compared with 1 or 0 and not with
        // a running total.
        host::Reset();
        // The slash and units - 1 letters make exactly the wanted length. With 259 units, the path
        // and its NUL fill 260.
        host::SetSystemDirectory(u"/" + std::u16string(units - 1, u's'));
        const Counters start;
        const Text got = TakeString(ReadVersionArguments(own.c_str()));
        EXPECT_EQ(units < 260 ? "\"/A\"" : "none", Show(got)) << units;
        // For the long directories the load must not even be tried, which is stricter than a load
        // that is tried and fails.
        EXPECT_EQ(units < 260 ? 1u : 0u, host::CallCount(host::Op::LoadLibrary)) << units;
        ExpectNothingLeft(start);
    }
}

// ---- Tail block ----

const size_t PAD = 70000;  // bytes in front of the block unless a case says otherwise

struct TailCase {
    const char* name;
    Bytes tail;      // the file's last bytes
    size_t padTo;    // zero bytes in front of them, up to this size
    Text expected;
};

std::ostream& operator<<(std::ostream& out, const TailCase& c) {
    return out << c.name;
}

// The UTF-8 byte order mark. Directly in front of the opening it makes the text UTF-8; anywhere
// else the text is read as ANSI, and inside the block the mark's three bytes become three
// characters.
const Bytes MARK = {0xEF, 0xBB, 0xBF};

Bytes Wide16(const std::u16string& units) {
    return Utf16Le(units);
}

// A block that fills the whole file of size bytes, opening at byte 0.
Bytes FileOfOneBlock(size_t size) {
    // The 4 bytes taken off are the two of the opening and the two of the closing. A size below 4
    // would wrap around, as size_t has no sign.
    return Concat({Narrow("<|"), Bytes(size - 4, 'x'), Narrow("|>")});
}

class TailArgumentsTest : public ::testing::TestWithParam<TailCase> {
protected:
    void SetUp() override { SetUpProcess(); }
};

TEST_P(TailArgumentsTest, ReadsTheBlockThatEndsTheFile) {
    const TailCase& c = GetParam();
    const std::string path = testfiles::ScratchPath(std::string("tail-") + c.name + ".exe");
    // The image part is empty, so the file is just the zero padding and the tail: the reader is
    // expected to find the block in a file that is no executable.
    testfiles::WriteFileBytes(path, pefixture::WithTail(Bytes(), c.padTo, c.tail));
    const Counters start;
    LPWSTR block = ReadTailArguments(host::ToWide(path).c_str());
    // The expected length is passed instead of a measured one, because the wide text a, NUL,
    // 0xD800, é would be cut to one unit by lstrlenW. If a block comes back where none was
    // expected, it is still taken and freed, and the flag check below reports it.
    const Text got = Take(block, c.expected.none ? 0 : c.expected.units.size());
    EXPECT_EQ(c.expected.none, got.none) << Show(got);
    EXPECT_EQ(Show(c.expected), Show(got));
    ExpectNothingLeft(start);
}

// The sizes around 65,536 are exact. A block filling 65,536 bytes opens on byte 0 and gives none;
// one byte in front moves the opening to byte 1, and 65,536 - 4 = 65,532 units come back. The wide
// form has 65,528 bytes of text, so 32,764 units. In mark_on_first_byte, 3 + 2 + 2 + 65,527 + 2
// bytes also make 65,536. The padding of 65,535 - 6 plus the six bytes of the block stays one byte
// short. In wide_misaligned_opening the opening lies 11 bytes from the end, an odd distance.
INSTANTIATE_TEST_SUITE_P(
    StoredArgs, TailArgumentsTest,
    ::testing::Values(
        TailCase{"ansi", Narrow("<|/x|>"), PAD, Units(u"/x")},
        TailCase{"ansi_1252", Narrow("<|\x80 \xE9|>"), PAD, Units(u"\u20AC \u00E9")},
        TailCase{"mark_selects_utf8", Concat({MARK, Narrow("<|\xC3\xA9|>")}), PAD, Units(u"\u00E9")},
        TailCase{"utf8_invalid_byte", Concat({MARK, Narrow("<|a\xFF|>")}), PAD, Units(u"a\uFFFD")},
        TailCase{"mark_inside_is_text", Concat({Narrow("<|"), MARK, Narrow("/x|>")}), PAD,
                 Units(u"\u00EF\u00BB\u00BF/x")},
        TailCase{"mark_apart_from_opening", Concat({MARK, Narrow(" <|\xC3\xA9|>")}), PAD, Units(u"\u00C3\u00A9")},
        TailCase{"empty_text", Narrow("<||>"), PAD, Units(u"")},
        TailCase{"empty_text_marked", Concat({MARK, Narrow("<||>")}), PAD, Units(u"")},
        TailCase{"last_opening_wins", Narrow("<|a<|b|>"), PAD, Units(u"b")},
        TailCase{"closing_inside_text", Narrow("<|a|>b|>"), PAD, Units(u"a|>b")},
        TailCase{"blank_and_quotes_kept", Narrow("<| /a \"b c\"\t|>"), PAD, Units(u" /a \"b c\"\t")},
        TailCase{"opening_and_closing_overlap", Narrow("<|>"), PAD, NONE},
        TailCase{"no_opening", Narrow("/x|>"), PAD, NONE},
        TailCase{"line_break_after", Narrow("<|/x|>\n"), PAD, NONE},
        TailCase{"crlf_after", Narrow("<|/x|>\r\n"), PAD, NONE},
        TailCase{"nothing", Narrow("plain end"), PAD, NONE},
        TailCase{"wide", Bytes{0x3C, 0, 0x7C, 0, 0x2F, 0, 0x71, 0, 0x7C, 0, 0x3E, 0}, PAD, Units(u"/q")},
        TailCase{"wide_odd_size", Wide16(u"<|/q|>"), PAD + 1, Units(u"/q")},
        TailCase{"wide_after_bom", Concat({Bytes{0xFF, 0xFE}, Wide16(u"<|/q|>")}), PAD, Units(u"/q")},
        TailCase{"wide_empty", Wide16(u"<||>"), PAD, Units(u"")},
        TailCase{"wide_last_opening_wins", Wide16(u"<|a<|b|>"), PAD, Units(u"b")},
        TailCase{"wide_closing_inside", Wide16(u"<|a|>b|>"), PAD, Units(u"a|>b")},
        TailCase{"wide_units_as_they_are", Wide16(std::u16string(u"<|a\0\xD800\u00E9|>", 8)), PAD,
                 Units(std::u16string(u"a\0\xD800\u00E9", 4))},
        // Units are counted from the end: an opening at an odd distance is no opening.
        TailCase{"wide_misaligned_opening", Concat({Narrow("<"), Bytes{0}, Narrow("|"), Bytes{0, 0}, Wide16(u"x|>")}),
                 PAD, NONE},
        TailCase{"wide_then_narrow_closing", Concat({Wide16(u"<|/q|>"), Narrow("|>")}), PAD, NONE},
        TailCase{"wide_no_opening", Wide16(u"/q|>"), PAD, NONE},
        // Window edges: the window's first byte is never examined.
        TailCase{"block_fills_65536", FileOfOneBlock(65536), 0, NONE},
        TailCase{"block_after_one_byte", Concat({Bytes{0}, FileOfOneBlock(65536)}), 0,
                 Units(std::u16string(65532, u'x'))},
        TailCase{"wide_block_fills_65536", Concat({Wide16(u"<|"), Bytes(65528, 'y'), Wide16(u"|>")}), 0, NONE},
        TailCase{"wide_block_after_one_byte", Concat({Bytes{0}, Wide16(u"<|"), Bytes(65528, 'y'), Wide16(u"|>")}), 0,
                 Units(std::u16string(32764, static_cast<char16_t>(0x7979)))},
        // A mark on the window's first byte is not examined either: the text is then ANSI.
        TailCase{"mark_on_first_byte", Concat({MARK, Narrow("<|\xC3\xA9"), Bytes(65527, 'x'), Narrow("|>")}), 0,
                 Units(u"\u00C3\u00A9" + std::u16string(65527, u'x'))},
        TailCase{"mark_on_second_byte", Concat({Bytes{0}, MARK, Narrow("<|\xC3\xA9"), Bytes(65527, 'x'), Narrow("|>")}),
                 0, Units(u"\u00E9" + std::u16string(65527, u'x'))},
        TailCase{"shorter_than_65536", Narrow("<|/x|>"), 65535 - 6, NONE},
        TailCase{"small_file", Narrow("<|/x|>"), 0, NONE}),
    [](const ::testing::TestParamInfo<TailCase>& info) { return std::string(info.param.name); });

// A file of 200,000 bytes: the window starts at 131,072 and ends with the file.
TEST(TailArguments, TheWindowOfALargeFileStartsOnA64KiBBoundary) {
    // The start follows from 200,000 - 65,536 = 134,464, rounded down to a multiple of 65,536,
    // which is 131,072. The window is therefore longer than 65,536 bytes here: 68,928. The three
    // openings lie just after, on and just before its first byte.
    struct Case {
        size_t openingAt;
        Text expected;
    } cases[] = {
        {131073, Units(std::u16string(200000 - 131073 - 4, u'x'))},  // one past the window's first byte
        {131072, NONE},                                               // on it
        {131071, NONE},                                               // before the window
    };
    for (const Case& c : cases) {
        SetUpProcess();
        Bytes file(200000, 0);
        file[c.openingAt] = '<';
        file[c.openingAt + 1] = '|';
        // Fills the gap between the opening and the closing with letters, so the file holds a
        // single opening and the result depends on its place alone. For 131,073 that leaves
        // 200,000 - 131,073 - 4 = 68,923 units.
        for (size_t i = c.openingAt + 2; i < file.size() - 2; ++i) file[i] = 'x';
        file[file.size() - 2] = '|';
        file[file.size() - 1] = '>';
        const std::string path = testfiles::ScratchPath("tail-200000.exe");
        testfiles::WriteFileBytes(path, file);
        const Counters start;
        // For the cases expecting none the size is 0, and Take returns before using it when the
        // block is null.
        const Text got = Take(ReadTailArguments(host::ToWide(path).c_str()), c.expected.units.size());
        EXPECT_EQ(c.expected.none, got.none) << "opening at " << c.openingAt;
        EXPECT_EQ(c.expected.units.size(), got.units.size()) << "opening at " << c.openingAt;
        ExpectNothingLeft(start);
    }
}

// A file above 4 GiB (sparse): the window's start needs the size's high word.
TEST(TailArguments, AFileLargerThan4GiBUsesItsWholeSize) {
    SetUpProcess();
    const std::string path = testfiles::ScratchPath("tail-large.exe");
    // The low 32 bits of this size are just 70,000. A reader using them alone would look at the
    // first 70,000 bytes, which are zeros, and find no block. The shift is done in off_t because 1
    // << 32 does not fit an int.
    const off_t size = (off_t{1} << 32) + 70000;
    const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    const Bytes tail = Narrow("<|/big|>");
    // Extends the file without writing its contents; the gap reads as zeros, so only the tail has
    // to be written.
    ASSERT_EQ(0, ftruncate(fd, size));
    // The eight bytes go at size - 8, so the closing is the file's last two bytes, as the reader
    // requires. An assertion is used because the read below would mean nothing after a short
    // write.
    ASSERT_EQ(static_cast<ssize_t>(tail.size()),
              pwrite(fd, tail.data(), tail.size(), size - static_cast<off_t>(tail.size())));
    close(fd);
    const Counters start;
    EXPECT_EQ(u"/big", TakeString(ReadTailArguments(host::ToWide(path).c_str())).units);
    ExpectNothingLeft(start);
    // Removes the file, whose apparent size is over 4 GiB, once the reader's handles and views
    // have been checked.
    unlink(path.c_str());
}

struct TailFault {
    const char* name;
    host::Op op;
    // Stored per case, unlike in VersionFault, because not every failure here ends in none.
    Text expected;
};

std::ostream& operator<<(std::ostream& out, const TailFault& c) {
    return out << c.name;
}

class TailFaultTest : public ::testing::TestWithParam<TailFault> {
protected:
    void SetUp() override { SetUpProcess(); }
};

TEST_P(TailFaultTest, GivesNoneAndClosesEverything) {
    const TailFault& c = GetParam();
    const std::string path = testfiles::ScratchPath("tail-fault.exe");
    testfiles::WriteFileBytes(path, pefixture::WithTail(Bytes(), PAD, Narrow("<|/x|>")));
    // The count is fixed at 1: each case fails the first call of its op.
    host::FailCall(c.op, 1, ERROR_ACCESS_DENIED);
    const Counters start;
    // In the conversion case a block does come back, so it must be taken and freed like a good
    // result before the heap count is compared.
    const Text got = TakeString(ReadTailArguments(host::ToWide(path).c_str()));
    EXPECT_EQ(Show(c.expected), Show(got));
    ExpectNothingLeft(start);
}

// The cases run along the read, from opening the file to converting the text, so each later one
// leaves more to undo: after a failed view, for instance, both the file and the mapping must still
// be closed.
INSTANTIATE_TEST_SUITE_P(
    StoredArgs, TailFaultTest,
    ::testing::Values(TailFault{"open", host::Op::CreateFile, NONE},
                      TailFault{"size", host::Op::GetFileSize, NONE},
                      TailFault{"mapping", host::Op::CreateFileMapping, NONE},
                      TailFault{"view", host::Op::MapViewOfFile, NONE},
                      TailFault{"memory", host::Op::HeapAlloc, NONE},
                      // A failed conversion leaves the empty text, as an empty one does.
                      TailFault{"conversion", host::Op::MultiByteToWideChar, Units(u"")}),
    [](const ::testing::TestParamInfo<TailFault>& info) { return std::string(info.param.name); });

}  // namespace
