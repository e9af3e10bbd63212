// The tail-block search over bytes: where the window over a file's end begins, and what the
// search finds in windows of every length, short ones included, reading nothing outside.
// (The blocks as the loader reads them from a file are stored_args_test's.)
#include "cmdline/tail_block.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

struct WindowCase {
    ULONGLONG fileSize;
    bool found;
    ULONGLONG start;
};

TEST(TailWindow, BeginsOnAGranuleAtLeastOneGranuleBeforeTheEnd) {
    const WindowCase cases[] = {{0, false, 0},           {65535, false, 0},        {65536, true, 0},
                                {131071, true, 0},       {131072, true, 65536},    {196607, true, 65536},
                                {(1ull << 32) + 5, true, (1ull << 32) - 65536}};
    for (const WindowCase& c : cases) {
        ULONGLONG start = 12345;
        EXPECT_EQ(c.found, FindTailWindow(c.fileSize, &start)) << c.fileSize;
        if (c.found) {
            EXPECT_EQ(c.start, start) << c.fileSize;
        }
    }
}

struct BlockCase {
    const char* name;
    std::string window;  // the whole window, its first byte included
    DWORD encoding;
    std::string text;    // the text's bytes
};

class TailBlockTest : public ::testing::TestWithParam<BlockCase> {};

TEST_P(TailBlockTest, FindsTheBlockThatEndsTheWindow) {
    const BlockCase& c = GetParam();
    // A block of exactly the window's length, so that a read past it shows under the sanitizers.
    std::unique_ptr<BYTE[]> window(new BYTE[c.window.size()]);
    std::memcpy(window.get(), c.window.data(), c.window.size());
    const TailBlock block = FindTailBlock(window.get(), static_cast<DWORD>(c.window.size()));
    EXPECT_EQ(c.encoding, block.encoding);
    if (c.encoding == TAIL_NONE) {
        EXPECT_EQ(nullptr, block.text);
        EXPECT_EQ(0u, block.bytes);
        return;
    }
    ASSERT_NE(nullptr, block.text);
    EXPECT_GE(block.text, window.get());
    EXPECT_LE(block.text + block.bytes, window.get() + c.window.size());
    EXPECT_EQ(c.text, std::string(reinterpret_cast<const char*>(block.text), block.bytes));
}

const std::string MARK = "\xEF\xBB\xBF";
std::string W(const std::string& narrow) {  // UTF-16LE of ASCII text
    std::string wide;
    for (char c : narrow) wide += std::string(1, c) + '\0';
    return wide;
}

INSTANTIATE_TEST_SUITE_P(
    Windows, TailBlockTest,
    ::testing::Values(
        BlockCase{"Empty", "", TAIL_NONE, ""},
        BlockCase{"OnlyAClosing", "|>", TAIL_NONE, ""},
        BlockCase{"OpeningOnTheFirstByteIsNotSeen", "<||>", TAIL_NONE, ""},
        BlockCase{"SmallestBlock", "x<||>", TAIL_ANSI, ""},
        BlockCase{"Ansi", "pad<|/S x|>", TAIL_ANSI, "/S x"},
        BlockCase{"Utf8BehindTheMark", "p" + MARK + "<|\xC3\xA9|>", TAIL_UTF8, "\xC3\xA9"},
        BlockCase{"MarkOnTheFirstByteIsNotSeen", MARK + "<|a|>", TAIL_ANSI, "a"},
        BlockCase{"LastOpeningWins", "x<|a<|b|>", TAIL_ANSI, "b"},
        BlockCase{"NoOpening", "xx/S|>", TAIL_NONE, ""},
        BlockCase{"Wide", "pad" + W("<|/q|>"), TAIL_UTF16, W("/q")},
        BlockCase{"WideEmpty", "pad" + W("<||>"), TAIL_UTF16, ""},
        BlockCase{"WideOpeningRightAfterTheFirstByte", "p" + W("<||>"), TAIL_UTF16, ""},
        BlockCase{"WideOpeningOnTheFirstByteIsNotSeen", W("<||>"), TAIL_NONE, ""},
        BlockCase{"NarrowClosingNeverFallsBackToWide", "pad" + W("<|q") + "|>", TAIL_NONE, ""},
        BlockCase{"WideNoOpening", "pad" + W("/q|>"), TAIL_NONE, ""}),
    [](const ::testing::TestParamInfo<BlockCase>& info) { return std::string(info.param.name); });

TEST(TailBlock, NullWindowHasNoBlock) {
    EXPECT_EQ(TAIL_NONE, FindTailBlock(nullptr, 100).encoding);
}

}  // namespace
