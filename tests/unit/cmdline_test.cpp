// Command-line assembly: the bounded copies, the split after the program token, and the
// block with its three separators, exact size and zeroed spare room, with the build-time
// texts coming from a real file (a PE with a version resource and a tail block).
#include "base/bounded.h"
#include "cmdline/cmdline.h"
#include "base/heap.h"
#include "tests/support/pe_fixture.h"
#include "tests/support/test_files.h"
#include "standin/host_seam.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// Set only when the build has the address sanitizer. Without it ExpectBlockOfUnits still reads
// every unit, but cannot tell whether the block ends exactly where it should.
#define QEL_CHECK_BLOCK_END 1
#endif

namespace {

using pefixture::Bytes;

// The brackets make blanks at either end visible in a failure message, which matters because
// several expected lines end in blanks.
std::string Show(const std::u16string& text) {
    return "[" + pefixture::EscapeUnits(text) + "]";
}

// ---- Bounded copies ----

TEST(BoundedCopy, StopsAtTheNulOrTheLimitAndReturnsTheNulsPosition) {
    host::Reset();
    struct Case {
        const char* name;
        std::u16string source;  // for the range copy: the whole range
        bool range;
        size_t limit;           // index of the last unit that may be written
        std::u16string expected;  // the buffer's first six units afterwards
        // Index of the NUL that the copy must write and whose address it must return.
        size_t nulAt;
    } cases[] = {
        {"string_fits", u"abc", false, 5, std::u16string(u"abc\0##", 6), 3},
        {"string_cut", u"abcdef", false, 3, std::u16string(u"abc\0##", 6), 3},
        {"string_limit_at_start", u"abc", false, 0, std::u16string(u"\0#####", 6), 0},
        {"string_empty", u"", false, 5, std::u16string(u"\0#####", 6), 0},
        {"string_stops_at_nul", std::u16string(u"a\0b", 3), false, 5, std::u16string(u"a\0####", 6), 1},
        {"range_fits", u"abc", true, 5, std::u16string(u"abc\0##", 6), 3},
        {"range_cut", u"abcdef", true, 2, std::u16string(u"ab\0###", 6), 2},
        {"range_copies_nul", std::u16string(u"a\0b", 3), true, 5, std::u16string(u"a\0b\0##", 6), 3},
        {"range_empty", u"", true, 5, std::u16string(u"\0#####", 6), 0},
    };
    for (const Case& c : cases) {
        // The filler shows how far a copy wrote: units after the NUL must still be '#', so a copy
        // that pads or overruns is caught by comparing all six units.
        char16_t buffer[6] = {u'#', u'#', u'#', u'#', u'#', u'#'};
        std::u16string source = c.source;
        source.push_back(u'\0');
        // The limit is itself writable but is kept for the NUL. With limit 3, "abcdef" leaves
        // "abc" and the NUL at index 3. The range copy is bounded by its end pointer instead of a
        // NUL, so "a", NUL, "b" is copied whole and its own NUL lands at index 3.
        char16_t* nul = c.range ? CopyRangeBounded(buffer, source.data(), source.data() + c.source.size(), buffer + c.limit)
                                : CopyStringBounded(buffer, source.data(), buffer + c.limit);
        EXPECT_EQ(buffer + c.nulAt, nul) << c.name;
        EXPECT_EQ(c.expected, std::u16string(buffer, 6)) << c.name;
    }
}

TEST(BoundedCopy, ChainsThroughTheReturnedNul) {
    host::Reset();
    char16_t buffer[16] = {};
    // The limit stays at the buffer's last unit for the whole chain. "ab" returns index 2, the
    // blank overwrites that NUL, "cd" starts at index 3, and the final NUL is at index 5.
    char16_t* end = CopyStringBounded(buffer, u"ab", buffer + 15);
    *end++ = u' ';
    end = CopyStringBounded(end, u"cd", buffer + 15);
    EXPECT_EQ(std::u16string(u"ab cd"), std::u16string(buffer));
    EXPECT_EQ(buffer + 5, end);
}

// ---- BuildCommandLine ----

struct LineCase {
    const char* name;
    std::u16string commandLine;
    std::u16string versionText;   // placed in the Arguments room
    Bytes tail;                   // the file's last bytes (none when empty)
    std::u16string expected;      // the text BuildCommandLine returns
    size_t tailUnits;             // Lt: the tail text's length up to its first NUL
};

// Lets the test framework print a failing case by its name instead of by the raw bytes of the
// struct.
std::ostream& operator<<(std::ostream& out, const LineCase& c) {
    return out << c.name;
}

// A case with neither text. Its three separators still appear, so they stand side by side in the
// expected line.
LineCase Line(const char* name, const std::u16string& commandLine, const std::u16string& expected) {
    return {name, commandLine, u"", Bytes(), expected, 0};
}

// Wraps the tail in its markers as single-byte text. An empty tail means no tail block at all, not
// an empty one. Taking tail.size() as the expected length is right only for a tail without a NUL;
// a case with one has to fill in LineCase itself.
LineCase Texts(const char* name, const std::u16string& version, const std::string& tail,
               const std::u16string& commandLine, const std::u16string& expected) {
    Bytes tailBytes;
    if (!tail.empty()) tailBytes = pefixture::Narrow("<|" + tail + "|>");
    return {name, commandLine, version, tailBytes, expected, tail.size()};
}

const std::u16string SETUP = u"\"C:\\Setup\\setup.exe\"";

// Writes the own file for a case: the loader-like version resource with the version text,
// padded so that the tail block is within the window.
std::u16string WriteOwnFile(const std::string& name, const std::u16string& versionText, const Bytes& tail) {
    const std::string path = testfiles::ScratchPath(name);
    Bytes image = pefixture::BuildPe32(pefixture::BuildVersionResource(pefixture::LoaderVersionLayout(versionText)));
    if (!tail.empty()) image = pefixture::WithTail(image, 70000, tail);
    testfiles::WriteFileBytes(path, image);
    return host::ToWide(path);
}

void SetUpProcess(const std::u16string& commandLine) {
    // The reset comes first because the settings below belong to the new run. It also restarts the
    // call counts, on which the failure test's allocation number depends.
    host::Reset();
    host::SetSystemDirectory(host::ToWide(testfiles::ScratchDirectory()));
    host::SetCommandLine(commandLine);
}

// The block's units must be exactly its size: reading the last unit is inside it and, with
// the address sanitizer, the unit after it is outside.
void ExpectBlockOfUnits(const char16_t* block, size_t units) {
    for (size_t i = 0; i < units; ++i) {
        // The volatile target keeps the compiler from dropping the read, so a block that is too
        // short is touched past its end and the sanitizer reports it.
        volatile char16_t unit = block[i];
        (void)unit;
    }
#ifdef QEL_CHECK_BLOCK_END
    // Checked to the byte: the last byte of the last unit must be accessible and the byte right
    // after it must not. A block larger by even one unit fails the second check.
    EXPECT_FALSE(__asan_address_is_poisoned(reinterpret_cast<const char*>(block + units) - 1));
    EXPECT_TRUE(__asan_address_is_poisoned(reinterpret_cast<const char*>(block + units)));
#endif
}

class BuildCommandLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(BuildCommandLineTest, InsertsTheTextsAfterTheProgramToken) {
    const LineCase& c = GetParam();
    SetUpProcess(c.commandLine);
    // The case name is part of the file name, so cases do not overwrite each other's file.
    const std::u16string ownPath = WriteOwnFile(std::string("line-") + c.name + ".exe", c.versionText, c.tail);
    const unsigned blocksBefore = host::LiveHeapBlocks();

    // No extra room, an odd amount, and the amount the runtime line needs for the appended path.
    // Even with 0 the block keeps 32 units beyond the texts, of which the separators use three.
    for (DWORD extraRoom : {DWORD{0}, DWORD{7}, static_cast<DWORD>(ownPath.size() + 32)}) {
        char16_t* block = BuildCommandLine(ownPath.c_str(), extraRoom);
        ASSERT_NE(nullptr, block);
        EXPECT_EQ(Show(c.expected), Show(std::u16string(block))) << "extra room " << extraRoom;

        const size_t lc = c.commandLine.size();
        // The version text is cut at its first NUL and then to 63 units, since its room of 64
        // includes the NUL. The case with 64 letters therefore expects 63.
        const size_t lv = std::min<size_t>(63, std::u16string(c.versionText.c_str()).size());  // room of 64
        // Three separators are counted even when a text is empty. For both_texts: 23 units of
        // command line, 2 for "/A", 2 for "/B" and 3 separators give 30, and with no extra room
        // the block has 59 units.
        const size_t textUnits = lc + lv + c.tailUnits + 3;
        EXPECT_EQ(textUnits, std::u16string(block).size());
        const size_t blockUnits = lc + lv + c.tailUnits + extraRoom + 32;
        ExpectBlockOfUnits(block, blockUnits);
        for (size_t i = textUnits; i < blockUnits; ++i) {
            ASSERT_EQ(u'\0', block[i]) << "spare unit " << i << " of " << blockUnits;
        }
        FreeBlock(block);
    }
    // Equal counts mean that the blocks were freed and that the two texts read for each line were
    // released as well.
    EXPECT_EQ(blocksBefore, host::LiveHeapBlocks());
}

// The texts go in after the program token and the blanks and tabs that follow it: separator,
// version text, separator, tail text, separator, then the rest. One blank before "/S" thus becomes
// four when both texts are empty. Only a quote that opens the token quotes, and only the same
// character closes it; the token then runs on to the next blank or tab. Without a closing quote it
// takes the whole line, and a leading blank means an empty token.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, BuildCommandLineTest,
    ::testing::Values(
        Line("quoted_token", SETUP + u" /S", SETUP + u"    /S"),
        Line("bare_token_alone", u"setup.exe", u"setup.exe   "),
        Texts("both_texts", u"/A", "/B", SETUP + u" /S", SETUP + u"  /A /B /S"),
        Texts("version_text_only", u"/A", "", SETUP + u" /S", SETUP + u"  /A  /S"),
        Texts("tail_text_only", u"", "/B", SETUP + u" /S", SETUP + u"   /B /S"),
        Line("tabs_stay_behind_the_token", SETUP + u"\t\t/S  /T", SETUP + u"\t\t   /S  /T"),
        Line("blanks_and_tabs_mixed", u"a \t \tb\t", u"a \t \t   b\t"),
        Line("text_after_closing_quote", u"\"C:\\My Files\\setup.exe\"/S x", u"\"C:\\My Files\\setup.exe\"/S    x"),
        Line("apostrophes_quote", u"'C:\\My Files\\setup.exe' /S", u"'C:\\My Files\\setup.exe'    /S"),
        Line("other_quote_is_ordinary", u"'it\"s here' /S", u"'it\"s here'    /S"),
        Line("quote_later_is_ordinary", u"a\"b c\" d", u"a\"b    c\" d"),
        Line("no_closing_quote", u"\"C:\\My Files\\setup.exe", u"\"C:\\My Files\\setup.exe   "),
        Line("doubled_quote", u"\"a\"\" b\" c", u"\"a\"\"    b\" c"),
        Line("backslash_does_not_escape", u"\"C:\\Setup\\\" /S", u"\"C:\\Setup\\\"    /S"),
        Line("leading_blank", u" setup.exe /S", u"    setup.exe /S"),
        Line("empty_line", u"", u"   "),
        Line("line_break_is_token", u"a\nb c", u"a\nb    c"),
        Line("no_break_space_is_token", u"a\u00A0b c", u"a\u00A0b    c"),
        Line("user_arguments_verbatim", u"x \"a b\"  'c'\t\"", u"x    \"a b\"  'c'\t\""),
        Texts("texts_copied_verbatim", u" \"v w\" ", "\t'x' ", u"p q", u"p   \"v w\"  \t'x'  q"),
        // The 16-bit tail text "a", NUL, "b" reaches the line only up to its NUL.
        LineCase{"nul_inside_tail_text", u"setup.exe /S", u"",
                 pefixture::Utf16Le(std::u16string(u"<|a\0b|>", 7)), u"setup.exe   a /S", 1},
        Texts("full_version_room", std::u16string(64, u'v'), "", u"p", u"p " + std::u16string(63, u'v') + u"  ")),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

TEST(BuildCommandLine, TheLineTheRuntimeReceives) {
    SetUpProcess(SETUP + u" /S");
    const std::u16string ownPath = WriteOwnFile("line-runtime.exe", u"", Bytes());
    char16_t* block = BuildCommandLine(ownPath.c_str(), static_cast<DWORD>(ownPath.size() + 32));
    ASSERT_NE(nullptr, block);
    // Appends in place, in the block's spare room. The fixed part takes 6 units, so the path's
    // length plus 32 leaves enough for it and the NUL.
    wsprintfW(block + lstrlenW(block), u" /d:\"%s\"", ownPath.c_str());
    EXPECT_EQ(SETUP + u"    /S /d:\"" + ownPath + u"\"", std::u16string(block));
    FreeBlock(block);
}

TEST(BuildCommandLine, WithoutMemoryGivesNoneAndFreesBothTexts) {
    SetUpProcess(SETUP + u" /S");
    const std::u16string ownPath = WriteOwnFile("line-memory.exe", u"/A", pefixture::Narrow("<|/B|>"));
    const unsigned blocksBefore = host::LiveHeapBlocks();
    char16_t* block = BuildCommandLine(ownPath.c_str(), 10);
    ASSERT_NE(nullptr, block);
    FreeBlock(block);
    // The first run succeeds only to learn how many allocations a line takes; that number picks
    // the call to fail in the second run, when both texts are already held.
    const unsigned allocations = host::CallCount(host::Op::HeapAlloc);  // the block is the last

    SetUpProcess(SETUP + u" /S");
    host::FailCall(host::Op::HeapAlloc, allocations, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(nullptr, BuildCommandLine(ownPath.c_str(), 10));
    // The same count shows that nothing is allocated after the failure.
    EXPECT_EQ(allocations, host::CallCount(host::Op::HeapAlloc));
    EXPECT_EQ(blocksBefore, host::LiveHeapBlocks());
}

TEST(BuildCommandLine, AnExtraRoomThatCannotBeCountedGivesNone) {
    SetUpProcess(u"setup.exe");
    const std::u16string ownPath = WriteOwnFile("line-huge.exe", u"/A", pefixture::Narrow("<|/B|>"));
    const unsigned blocksBefore = host::LiveHeapBlocks();
    // Each value would wrap in 32-bit arithmetic. The line needs 9 + 2 + 2 + 32 = 45 units besides
    // the extra room: 0xFFFFFFFF plus 45 wraps to 44 units, while 0x7FFFFFF0 plus 45 is 0x8000001D
    // units, whose size in bytes wraps to 58. A small block would then be handed out for a huge
    // request.
    for (DWORD extraRoom : {DWORD{0xFFFFFFFF}, DWORD{0x7FFFFFF0}, DWORD{0x80000000}}) {
        EXPECT_EQ(nullptr, BuildCommandLine(ownPath.c_str(), extraRoom)) << extraRoom;
        EXPECT_EQ(blocksBefore, host::LiveHeapBlocks());
    }
}

TEST(BuildCommandLine, UnreadableTextsCountAsEmpty) {
    SetUpProcess(u"setup.exe /S");
    const std::u16string missing = host::ToWide(testfiles::ScratchPath("line-missing.exe"));
    char16_t* block = BuildCommandLine(missing.c_str(), 0);
    ASSERT_NE(nullptr, block);
    // A missing file is no error for the caller: both texts are empty, and the original blank is
    // followed by the three separators.
    EXPECT_EQ(std::u16string(u"setup.exe    /S"), std::u16string(block));
    FreeBlock(block);
}

}  // namespace
