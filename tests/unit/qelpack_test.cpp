// qelpack as its users run it: the built binary in a child process, on files in a scratch
// folder. Round trips (build, list, extract, verify), reproducible builds, and the bad
// inputs, each with its message and exit status and nothing written.
#include "installer_fixture.h"
#include "qelpack_runner.h"
#include "tests/support/pe_fixture.h"
#include "tests/support/test_files.h"

#include "writer/installer_writer.h"
#include "writer/package_writer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <sstream>

namespace {

using installerfixture::Bytes;
using installerfixture::Le16;
using installerfixture::Le32;

// Drives the tool through its command line and judges it by exit status, printed text and the
// bytes left on disk. The fixture lays out a loader, a runtime and a small archive for each test;
// Build and Qel run the tool on them, and ParseIdLines and SectionRaw turn what comes back into
// ids and file offsets. Refusals live in one table of cases, whose prepare functions can build an
// installer and then change chosen bytes of it. Build passes this constant package code, which
// tests then look for in the summary and the listing.
const char CODE[] = "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";

using qelpackrunner::ToolRun;

using testfiles::ReadFileBytes;
using testfiles::ReadFileText;
using testfiles::WriteFileText;

using qelpackrunner::Names;

// Fixture with one scratch folder per test. The members are paths for use in this process, while
// the tool runs with dir as its working folder and gets relative names such as loader.exe.
class Qelpack : public ::testing::Test {
protected:
    // Four archive files with chosen corners: a nested file of 200000 bytes, a text of 6, an empty
    // one and a 4-byte one whose name tests the sort order. They add up to the 200010 bytes that a
    // build summary is checked for, and the versions given here come back in the listing as
    // 9.61.0.6083 and 2016.8.26.1512, so a change here has to be carried to those tests.
    void SetUp() override {
        dir = qelpackrunner::MakeTestFolder("qelpack-");
        qelpackrunner::WriteBuildInputs(dir, installerfixture::Version(9, 61, 0, 6083),
                                        installerfixture::Version(2016, 8, 26, 1512));
        loader = dir + "/loader.exe";
        runtime = dir + "/runtime.dll";
        archive = dir + "/archive";
        mkdir(archive.c_str(), 0777);
        mkdir((archive + "/sub").c_str(), 0777);
        Bytes big;
        // Scrambled but repeatable data: the product wraps at 32 bits and bits 13 to 20 become the
        // byte, so i = 0 gives 0x00 and i = 1 gives 0x9E3779B1 >> 13 = 0x4F1BB, stored as 0xBB.
        // Two runs thus pack the same file.
        for (int i = 0; i < 200000; ++i) big.push_back(static_cast<uint8_t>((i * 2654435761u) >> 13));
        WriteWithTime("archive/sub/big.bin", big, 1500000000, 123456700);
        WriteWithTime("archive/a.txt", pefixture::Narrow("hello\n"), 1234567890, 0);
        WriteWithTime("archive/empty", {}, 1600000000, 500);
        WriteWithTime("archive/a-b", pefixture::Narrow("dash"), 1700000000, 0);
    }

    void WriteWithTime(const std::string& relative, const Bytes& bytes, time_t seconds, long nanoseconds) {
        const std::string path = dir + "/" + relative;
        testfiles::WriteFileBytes(path, bytes);
        struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
        // Set after the write, which would otherwise move the modification time to now. Access and
        // modification time both get the value.
        utimensat(AT_FDCWD, path.c_str(), times, 0);
    }

    ToolRun Qel(const std::vector<std::string>& args) { return qelpackrunner::RunQelpack(args, dir); }

    // Runs a build with the fixture's loader and runtime and the id lines on stdout. There is no
    // --archive among the constant options, so Build({}) makes an installer without one. The
    // extras come after those options and cannot repeat --runtime, which the tool refuses when
    // given twice.
    ToolRun Build(const std::vector<std::string>& extra, const std::string& output = "out.exe") {
        std::vector<std::string> args = {"build", "--loader", "loader.exe", "--runtime", "runtime.dll",
                                         "--package-code", CODE, "--list-ids", "-o", output};
        args.insert(args.end(), extra.begin(), extra.end());
        return Qel(args);
    }

    std::string dir, loader, runtime, archive;
};

// id -> path, from the lines build prints.
std::map<std::string, std::string> ParseIdLines(const std::string& text) {
    std::map<std::string, std::string> ids;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // A line is an id of 17 characters (8 + ':' + 8), a blank and a path, so it needs at least
        // 19. EXPECT_GT records a short line but lets the loop go on, hence the second check that
        // keeps substr within the line.
        EXPECT_GT(line.size(), 18u) << line;
        if (line.size() > 18) ids[line.substr(0, 17)] = line.substr(18);
    }
    return ids;
}

// The file offset and raw size of a section of an installer.
std::pair<uint32_t, uint32_t> SectionRaw(const Bytes& file, const std::string& name) {
    // Walks the PE headers: the 32-bit value at 0x3C is the offset of the PE signature; the
    // section table follows 4 bytes of signature, 20 of file header and the optional header, whose
    // size is at nt + 20. The number of sections is at nt + 6.
    const size_t nt = Le32(file, 0x3C);
    const size_t table = nt + 24 + Le16(file, nt + 20);
    for (unsigned i = 0; i < Le16(file, nt + 6); ++i) {
        const size_t at = table + 40 * i;
        // Compares the full 8-byte name field, so name has to be exactly 8 characters long, as
        // .qelstub and .qelarch are; a shorter name is padded with NUL bytes in the file and would
        // not match.
        if (std::string(reinterpret_cast<const char*>(&file[at]), 8) == name) {
            return {Le32(file, at + 20), Le32(file, at + 16)};
        }
    }
    ADD_FAILURE() << "no section " << name;
    return {0, 0};
}

// One installer is followed through the four commands: the ids that build prints are the key to
// each entry in the listing, in the extracted folder and in a second build from those same lines.
// The steps depend on their order, since folder x is filled first, partly overwritten later and
// compared with z at the end.
TEST_F(Qelpack, BuildListExtractVerifyGiveBackEveryEntryWithItsTime) {
    const ToolRun built = Build({"--archive", "archive", "--seed", "5"});
    ASSERT_EQ(0, built.status) << built.err;
    const std::map<std::string, std::string> ids = ParseIdLines(built.out);
    ASSERT_EQ(4u, ids.size()) << built.out;
    std::vector<std::string> order;
    {
        std::istringstream in(built.out);
        std::string line;
        while (std::getline(in, line)) order.push_back(line.substr(18));
    }
    // Order of the printed lines, not of the ids. '-' (0x2D) sorts before '.' (0x2E), so a-b comes
    // before a.txt.
    EXPECT_EQ((std::vector<std::string>{"archive/a-b", "archive/a.txt", "archive/empty", "archive/sub/big.bin"}), order)
        << "sorted path order";

    const ToolRun verified = Qel({"verify", "out.exe"});
    EXPECT_EQ(0, verified.status) << verified.err;
    EXPECT_NE(std::string::npos, verified.out.find("sound")) << verified.out;

    const ToolRun listed = Qel({"list", "--json", "out.exe"});
    ASSERT_EQ(0, listed.status) << listed.err;
    for (const auto& id : ids) EXPECT_NE(std::string::npos, listed.out.find("\"id\":\"" + id.first + "\""));
    EXPECT_NE(std::string::npos, listed.out.find("\"productVersion\":\"9.61.0.6083\""));
    EXPECT_NE(std::string::npos, listed.out.find("\"fileVersion\":\"2016.8.26.1512\""));
    EXPECT_NE(std::string::npos, listed.out.find("\"checkHolds\":true"));
    EXPECT_NE(std::string::npos, listed.out.find(std::string("\"versionPackageCode\":\"") + CODE + "\""));
    const ToolRun text = Qel({"list", "out.exe"});
    EXPECT_EQ(0, text.status);
    EXPECT_NE(std::string::npos, text.out.find("2017-07-14 02:40:00")) << "big.bin's time\n" << text.out;
    // Each archive entry with its installed path from the manifest, which has none itself.
    EXPECT_NE(std::string::npos, text.out.find("  sub\\big.bin\n")) << text.out;
    // JSON doubles the backslash of sub\big.bin, and the C++ literal doubles it again. The closing
    // brace pins path as the last member of its object.
    EXPECT_NE(std::string::npos, listed.out.find("\"path\":\"sub\\\\big.bin\"}")) << listed.out;
    EXPECT_NE(std::string::npos, listed.out.find("{\"id\":\"FFFFFFFF:FFFF0001\",")) << listed.out;
    EXPECT_EQ(std::string::npos, listed.out.find("\"path\":\"\"")) << listed.out;

    const ToolRun extracted = Qel({"extract", "out.exe", "--raw", "-o", "x", "--progress"});
    ASSERT_EQ(0, extracted.status) << extracted.err;
    EXPECT_NE(std::string::npos, extracted.err.find("100%")) << extracted.err;
    for (const auto& id : ids) {
        std::string name = id.first;
        // Extracted names carry '-' where the id has ':', a character that Windows file names do
        // not allow: 00000001:00000002 is the file 00000001-00000002.
        name[8] = '-';
        const std::string path = dir + "/x/.qelarch/" + name;
        EXPECT_EQ(ReadFileBytes(dir + "/" + id.second), ReadFileBytes(path)) << id.second;
        struct stat original, copy;
        ASSERT_EQ(0, stat((dir + "/" + id.second).c_str(), &original));
        ASSERT_EQ(0, stat(path.c_str(), &copy));
        EXPECT_EQ(original.st_mtim.tv_sec, copy.st_mtim.tv_sec) << id.second;
        // Whole 100 ns steps are compared, since a Windows file time holds nothing finer: the
        // 123456700 ns of big.bin are 1234567 steps.
        EXPECT_EQ(original.st_mtim.tv_nsec / 100, copy.st_mtim.tv_nsec / 100) << id.second;
        EXPECT_NE(0u, copy.st_mode & 0200) << "ordinary entries stay writable";
    }
    const std::string library = dir + "/x/.qelstub/FFFFFFFF-FFFF000F";
    EXPECT_EQ(ReadFileBytes(runtime), ReadFileBytes(library));
    struct stat info;
    ASSERT_EQ(0, stat(library.c_str(), &info));
    EXPECT_EQ(0u, info.st_mode & 0222) << "the runtime library carries read-only";
    char dos[16] = {};
    // getxattr returns the length of the value, 3 for 0x4, without a terminating NUL; the zeroed
    // buffer supplies it for the string comparison below. 4 is FILE_ATTRIBUTE_SYSTEM.
    EXPECT_EQ(3, getxattr(library.c_str(), "user.DOSATTRIB", dos, sizeof dos)) << "system, as Wine keeps it";
    EXPECT_STREQ("0x4", dos);

    // Only the chosen ones, and again over the earlier (read-only) copy.
    const std::string first = ids.begin()->first;
    const ToolRun chosen = Qel({"extract", "out.exe", "--raw", "--id", first, "--id", "FFFFFFFF:FFFF000F", "-o", "y"});
    ASSERT_EQ(0, chosen.status) << chosen.err;
    EXPECT_EQ("", chosen.err) << "no progress bar when stderr is not a terminal";
    EXPECT_EQ(1u, Names(dir + "/y/.qelarch").size());
    // The library from the first run lies in x without write permission, so opening it for writing
    // would fail for an ordinary user; the extraction still has to replace it and report success.
    const ToolRun again = Qel({"extract", "out.exe", "--section", ".qelstub", "-o", "x"});
    EXPECT_EQ(0, again.status) << again.err;
    EXPECT_EQ(ReadFileBytes(runtime), ReadFileBytes(library));

    // The printed lines build the same installer again from a list.
    WriteFileText(dir + "/list.txt", "# the ids of the first build\n" + built.out);
    // Uses the printed lines as the list format: '#' starts a comment line, and the others are id,
    // blank, path. The seed is the same, and the id lines that come out must equal those that went
    // in.
    const ToolRun rebuilt = Build({"--archive-list", "list.txt", "--seed", "5"}, "again.exe");
    ASSERT_EQ(0, rebuilt.status) << rebuilt.err;
    EXPECT_EQ(built.out, rebuilt.out);
    // The same entries; only the manifest differs, since a list's paths are the names.
    ASSERT_EQ(0, Qel({"extract", "again.exe", "--raw", "-o", "z"}).status);
    const std::string manifestName = "FFFFFFFF-FFFF0001";
    EXPECT_EQ(Names(dir + "/x/.qelarch"), Names(dir + "/z/.qelarch"));
    for (const std::string& name : Names(dir + "/x/.qelarch")) {
        if (name == manifestName) continue;
        EXPECT_EQ(ReadFileBytes(dir + "/x/.qelarch/" + name), ReadFileBytes(dir + "/z/.qelarch/" + name)) << name;
    }
    const Bytes original = ReadFileBytes(dir + "/x/.qelarch/" + manifestName);
    const Bytes fromList = ReadFileBytes(dir + "/z/.qelarch/" + manifestName);
    const std::string firstManifest(original.begin(), original.end());
    const std::string listManifest(fromList.begin(), fromList.end());
    // Packing a folder gives paths relative to it, while a list gives the paths as written in it,
    // so the same file is sub\big.bin in one manifest and archive\sub\big.bin in the other.
    EXPECT_NE(std::string::npos, firstManifest.find(" sub\\big.bin\n")) << firstManifest;
    EXPECT_NE(std::string::npos, listManifest.find(" archive\\sub\\big.bin\n")) << listManifest;
}

// Makes the last entry fail by putting a folder where its file should go, and then checks that
// nothing else of the run is left while the folder that was there before stays.
TEST_F(Qelpack, ExtractThatFailsWhileWritingTakesBackItsFiles) {
    const ToolRun built = Build({"--archive", "archive"});
    ASSERT_EQ(0, built.status) << built.err;
    // Cuts the id out of the last line. The text ends in '\n', so the search starts one character
    // before it and finds the end of the line above; + 1 is the start of the last line. With a
    // single line rfind gives npos, and npos + 1 is 0, again the start.
    std::string last = built.out.substr(built.out.rfind('\n', built.out.size() - 2) + 1, 17);
    last[8] = '-';
    ASSERT_EQ(0, mkdir((dir + "/x").c_str(), 0777));
    ASSERT_EQ(0, mkdir((dir + "/x/.qelarch").c_str(), 0777));
    ASSERT_EQ(0, mkdir((dir + "/x/.qelarch/" + last).c_str(), 0777));  // the last entry cannot be created
    const ToolRun extracted = Qel({"extract", "out.exe", "--raw", "-o", "x"});
    EXPECT_EQ(1, extracted.status);
    EXPECT_NE(std::string::npos, extracted.err.find("qelpack: out.exe: extracting " + last.replace(8, 1, ":") + " failed"))
        << extracted.err;
    // Names gives an empty list for a missing folder as well, so it does not matter whether the
    // run removes .qelstub or leaves it empty.
    EXPECT_EQ(std::vector<std::string>{}, Names(dir + "/x/.qelstub"));
    EXPECT_EQ(std::vector<std::string>{last.replace(8, 1, "-")}, Names(dir + "/x/.qelarch"));
}

// A last-write time of 2^63 or more is no time Windows takes: the entry is extracted with
// the file's own time instead (the conversion used to overflow).
TEST_F(Qelpack, ExtractKeepsTheFileTimeWhenTheEntryTimeIsOutOfRange) {
    writer::Entry entry;
    entry.id = {0x00000001, 0x00000002};
    entry.data = pefixture::Narrow("far future");
    // FILETIME order, low half first: {0, 0x80000000} is 2^63, the first value that turns negative
    // as a signed 64-bit number. The creation time below is the largest value, 2^64 - 1.
    entry.lastWriteTime = {0, 0x80000000u};
    entry.creationTime = {0xFFFFFFFFu, 0xFFFFFFFFu};
    Bytes package;
    std::string error;
    ASSERT_TRUE(writer::WritePackage({entry}, writer::PackageOptions(), package, error)) << error;
    testfiles::WriteFileBytes(dir + "/far.pkg", package);
    const ToolRun extracted = Qel({"extract", "far.pkg", "-o", "x", "--quiet"});
    ASSERT_EQ(0, extracted.status) << extracted.err;
    const std::vector<std::string> names = Names(dir + "/x/package");
    ASSERT_EQ(1u, names.size());
    EXPECT_EQ(entry.data, testfiles::ReadFileBytes(dir + "/x/package/" + names[0]));
}

// The list mixes what a hand-written file may have: a CRLF line end, an empty line and a path with
// a blank. The CR must not end up in the path, and the path runs to the end of its line. The
// printed lines keep the order of the list.
TEST_F(Qelpack, ReservedIdsFromAListCarryReadOnlyAndSystem) {
    WriteFileText(dir + "/list.txt", "FFFFFFFF:FFFF0002 archive/a.txt\r\n\n0000ABCD:12345678 archive/a b\n");
    WriteWithTime("archive/a b", pefixture::Narrow("space"), 1000000000, 0);
    const ToolRun built = Build({"--archive-list", "list.txt"});
    ASSERT_EQ(0, built.status) << built.err;
    EXPECT_EQ("FFFFFFFF:FFFF0002 archive/a.txt\n0000ABCD:12345678 archive/a b\n", built.out);
    const ToolRun listed = Qel({"list", "--json", "out.exe"});
    EXPECT_NE(std::string::npos, listed.out.find("{\"id\":\"FFFFFFFF:FFFF0002\",\"size\":6,")) << listed.out;
    // 5 is FILE_ATTRIBUTE_READONLY (1) plus FILE_ATTRIBUTE_SYSTEM (4), which the entry gets for
    // its reserved id, not from the file on disk.
    EXPECT_NE(std::string::npos, listed.out.find("\"attributes\":5,\"productVersion\":\"0.0.0.0\"")) << listed.out;
    EXPECT_NE(std::string::npos, listed.out.find("{\"id\":\"0000ABCD:12345678\",\"size\":5,")) << listed.out;
    EXPECT_NE(std::string::npos, listed.out.find("\"path\":\"archive\\\\a b\"}")) << listed.out;
    EXPECT_NE(std::string::npos, listed.out.find("\"fileVersion\":\"0.0.0.0\",\"path\":null}")) << "reserved: not installed\n"
                                                                                             << listed.out;
}

// Compares three builds of the same input byte by byte. The first two share a seed and must be
// equal; the third may differ only inside the ranges collected in allowed, so a seed that reaches
// compressed data or other header fields fails at the byte concerned.
TEST_F(Qelpack, SameSeedSameBytesOtherSeedOnlyOtherTagsAndCheckWords) {
    ASSERT_EQ(0, Build({"--archive", "archive", "--seed", "1", "--args", "/S", "--tail", "/t"}, "one.exe").status);
    ASSERT_EQ(0, Build({"--archive", "archive", "--seed", "1", "--args", "/S", "--tail", "/t"}, "two.exe").status);
    ASSERT_EQ(0, Build({"--archive", "archive", "--seed", "0x2", "--args", "/S", "--tail", "/t"}, "three.exe").status);
    const Bytes one = ReadFileBytes(dir + "/one.exe");
    EXPECT_EQ(one, ReadFileBytes(dir + "/two.exe"));
    const Bytes three = ReadFileBytes(dir + "/three.exe");
    ASSERT_EQ(one.size(), three.size());

    std::vector<std::pair<size_t, size_t>> allowed;  // [from, to) ranges that may differ
    // CheckSum lies 64 bytes into the optional header, which starts 24 bytes after the start of
    // the PE signature; it covers the tags and so changes with them.
    const size_t checkSum = Le32(one, 0x3C) + 24 + 64;
    allowed.push_back({checkSum, checkSum + 4});
    for (const char* name : {".qelstub", ".qelarch"}) {
        // The package starts at the section's raw data. The offsets are those of its header: 16
        // bytes of tag at the start, and the two 32-bit check words at 64 to 71.
        const uint32_t at = SectionRaw(one, name).first;
        allowed.push_back({at, at + 16});       // packageTag
        allowed.push_back({at + 64, at + 72});  // check0, check1
    }
    size_t differing = 0;
    for (size_t i = 0; i < one.size(); ++i) {
        if (one[i] == three[i]) continue;
        ++differing;
        bool inside = false;
        for (const auto& range : allowed) inside = inside || (i >= range.first && i < range.second);
        EXPECT_TRUE(inside) << "byte " << i << " differs";
    }
    // Without this, a --seed that is ignored would pass the loop above.
    EXPECT_GT(differing, 0u);
}

// The bar only when asked for or on a terminal, cleared at the end; then the summary, which
// --quiet leaves out too; the id lines on stdout only with --list-ids.
TEST_F(Qelpack, BuildDrawsItsProgressOnlyWhenAskedOrOnATerminal) {
    const ToolRun shown = Build({"--archive", "archive", "--progress"}, "shown.exe");
    ASSERT_EQ(0, shown.status) << shown.err;
    EXPECT_EQ(0u, shown.err.find("\rcompressing [")) << shown.err;
    const size_t full = shown.err.find("] 100%");
    ASSERT_NE(std::string::npos, full) << shown.err;
    const size_t cleared = shown.err.find("\r", full);
    ASSERT_NE(std::string::npos, cleared) << shown.err;
    const size_t summary = shown.err.find("qelpack: shown.exe: archive 1.0.0.0, package code " + std::string(CODE) + "\n");
    // Works on positions: after the '\r' that follows 100%, the first character that is neither a
    // blank nor '\r' must be where the summary begins. A remnant of the bar would be met earlier
    // and give a smaller position.
    EXPECT_EQ(shown.err.find_first_not_of(" \r", cleared + 1), summary) << "blanks over the bar, then the summary";
    const std::string installerBytes = std::to_string(ReadFileBytes(dir + "/shown.exe").size());
    // 200000 + 6 + 0 + 4 bytes from the fixture's files. The installer size is taken from the file
    // itself, as it depends on the compression.
    EXPECT_NE(std::string::npos, shown.err.find("  4 files, 0 empty folders, 200010 bytes in; installer " +
                                                installerBytes + " bytes ("))
        << shown.err;
    EXPECT_EQ(4u, ParseIdLines(shown.out).size());
    const ToolRun hidden = Build({"--archive", "archive", "--progress", "--quiet"}, "hidden.exe");
    ASSERT_EQ(0, hidden.status) << hidden.err;
    EXPECT_EQ("", hidden.err);
    // Written out instead of calling Build, which already passes --list-ids without a value. With
    // =ids.txt the lines go to that file, and stdout stays empty.
    const ToolRun file = Qel({"build", "--loader", "loader.exe", "--runtime", "runtime.dll", "--package-code", CODE,
                              "--archive", "archive", "--list-ids=ids.txt", "-o", "file.exe"});
    ASSERT_EQ(0, file.status) << file.err;
    EXPECT_EQ(std::string::npos, file.err.find('\r')) << "stderr is a file here, not a terminal";
    EXPECT_EQ("", file.out);
    EXPECT_EQ(shown.out, ReadFileText(dir + "/ids.txt"));
    const ToolRun plain = Qel({"build", "--loader", "loader.exe", "--runtime", "runtime.dll", "--archive", "archive",
                               "--quiet", "-o", "plain.exe"});
    EXPECT_EQ("", plain.out) << "no id lines without --list-ids";
    EXPECT_EQ(ReadFileBytes(dir + "/shown.exe").size(), ReadFileBytes(dir + "/hidden.exe").size());
}

TEST_F(Qelpack, ListShowsTheBuildTimeTexts) {
    // The arguments hold quotes, which JSON must escape. The tail goes in as UTF-8 on the command
    // line, is stored as UTF-16 and must come back as UTF-8 in the listing.
    ASSERT_EQ(0, Build({"--args", "/S \"x\"", "--tail", "/t \xC3\xA9", "--tail-encoding", "utf16"}).status);
    const ToolRun listed = Qel({"list", "--json", "out.exe"});
    EXPECT_NE(std::string::npos, listed.out.find("\"versionArguments\":\"/S \\\"x\\\"\"")) << listed.out;
    EXPECT_NE(std::string::npos, listed.out.find("\"tail\":{\"encoding\":\"utf16\",\"text\":\"/t \xC3\xA9\"}"))
        << listed.out;
    ASSERT_EQ(0, Build({}, "plain.exe").status);
    EXPECT_NE(std::string::npos, Qel({"list", "--json", "plain.exe"}).out.find("\"tail\":null"));
}

// Renames one built installer to names that a conversion to a Windows path would change or reject:
// one with a backslash and one with the byte 0xFF, which cannot occur in UTF-8. The tool must open
// both and print them unchanged. The file gets its old name back at the end of a round, because
// the next one starts from out.exe.
TEST_F(Qelpack, ListAndVerifyTakeHostNamesThatAreNoWindowsPaths) {
    ASSERT_EQ(0, Build({"--archive", "archive"}).status);
    for (const std::string name : {"back\\slash.exe", "not-utf8-\xFF.exe"}) {
        ASSERT_EQ(0, rename((dir + "/out.exe").c_str(), (dir + "/" + name).c_str())) << name;
        const ToolRun verified = Qel({"verify", name});
        EXPECT_EQ(0, verified.status) << verified.err;
        // Four files and the manifest.
        EXPECT_EQ(name + ": sound (.qelstub 1 entry, .qelarch 5 entries), not signed, no tail block\n", verified.out);
        const ToolRun listed = Qel({"list", "--json", name});
        EXPECT_EQ(0, listed.status) << listed.err;
        EXPECT_NE(std::string::npos, listed.out.find("\"result\":0,\"problem\":null}]}")) << listed.out;
        ASSERT_EQ(0, rename((dir + "/" + name).c_str(), (dir + "/out.exe").c_str())) << name;
    }
}

// One row of the refusal table: how to set the scene, what to run and what must come back. A null
// prepare means that the fixture's files are enough. The name becomes part of the test's name, so
// it has to be unique and made of letters and digits.
struct BadInput {
    const char* name;
    std::function<void(const std::string& dir)> prepare;
    std::vector<std::string> args;  // after "build --runtime runtime.dll --package-code CODE -o out.exe", or a whole command
    bool whole;                     // args is the whole command line
    // With 1 the test also demands exactly one line on stderr; with 2 a hint such as Try 'qelpack
    // build --help' may follow.
    int status;
    std::string message;
};

// Takes SetUp from Qelpack and the row from WithParamInterface, so each row runs in its own folder
// with a new set of inputs.
class QelpackBadInput : public Qelpack, public ::testing::WithParamInterface<BadInput> {};

TEST_P(QelpackBadInput, OneLineNamingTheFileAndNothingWritten) {
    const BadInput& c = GetParam();
    if (c.prepare) c.prepare(dir);
    // Taken after prepare, so the files that a row makes are part of the expected state. Names
    // lists the top level of dir, where out.exe, x and a temporary file beside them would appear.
    const std::vector<std::string> before = Names(dir);
    ToolRun run;
    if (c.whole) {
        run = Qel(c.args);
    } else {
        std::vector<std::string> args = {"build", "--runtime", "runtime.dll", "-o", "out.exe"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        run = Qel(args);
    }
    EXPECT_EQ(c.status, run.status) << run.err;
    EXPECT_NE(std::string::npos, run.err.find(c.message)) << run.err;
    if (c.status == 1) {
        EXPECT_EQ(1, std::count(run.err.begin(), run.err.end(), '\n')) << run.err;
    }
    // args[0] is read only for a whole command line, where it is the command; in the other rows it
    // is an option.
    if (!c.whole || c.args[0] != "list") {
        EXPECT_EQ("", run.out);  // list shows what it could read of a damaged file
    }
    EXPECT_EQ(before, Names(dir)) << "nothing written, no temporary file left";
}

// A good installer at dir/inst.exe, changed by damage.
std::function<void(const std::string&)> Damaged(std::function<void(Bytes&)> damage) {
    // Gives a prepare function that builds an installer from the fixture's archive, lets damage
    // change its bytes and writes it back. The PE checksum is not made right again. The loader is
    // a separate copy, l.exe, removed afterwards so that inst.exe is what the function adds to
    // dir.
    return [damage](const std::string& dir) {
        Bytes loader = installerfixture::LoaderImage();
        testfiles::WriteFileBytes(dir + "/l.exe", loader);
        const std::string command = std::string(QEL_QELPACK) + " build --loader " + dir + "/l.exe --runtime " + dir +
                                    "/runtime.dll --archive " + dir + "/archive -o " + dir + "/inst.exe >/dev/null";
        ASSERT_EQ(0, std::system(command.c_str()));
        unlink((dir + "/l.exe").c_str());
        Bytes file = ReadFileBytes(dir + "/inst.exe");
        damage(file);
        testfiles::WriteFileBytes(dir + "/inst.exe", file);
    };
}

// One byte changed at the offset that where gives.
std::function<void(const std::string&)> Damaged(std::function<size_t(const Bytes&)> where, uint8_t value) {
    // at() throws when the offset lies outside the file, instead of writing past it. With offset 0
    // and 'M' nothing changes, since a PE file starts with MZ: rows use that to get an installer
    // that is whole.
    return Damaged([where, value](Bytes& file) { file.at(where(file)) = value; });
}

// Offset of a byte of the .qelarch package, counted from the start of its header. The rows use 16
// for the magic, 20 for the format version, 24 for the flags, 64 and 68 for the check words, 72
// for the LZMA properties byte, 73 to 76 for the dictionary size and 77 for the start of the
// compressed data.
size_t ArchAt(const Bytes& f, size_t plus) { return SectionRaw(f, ".qelarch").first + plus; }

// The file offset of the header of the section index places from the last one (1: the last).
size_t SectionHeaderFromEnd(const Bytes& f, unsigned fromEnd) {
    const size_t nt = Le32(f, 0x3C);
    // A section header is 40 bytes. In an installer 1 is .qelarch, 2 is .qelstub and 3 is the
    // section before them; with 5 sections, fromEnd 2 gives header 3 counted from 0. fromEnd must
    // lie between 1 and the number of sections.
    return nt + 24 + Le16(f, nt + 20) + 40 * (Le16(f, nt + 6) - fromEnd);
}

// Adds delta to the 32-bit field at the offset that where gives.
std::function<void(const std::string&)> Shifted(std::function<size_t(const Bytes&)> where, int32_t delta) {
    return Damaged([where, delta](Bytes& f) {
        const size_t at = where(f);
        // A negative delta works through unsigned wraparound: 0x1000 + 0xFFFFFE00 gives 0xE00,
        // that is 0x200 less. The loop stores the sum with its low byte first, as PE fields are.
        const uint32_t value = Le32(f, at) + static_cast<uint32_t>(delta);
        for (int i = 0; i < 4; ++i) f.at(at + i) = static_cast<uint8_t>(value >> (8 * i));
    });
}
// Takes the same offsets as ArchAt. The row that writes 225 at offset 72 uses the first value that
// is no properties byte: (pb * 5 + lp) * 9 + lc is at most (4 * 5 + 4) * 9 + 8 = 224.
size_t StubAt(const Bytes& f, size_t plus) { return SectionRaw(f, ".qelstub").first + plus; }

// An installer at dir/inst.exe whose one archive entry has size bytes of data and declares
// declaredSize of them.
std::function<void(const std::string&)> InstallerWithOneEntry(size_t size, uint64_t declaredSize) {
    // Sets the length declared for the entry apart from the bytes that follow it. Equal values
    // give a good package; with 100 and 60 the reader takes the 40 bytes left over for the next
    // header, and with 100 and 101 it misses one byte at the end.
    return [size, declaredSize](const std::string& dir) {
        writer::Entry entry;
        entry.id = {1, 1};
        entry.data.assign(size, 'q');
        entry.declaredSize = declaredSize;
        writer::InstallerOptions options;
        options.stubDictionarySize = options.archiveDictionarySize = 1 << 16;
        testfiles::WriteFileBytes(dir + "/inst.exe", writer::WriteInstaller(installerfixture::LoaderImage(),
                                                                             {ReadFileBytes(dir + "/runtime.dll")},
                                                                             {entry}, options));
    };
}

const std::vector<std::string> WITH_LOADER = {"--loader", "loader.exe"};

// A build with the standard runtime (no --runtime) of the archive, with extra options.
std::vector<std::string> STANDARD_BUILD_WITH(const std::vector<std::string>& extra) {
    // Starts with build, so rows that use it set whole. Without --runtime the tool also checks the
    // texts of --args and --tail against the options that the standard runtime knows.
    std::vector<std::string> args = {"build", "--loader", "loader.exe", "--archive", "archive", "-o", "out.exe"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// A folder dir/links with one file, and what make adds to it (0 when it worked).
std::function<void(const std::string&)> Links(std::function<int(const std::string&)> make) {
    return [make](const std::string& dir) {
        const std::string links = dir + "/links";
        // The folder must be new. plain.txt gives the archive one ordinary file, so the row fails
        // for what make adds and not for an empty archive.
        ASSERT_EQ(0, mkdir(links.c_str(), 0777));
        WriteFileText(links + "/plain.txt", "plain");
        ASSERT_EQ(0, make(links));
    };
}

std::vector<std::string> Plus(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The rows begin with loader, output and option mistakes of build, go on with id lists, archive
// contents and manifest texts, and end with installers changed on disk. A message is matched as a
// part of stderr, so a row can stop where the text depends on offsets, for instance at
// PointerToRawData 0x. A row about damage has to leave what is checked ahead of the damaged field
// whole, or an earlier check answers instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, QelpackBadInput,
    ::testing::Values(
        BadInput{"loaderNotPe", [](const std::string& d) { WriteFileText(d + "/text.exe", "just text"); },
                 {"--loader", "text.exe"}, false, 1, "qelpack: text.exe: not a PE32 image: no MZ header"},
        BadInput{"loaderNoRoom",
                 [](const std::string& d) {
                     testfiles::WriteFileBytes(d + "/tight.exe", pefixture::BuildPe32(pefixture::BuildVersionResource(
                                                                     pefixture::LoaderVersionLayout())));
                 },
                 {"--loader", "tight.exe"}, false, 1, "qelpack: tight.exe: no room in the header area"},
        BadInput{"loaderIsAnInstaller", Damaged([](const Bytes&) { return 0; }, 'M'), {"--loader", "inst.exe"},
                 false, 1, "qelpack: inst.exe: already has a .qelstub section"},
        BadInput{"loaderMissing", nullptr, {"--loader", "missing.exe"}, false, 1,
                 "qelpack: missing.exe: cannot open: No such file or directory"},
        BadInput{"outputIsTheLoader", nullptr,
                 {"build", "--loader", "loader.exe", "--runtime", "runtime.dll", "-o", "loader.exe"}, true, 1,
                 "qelpack: loader.exe: is also the --loader input; write the installer to another file"},
        BadInput{"outputIsAnArchiveFile", nullptr, {"build", "--loader", "loader.exe", "--runtime", "runtime.dll", "--archive", "archive", "-o",
                  "archive/./a.txt"},
                 true, 1, "qelpack: archive/./a.txt: is also the archive input archive/a.txt"},
        BadInput{"optionTwice", nullptr, Plus(WITH_LOADER, {"--runtime", "gone.dll"}), false, 2,
                 "qelpack build: option --runtime given more than once"},
        BadInput{"runtimeUnreadable", nullptr,
                 {"build", "--loader", "loader.exe", "--runtime", "gone.dll", "-o", "out.exe"}, true, 1,
                 "qelpack: gone.dll: cannot open"},
        BadInput{"runtimeIsAFolder", nullptr,
                 {"build", "--loader", "loader.exe", "--runtime", "archive", "-o", "out.exe"}, true, 1,
                 "qelpack: archive: is a folder"},
        BadInput{"archiveMissing", nullptr, Plus(WITH_LOADER, {"--archive", "nothere"}), false, 1,
                 "qelpack: nothere: cannot open"},
        BadInput{"argsTooLong", nullptr, Plus(WITH_LOADER, {"--args", std::string(64, 'a')}), false, 2,
                 "qelpack build: --args text is 64 UTF-16 units long; the loader's Arguments room holds 64 units, "
                 "63 of them usable"},
        BadInput{"tailWithOpening", nullptr, Plus(WITH_LOADER, {"--tail", "x<|y"}), false, 2,
                 "contains \"<|\""},
        BadInput{"tailNotAnsi", nullptr, Plus(WITH_LOADER, {"--tail", "\xE2\x98\x83"}), false, 2,
                 "U+2603, which Windows-1252 cannot encode"},
        BadInput{"packageCodeMalformed", nullptr, Plus(WITH_LOADER, {"--package-code", "{1234}"}), false, 2,
                 "qelpack build: --package-code: malformed package code '{1234}'"},
        BadInput{"packageCodeNotHex", nullptr,
                 Plus(WITH_LOADER, {"--package-code", "{ZZZZZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZZZZZZZZZ}"}), false, 2,
                 "qelpack build: --package-code: malformed package code"},
        BadInput{"seedNotANumber", nullptr, Plus(WITH_LOADER, {"--seed", "abc"}), false, 2,
                 "qelpack build: --seed: malformed number 'abc'\nTry 'qelpack build --help'."},
        BadInput{"tailEncodingUnknown", nullptr, Plus(WITH_LOADER, {"--tail", "x", "--tail-encoding", "latin1"}), false,
                 2, "qelpack build: --tail-encoding: unknown encoding 'latin1'"},
        BadInput{"lclppbTwoValues", nullptr, Plus(WITH_LOADER, {"--lclppb", "3,0"}), false, 2,
                 "qelpack build: --lclppb: malformed '3,0'"},
        BadInput{"dictOneKilobyte", nullptr, Plus(WITH_LOADER, {"--arch-dict", "1k"}), false, 2,
                 "qelpack build: --arch-dict: malformed size '1k'"},
        BadInput{"valueOfBadValueFirst", nullptr, Plus(WITH_LOADER, {"--seed", "x", "--archive", "nothere"}), false, 2,
                 "qelpack build: --seed: malformed number 'x'"},
        BadInput{"listIdMalformed", [](const std::string& d) { WriteFileText(d + "/l.txt", "FFFFFFFF:FFFF00 archive/a.txt\n"); },
                 Plus(WITH_LOADER, {"--archive-list", "l.txt"}), false, 1, "qelpack: l.txt: line 1: malformed id"},
        BadInput{"listIdTwice",
                 [](const std::string& d) {
                     // Two different files under one id: the message has to name the second line
                     // as the wrong one and point back to the first.
                     WriteFileText(d + "/l.txt", "00000000:00000001 archive/a.txt\n00000000:00000001 archive/empty\n");
                 },
                 Plus(WITH_LOADER, {"--archive-list", "l.txt"}), false, 1,
                 "qelpack: l.txt: line 2: id 00000000:00000001 already given on line 1"},
        BadInput{"listPathMissing", [](const std::string& d) { WriteFileText(d + "/l.txt", "00000000:00000001 archive/zz\n"); },
                 Plus(WITH_LOADER, {"--archive-list", "l.txt"}), false, 1,
                 "qelpack: l.txt: line 1: archive/zz: cannot open: No such file or directory"},
        BadInput{"listPathIsAFolder",
                 [](const std::string& d) { WriteFileText(d + "/l.txt", "# ids\n\n00000000:00000001 archive/sub\n"); },
                 Plus(WITH_LOADER, {"--archive-list", "l.txt"}), false, 1,
                 "qelpack: l.txt: line 3: archive/sub: is a folder, not a file"},
        BadInput{"listPathWithCarriageReturn",
                 [](const std::string& d) { WriteFileText(d + "/l.txt", "00000000:00000001 archive/a\rb\r\n"); },
                 Plus(WITH_LOADER, {"--archive-list", "l.txt"}), false, 1,
                 "qelpack: l.txt: line 1: the path holds a line break (a carriage return)"},
        BadInput{"listPathIsTheOutput",
                 [](const std::string& d) { WriteFileText(d + "/l.txt", "\n00000000:00000001 archive/a.txt\n"); },
                 {"build", "--loader", "loader.exe", "--runtime", "runtime.dll", "--archive-list", "l.txt", "-o",
                  "archive/a.txt"},
                 true, 1, "qelpack: archive/a.txt: is also the archive (line 2 of l.txt) input"},
        BadInput{"archiveNameWithLineBreak",
                 [](const std::string& d) {
                     mkdir((d + "/named").c_str(), 0777);
                     // The message shows the line break as a backslash and an n, so the refusal
                     // stays on the one line that the test counts.
                     WriteFileText(d + "/named/a\nb", "x");
                 },
                 Plus(WITH_LOADER, {"--archive", "named"}), false, 1,
                 "qelpack: named/a\\nb: the name holds a line break, which the id list that build prints cannot carry"},
        BadInput{"linkOutside", Links([](const std::string& l) { return symlink("/etc/passwd", (l + "/passwd").c_str()); }),
                 Plus(WITH_LOADER, {"--archive", "links"}), false, 1,
                 "qelpack: links/passwd: a symbolic link to /etc/passwd, outside links (--follow-external-links packs it)"},
        BadInput{"linkDangling", Links([](const std::string& l) { return symlink("nowhere", (l + "/gone").c_str()); }),
                 Plus(WITH_LOADER, {"--archive", "links", "--follow-external-links"}), false, 1,
                 "qelpack: links/gone: a dangling symbolic link: nowhere does not exist"},
        BadInput{"linkLoop",
                 Links([](const std::string& l) {
                     return symlink("a", (l + "/a").c_str());
                 }),
                 Plus(WITH_LOADER, {"--archive", "links"}), false, 1, "qelpack: links/a: a symbolic link in a loop of links"},
        BadInput{"linkToAnEnclosingFolder",
                 Links([](const std::string& l) {
                     // links/d/up leads back to links, so a walk that followed it would go down
                     // through d/up/d/up without end.
                     return mkdir((l + "/d").c_str(), 0777) | symlink("..", (l + "/d/up").c_str());
                 }),
                 Plus(WITH_LOADER, {"--archive", "links"}), false, 1,
                 "qelpack: links/d/up: a symbolic link to a folder that holds it (a loop)"},
        BadInput{"fifo", Links([](const std::string& l) { return mkfifo((l + "/pipe").c_str(), 0666); }),
                 Plus(WITH_LOADER, {"--archive", "links"}), false, 1,
                 "qelpack: links/pipe: a FIFO (named pipe), not a regular file; only files and folders are packed"},
        BadInput{"socket",
                 Links([](const std::string& l) {
                     const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
                     struct sockaddr_un address = {};
                     address.sun_family = AF_UNIX;
                     std::snprintf(address.sun_path, sizeof address.sun_path, "%s/socket", l.c_str());
                     // bind makes the socket's node in the file system; close leaves the node
                     // there, so it is still in links when build reads the folder.
                     const int bound = bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address);
                     close(fd);
                     return bound;
                 }),
                 Plus(WITH_LOADER, {"--archive", "links"}), false, 1, "qelpack: links/socket: a socket, not a regular file"},
        BadInput{"linkToADevice", Links([](const std::string& l) { return symlink("/dev/null", (l + "/null").c_str()); }),
                 Plus(WITH_LOADER, {"--archive", "links", "--follow-external-links"}), false, 1,
                 "qelpack: links/null: a character device, not a regular file"},
        BadInput{"listPathAbsolute",
                 [](const std::string& d) { WriteFileText(d + "/l.txt", "00000000:00000001 " + d + "/archive/a.txt\n"); },
                 Plus(WITH_LOADER, {"--archive-list", "l.txt"}), false, 1,
                 "archive/a.txt: an empty name (a path must be relative, without doubled or trailing '/')"},
        BadInput{"listPathUp",
                 [](const std::string& d) { WriteFileText(d + "/l.txt", "00000000:00000001 archive/../archive/a.txt\n"); },
                 Plus(WITH_LOADER, {"--archive-list", "l.txt"}), false, 1,
                 "qelpack: l.txt: line 1: archive/../archive/a.txt: '..' ends in a dot, which Windows drops from a name"},
        BadInput{"installDirNotFull", nullptr, STANDARD_BUILD_WITH({"--install-dir", "Example"}), true, 2,
                 "qelpack build: --install-dir: the installation folder 'Example' is not a full path; give a drive"},
        BadInput{"installDirUnknownVariable", nullptr, STANDARD_BUILD_WITH({"--install-dir", "%ProgramFilez%\\X"}),
                 true, 2, "qelpack build: --install-dir: the installation folder '%ProgramFilez%\\X' uses %ProgramFilez%, "
                          "which is not a known folder (%ProgramFiles%, "},
        BadInput{"installDirRelativeOnceExpanded", nullptr, STANDARD_BUILD_WITH({"--install-dir", "%SystemDrive%x"}),
                 true, 2, "is not a full path once expanded ('C:x')"},
        BadInput{"argsWithAnUnquotedBlank", nullptr, STANDARD_BUILD_WITH({"--args", "/S /DIR=C:\\My Dir"}), true, 2,
                 "qelpack build: --args: the runtime refuses 'Dir': not one of its options (/S, /DIR=, /LOG=, /?); "
                 "a value with blanks is quoted: /DIR=\"C:\\My Dir\""},
        BadInput{"tailUnknownOption", nullptr, STANDARD_BUILD_WITH({"--tail", "/quiet"}), true, 2,
                 "qelpack build: --tail: the runtime refuses '/quiet'"},
        BadInput{"argsFolderNotFull", nullptr, STANDARD_BUILD_WITH({"--args", "/DIR=x"}), true, 2,
                 "qelpack build: --args: /DIR= 'x' is not a full path"},
        BadInput{"standardRuntimeWithoutArchive", nullptr, {"build", "--loader", "loader.exe", "-o", "out.exe"}, true, 2,
                 "the standard runtime installs an archive: give --archive or --archive-list"},
        BadInput{"nothingToInstall", [](const std::string& d) { mkdir((d + "/none").c_str(), 0777); },
                 {"build", "--loader", "loader.exe", "--archive", "none", "-o", "out.exe"}, true, 1,
                 "qelpack: none: nothing to install: no file and no folder (--allow-empty builds such an installer anyway)"},
        BadInput{"listTakesTheManifestId",
                 [](const std::string& d) { WriteFileText(d + "/l.txt", "FFFFFFFF:FFFF0001 archive/a.txt\n"); },
                 Plus(WITH_LOADER, {"--archive-list", "l.txt"}), false, 1,
                 "qelpack: l.txt: line 1: id FFFFFFFF:FFFF0001 is the manifest's"},
        BadInput{"productVersionMalformed", nullptr, Plus(WITH_LOADER, {"--archive", "archive", "--product-version", "1.2.3.4.5"}),
                 false, 2, "qelpack build: --product-version: malformed version '1.2.3.4.5' (expected one to four parts"},
        BadInput{"productNameWithControl", nullptr, Plus(WITH_LOADER, {"--archive", "archive", "--product-name", "a\tb"}),
                 false, 2, "qelpack build: the product name holds a control character"},
        BadInput{"runAfterNotInTheArchive", nullptr, Plus(WITH_LOADER, {"--archive", "archive", "--run-after", "b.exe"}),
                 false, 2, "qelpack build: the program to start, 'b.exe', is not a file of the archive"},
        BadInput{"runAfterWithoutArchive", nullptr, Plus(WITH_LOADER, {"--run-after", "a.txt"}), false, 2,
                 "qelpack build: --run-after needs --archive or --archive-list"},
        BadInput{"licenceNotUtf8", [](const std::string& d) { WriteFileText(d + "/l.txt", "caf\xE9"); },
                 Plus(WITH_LOADER, {"--archive", "archive", "--license", "l.txt"}), false, 2,
                 "qelpack build: the licence is not valid UTF-8"},
        BadInput{"licenceEmpty", [](const std::string& d) { WriteFileText(d + "/l.txt", "\xEF\xBB\xBF"); },
                 Plus(WITH_LOADER, {"--archive", "archive", "--license", "l.txt"}), false, 2,
                 "qelpack build: the licence is empty"},
        BadInput{"licenceMissing", nullptr, Plus(WITH_LOADER, {"--archive", "archive", "--license", "none.txt"}), false,
                 1, "qelpack: none.txt: cannot open"},
        BadInput{"lcPlusLp", nullptr, Plus(WITH_LOADER, {"--lclppb", "4,1,2"}), false, 2,
                 "qelpack build: --lclppb: lc + lp is 5"},
        BadInput{"dictTooSmall", nullptr, Plus(WITH_LOADER, {"--stub-dict", "100"}), false, 2,
                 "qelpack build: --stub-dict: malformed size '100'"},
        BadInput{"stubDictOneBelowTheLeast", nullptr, Plus(WITH_LOADER, {"--stub-dict", "4095"}), false, 2,
                 "qelpack build: --stub-dict: malformed size '4095'"},
        BadInput{"archDictOneBelowTheLeast", nullptr, Plus(WITH_LOADER, {"--arch-dict", "4095"}), false, 2,
                 "qelpack build: --arch-dict: malformed size '4095'"},
        BadInput{"noOutput", nullptr, {"build", "--loader", "loader.exe", "--runtime", "runtime.dll"}, true, 2,
                 "qelpack build: missing -o"},
        BadInput{"extractEmptyOutput", nullptr, {"extract", "loader.exe", "-o", ""}, true, 2,
                 "qelpack extract: option --output needs a value"},
        BadInput{"unknownOption", nullptr, {"list", "--color", "x"}, true, 2, "qelpack list: unknown option --color"},
        BadInput{"unknownCommand", nullptr, {"pack"}, true, 2, "qelpack: unknown command 'pack'"},
        BadInput{"extractMalformedId", nullptr, {"extract", "loader.exe", "--id", "12:34", "-o", "x"}, true, 2,
                 "qelpack extract: --id: malformed id '12:34'"},
        BadInput{"extractIdWithoutColon", nullptr, {"extract", "loader.exe", "--id", "1234", "-o", "x"}, true, 2,
                 "qelpack extract: --id: malformed id '1234'"},
        BadInput{"extractUnknownSection", nullptr, {"extract", "loader.exe", "--section", ".text", "-o", "x"}, true, 2,
                 "qelpack extract: --section: unknown section '.text'"},
        BadInput{"extractSectionNotThere", InstallerWithOneEntry(10, 10),
                 {"extract", "inst.exe", "--section", "package", "-o", "x"}, true, 1, "qelpack: inst.exe: has no package section"},
        BadInput{"listNotAnInstaller", nullptr, {"list", "loader.exe"}, true, 1,
                 "qelpack: loader.exe: a PE32 image without .qelstub and .qelarch sections"},
        BadInput{"verifyMissing", nullptr, {"verify", "nothing.exe"}, true, 1, "qelpack: nothing.exe: cannot open"},
        BadInput{"verifyWrongMagic", Damaged([](const Bytes& f) { return StubAt(f, 16); }, 'O'),
                 {"verify", "inst.exe"}, true, 1,
                 "qelpack: inst.exe: .qelstub: ERROR_INVALID_DATA (13): wrong package magic"},
        BadInput{"verifyFlagsSet", Damaged([](const Bytes& f) { return ArchAt(f, 24); }, 1), {"verify", "inst.exe"},
                 true, 1, "qelpack: inst.exe: .qelarch: ERROR_INVALID_DATA (13): flags is 0x00000001"},
        BadInput{"verifyEnciphered",
                 Damaged([](Bytes& f) {
                     // Sets a flag and breaks the check pair together: that combination is
                     // reported as ERROR_DECRYPTION_FAILED. A set flag with a pair that holds, or
                     // a broken pair without a flag, gives ERROR_INVALID_DATA in the rows around
                     // this one.
                     f.at(ArchAt(f, 24)) = 1;
                     f.at(ArchAt(f, 68)) ^= 1;
                 }),
                 {"verify", "inst.exe"}, true, 1, ".qelarch: ERROR_DECRYPTION_FAILED (6001): check pair fails"},
        BadInput{"verifyCheckPairFails", Damaged([](Bytes& f) { f.at(ArchAt(f, 64)) ^= 0x55; }),  // never the same word
                 {"verify", "inst.exe"}, true, 1, ".qelarch: ERROR_INVALID_DATA (13): check pair fails"},
        BadInput{"verifyProperties225", Damaged([](const Bytes& f) { return StubAt(f, 72); }, 225),
                 {"verify", "inst.exe"}, true, 1, ".qelstub: ERROR_DLL_INIT_FAILED (1114)"},
        BadInput{"verifyStreamDamage", Damaged([](const Bytes& f) { return ArchAt(f, 77); }, 0xFF),
                 {"verify", "inst.exe"}, true, 1, ".qelarch: ERROR_"},
        // The second header repeats the first from further back than the dictionary that the
        // damaged size leaves (4096 bytes): the decoder fails on that match, which it meets
        // in the same call that gives the last byte of the first entry's data.
        BadInput{"verifyDictionaryTooSmall",
                 [](const std::string& d) {
                     writer::Entry first;
                     first.id = {1, 1};
                     // The data puts the second header more than 5000 bytes after the first,
                     // beyond the 4096 bytes that are left.
                     first.data = testfiles::NoiseData(5000, 1);
                     writer::Entry second = first;
                     second.id = {2, 1};
                     writer::InstallerOptions options;
                     // 65536 bytes at build time, enough to reach back over the first entry, so
                     // the encoder can use the distance that the damaged size later forbids.
                     options.stubDictionarySize = options.archiveDictionarySize = 1 << 16;
                     Bytes file = writer::WriteInstaller(installerfixture::LoaderImage(), {ReadFileBytes(d + "/runtime.dll")},
                                                         {first, second}, options);
                     // Offsets 73 to 76 are the four bytes of the dictionary size; the properties
                     // byte at 72 stays, so the stream still starts to decode.
                     for (size_t i = 73; i < 77; ++i) file.at(ArchAt(file, i)) = 0;
                     testfiles::WriteFileBytes(d + "/inst.exe", file);
                 },
                 {"verify", "inst.exe"}, true, 1,
                 "qelpack: inst.exe: .qelarch: ERROR_READ_FAULT (30): decoder failure in the header of entry 2: "
                 "LZMA_DATA_ERROR"},
        // Where the stream ends, told from the clean end after the last entry by the decoder.
        BadInput{"verifyStreamEndsInsideAHeader", InstallerWithOneEntry(100, 60), {"verify", "inst.exe"}, true, 1,
                 "qelpack: inst.exe: .qelarch: ERROR_READ_FAULT (30): the stream ends in the header of entry 2"},
        BadInput{"verifyStreamEndsInsideTheData", InstallerWithOneEntry(100, 101), {"verify", "inst.exe"}, true, 1,
                 "qelpack: inst.exe: .qelarch: ERROR_HANDLE_EOF (38): the stream ends in the data of entry "
                 "00000001:00000001"},
        BadInput{"verifyDuplicateIds",
                 [](const std::string& d) {
                     writer::Entry entry;
                     // The id prints with its second number first: {1, 2} is 00000002:00000001 in
                     // the message. The entry gets no data, as the ids alone matter.
                     entry.id = {1, 2};
                     writer::InstallerOptions options;
                     options.stubDictionarySize = options.archiveDictionarySize = 1 << 16;
                     testfiles::WriteFileBytes(
                         d + "/inst.exe", writer::WriteInstaller(installerfixture::LoaderImage(), {ReadFileBytes(d + "/runtime.dll")},
                                                                 {entry, entry}, options));
                 },
                 {"verify", "inst.exe"}, true, 1,
                 "qelpack: inst.exe: .qelarch: entries 1 and 2 share the id 00000002:00000001"},
        // The padding before .qelstub left outside every section, and sections off their pages.
        BadInput{"verifyPaddingOutsideSections",
                 Shifted([](const Bytes& f) { return SectionHeaderFromEnd(f, 3) + 16; }, -0x200),
                 {"verify", "inst.exe"}, true, 1,
                 "qelpack: inst.exe: .qelstub: the raw data of the section before it does not reach 0x"},
        BadInput{"verifyStubOffPage",
                 Damaged([](Bytes& f) {
                     // 0x200 more bytes of the section before: both packages move off their pages.
                     const uint32_t stub = SectionRaw(f, ".qelstub").first;
                     // The headers lie in front of the insertion, so their offsets stay good,
                     // while both packages move up by 0x200. That is a file sector and not a whole
                     // 0x1000 page, so the packages no longer start on a page boundary.
                     f.insert(f.begin() + stub, 0x200, 0);
                     for (unsigned fromEnd : {3u, 2u, 1u}) {
                         // The section before .qelstub takes in the new bytes, so its
                         // SizeOfRawData (+ 16) grows; the two packages keep their sizes and get a
                         // new PointerToRawData (+ 20). The raw data stays without a gap, and the
                         // page rule is what fails.
                         const size_t field = SectionHeaderFromEnd(f, fromEnd) + (fromEnd == 3 ? 16 : 20);
                         const uint32_t value = Le32(f, field) + 0x200;
                         for (int i = 0; i < 4; ++i) f.at(field + i) = static_cast<uint8_t>(value >> (8 * i));
                     }
                 }),
                 {"verify", "inst.exe"}, true, 1, "qelpack: inst.exe: .qelstub: PointerToRawData 0x"},
        BadInput{"verifyStubRawSizeOfTheSectorRule",
                 Shifted([](const Bytes& f) { return SectionHeaderFromEnd(f, 2) + 16; }, -0x200),
                 {"verify", "inst.exe"}, true, 1,
                 "qelpack: inst.exe: .qelstub: raw size"},
        BadInput{"listDamaged", Damaged([](const Bytes& f) { return StubAt(f, 20); }, 0x3E), {"list", "inst.exe"},
                 true, 1, "qelpack: inst.exe: .qelstub package is damaged: ERROR_INVALID_DATA (13): format version"},
        BadInput{"extractDamaged", Damaged([](const Bytes& f) { return ArchAt(f, 16); }, 0), {"extract", "inst.exe", "-o", "x"},
                 true, 1, "qelpack: inst.exe: .qelarch package is damaged: ERROR_INVALID_DATA (13)"},
        BadInput{"extractDictionaryPast4GiB",
                 Damaged([](Bytes& f) {
                     // Dictionary size 0xFFFFFFFF, one byte short of 4 GiB. The refusal has to
                     // come as ERROR_NOT_ENOUGH_MEMORY, with no folder x made.
                     for (size_t i = 73; i < 77; ++i) f.at(ArchAt(f, i)) = 0xFF;
                 }),
                 {"extract", "inst.exe", "-o", "x"}, true, 1,
                 "qelpack: inst.exe: .qelarch package is damaged: ERROR_NOT_ENOUGH_MEMORY (8)"},
        BadInput{"extractUnknownId", Damaged([](const Bytes&) { return 0; }, 'M'),
                 {"extract", "inst.exe", "--raw", "--id", "01234567:89ABCDEF", "-o", "x"}, true, 1,
                 "qelpack: inst.exe: has no entry 01234567:89ABCDEF"},
        BadInput{"extractTruncated",
                 [](const std::string& d) {
                     // Calls the prepare function at once: writing 'M' over the 'M' at offset 0
                     // changes nothing, so inst.exe is a good installer at this point.
                     Damaged([](const Bytes&) { return 0; }, 'M')(d);
                     Bytes file = ReadFileBytes(d + "/inst.exe");
                     // The build had no --tail, so the last 300 bytes belong to .qelarch, and its
                     // header now promises more raw data than the file has.
                     file.resize(file.size() - 300);
                     testfiles::WriteFileBytes(d + "/inst.exe", file);
                 },
                 {"extract", "inst.exe", "-o", "x"}, true, 1,
                 "qelpack: inst.exe: damaged PE32 image: the raw data of section .qelarch runs past the end"}),
    [](const ::testing::TestParamInfo<BadInput>& info) { return std::string(info.param.name); });

// The help of a command is asked for in two ways, COMMAND --help and help COMMAND, which must
// print the same text on stdout, with the usage line first.
TEST_F(Qelpack, HelpInTheUsualStyle) {
    const ToolRun main = Qel({"--help"});
    EXPECT_EQ(0, main.status);
    EXPECT_EQ(0u, main.out.find("Usage: qelpack COMMAND")) << main.out;
    for (const char* command : {"build", "list", "extract", "verify", "tag"}) {
        const ToolRun help = Qel({command, "--help"});
        EXPECT_EQ(0, help.status) << command;
        EXPECT_EQ(0u, help.out.find(std::string("Usage: qelpack ") + command)) << help.out;
        EXPECT_EQ(help.out, Qel({"help", command}).out) << command;
    }
    // No command is a mistake rather than a request for help: the usage goes to stderr and the
    // status is 2.
    const ToolRun none = Qel({});
    EXPECT_EQ(2, none.status);
    EXPECT_NE(std::string::npos, none.err.find("Usage: qelpack COMMAND"));
}

}  // namespace

namespace {

// A tree as a Linux documentation folder has it: names that meet on Windows, a device name,
// a name with a backslash, a dangling link; build names every offender in one run.
TEST_F(Qelpack, BuildRefusesEveryNameTheRuntimeWouldRefuseInOneRun) {
    const std::string doc = dir + "/doc";
    // The empty string makes doc itself, and parents come before their children, as mkdir makes
    // one level. Pkg2 and pkg2 can exist side by side only where case counts, so dir has to lie on
    // such a file system.
    for (const char* folder : {"", "/pkg", "/pkg/html", "/Pkg2", "/pkg2", "/readme"}) {
        ASSERT_EQ(0, mkdir((doc + folder).c_str(), 0777));
    }
    // Pairs that meet once case is ignored: Index.html and index.html, the file README and the
    // folder readme, and two names whose first letters are U+00C4 and U+00E4, which an ASCII
    // comparison would keep apart. readme.d and ok.txt are there as names to accept.
    for (const char* file : {"/pkg/html/Index.html", "/pkg/html/index.html", "/readme.d", "/README",
                             "/readme/x", "/pkg/con.txt", "/pkg/a\\b", "/pkg/ok.txt", "/Pkg2/a", "/pkg2/b",
                             "/pkg/\xC3\x84rger", "/pkg/\xC3\xA4rger"}) {
        WriteFileText(doc + file, "x");
    }
    ASSERT_EQ(0, symlink("nowhere", (doc + "/pkg/gone").c_str()));
    const ToolRun run = Build({"--archive", "doc"});
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("", run.out);
    // The whole of stderr is compared, so a further message fails as well as a missing one. The
    // dangling link comes first, ahead of the names, which follow in path order; of two names that
    // meet, the later one is reported and the earlier one named as its partner.
    EXPECT_EQ("qelpack: doc/pkg/gone: a dangling symbolic link: nowhere does not exist\n"
              "qelpack: doc/pkg/a\\b: 'a\\b' holds '\\', which a Windows name cannot; rename it\n"
              "qelpack: doc/pkg/con.txt: 'con.txt' is a device name on Windows (CON, PRN, AUX, NUL, COM0-9, "
              "LPT0-9, CONIN$, CONOUT$, with any extension); rename it\n"
              "qelpack: doc/pkg/html/index.html: one name with doc/pkg/html/Index.html on Windows, where case does "
              "not count; rename one of them\n"
              "qelpack: doc/pkg/\xC3\xA4rger: one name with doc/pkg/\xC3\x84rger on Windows, where case does not "
              "count; rename one of them\n"
              "qelpack: doc/pkg2/b: its folder is spelled otherwise in doc/Pkg2/a; on Windows, where case does not "
              "count, both are one folder; use one spelling\n"
              "qelpack: doc/readme/x: a file and a folder of one name on Windows, where case does not count: it "
              "meets doc/README; rename one of them\n",
              run.err);
    EXPECT_FALSE(testfiles::FileExists(dir + "/out.exe"));
}

// What the author means by the tree: excluded paths left out, an empty folder listed in the
// manifest, read-only and (when asked) hidden files with their attributes.
TEST_F(Qelpack, BuildCarriesEmptyFoldersAndAttributesAndLeavesOutExcludedPaths) {
    const std::string tree = dir + "/tree";
    // logs/old stays empty. cache and src/__pycache__ do hold a file, but the exclusions below
    // take it away, and they must not turn into empty folders of the manifest.
    for (const char* folder : {"", "/logs", "/logs/old", "/cache", "/src", "/src/__pycache__"}) {
        ASSERT_EQ(0, mkdir((tree + folder).c_str(), 0777));
    }
    for (const char* file : {"/a.pyc", "/src/m.py", "/src/m.pyc", "/src/__pycache__/m.pyc", "/cache/x", "/.rc",
                             "/ro.txt"}) {
        WriteFileText(tree + file, "x");
    }
    ASSERT_EQ(0, chmod((tree + "/ro.txt").c_str(), 0444));
    const ToolRun run = Build({"--archive", "tree", "--exclude", "**/*.pyc", "--exclude", "cache/**", "--exclude",
                               "src/__pycache__", "--dot-files-hidden", "--seed", "1"});
    ASSERT_EQ(0, run.status) << run.err;
    std::vector<std::string> packed;
    for (const auto& id : ParseIdLines(run.out)) packed.push_back(id.second);
    std::sort(packed.begin(), packed.end());
    EXPECT_EQ((std::vector<std::string>{"tree/.rc", "tree/ro.txt", "tree/src/m.py"}), packed);
    const ToolRun listed = Qel({"list", "--json", "out.exe"});
    ASSERT_EQ(0, listed.status) << listed.err;
    // The manifest is not an installed file, so --raw is needed to get at it, under its id
    // FFFFFFFF:FFFF0001.
    ASSERT_EQ(0, Qel({"extract", "out.exe", "--raw", "--section", ".qelarch", "-o", "raw"}).status);
    const std::string manifest = ReadFileText(dir + "/raw/.qelarch/FFFFFFFF-FFFF0001");
    EXPECT_NE(std::string::npos, manifest.find("\nfolder logs\\old\n")) << manifest;
    EXPECT_EQ(std::string::npos, manifest.find("folder logs\n")) << "only the deepest empty folder" << manifest;
    EXPECT_EQ(std::string::npos, manifest.find("cache")) << manifest;
    // Attributes, as list shows them for each path.
    const auto attributesOf = [&](const std::string& path) {
        // Finds the path and then looks backwards for the nearest attributes member, which belongs
        // to the same object because path comes after it there. 13 is the length of that member's
        // name with its quotes and colon; the 12 characters after it hold the value and the start
        // of the next member, which has no digit.
        const size_t at = listed.out.find("\"path\":\"" + path + "\"");
        const size_t entry = listed.out.rfind("\"attributes\":", at);
        return at == std::string::npos || entry == std::string::npos ? std::string("?")
                                                                       : listed.out.substr(entry + 13, 12);
    };
    // 1 is read-only, 2 hidden and 0 neither.
    EXPECT_NE(std::string::npos, attributesOf("ro.txt").find("1")) << listed.out;
    EXPECT_NE(std::string::npos, attributesOf(".rc").find("2")) << listed.out;
    EXPECT_NE(std::string::npos, attributesOf("src\\\\m.py").find("0")) << listed.out;
    chmod((tree + "/ro.txt").c_str(), 0644);
}

}  // namespace

namespace {

// The project file gives the same installer as the command line it stands for; options on
// the command line override it; its mistakes are named by line.
// The shortcut options repeat, on the command line and as a list in the project file.
TEST_F(Qelpack, ShortcutsRepeatOnTheLineAndInTheProjectFile) {
    for (const char* folder : {"/project", "/cli"}) ASSERT_EQ(0, mkdir((dir + folder).c_str(), 0777));
    // Paths in the project file count from the folder it lies in, hence ../loader.exe, and its
    // output setup.exe lands in project. The options that repeat are lists here.
    WriteFileText(dir + "/project/setup.toml",
                  "loader = \"../loader.exe\"\n"
                  "runtime = \"../runtime.dll\"\n"
                  "archive = \"../archive\"\n"
                  "product-name = \"Acme\"\n"
                  "product-id = \"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}\"\n"
                  "shortcut = [\"Acme=a.txt\", \"Dash=a-b\"]\n"
                  "desktop-shortcut = [\"Acme\"]\n"
                  "package-code = \"" + std::string(CODE) + "\"\n"
                  "seed = 3\n"
                  "quiet = true\n"
                  "output = \"setup.exe\"\n");
    const ToolRun fromFile = Qel({"build", "project/setup.toml"});
    ASSERT_EQ(0, fromFile.status) << fromFile.err;
    // The same settings with paths counted from the working folder. A list becomes one option per
    // item, in the same order.
    const ToolRun fromLine =
        Qel({"build", "--loader", "loader.exe", "--runtime", "runtime.dll", "--archive", "archive", "--product-name",
             "Acme", "--product-id", "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}", "--shortcut", "Acme=a.txt",
             "--shortcut", "Dash=a-b", "--desktop-shortcut", "Acme", "--package-code", CODE, "--seed", "3",
             "--quiet", "-o", "cli/setup.exe"});
    ASSERT_EQ(0, fromLine.status) << fromLine.err;
    EXPECT_EQ(ReadFileBytes(dir + "/cli/setup.exe"), ReadFileBytes(dir + "/project/setup.exe"));
}

TEST_F(Qelpack, AProjectFileBuildsTheBytesOfItsCommandLine) {
    for (const char* folder : {"/project", "/cli", "/other"}) ASSERT_EQ(0, mkdir((dir + folder).c_str(), 0777));
    // Four backslashes in this literal are two in the file and one in the value, since TOML
    // escapes them as well; the command line below needs just the C++ pair. The two exclusions
    // take sub/big.bin and a-b, which leaves a.txt and empty, the two id lines counted below.
    WriteFileText(dir + "/project/setup.toml",
                  "# Acme Tool's installer\n"
                  "loader = \"../loader.exe\"\n"
                  "runtime = \"../runtime.dll\"\n"
                  "archive = \"../archive\"\n"
                  "exclude = [\"sub/**\", \"*-b\"]\n"
                  "product-name = \"Acme Tool\"\n"
                  "product-version = \"2.4.0.17\"\n"
                  "install-dir = \"%LOCALAPPDATA%\\\\Acme\"\n"
                  "company = \"Acme Ltd\"\n"
                  "args = \"/S\"\n"
                  "package-code = \"" + std::string(CODE) + "\"\n"
                  "seed = 7\n"
                  "quiet = true\n"
                  "list-ids = true\n"
                  "output = \"acme-setup.exe\"\n");
    const ToolRun fromFile = Qel({"build", "project/setup.toml"});
    ASSERT_EQ(0, fromFile.status) << fromFile.err;
    const ToolRun fromLine =
        Qel({"build", "--loader", "loader.exe", "--runtime", "runtime.dll", "--archive", "archive", "--exclude",
             "sub/**", "--exclude", "*-b", "--product-name", "Acme Tool", "--product-version", "2.4.0.17",
             "--install-dir", "%LOCALAPPDATA%\\Acme", "--company", "Acme Ltd", "--args", "/S", "--package-code", CODE,
             "--seed", "7", "--quiet", "--list-ids", "-o", "cli/acme-setup.exe"});
    ASSERT_EQ(0, fromLine.status) << fromLine.err;
    EXPECT_EQ(ReadFileBytes(dir + "/cli/acme-setup.exe"), ReadFileBytes(dir + "/project/acme-setup.exe"));
    EXPECT_EQ(2u, ParseIdLines(fromFile.out).size()) << fromFile.out;
    // The command line wins, and its paths stay relative to the current folder.
    const ToolRun overridden = Qel({"build", "project/setup.toml", "--seed", "8", "-o", "other/acme-setup.exe"});
    ASSERT_EQ(0, overridden.status) << overridden.err;
    // Seed 8 in place of the file's 7 gives other package tags; equal bytes would mean that the
    // option was ignored.
    EXPECT_NE(ReadFileBytes(dir + "/cli/acme-setup.exe"), ReadFileBytes(dir + "/other/acme-setup.exe"));
    struct Case {
        std::string line, message;
    };
    for (const Case& c : std::vector<Case>{
             {"prodcut-name = \"x\"", "qelpack: bad.toml: line 2: unknown key 'prodcut-name'"},
             {"quiet = \"yes\"", "qelpack: bad.toml: line 2: quiet takes true or false"},
             {"company = [\"a\", \"b\"]", "qelpack: bad.toml: line 2: company takes one value, not a list"},
             {"company = ", "qelpack: bad.toml: line 2: "},
         }) {
        WriteFileText(dir + "/bad.toml", "loader = \"loader.exe\"\n" + c.line + "\n");
        const ToolRun bad = Qel({"build", "bad.toml"});
        // A mistake in the file is status 1, while an unknown option on the command line gives 2.
        EXPECT_EQ(1, bad.status) << c.line;
        EXPECT_EQ(0u, bad.err.find(c.message)) << bad.err;
    }
}

}  // namespace

namespace {

// list and verify take several files, each told on its own, the status the worst; a wrong
// PE checksum fails verify but is only a warning to list and extract.
TEST_F(Qelpack, ListAndVerifyTakeSeveralFilesAndAWrongChecksumIsAWarningElsewhere) {
    ASSERT_EQ(0, Build({"--archive", "archive"}).status);
    Bytes changed = ReadFileBytes(dir + "/out.exe");
    const auto name = SectionRaw(changed, ".qelstub");
    // The byte in front of .qelstub's raw data belongs to neither package, so the entries stay
    // readable; flipping one bit leaves the PE checksum as the thing that no longer fits.
    changed[name.first - 1] ^= 1;  // a byte of the padding before .qelstub
    testfiles::WriteFileBytes(dir + "/changed.exe", changed);
    // The good file stands on both sides of the changed one: the run must go on after a failure,
    // and a good last file must not reset the status to 0.
    const ToolRun verified = Qel({"verify", "out.exe", "changed.exe", "out.exe"});
    EXPECT_EQ(1, verified.status);
    EXPECT_EQ("out.exe: sound (.qelstub 1 entry, .qelarch 5 entries), not signed, no tail block\n"
              "out.exe: sound (.qelstub 1 entry, .qelarch 5 entries), not signed, no tail block\n",
              verified.out);
    EXPECT_EQ(0u, verified.err.find("qelpack: changed.exe: the PE checksum says 0x")) << verified.err;
    const ToolRun listed = Qel({"list", "out.exe", "changed.exe"});
    EXPECT_EQ(0, listed.status) << listed.err;
    EXPECT_NE(std::string::npos, listed.out.find("out.exe: PE32 image")) << listed.out;
    EXPECT_NE(std::string::npos, listed.out.find("changed.exe: PE32 image")) << listed.out;
    EXPECT_EQ(0u, listed.err.find("qelpack: warning: changed.exe: the PE checksum says 0x")) << listed.err;
    EXPECT_EQ(1, std::count(listed.err.begin(), listed.err.end(), '\n')) << listed.err;
    const ToolRun extracted = Qel({"extract", "changed.exe", "-o", "x"});
    EXPECT_EQ(0, extracted.status) << extracted.err;
    EXPECT_EQ(0u, extracted.err.find("qelpack: warning: changed.exe: the PE checksum says 0x")) << extracted.err;
    EXPECT_EQ(2, Qel({"list", "--json", "out.exe", "changed.exe"}).status) << "one JSON object per run";
}

}  // namespace

namespace {

// The file with n zero bytes after it and its PE checksum made right again, so that only
// the zero bytes are wrong with it.
Bytes WithZerosAfter(Bytes file, size_t n) {
    file.insert(file.end(), n, 0);
    const size_t checksum = Le32(file, 0x3C) + 24 + 64;
    // The PE checksum takes in the file's length, so even zero bytes change it. Without a new one
    // verify could fail for the checksum, and the test would not show that the zero bytes are
    // found.
    const uint32_t sum = installerfixture::Checksum(file, checksum);
    for (int i = 0; i < 4; ++i) file[checksum + i] = static_cast<uint8_t>(sum >> (8 * i));
    return file;
}

// Faults of the checks themselves: each case is one a careless change of the code would
// let through.
TEST_F(Qelpack, VerifyFindsATailHiddenBehindUpToSevenZeroBytes) {
    ASSERT_EQ(0, Build({"--tail", "/S"}).status);
    const Bytes file = ReadFileBytes(dir + "/out.exe");
    // Both ends of the range: one byte, and seven, the most that padding to a multiple of 8 can
    // add.
    for (size_t zeros : {1u, 7u}) {
        testfiles::WriteFileBytes(dir + "/z.exe", WithZerosAfter(file, zeros));
        const ToolRun verified = Qel({"verify", "z.exe"});
        EXPECT_EQ(1, verified.status) << zeros << " zero bytes: " << verified.out;
        EXPECT_NE(std::string::npos, verified.err.find("is followed by " + std::to_string(zeros) + " zero bytes"))
            << verified.err;
    }
}

TEST_F(Qelpack, VerifyLeavesNothingInTheTemporaryFolder) {
    ASSERT_EQ(0, Build({}).status);
    ASSERT_EQ(0, mkdir((dir + "/tmp").c_str(), 0777));
    qelpackrunner::RunOptions options;
    // Programs look at different ones of these variables for the temporary folder, so the three
    // point to one place, which starts empty. Environment drops this process's own values, so the
    // child cannot fall back on them.
    options.environment = {"TMPDIR=" + dir + "/tmp", "TMP=" + dir + "/tmp", "TEMP=" + dir + "/tmp"};
    const ToolRun verified = qelpackrunner::RunQelpack({"verify", "out.exe"}, dir, options);
    ASSERT_EQ(0, verified.status) << verified.err;
    EXPECT_EQ(std::vector<std::string>{}, Names(dir + "/tmp")) << "the decoded runtime library is gone";
}

// "archive" as a plain prefix of the real path would let a link reach "archive-secrets".
TEST_F(Qelpack, ALinkIntoAFolderWhoseNameStartsLikeTheArchiveIsOutsideIt) {
    ASSERT_EQ(0, mkdir((dir + "/archive-secrets").c_str(), 0777));
    WriteFileText(dir + "/archive-secrets/key.txt", "secret");
    // The target counts from the folder of the link, so it leads out of archive and into its
    // neighbour. archive is the first 7 characters of archive-secrets; a comparison has to include
    // the '/' after it.
    ASSERT_EQ(0, symlink("../archive-secrets/key.txt", (archive + "/key.txt").c_str()));
    const ToolRun refused = Build({"--archive", "archive"});
    EXPECT_EQ(1, refused.status);
    EXPECT_NE(std::string::npos, refused.err.find("qelpack: archive/key.txt: a symbolic link to ")) << refused.err;
    EXPECT_NE(std::string::npos, refused.err.find("archive-secrets/key.txt, outside archive")) << refused.err;
}

// An ANSI tail is Windows-1252: 0x80 is the euro sign, not the Latin-1 control U+0080.
TEST_F(Qelpack, ListShowsAnAnsiTailAsWindows1252) {
    // The euro sign goes in as the UTF-8 bytes E2 82 AC, is stored as the single byte 0x80 and has
    // to be decoded to the same three bytes for the listing.
    ASSERT_EQ(0, Build({"--tail", "/DIR=C:\xE2\x82\xAC"}).status);
    const ToolRun listed = Qel({"list", "out.exe"});
    ASSERT_EQ(0, listed.status) << listed.err;
    EXPECT_NE(std::string::npos, listed.out.find("tail block (ansi): \"/DIR=C:\xE2\x82\xAC\"")) << listed.out;
    EXPECT_EQ(std::string::npos, listed.out.find("\\u0080")) << listed.out;
}

}  // namespace
