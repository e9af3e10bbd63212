// Limits and rules at their exact edges: the reserved-id pattern FFFFFFFF:FFFF00nn, the
// smallest dictionary qelpack takes, the write bits of a read-only entry under a umask that
// leaves the group's, and how a tail block is placed at the end of an installer's bytes.
#include "writer/installer_writer.h"
#include "writer/tail_writer.h"

#include "cmdline/tail_block.h"
#include "installer_fixture.h"
#include "qelpack_runner.h"
#include "tests/support/test_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using installerfixture::Bytes;

struct ReservedCase {
    const char* name;
    EntryId id;
    bool reserved;
};

class ReservedId : public ::testing::TestWithParam<ReservedCase> {};

TEST_P(ReservedId, OnlyTheLastByteOfTheLowWordIsFree) {
    const ReservedCase& c = GetParam();
    EXPECT_EQ(c.reserved, IsReservedId(c.id));
    writer::InputFile file;
    file.data = {'x'};
    EXPECT_EQ(c.reserved ? 5u : 0u, writer::MakeArchiveEntry(c.id, file).attributes);
}

INSTANTIATE_TEST_SUITE_P(
    Edges, ReservedId,
    ::testing::Values(ReservedCase{"lowest", {0xFFFF0000, 0xFFFFFFFF}, true},
                      ReservedCase{"runtimeLibrary", {0xFFFF000F, 0xFFFFFFFF}, true},
                      ReservedCase{"highest", {0xFFFF00FF, 0xFFFFFFFF}, true},
                      ReservedCase{"justAbove", {0xFFFF0100, 0xFFFFFFFF}, false},
                      ReservedCase{"justBelow", {0xFFFEFFFF, 0xFFFFFFFF}, false},
                      ReservedCase{"otherHighWord", {0xFFFF000F, 0xFFFFFFFE}, false}),
    [](const ::testing::TestParamInfo<ReservedCase>& info) { return std::string(info.param.name); });

using qelpackrunner::ToolRun;

// qelpack in a child process, in a folder of its own, started under the given umask.
class QelpackEdges : public ::testing::Test {
protected:
    void SetUp() override {
        dir = qelpackrunner::MakeTestFolder("edges-");
        qelpackrunner::WriteBuildInputs(dir, installerfixture::Version(1, 0, 0, 0), installerfixture::Version(1, 0, 0, 0));
        testfiles::WriteFileText(dir + "/a.txt", "reserved\n");
        testfiles::WriteFileText(dir + "/b.txt", "ordinary\n");
    }

    ToolRun Qel(const std::vector<std::string>& args, mode_t mask = 022) {
        qelpackrunner::RunOptions options;
        options.umask = mask;
        return qelpackrunner::RunQelpack(args, dir, options);
    }

    ToolRun Build(const std::vector<std::string>& extra) {
        std::vector<std::string> args = {"build", "--loader", "loader.exe", "--runtime", "runtime.dll", "-o", "out.exe"};
        args.insert(args.end(), extra.begin(), extra.end());
        return Qel(args);
    }

    mode_t WriteBits(const std::string& relative) {
        struct stat info = {};
        EXPECT_EQ(0, stat((dir + "/" + relative).c_str(), &info)) << relative;
        return info.st_mode & 0222;
    }

    std::string dir;
};

// Both ids of the list lie at the pattern's edge: the first inside, the second just past it.
const char EDGE_LIST[] = "FFFFFFFF:FFFF00FF a.txt\nFFFFFFFF:FFFF0100 b.txt\n";

TEST_F(QelpackEdges, AListedIdJustPastTheReservedOnesIsAnOrdinaryEntry) {
    testfiles::WriteFileText(dir + "/list.txt", EDGE_LIST);
    const ToolRun built = Build({"--archive-list", "list.txt"});
    ASSERT_EQ(0, built.status) << built.err;
    const ToolRun listed = Qel({"list", "--json", "out.exe"});
    ASSERT_EQ(0, listed.status) << listed.err;
    const size_t reserved = listed.out.find("\"id\":\"FFFFFFFF:FFFF00FF\"");
    const size_t ordinary = listed.out.find("\"id\":\"FFFFFFFF:FFFF0100\"");
    ASSERT_NE(std::string::npos, ordinary) << listed.out;
    ASSERT_LT(reserved, ordinary) << "in the list's order\n" << listed.out;
    EXPECT_NE(std::string::npos, listed.out.substr(reserved, ordinary - reserved).find("\"attributes\":5,"));
    EXPECT_NE(std::string::npos, listed.out.substr(ordinary).find("\"attributes\":0,"));
    EXPECT_EQ(0, Qel({"verify", "out.exe"}).status);
}

// Under umask 002 a new file is group-writable, so clearing the owner's bit alone would
// leave a read-only entry writable by the group.
TEST_F(QelpackEdges, ExtractClearsEveryWriteBitOfAReadOnlyEntryUnderAGroupWritableUmask) {
    testfiles::WriteFileText(dir + "/list.txt", EDGE_LIST);
    ASSERT_EQ(0, Build({"--archive-list", "list.txt"}).status);
    const ToolRun extracted = Qel({"extract", "out.exe", "--raw", "-o", "x", "--quiet"}, 002);
    ASSERT_EQ(0, extracted.status) << extracted.err;
    EXPECT_EQ(0u, WriteBits("x/.qelarch/FFFFFFFF-FFFF00FF"));
    EXPECT_EQ(0u, WriteBits("x/.qelstub/FFFFFFFF-FFFF000F"));
    EXPECT_EQ(0220u, WriteBits("x/.qelarch/FFFFFFFF-FFFF0100")) << "the child ran under umask 002";
}

// 4095 bytes, for either option, is a row of qelpack's bad-input table.
TEST_F(QelpackEdges, TheSmallestDictionaryIsTaken) {
    testfiles::WriteFileText(dir + "/list.txt", EDGE_LIST);
    const ToolRun built = Build({"--archive-list", "list.txt", "--stub-dict", "4096", "--arch-dict", "4k"});
    ASSERT_EQ(0, built.status) << built.err;
    const ToolRun listed = Qel({"list", "--json", "out.exe"});
    ASSERT_EQ(0, listed.status) << listed.err;
    size_t count = 0;
    for (size_t at = 0; (at = listed.out.find("\"dictionarySize\":4096,", at)) != std::string::npos; ++at) ++count;
    EXPECT_EQ(2u, count) << listed.out;
    EXPECT_EQ(0, Qel({"verify", "out.exe"}).status);
}

struct AppendCase {
    const char* name;
    size_t fileSize;
    Bytes fileEnd;                 // the file's last bytes; the rest are 'M'
    writer::TailEncoding encoding;
    size_t blockOffset;            // where the block goes; zeros in between
    DWORD readAs;                  // the form the loader's search then sees
};

class TailAppend : public ::testing::TestWithParam<AppendCase> {};

TEST_P(TailAppend, BlockEndsTheFileAndTheLoaderReadsItInItsForm) {
    const AppendCase& c = GetParam();
    Bytes file(c.fileSize - c.fileEnd.size(), 'M');
    file.insert(file.end(), c.fileEnd.begin(), c.fileEnd.end());
    const Bytes original = file;
    const Bytes block = writer::EncodeTailBlock("a", c.encoding);

    EXPECT_EQ(c.blockOffset, writer::AppendTailBlock(file, block, c.encoding));
    ASSERT_EQ(c.blockOffset + block.size(), file.size());
    EXPECT_EQ(original, Bytes(file.begin(), file.begin() + static_cast<ptrdiff_t>(original.size())));
    EXPECT_EQ(Bytes(c.blockOffset - original.size(), 0),
              Bytes(file.begin() + static_cast<ptrdiff_t>(original.size()),
                    file.begin() + static_cast<ptrdiff_t>(c.blockOffset)));
    EXPECT_EQ(block, Bytes(file.begin() + static_cast<ptrdiff_t>(c.blockOffset), file.end()));

    ULONGLONG start = 0;
    ASSERT_TRUE(FindTailWindow(file.size(), &start));
    const TailBlock found = FindTailBlock(file.data() + start, static_cast<DWORD>(file.size() - start));
    EXPECT_EQ(c.readAs, found.encoding);
    ASSERT_EQ(c.encoding == writer::TailEncoding::Utf16 ? 2u : 1u, found.bytes);
    EXPECT_EQ('a', found.text[0]);
}

const Bytes MARK = {0xEF, 0xBB, 0xBF};

INSTANTIATE_TEST_SUITE_P(
    Cases, TailAppend,
    ::testing::Values(
        AppendCase{"ansiBehindTheMarkGetsAZero", 70000, MARK, writer::TailEncoding::Ansi, 70001, TAIL_ANSI},
        AppendCase{"utf8BehindTheMarkDoesNot", 70000, MARK, writer::TailEncoding::Utf8, 70000, TAIL_UTF8},
        AppendCase{"utf16BehindTheMarkDoesNot", 70000, MARK, writer::TailEncoding::Utf16, 70000, TAIL_UTF16},
        AppendCase{"ansiBehindOtherBytesDoesNot", 70000, {0xEF, 0xBB, 0xBE}, writer::TailEncoding::Ansi, 70000,
                   TAIL_ANSI},
        // Shorter than 64 KiB: zeros up to it, and then no mark stands before the block.
        AppendCase{"shortFileIsPadded", 100, {}, writer::TailEncoding::Ansi, 65536 - 5, TAIL_ANSI},
        AppendCase{"shortFileEndingWithTheMarkIsPaddedOnly", 100, MARK, writer::TailEncoding::Ansi, 65536 - 5,
                   TAIL_ANSI}),
    [](const ::testing::TestParamInfo<AppendCase>& info) { return std::string(info.param.name); });

// The longest block behind one byte fills a window of exactly 64 KiB, whose first byte the
// loader never examines: the limit is the most that it can still find. One byte more is a
// row of the writer's refusal table.
TEST(TailLimit, TheLongestBlockIsTakenAndTheLoaderFindsIt) {
    const Bytes block = writer::EncodeTailBlock(std::string(writer::TAIL_BLOCK_LIMIT - 4, 'x'),
                                                writer::TailEncoding::Ansi);
    ASSERT_EQ(65535u, block.size());
    Bytes file = {'M'};
    EXPECT_EQ(1u, writer::AppendTailBlock(file, block, writer::TailEncoding::Ansi));
    ASSERT_EQ(65536u, file.size());
    ULONGLONG start = 1;
    ASSERT_TRUE(FindTailWindow(file.size(), &start));
    EXPECT_EQ(0u, start);
    const TailBlock found = FindTailBlock(file.data(), static_cast<DWORD>(file.size()));
    EXPECT_EQ(static_cast<DWORD>(TAIL_ANSI), found.encoding);
    EXPECT_EQ(65531u, found.bytes);

}

}  // namespace
