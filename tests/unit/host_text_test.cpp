// The host text conversion: the one UTF-8 decoder refuses exactly the text it would have to
// repair, and gives the same units either way when the text is well-formed; UTF-16 back to
// UTF-8; and the Windows-1252 page in both directions.
#include "host/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const char16_t FFFD = 0xFFFD;

struct Utf8Case {
    const char* name;
    std::string bytes;
    bool wellFormed;
    std::u16string replaced;  // what the replacing mode gives
};

std::ostream& operator<<(std::ostream& out, const Utf8Case& c) {
    return out << c.name;
}

class Utf8ModesTest : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8ModesTest, RefusesExactlyWhatReplacingWouldChange) {
    const Utf8Case& c = GetParam();
    EXPECT_EQ(c.replaced, textconv::Utf8ToUtf16Replacing(c.bytes));
    std::u16string strict;
    EXPECT_EQ(c.wellFormed, textconv::Utf8ToUtf16(c.bytes, strict));
    std::u32string points;
    EXPECT_EQ(c.wellFormed, textconv::Utf8ToCodePoints(reinterpret_cast<const uint8_t*>(c.bytes.data()),
                                                       c.bytes.size(), textconv::Malformed::Refuse, points));
    if (c.wellFormed) {
        EXPECT_EQ(c.replaced, strict);
        EXPECT_EQ(c.replaced, textconv::CodePointsToUtf16(points));
        EXPECT_EQ(c.bytes, textconv::Utf16ToUtf8(strict));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Text, Utf8ModesTest,
    ::testing::Values(
        Utf8Case{"empty", "", true, u""},
        Utf8Case{"every_length", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, u"a\u00E9\u20AC\U0001F600"},
        Utf8Case{"nul_inside", std::string("a\0b", 3), true, std::u16string(u"a\0b", 3)},
        Utf8Case{"edges_of_the_ranges", "\x7F\xC2\x80\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF", true,
                 u"\u007F\u0080\uD7FF\uE000\U0010FFFF"},
        Utf8Case{"lone_continuation", "a\x80z", false, std::u16string{u'a', FFFD, u'z'}},
        Utf8Case{"cut_at_end", "a\xF0\x9F\x98", false, std::u16string{u'a', FFFD}},
        Utf8Case{"overlong_two", "\xC1\xBF", false, std::u16string{FFFD, FFFD}},
        Utf8Case{"overlong_four", "\xF0\x8F\xBF\xBF", false, std::u16string{FFFD, FFFD, FFFD, FFFD}},
        Utf8Case{"surrogate", "\xED\xB0\x80", false, std::u16string{FFFD, FFFD, FFFD}},
        Utf8Case{"above_10ffff", "\xF5\x80\x80\x80", false, std::u16string{FFFD, FFFD, FFFD, FFFD}},
        Utf8Case{"invalid_after_good", "\xC3\xA9\xFF", false, std::u16string{u'\u00E9', FFFD}}),
    [](const ::testing::TestParamInfo<Utf8Case>& info) { return std::string(info.param.name); });

TEST(Utf16ToUtf8, PairsJoinAndLoneSurrogatesBecomeTheReplacement) {
    const struct {
        std::u16string units;
        std::string utf8;
    } cases[] = {
        {u"\U0001F600", "\xF0\x9F\x98\x80"},
        {std::u16string{0xD83D, u'x'}, "\xEF\xBF\xBDx"},          // high without low
        {std::u16string{0xDE00, 0xD83D}, "\xEF\xBF\xBD\xEF\xBF\xBD"},  // the pair reversed
        {std::u16string{u'a', 0xD83D}, "a\xEF\xBF\xBD"},           // high at the end
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.utf8, textconv::Utf16ToUtf8(c.units));
    }
}

// Every byte of the page maps to a character that maps back to it; a character outside the
// page, including the C1 controls that the page's 0x80..0x9F replace, maps to nothing.
TEST(Cp1252, EveryByteRoundTripsAndOtherCharactersAreRefused) {
    for (unsigned b = 0; b < 256; ++b) {
        uint8_t back = 0;
        ASSERT_TRUE(textconv::EncodeCp1252(textconv::DecodeCp1252(static_cast<uint8_t>(b)), back)) << b;
        EXPECT_EQ(b, back);
    }
    EXPECT_EQ(u'\u20AC', textconv::DecodeCp1252(0x80));
    EXPECT_EQ(u'\u0081', textconv::DecodeCp1252(0x81));  // undefined in the page: the C1 control
    for (char32_t outside : {U'\u0080', U'\u009F', U'\u0142', U'\u2603', U'\U0001F600'}) {
        uint8_t byte = 0;
        EXPECT_FALSE(textconv::EncodeCp1252(outside, byte)) << static_cast<uint32_t>(outside);
    }
}

}  // namespace
