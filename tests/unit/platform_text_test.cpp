// The stand-in's text calls behave as the core expects them to on Windows: conversions of
// UTF-8 and Windows-1252 with Windows's return values and error codes, the wsprintf formats
// in use and their 1024-unit limit, lstrlenW and lstrcpynW.
#include "standin/host_seam.h"
#include "result_name.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One conversion with flags 0 and its exact result. Both texts are string objects rather than
// pointers, so a NUL inside them counts towards the length the test passes and expects.
struct ConversionCase {
    const char* name;
    UINT codePage;
    std::string bytes;
    std::u16string units;
};

// GoogleTest prints a parameter through this operator when a case fails; without it the report
// would show the struct's raw bytes.
std::ostream& operator<<(std::ostream& out, const ConversionCase& c) {
    return out << c.name;
}

// The reset runs before each parameter. The plain TEST bodies have no fixture, so they call
// host::Reset() themselves as their first step.
class ConversionTest : public ::testing::TestWithParam<ConversionCase> {
protected:
    void SetUp() override { host::Reset(); }
};

TEST_P(ConversionTest, ConvertsAsWindowsDoesWithoutFlags) {
    const ConversionCase& c = GetParam();
    const int bytes = static_cast<int>(c.bytes.size());
    // A null destination with size 0 asks only for the number of units needed, which must equal
    // what the real conversion below returns.
    EXPECT_EQ(static_cast<int>(c.units.size()), MultiByteToWideChar(c.codePage, 0, c.bytes.data(), bytes, nullptr, 0));
    // Four spare units beyond the expected text keep the size check from failing and leave a '#'
    // right behind the result to reveal an overrun.
    std::u16string out(c.units.size() + 4, u'#');
    ASSERT_EQ(static_cast<int>(c.units.size()),
              MultiByteToWideChar(c.codePage, 0, c.bytes.data(), bytes, &out[0], static_cast<int>(out.size())));
    EXPECT_EQ(c.units, out.substr(0, c.units.size()));
    EXPECT_EQ(u'#', out[c.units.size()]) << "wrote past the converted units";
}

// Stands for each rejected piece of ill-formed UTF-8. A sequence that starts well but is cut short
// gives one: E2 82 at the end becomes a single FFFD. Bytes that can't begin or continue a valid
// sequence give one each: C0 AF yields two, ED A0 80 three and F4 90 80 80 four.
const char16_t FFFD = 0xFFFD;

// The lambda turns each case's name into part of the test name, so names must be unique and hold
// only letters, digits and underscores. A case with a NUL inside needs explicit lengths, since a
// bare literal would stop at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Text, ConversionTest,
    ::testing::Values(
        ConversionCase{"ascii", CP_UTF8, "/x y", u"/x y"},
        ConversionCase{"two_byte", CP_UTF8, "\xC3\xA9", u"\u00E9"},
        ConversionCase{"three_byte", CP_UTF8, "\xE2\x82\xAC", u"\u20AC"},
        ConversionCase{"four_byte_pair", CP_UTF8, "\xF0\x9F\x98\x80", u"\U0001F600"},
        ConversionCase{"nul_inside", CP_UTF8, std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
        ConversionCase{"bom_kept", CP_UTF8, "\xEF\xBB\xBFx", u"\uFEFFx"},
        ConversionCase{"lone_continuation", CP_UTF8, "a\x80z", std::u16string{u'a', FFFD, u'z'}},
        ConversionCase{"cut_at_end", CP_UTF8, "a\xE2\x82", std::u16string{u'a', FFFD}},
        ConversionCase{"cut_before_ascii", CP_UTF8, "\xE2\x82z", std::u16string{FFFD, u'z'}},
        ConversionCase{"overlong", CP_UTF8, "\xC0\xAF", std::u16string{FFFD, FFFD}},
        ConversionCase{"overlong_three", CP_UTF8, "\xE0\x80\xAF", std::u16string{FFFD, FFFD, FFFD}},
        ConversionCase{"surrogate", CP_UTF8, "\xED\xA0\x80", std::u16string{FFFD, FFFD, FFFD}},
        ConversionCase{"above_10ffff", CP_UTF8, "\xF4\x90\x80\x80", std::u16string{FFFD, FFFD, FFFD, FFFD}},
        ConversionCase{"invalid_lead", CP_UTF8, "\xFF\xFE", std::u16string{FFFD, FFFD}},
        ConversionCase{"ansi_ascii", CP_ACP, "/x", u"/x"},
        ConversionCase{"ansi_1252_high", CP_ACP, "\x80\x8A\x9F", u"\u20AC\u0160\u0178"},
        ConversionCase{"ansi_undefined_bytes", CP_ACP, "\x81\x8D\x8F\x90\x9D", u"\u0081\u008D\u008F\u0090\u009D"},
        ConversionCase{"ansi_latin1", CP_ACP, "\xA0\xE9\xFF", u"\u00A0\u00E9\u00FF"},
        ConversionCase{"ansi_bom_is_three_letters", CP_ACP, "\xEF\xBB\xBF", u"\u00EF\u00BB\u00BF"}),
    [](const ::testing::TestParamInfo<ConversionCase>& info) { return std::string(info.param.name); });

// One call that must return 0 and the error code it must leave behind. destinationUnits may not
// exceed 16, the size of the test's buffer.
struct ConversionFailure {
    const char* name;
    UINT codePage;
    DWORD flags;
    const char* source;
    int sourceBytes;
    int destinationUnits;  // -1: no destination, 0 units
    DWORD error;
};

std::ostream& operator<<(std::ostream& out, const ConversionFailure& c) {
    return out << c.name;
}

class ConversionFailureTest : public ::testing::TestWithParam<ConversionFailure> {
protected:
    void SetUp() override { host::Reset(); }
};

TEST_P(ConversionFailureTest, ReturnsZeroWithTheWindowsError) {
    const ConversionFailure& c = GetParam();
    char16_t out[16] = {};
    // Clears the last error first, so a code left by an earlier call can't pass for the one
    // expected here.
    SetLastError(0);
    // A negative destinationUnits passes a null destination with a count of 5. That is room enough
    // for the three units of "abc", so the null pointer is the reason for the failure, not the
    // size.
    EXPECT_EQ(0, MultiByteToWideChar(c.codePage, c.flags, c.source, c.sourceBytes,
                                     c.destinationUnits < 0 ? nullptr : out,
                                     c.destinationUnits < 0 ? 5 : c.destinationUnits));
    EXPECT_RESULT(c.error, GetLastError());
}

// The too_small rows convert six ASCII bytes, which need six units, into three and five. In
// strict_invalid, flags 8 turn a cut sequence into an error, whereas with flags 0 the same kind of
// input converts to FFFD.
INSTANTIATE_TEST_SUITE_P(
    Text, ConversionFailureTest,
    ::testing::Values(
        // The empty tail text reaches the conversion as a length of 0.
        ConversionFailure{"empty_source", CP_UTF8, 0, "x", 0, 4, ERROR_INVALID_PARAMETER},
        ConversionFailure{"empty_source_ansi", CP_ACP, 0, "x", 0, 4, ERROR_INVALID_PARAMETER},
        ConversionFailure{"null_source", CP_UTF8, 0, nullptr, 3, 4, ERROR_INVALID_PARAMETER},
        ConversionFailure{"negative_length", CP_UTF8, 0, "abc", -2, 4, ERROR_INVALID_PARAMETER},
        ConversionFailure{"null_destination_with_room", CP_UTF8, 0, "abc", 3, -1, ERROR_INVALID_PARAMETER},
        ConversionFailure{"unknown_code_page", 12345, 0, "abc", 3, 4, ERROR_INVALID_PARAMETER},
        ConversionFailure{"too_small", CP_UTF8, 0, "abcdef", 6, 3, ERROR_INSUFFICIENT_BUFFER},
        ConversionFailure{"too_small_ansi", CP_ACP, 0, "abcdef", 6, 5, ERROR_INSUFFICIENT_BUFFER},
        ConversionFailure{"strict_invalid", CP_UTF8, 8, "a\xC3", 2, 4, ERROR_NO_UNICODE_TRANSLATION},
        ConversionFailure{"unknown_flag", CP_UTF8, 1, "abc", 3, 4, 1004}),
    [](const ::testing::TestParamInfo<ConversionFailure>& info) { return std::string(info.param.name); });

// The same flags value 1 is accepted for CP_ACP and refused with 1004 for CP_UTF8, so flags have
// to be checked per code page.
TEST(Conversion, TheAnsiPageTakesTheCompositionFlags) {
    host::Reset();
    char16_t out[4];
    EXPECT_EQ(2, MultiByteToWideChar(CP_ACP, 1, "\x80x", 2, out, 4));
    EXPECT_EQ(u'\u20AC', out[0]);
    EXPECT_EQ(0, MultiByteToWideChar(CP_UTF8, 1, "x", 1, out, 4));
    EXPECT_RESULT(1004u, GetLastError());
}

// A source length of -1 means the text ends at its NUL, and the NUL is converted and counted too:
// a, é, z and NUL make 4. Other negative lengths are errors, as the negative_length case shows.
TEST(Conversion, MinusOneCountsTheNul) {
    host::Reset();
    char16_t out[8] = {u'#', u'#', u'#', u'#', u'#', u'#', u'#', u'#'};
    EXPECT_EQ(4, MultiByteToWideChar(CP_UTF8, 0, "a\xC3\xA9z", -1, nullptr, 0));
    ASSERT_EQ(4, MultiByteToWideChar(CP_UTF8, 0, "a\xC3\xA9z", -1, out, 8));
    EXPECT_EQ(std::u16string(u"a\u00E9z\0", 4), std::u16string(out, 4));
}

TEST(Conversion, AnInjectedFaultFailsTheCall) {
    host::Reset();
    // The 2 selects the second conversion from here on. The calls before and after it succeed, so
    // the fault fires once and doesn't stick.
    host::FailCall(host::Op::MultiByteToWideChar, 2, ERROR_NOT_ENOUGH_MEMORY);
    char16_t out[4];
    EXPECT_EQ(1, MultiByteToWideChar(CP_UTF8, 0, "a", 1, out, 4));
    EXPECT_EQ(0, MultiByteToWideChar(CP_UTF8, 0, "a", 1, out, 4));
    EXPECT_RESULT(ERROR_NOT_ENOUGH_MEMORY, GetLastError());
    EXPECT_EQ(1, MultiByteToWideChar(CP_UTF8, 0, "a", 1, out, 4));
}

// Gives the tests a variadic front for wvsprintfA, which takes a va_list. No buffer size is
// passed, so the caller must supply room for 1024 bytes, the longest output with its NUL.
int FormatA(char* buffer, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int written = wvsprintfA(buffer, format, arguments);
    va_end(arguments);
    return written;
}

TEST(WideFormat, TheFormatsTheCoreUses) {
    host::Reset();
    char16_t out[1100];
    // The count leaves out the NUL: 16 units up to the second backslash, 8 hex digits and 10 for
    // "\Arguments" make 34.
    EXPECT_EQ(34, wsprintfW(out, u"\\StringFileInfo\\%04x%04x\\Arguments", 0u, 0x4B0u));
    EXPECT_EQ(u"\\StringFileInfo\\000004b0\\Arguments", std::u16string(out));
    wsprintfW(out, u"%04x%04x", 0x409u, 0xFFFFu);
    EXPECT_EQ(u"0409ffff", std::u16string(out));
    wsprintfW(out, u"Qel%08lX.dll", static_cast<DWORD>(0xABCD));
    EXPECT_EQ(u"Qel0000ABCD.dll", std::u16string(out));
    wsprintfW(out, u"Qel%08lX.dll", static_cast<DWORD>(0xFFFFFFCF));
    EXPECT_EQ(u"QelFFFFFFCF.dll", std::u16string(out));
    EXPECT_EQ(24, wsprintfW(out, u" /d:\"%s\"", u"C:\\Setup\\setup.exe"));
    EXPECT_EQ(u" /d:\"C:\\Setup\\setup.exe\"", std::u16string(out));
    wsprintfW(out, u"%ls|%u|%lu|%d|%x|%X|%%", u"w", 4294967295u, static_cast<DWORD>(7), -12, 0xBEEFu, 0xBEEFu);
    EXPECT_EQ(u"w|4294967295|7|-12|beef|BEEF|%", std::u16string(out));
    // In a wide format, %S and %hs take narrow strings, whose byte E9 becomes U+00E9. Width 5 pads
    // 42 on the left, and -3 pads 7 on the right.
    wsprintfW(out, u"%S|%hs|%c|%5u|%-3d|", "n\xE9", "h", u'\u20AC', 42u, 7);
    EXPECT_EQ(u"n\u00E9|h|\u20AC|   42|7  |", std::u16string(out));
}

// The buffer is larger than the 1024-unit limit and filled with '#', so the unit at index 1024
// shows whether anything was written past the NUL at 1023.
TEST(WideFormat, OutputStopsAt1023UnitsAndANul) {
    host::Reset();
    const std::u16string longText(2000, u'x');
    char16_t out[1100];
    std::fill(out, out + 1100, u'#');
    EXPECT_EQ(1023, wsprintfW(out, u"%s", longText.c_str()));
    EXPECT_EQ(u'\0', out[1023]);
    EXPECT_EQ(u'#', out[1024]);
    EXPECT_EQ(std::u16string(1023, u'x'), std::u16string(out));
}

TEST(NarrowFormat, TheFormatsOfTheMessages) {
    host::Reset();
    char out[1100];
    EXPECT_EQ(41, FormatA(out, "GetModuleFileName() failed => %u\n", 4294967295u));
    EXPECT_STREQ("GetModuleFileName() failed => 4294967295\n", out);
    FormatA(out, "Executable has no %s section\n", ".qelstub");
    EXPECT_STREQ("Executable has no .qelstub section\n", out);
    FormatA(out, "Error %u while extracting QEL.DLL to %ls\n", 8u, u"C:\\Temp\\Qel0000ABCD.dll");
    EXPECT_STREQ("Error 8 while extracting QEL.DLL to C:\\Temp\\Qel0000ABCD.dll\n", out);
    // %ls goes to Windows-1252: mappable units become their byte, the rest '?'.
    FormatA(out, "[%ls]", u"\u00E9\u20AC\u2603\U0001F600");
    // U+1F600 is two UTF-16 units and each is replaced separately, so with U+2603 there are three
    // question marks.
    EXPECT_STREQ("[\xE9\x80???]", out);
    // Narrow %s arguments are copied byte for byte, even 0x81.
    FormatA(out, "[%s]", "\x81\xE9");
    EXPECT_STREQ("[\x81\xE9]", out);
    FormatA(out, "%s|%ls", static_cast<const char*>(nullptr), static_cast<const char16_t*>(nullptr));
    EXPECT_STREQ("(null)|(null)", out);
}

TEST(NarrowFormat, OutputStopsAt1023BytesAndANul) {
    host::Reset();
    const std::u16string longPath(2000, u'p');
    char out[1100];
    std::fill(out, out + 1100, '#');
    // The limit covers the whole message, not just the argument: the 30 bytes before the path
    // leave room for 993 of its 2000 letters, and the closing newline is lost.
    EXPECT_EQ(1023, FormatA(out, "Error %u while loading QEL.DLL %ls\n", 5u, longPath.c_str()));
    EXPECT_EQ('\0', out[1023]);
    EXPECT_EQ('#', out[1024]);
}

TEST(StringCalls, LengthAndBoundedCopy) {
    host::Reset();
    EXPECT_EQ(0, lstrlenW(nullptr));
    EXPECT_EQ(0, lstrlenW(u""));
    EXPECT_EQ(3, lstrlenW(u"abc"));

    // The count includes the NUL, so 4 copies at most three units and 1 writes only the NUL. A
    // count of 0 writes nothing. The rest of the buffer isn't padded, as the remaining '#' units
    // show.
    struct Case {
        const char16_t* source;
        int count;
        std::u16string expected;  // the buffer's first four units afterwards
    } cases[] = {
        {u"abcdef", 4, std::u16string(u"abc\0", 4)},
        {u"ab", 4, std::u16string(u"ab\0#", 4)},
        {u"abcdef", 1, std::u16string(u"\0###", 4)},
        {u"abcdef", 0, u"####"},
        {u"a\0bc", 4, std::u16string(u"a\0##", 4)},
    };
    for (const Case& c : cases) {
        char16_t buffer[4] = {u'#', u'#', u'#', u'#'};
        EXPECT_EQ(buffer, lstrcpynW(buffer, c.source, c.count));
        // Compares a fixed four units because a count of 0 leaves the buffer without a NUL.
        EXPECT_EQ(c.expected, std::u16string(buffer, 4)) << "count " << c.count;
    }
    char16_t buffer[4];
    EXPECT_EQ(nullptr, lstrcpynW(buffer, nullptr, 4));
}

}  // namespace
