// qelpack's conventions, run as its users run it (the built tool in a child process): the
// version, standard output that cannot be written, the JSON listing's fields, escaped
// texts in the text listing, symbolic links under --archive, a byte-order mark in
// --archive-list, and extract's progress bar within the terminal's width.
#include "installer_fixture.h"
#include "qelpack_runner.h"
#include "tests/support/pe_fixture.h"
#include "tests/support/test_files.h"

#include "writer/installer_writer.h"
#include "writer/package_writer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

namespace {

using installerfixture::Bytes;
using testfiles::ReadFileBytes;
using testfiles::WriteFileBytes;
using testfiles::WriteFileText;

using qelpackrunner::ToolRun;

using qelpackrunner::Names;

// Checks the tool from outside, through its exit status, its two output streams and the files it
// leaves. SetUp prepares one folder with build inputs and a small archive, Build makes an
// installer there, and further Qel runs read that installer back. Calls that redirect output pass
// a path, or set stdoutDescriptor before the run. Two derived fixtures reuse all of this with a
// parameter, one for file times and one for terminal widths.
class QelpackConventions : public ::testing::Test {
protected:
    void SetUp() override {
        dir = qelpackrunner::MakeTestFolder("conventions-");
        qelpackrunner::WriteBuildInputs(dir, installerfixture::Version(1, 2, 3, 4), installerfixture::Version(5, 6, 7, 8));
        mkdir((dir + "/archive").c_str(), 0777);
        WriteFileText(dir + "/archive/a.txt", "alpha\n");
        Bytes big;
        // The product wraps modulo 2^32, which is well defined because i is converted to unsigned,
        // so the bytes vary but are the same in each run: i = 0 gives 0 and i = 1 gives 187. The
        // size gives the progress tests something to count.
        for (int i = 0; i < 400000; ++i) big.push_back(static_cast<uint8_t>((i * 2654435761u) >> 13));
        WriteFileBytes(dir + "/archive/big.bin", big);
    }

    // The tool with args in dir; stdout into stdoutPath (a file of its own when empty);
    // environment entries "NAME=VALUE" replace those of this process.
    ToolRun Qel(const std::vector<std::string>& args, const std::string& stdoutPath = "",
                const std::vector<std::string>& environment = {}) {
        qelpackrunner::RunOptions options;
        options.stdoutPath = stdoutPath;
        options.environment = environment;
        // Passed on with each run; at its default of -1 stdoutPath decides where the output goes.
        options.stdoutDescriptor = stdoutDescriptor;
        return qelpackrunner::RunQelpack(args, dir, options);
    }

    ToolRun Build(const std::vector<std::string>& extra, const std::string& output = "out.exe",
              const std::string& stdoutPath = "") {
        // With --list-ids the build prints one line per archive file on stdout. The tests below
        // parse or compare those lines, and the tests of lost output need a build that has
        // something to print.
        std::vector<std::string> args = {"build", "--loader", "loader.exe", "--runtime", "runtime.dll", "--seed", "7", "--list-ids",
                                         "-o", output};
        args.insert(args.end(), extra.begin(), extra.end());
        return Qel(args, stdoutPath);
    }

    std::string dir;
    int stdoutDescriptor = -1;  // when set, the child's stdout instead of a file
};

TEST_F(QelpackConventions, VersionIsOneLineOnStdout) {
    const ToolRun version = Qel({"--version"});
    EXPECT_EQ(0, version.status);
    EXPECT_EQ("", version.err);
    ASSERT_EQ(0u, version.out.find("qelpack ")) << version.out;
    // Skips the 8 characters of "qelpack ". Two dots mean three number parts, and a single newline
    // that is also the last character means exactly one line.
    const std::string number = version.out.substr(8);
    EXPECT_EQ(2, std::count(number.begin(), number.end(), '.')) << number;
    EXPECT_EQ(1, std::count(number.begin(), number.end(), '\n')) << number;
    EXPECT_EQ('\n', number.back());
    // A surplus argument is a usage error, status 2, unlike the status 1 of output that cannot be
    // written.
    EXPECT_EQ(2, Qel({"--version", "extra"}).status);
}

// Output lost on a full device is a failure; build then keeps no installer, so that the id
// list a user keeps never goes missing beside an installer that exists.
TEST_F(QelpackConventions, OutputThatCannotBeWrittenFailsTheCommand) {
    // The listing and verifying commands below need an installer. It is built before the folder's
    // names are recorded, so it belongs to the expected state.
    ASSERT_EQ(0, Build({"--archive", "archive"}).status);
    const std::vector<std::string> before = Names(dir);
    const std::vector<std::vector<std::string>> commands = {
        {"list", "out.exe"}, {"list", "--json", "out.exe"}, {"verify", "out.exe"}, {"--help"},
        {"help", "build"},   {"--version"},
    };
    for (const std::vector<std::string>& command : commands) {
        // Writes to /dev/full fail with ENOSPC, so even the few bytes of --version are lost and
        // the command must notice.
        const ToolRun run = Qel(command, "/dev/full");
        EXPECT_EQ(1, run.status) << command[0];
        // The reason comes from strerror and not from a fixed text, since its wording belongs to
        // the C library.
        EXPECT_EQ("qelpack: standard output: cannot write: " + std::string(std::strerror(ENOSPC)) + "\n", run.err)
            << command[0];
    }
    // Uses another output name than the first build, so that a leftover again.exe would show up as
    // a new name in the comparison below.
    const ToolRun built = Build({"--archive", "archive"}, "again.exe", "/dev/full");
    EXPECT_EQ(1, built.status);
    EXPECT_EQ("qelpack: standard output: cannot write the id list: " + std::string(std::strerror(ENOSPC)) +
                  "; again.exe not written\n",
              built.err);
    EXPECT_EQ(before, Names(dir)) << "no installer and no temporary file";
}

// A reader that has gone: the write fails (it does not end the process), and build keeps
// neither the installer nor its temporary file.
TEST_F(QelpackConventions, BuildIntoAClosedPipeWritesNoInstaller) {
    const std::vector<std::string> before = Names(dir);
    int ends[2];
    ASSERT_EQ(0, pipe(ends));
    // The read end is closed before the child starts, so no reader exists at its first write and
    // the error is EPIPE, with no dependence on timing.
    close(ends[0]);
    stdoutDescriptor = ends[1];
    // The path "/dev/null" has no effect here, because the descriptor set above takes its place.
    const ToolRun built = Build({"--archive", "archive"}, "out.exe", "/dev/null");
    close(ends[1]);
    EXPECT_EQ(1, built.status);
    EXPECT_EQ("qelpack: standard output: cannot write the id list: " + std::string(std::strerror(EPIPE)) +
                  "; out.exe not written\n",
              built.err);
    EXPECT_EQ(before, Names(dir));
}

// A FILETIME counts steps of 100 ns from the start of 1601 in UTC. The json text carries its own
// quotation marks, so a bare null and a quoted time are told apart.
struct TimeCase {
    const char* name;
    uint64_t fileTime;
    const char* json;  // the lastWriteTime value as written
};

class QelpackJsonTime : public QelpackConventions, public ::testing::WithParamInterface<TimeCase> {};

// Each time as ISO 8601 UTC beside the raw FILETIME as a string, which no JSON reader
// rounds (integers above 2^53 lose digits in common tools).
TEST_P(QelpackJsonTime, IsIso8601BesideTheRawValueAsAString) {
    const TimeCase& c = GetParam();
    writer::Entry entry;
    entry.id = {1, 2};
    entry.data = pefixture::Narrow("x");
    // Splits the 64-bit time into its low and high halves: 116444736000000000 is
    // 0x019DB1DED53E8000, giving low 0xD53E8000 and high 0x019DB1DE.
    entry.lastWriteTime = {static_cast<DWORD>(c.fileTime), static_cast<DWORD>(c.fileTime >> 32)};
    entry.productVersion = installerfixture::Version(65535, 0, 7, 65534);
    Bytes package;
    std::string error;
    // The package is written directly by the writer library, which lets the test set the time to
    // the exact tick instead of depending on a file's own time.
    ASSERT_TRUE(writer::WritePackage({entry}, writer::PackageOptions(), package, error)) << error;
    WriteFileBytes(dir + "/one.pkg", package);
    const ToolRun listed = Qel({"list", "--json", "one.pkg"});
    ASSERT_EQ(0, listed.status) << listed.err;
    EXPECT_EQ(0u, listed.out.find("{\"schema\":1,")) << listed.out;
    EXPECT_NE(std::string::npos, listed.out.find("\"formatVersion\":\"9.61\"")) << listed.out;
    // The entry leaves its creation time unset, so this pins how a zero time looks beside a set
    // one: null, with the raw "0" kept.
    EXPECT_NE(std::string::npos, listed.out.find("\"creationTime\":null,\"creationFileTime\":\"0\"")) << listed.out;
    EXPECT_NE(std::string::npos, listed.out.find(std::string("\"lastWriteTime\":") + c.json + ",\"lastWriteFileTime\":\"" +
                                                 std::to_string(c.fileTime) + "\""))
        << listed.out;
    EXPECT_NE(std::string::npos, listed.out.find("\"productVersion\":\"65535.0.7.65534\"")) << listed.out;
}

// The fraction has as many digits as it needs: seven for a single tick, one for half a second,
// none for a whole second. One tick separates the last time of year 9999 from the first that needs
// a five-digit year, and from there on the value is null, as it is for zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, QelpackJsonTime,
    ::testing::Values(TimeCase{"none", 0, "null"},
                      TimeCase{"firstTick", 1, "\"1601-01-01T00:00:00.0000001Z\""},
                      TimeCase{"unixEpoch", 116444736000000000ull, "\"1970-01-01T00:00:00Z\""},
                      TimeCase{"leapDayHalfSecond", 125963012965000000ull, "\"2000-02-29T12:34:56.5Z\""},
                      TimeCase{"lastOfYear9999", 2650467743999999999ull, "\"9999-12-31T23:59:59.9999999Z\""},
                      TimeCase{"year10000", 2650467744000000000ull, "null"},
                      TimeCase{"largest", 18446744073709551615ull, "null"}),
    [](const ::testing::TestParamInfo<TimeCase>& info) { return std::string(info.param.name); });

TEST_F(QelpackConventions, ListEscapesControlCharactersOfTheTexts) {
    // Covers an ordinary newline, a control byte without a short escape, a plain backslash, and
    // U+0085, a control character that takes two bytes in UTF-8 (C2 85).
    ASSERT_EQ(0, Build({"--args", "/a\nb\x01 C:\\x", "--tail", "t\rx\xC2\x85y", "--tail-encoding", "utf8"}).status);
    const ToolRun listed = Qel({"list", "out.exe"});
    ASSERT_EQ(0, listed.status) << listed.err;
    // The text listing leaves the backslash of C:\x single, so its escapes are for reading and
    // cannot be reversed without doubt; the JSON below doubles it.
    EXPECT_NE(std::string::npos, listed.out.find("Arguments: \"/a\\nb\\x01 C:\\x\" (room of 64 UTF-16 units)\n"))
        << listed.out;
    EXPECT_NE(std::string::npos, listed.out.find("tail block (utf8): \"t\\rx\\u0085y\"\n")) << listed.out;
    EXPECT_EQ(std::string::npos, listed.out.find_first_of(std::string("\r\x01", 2))) << listed.out;
    EXPECT_EQ(std::string::npos, listed.out.find("\xC2\x85")) << listed.out;
    const ToolRun json = Qel({"list", "--json", "out.exe"});
    EXPECT_NE(std::string::npos, json.out.find("\"versionArguments\":\"/a\\nb\\u0001 C:\\\\x\"")) << json.out;
}

TEST_F(QelpackConventions, LinksInsideTheFolderArePackedAsWhatTheyLeadTo) {
    const std::string archive = dir + "/archive";
    mkdir((archive + "/d").c_str(), 0777);
    WriteFileText(archive + "/d/inner.txt", "inner\n");
    ASSERT_EQ(0, symlink("a.txt", (archive + "/link-to-file").c_str()));
    ASSERT_EQ(0, symlink("d", (archive + "/link-to-folder").c_str()));
    // A relative link is resolved from the folder that holds it: from archive/d, ".." leads to
    // archive and d/inner.txt back down, so the target stays inside.
    ASSERT_EQ(0, symlink("../d/inner.txt", (archive + "/d/up-and-back").c_str()));
    const ToolRun built = Build({"--archive", "archive"});
    ASSERT_EQ(0, built.status) << built.err;
    std::map<std::string, std::string> idOf;
    std::istringstream lines(built.out);
    for (std::string line; std::getline(lines, line);) {
        // A line is a 17-character id, a space and the path, so the path starts at 18. The id's
        // colon at index 8 becomes a hyphen to match the name of the extracted file:
        // 00000001:00000002 is read from 00000001-00000002.
        std::string id = line.substr(0, 17);
        id[8] = '-';
        idOf[line.substr(18)] = id;
    }
    // The linked folder is walked like a real one, so both files of d appear a second time under
    // link-to-folder, each with an id of its own.
    const std::map<std::string, std::string> expected = {
        {"archive/a.txt", "alpha\n"},
        {"archive/d/inner.txt", "inner\n"},
        {"archive/d/up-and-back", "inner\n"},
        {"archive/link-to-file", "alpha\n"},
        {"archive/link-to-folder/inner.txt", "inner\n"},
        {"archive/link-to-folder/up-and-back", "inner\n"},
    };
    ASSERT_EQ(expected.size() + 1, idOf.size()) << built.out;  // and big.bin
    ASSERT_EQ(0, Qel({"extract", "out.exe", "--raw", "--section", ".qelarch", "-o", "x"}).status);
    for (const auto& file : expected) {
        // Checked before idOf[...] is used, because operator[] would add an empty id for a missing
        // path and the read would then go to the folder itself.
        ASSERT_EQ(1u, idOf.count(file.first)) << file.first;
        EXPECT_EQ(file.second, testfiles::ReadFileText(dir + "/x/.qelarch/" + idOf[file.first])) << file.first;
    }
}

TEST_F(QelpackConventions, LinksOutsideTheFolderOnlyWithFollowExternalLinks) {
    WriteFileText(dir + "/outside.txt", "outside\n");
    mkdir((dir + "/outer").c_str(), 0777);
    WriteFileText(dir + "/outer/deep.txt", "deep\n");
    // One link is absolute and one relative, one leads to a file and one to a folder; the check
    // has to go by where a link ends, not by how it is written.
    ASSERT_EQ(0, symlink((dir + "/outside.txt").c_str(), (dir + "/archive/abs").c_str()));
    ASSERT_EQ(0, symlink("../outer", (dir + "/archive/rel").c_str()));
    // The messages name the resolved target, and the test folder's own path may pass through a
    // link, so the expected text needs the real path. realpath allocates the result, which is
    // copied and then freed.
    char* real = realpath(dir.c_str(), nullptr);
    ASSERT_NE(nullptr, real);
    const std::string realDir = real;
    std::free(real);
    const ToolRun refused = Build({"--archive", "archive"});
    EXPECT_EQ(1, refused.status);
    EXPECT_EQ("qelpack: archive/abs: a symbolic link to " + realDir +
                  "/outside.txt, outside archive (--follow-external-links packs it)\n"
                  "qelpack: archive/rel: a symbolic link to " + realDir +
                  "/outer, outside archive (--follow-external-links packs it)\n",
              refused.err)
        << "every link that leads outside, in one run";
    const ToolRun built = Build({"--archive", "archive", "--follow-external-links"});
    ASSERT_EQ(0, built.status) << built.err;
    // The leading space is the one after the id, so the match covers the whole path from its first
    // character.
    EXPECT_NE(std::string::npos, built.out.find(" archive/abs\n")) << built.out;
    EXPECT_NE(std::string::npos, built.out.find(" archive/rel/deep.txt\n")) << built.out;
}

TEST_F(QelpackConventions, ArchiveListTakesAByteOrderMark) {
    // The literal is split after the mark because a hex escape would otherwise take in the zeros
    // that follow it. The line ends in CR LF, and the output expected below shows that the CR does
    // not become part of the path.
    WriteFileText(dir + "/list.txt", "\xEF\xBB\xBF" "00000001:00000002 archive/a.txt\r\n");
    const ToolRun built = Build({"--archive-list", "list.txt"});
    EXPECT_EQ(0, built.status) << built.err;
    EXPECT_EQ("00000001:00000002 archive/a.txt\n", built.out);
    // Only at the very start: elsewhere the three bytes are part of the line.
    WriteFileText(dir + "/list.txt", "00000001:00000002 archive/a.txt\n\xEF\xBB\xBF" "00000001:00000003 archive/a.txt\n");
    const ToolRun later = Build({"--archive-list", "list.txt"});
    EXPECT_EQ(1, later.status);
    EXPECT_NE(std::string::npos, later.err.find("qelpack: list.txt: line 2: malformed id")) << later.err;
}

class QelpackProgressWidth : public QelpackConventions, public ::testing::WithParamInterface<unsigned> {};

// Each drawing of the bar (between carriage returns) stays within the terminal's width
// less one column, and the checking pass has its own bar before the writing.
TEST_P(QelpackProgressWidth, FitsTheTerminalAndShowsTheCheckingPass) {
    const unsigned columns = GetParam();
    ASSERT_EQ(0, Build({"--archive", "archive"}).status);
    // COLUMNS tells the child how wide the terminal is, so the test can choose widths without
    // having a terminal.
    const ToolRun extracted = Qel({"extract", "out.exe", "--progress", "-o", "x"}, "", {"COLUMNS=" + std::to_string(columns)});
    ASSERT_EQ(0, extracted.status) << extracted.err;
    std::vector<std::string> drawings;
    std::string current;
    for (char c : extracted.err) {
        if (c == '\r' || c == '\n') {
            drawings.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    // Nothing may follow the last carriage return, so the next output starts at the left edge.
    ASSERT_EQ("", current) << "the bar's line is cleared";
    size_t checking = 0;
    size_t extracting = 0;
    for (const std::string& drawing : drawings) {
        // The limit is strict: at 80 columns a drawing has at most 79 characters. A full line
        // could wrap, and a carriage return would then go back to the start of the wrong line.
        EXPECT_LT(drawing.size(), columns) << "'" << drawing << "'";
        checking += drawing.find("checking .qelarch") != std::string::npos;
        extracting += drawing.find("extracting") != std::string::npos;
    }
    EXPECT_NE(std::string::npos, extracted.err.find("100%")) << extracted.err;
    EXPECT_EQ(std::string::npos, extracted.err.find('\n')) << "the bar clears itself";
    // Narrower widths need not have room for the labels, so there just the fit, the 100% and the
    // clearing are checked.
    if (columns >= 60) {
        EXPECT_GT(checking, 0u) << extracted.err;
        EXPECT_GT(extracting, 0u) << extracted.err;
        // Compares the first place of each word, which is enough to show that the checking pass
        // starts before the writing.
        EXPECT_LT(extracted.err.find("checking"), extracted.err.find("extracting")) << extracted.err;
    }
}

// Ranges from 8 columns, too few for either label, up to 200; 60 is the smallest width here at
// which both labels must appear.
INSTANTIATE_TEST_SUITE_P(Widths, QelpackProgressWidth, ::testing::Values(8u, 20u, 40u, 60u, 80u, 200u));

}  // namespace
