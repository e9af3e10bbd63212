// Tests of the standard runtime's core over the stand-in: the command-line options, the
// path checks and the manifest reader as tables, and the installation with its roll-back,
// including a failure injected at every file operation of a small installation.
#include "runtime/install.h"
#include "runtime/manifest.h"
#include "runtime/options.h"
#include "runtime/paths.h"
#include "runtime/report.h"
#include "runtime/transaction.h"

#include "package/reader.h"
#include "package_test_support.h"
#include "tests/support/test_files.h"
#include "writer/installer_writer.h"
#include "writer/manifest.h"
#include "writer/package_writer.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>

namespace {

using testfiles::ReadFileBytes;
using testfiles::WriteFileBytes;

std::string Utf8(LPCWSTR text) {
    return text == nullptr ? "(null)" : host::ToUtf8(std::u16string(text));
}

// ---- command-line options

struct OptionsCase {
    const char* name;
    const char* line;
    // The expected result: 0, or the code of a refused line. ReadsTheLine compares silent, folder,
    // log and installer when this is 0; the fault is compared either way.
    DWORD result;
    bool silent;
    const char* folder;     // null: none
    const char* log;
    const char* installer;
    OptionsFault fault;
};

class RuntimeOptionsTest : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(RuntimeOptionsTest, ReadsTheLine) {
    const OptionsCase& c = GetParam();
    host::Reset();
    // Counted before the parse, so the check at the end compares against what the host already
    // held.
    const unsigned blocks = host::LiveHeapBlocks();
    RuntimeOptions options;
    const std::u16string line = host::ToWide(c.line);
    EXPECT_RESULT(c.result, ParseRuntimeOptions(reinterpret_cast<LPCWSTR>(line.c_str()), &options));
    EXPECT_EQ(c.fault, options.fault);
    if (c.result == 0) {
        EXPECT_EQ(c.silent, options.silent);
        EXPECT_EQ(c.folder != nullptr ? c.folder : "(null)", Utf8(options.folder));
        EXPECT_EQ(c.log != nullptr ? c.log : "(null)", Utf8(options.logPath));
        // Compared without the null check that folder and log get, so a row with result 0 has to
        // name an installer.
        EXPECT_EQ(c.installer, Utf8(options.installerPath));
    }
    // Freed after a refusal too, so the block count also covers values that were stored before the
    // parse stopped.
    FreeRuntimeOptions(&options);
    EXPECT_EQ(blocks, host::LiveHeapBlocks());
}

const char* const NONE = nullptr;

INSTANTIATE_TEST_SUITE_P(Lines, RuntimeOptionsTest, ::testing::ValuesIn(std::vector<OptionsCase>{
    {"onlyTheInstaller", "setup.exe   /d:\"C:\\s.exe\"", 0, false, NONE, NONE, "C:\\s.exe", OPTIONS_OK},
    {"quotedProgramWithBlanks", "\"C:\\a b\\setup.exe\" /S /d:\"C:\\a b\\setup.exe\"", 0, true, NONE, NONE,
     "C:\\a b\\setup.exe", OPTIONS_OK},
    {"caseDoesNotMatter", "s /s /dir=C:\\x /Log=C:\\l.txt /D:\"p\"", 0, true, "C:\\x", "C:\\l.txt", "p", OPTIONS_OK},
    {"quotedFolderWithBlanks", "s /DIR=\"C:\\Program Files\\Ä b\" /d:\"p\"", 0, false, "C:\\Program Files\\Ä b", NONE,
     "p", OPTIONS_OK},
    {"wholeOptionQuoted", "s \"/DIR=C:\\a b\" \"/LOG=C:\\l b.txt\" /d:\"p\"", 0, false, "C:\\a b", "C:\\l b.txt", "p",
     OPTIONS_OK},
    {"quoteInsideAQuotedOption", "s \"/DIR=C:\\a\"b\" /d:\"p\"", 87, false, NONE, NONE, NONE, OPTIONS_BAD_QUOTES},
    {"laterOverridesEarlier", "s /DIR=C:\\args  /DIR=C:\\tail /LOG=a /DIR=\"C:\\user\" /LOG=b /d:\"x\" /d:\"y\"", 0,
     false, "C:\\user", "b", "y", OPTIONS_OK},
    {"emptyPiecesLeaveBlanks", "s    /S\t /d:\"p\"", 0, true, NONE, NONE, "p", OPTIONS_OK},
    {"unknownOption", "s /Q /d:\"p\"", 87, false, NONE, NONE, NONE, OPTIONS_UNKNOWN},
    {"refusedLineKeepsItsLog", "s /LOG=C:\\a.log /Q \"/LOG=C:\\b c.log\" /DIR= /d:\"p\"", 87, false, NONE,
     "C:\\b c.log", NONE, OPTIONS_UNKNOWN},
    {"silentWithText", "s /Sx /d:\"p\"", 87, false, NONE, NONE, NONE, OPTIONS_UNKNOWN},
    {"bareWord", "s install /d:\"p\"", 87, false, NONE, NONE, NONE, OPTIONS_UNKNOWN},
    {"emptyFolder", "s /DIR= /d:\"p\"", 87, false, NONE, NONE, NONE, OPTIONS_EMPTY_VALUE},
    {"emptyQuotedFolder", "s /DIR=\"\" /d:\"p\"", 87, false, NONE, NONE, NONE, OPTIONS_EMPTY_VALUE},
    {"emptyLog", "s /LOG= /d:\"p\"", 87, false, NONE, NONE, NONE, OPTIONS_EMPTY_VALUE},
    {"openQuote", "s /DIR=\"C:\\a b /d:\"p\"", 87, false, NONE, NONE, NONE, OPTIONS_BAD_QUOTES},
    {"textAfterTheQuote", "s /DIR=\"C:\\a\"b /d:\"p\"", 87, false, NONE, NONE, NONE, OPTIONS_BAD_QUOTES},
    {"quoteInsideAValue", "s /DIR=C:\\a\"b\" /d:\"p\"", 87, false, NONE, NONE, NONE, OPTIONS_BAD_QUOTES},
    {"installerUnquoted", "s /d:p", 87, false, NONE, NONE, NONE, OPTIONS_BAD_QUOTES},
    {"noInstaller", "s /S", 87, false, NONE, NONE, NONE, OPTIONS_NO_INSTALLER},
}), [](const ::testing::TestParamInfo<OptionsCase>& info) { return std::string(info.param.name); });

// Asking for the usage text is a success with a flag, not a fault: the result is 0, so a caller
// has to look at options.usage before it goes on with a parsed line.
TEST(RuntimeOptions, UsageIsAnOption) {
    RuntimeOptions options;
    EXPECT_RESULT(0, ParseRuntimeOptions(reinterpret_cast<LPCWSTR>(u"s /? /d:\"p\""), &options));
    EXPECT_TRUE(options.usage);
    FreeRuntimeOptions(&options);
}

// ---- path checks

struct PathCase {
    const char* path;
    bool safe;
};

class RuntimePathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(RuntimePathTest, ChecksEveryPart) {
    const std::u16string path = host::ToWide(GetParam().path);
    // The length is in UTF-16 units without the terminator, so the empty path goes in as length 0.
    EXPECT_EQ(GetParam().safe, IsSafeRelativePath(reinterpret_cast<LPCWSTR>(path.c_str()),
                                                  static_cast<DWORD>(path.size())))
        << GetParam().path;
}

// Device names are refused in either case, at any depth and with any extension, even with a blank
// before the dot as in "CON .txt". The superscript digits one to three count as port digits, but
// COM10 or a superscript one followed by 0 is an ordinary name. The literal "a\x1f" "b" has to
// stay split: \x takes every hex digit that follows, so an unsplit b would become part of the
// escape.
INSTANTIATE_TEST_SUITE_P(Paths, RuntimePathTest, ::testing::ValuesIn(std::vector<PathCase>{
    {"a.txt", true}, {"docs\\license.txt", true}, {"a b\\ü ñ.txt", true}, {"a..b", true}, {".hidden", true},
    {"CONSOLE.txt", true}, {"COM10", true}, {"LPT10", true}, {"nul_x", true}, {"COM\u00B9" "0", true},
    {"CONIN", true}, {"CONOUT$$", true}, {"COM\u00B4", true},
    {"", false}, {"\\a", false}, {"\\\\server\\share\\a", false}, {"C:\\a", false}, {"C:a", false},
    {"a\\..\\b", false}, {"..", false}, {"a\\.", false}, {"a\\\\b", false}, {"a\\", false},
    {"a:b", false}, {"a<b", false}, {"a>b", false}, {"a\"b", false}, {"a/b", false}, {"a|b", false},
    {"a?b", false}, {"a*b", false}, {"a\tb", false}, {"a\x1f" "b", false},
    {"CON", false}, {"con", false}, {"prn.txt", false}, {"docs\\AUX.tar.gz", false}, {"NUL", false},
    {"COM1", false}, {"com9.log", false}, {"LPT1", false}, {"lpt9", false}, {"CON .txt", false},
    {"COM0", false}, {"lpt0.txt", false}, {"COM\u00B9", false}, {"lpt\u00B2.log", false}, {"COM\u00B3", false},
    {"CONIN$", false}, {"conout$.txt", false}, {"docs\\CONOUT$", false},
    {"trailing.", false}, {"trailing ", false}, {"dir.\\a", false}, {"dir \\a", false},
}), [](const ::testing::TestParamInfo<PathCase>& info) { return "case" + std::to_string(info.index); });

// ---- names that must stay apart

struct ClashCase {
    const char* name;
    std::vector<std::pair<const char*, bool>> paths;  // path, whether a listed folder
    // In the order they are told. The first number is the later path of the pair, the second the
    // earlier one that it clashes with, both counted from 0.
    std::vector<std::string> clashes;                 // "index/other:kind"
};

// The callback for CheckNamesApart. The context has to be the address of a vector of strings, as
// the cast takes it for one. The kind is written as its number, the same way SAME and the other
// constants below are built.
void Record(void* context, DWORD index, DWORD other, NameClash kind) {
    static_cast<std::vector<std::string>*>(context)->push_back(std::to_string(index) + "/" + std::to_string(other) +
                                                               ":" + std::to_string(kind));
}

class RuntimeNameClashTest : public ::testing::TestWithParam<ClashCase> {};

// The same clashes with CompareStringOrdinal and, as before Windows Vista, CharUpperBuffW.
TEST_P(RuntimeNameClashTest, EveryClashIsToldOnce) {
    for (bool ordinal : {true, false}) {
        host::Reset();
        if (!ordinal) host::HideKernelExport("CompareStringOrdinal");
        std::vector<std::u16string> wide;
        for (const auto& path : GetParam().paths) wide.push_back(host::ToWide(path.first));
        // The names point into the strings of wide, so they are taken after wide is complete.
        // Growing the vector later could move its strings, short ones with their characters inside
        // them, and leave the pointers dangling.
        std::vector<NamedPath> names;
        for (size_t i = 0; i < wide.size(); ++i) {
            names.push_back({reinterpret_cast<LPCWSTR>(wide[i].c_str()), static_cast<DWORD>(wide[i].size()),
                             GetParam().paths[i].second});
        }
        std::vector<std::string> told;
        // One clash is enough for ERROR_INVALID_DATA, yet the check goes on to the end, so that a
        // caller can list every offender at once.
        EXPECT_RESULT(GetParam().clashes.empty() ? 0 : ERROR_INVALID_DATA,
                      CheckNamesApart(names.data(), static_cast<DWORD>(names.size()), Record, &told));
        EXPECT_EQ(GetParam().clashes, told) << (ordinal ? "CompareStringOrdinal" : "CharUpperBuffW");
        EXPECT_EQ(0u, host::LiveHeapBlocks());
    }
}

// Built from the enumerators, so the expected texts follow if the values of NameClash change.
const std::string SAME = std::to_string(NAMES_SAME);
const std::string FILE_AND_FOLDER = std::to_string(NAMES_FILE_AND_FOLDER);
const std::string SPELLINGS = std::to_string(NAMES_FOLDER_SPELLINGS);

// In folderSpelledTwoWays, path 0 implies a folder Doc. Path 1 spells it doc and is told as 1/0;
// path 2 repeats a spelling already told and adds nothing; path 3, DOC, is a third spelling and is
// told as 3/0. In fileBesideFolder the file doc meets its folder at path 1, and path 2 in the same
// folder is not told again. Case is folded one character at a time, so a sharp s does not equal
// SS, and an accent added as a combining mark makes a different name.
INSTANTIATE_TEST_SUITE_P(Sets, RuntimeNameClashTest, ::testing::ValuesIn(std::vector<ClashCase>{
    {"apart", {{"index.html", false}, {"docs\\index.html", false}, {"docs\\a", false}, {"docs", true}}, {}},
    {"asciiCase", {{"Index.html", false}, {"index.html", false}}, {"1/0:" + SAME}},
    {"unicodeCase", {{"\u00C4rger.txt", false}, {"\u00E4rger.txt", false}, {"\u03A3", false}, {"\u03C3", false}},
     {"1/0:" + SAME, "3/2:" + SAME}},
    {"noFullCaseFolding", {{"stra\u00DFe", false}, {"STRASSE", false}}, {}},
    {"sameTwice", {{"a\\b", false}, {"a\\b", false}}, {"1/0:" + SAME}},
    {"fileBesideFolder", {{"doc", false}, {"doc\\a", false}, {"doc\\b", false}}, {"1/0:" + FILE_AND_FOLDER}},
    {"folderBeforeFile", {{"Doc\\a", false}, {"doc", false}}, {"1/0:" + FILE_AND_FOLDER}},
    {"listedFolderIsAFile", {{"x", false}, {"X", true}}, {"1/0:" + FILE_AND_FOLDER}},
    {"folderSpelledTwoWays", {{"Doc\\a", false}, {"doc\\b", false}, {"doc\\c", false}, {"DOC", true}},
     {"1/0:" + SPELLINGS, "3/0:" + SPELLINGS}},
    {"everyOffender", {{"A", false}, {"a", false}, {"b", false}, {"B\\x", false}, {"a\u0301", false}},
     {"1/0:" + SAME, "3/2:" + FILE_AND_FOLDER}},
}), [](const ::testing::TestParamInfo<ClashCase>& info) { return std::string(info.param.name); });

// ---- manifest reader

const char GOOD_MANIFEST[] =
    "QEL-MANIFEST 1\n"
    "product-name Ä Product\n"
    "product-version 1.2.3.65535\n"
    "install-dir %ProgramFiles%\\Ä Product\n"
    "total-size 15\n"
    "file-count 2\n"
    "file 00000001:00000002 10 0000ABCD docs\\read me.txt\n"
    "file 0000000A:FFFF0001 5 FFFFFFFF empty\n";

// For tests that need only the result. The count leaves out the string's terminator, so the reader
// has to stop at the count and cannot rely on a closing zero.
DWORD Parse(const std::string& text, Manifest* manifest) {
    return ParseManifest(reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size()), manifest);
}

TEST(RuntimeManifest, ReadsEveryField) {
    host::Reset();
    Manifest manifest;
    ASSERT_RESULT(0, Parse(GOOD_MANIFEST, &manifest));
    EXPECT_EQ("Ä Product", Utf8(manifest.productName));
    EXPECT_EQ((std::vector<WORD>{1, 2, 3, 65535}),
              std::vector<WORD>(manifest.productVersion, manifest.productVersion + 4));
    EXPECT_EQ("%ProgramFiles%\\Ä Product", Utf8(manifest.installDir));
    EXPECT_EQ(15u, manifest.totalSize);
    ASSERT_EQ(2u, manifest.fileCount);
    // The text writes the high half of an id first: 00000001:00000002 is idHigh 1 and idLow 2.
    EXPECT_EQ(2u, manifest.files[0].idLow);
    EXPECT_EQ(1u, manifest.files[0].idHigh);
    EXPECT_EQ(10u, manifest.files[0].size);
    EXPECT_EQ(0xABCDu, manifest.files[0].crc);
    EXPECT_EQ("docs\\read me.txt", Utf8(manifest.files[0].path));
    EXPECT_EQ(0xFFFF0001u, manifest.files[1].idLow) << "only FFFFFFFF:FFFF00nn is reserved";
    FreeManifest(&manifest);
    EXPECT_EQ(0u, host::LiveHeapBlocks());
}

TEST(RuntimeManifest, ReadsFolderLinesAfterTheFiles) {
    host::Reset();
    Manifest manifest;
    // The folder lines can simply be appended, as the good manifest ends with a line break and
    // folders come after the last file.
    ASSERT_RESULT(0, Parse(std::string(GOOD_MANIFEST) + "folder logs\\old\nfolder docs\n", &manifest));
    ASSERT_EQ(2u, manifest.folderCount);
    EXPECT_EQ("logs\\old", Utf8(manifest.folders[0]));
    EXPECT_EQ("docs", Utf8(manifest.folders[1])) << "a folder that a file implies may be listed too";
    FreeManifest(&manifest);
    ASSERT_RESULT(0, Parse(GOOD_MANIFEST, &manifest));
    EXPECT_EQ(0u, manifest.folderCount) << "a manifest without folder lines";
    FreeManifest(&manifest);
    EXPECT_EQ(0u, host::LiveHeapBlocks());
}

// The fault names the line and, for two lines that meet, the other one.
TEST(RuntimeManifest, TellsWhyAndWhere) {
    struct Case {
        std::string from, to;
        DWORD line, otherLine;
        std::string reason;
    };
    for (const Case& c : std::vector<Case>{
             {"QEL-MANIFEST 1", "QEL-MANIFEST 2", 1, 0, "the first line is not QEL-MANIFEST 1"},
             {"docs\\read me.txt", "docs\\aux", 7, 0, "a path the runtime cannot install"},
             {" empty\n", " docs\\read me.TXT\n", 8, 7, "two names that are one on Windows (case folded)"},
             {" empty\n", " empty\nfolder docs\\read me.txt\\x\n", 9, 7,
              "a file beside a folder of the same name (case folded)"},
             {"0000000A:FFFF0001", "00000001:00000002", 8, 7, "two files with one id"},
         }) {
        host::Reset();
        std::string text = GOOD_MANIFEST;
        text.replace(text.find(c.from), c.from.size(), c.to);
        Manifest manifest;
        ManifestFault fault = {};
        EXPECT_RESULT(ERROR_INVALID_DATA, ParseManifest(reinterpret_cast<const BYTE*>(text.data()),
                                                        static_cast<DWORD>(text.size()), &manifest, &fault));
        EXPECT_EQ(c.line, fault.line) << c.to;
        EXPECT_EQ(c.otherLine, fault.otherLine) << c.to;
        EXPECT_EQ(c.reason, fault.reason != nullptr ? fault.reason : "") << c.to;
    }
}

// The optional lines after install-dir: the licence's size and the program to start, which
// names a listed file (found without case and given as the manifest lists it).
TEST(RuntimeManifest, ReadsTheOptionalLines) {
    host::Reset();
    const std::string dir = "install-dir %ProgramFiles%\\Ä Product\n";
    const struct {
        const char* lines;
        ULONGLONG licence;
        const char* runAfter;
    } cases[] = {
        {"", 0, nullptr},
        {"licence 12\n", 12, nullptr},
        {"run-after DOCS\\Read Me.txt\n", 0, "docs\\read me.txt"},
        {"licence 1048576\nrun-after empty\n", 1048576, "empty"},
    };
    for (const auto& c : cases) {
        std::string text = GOOD_MANIFEST;
        // The optional lines belong between install-dir and total-size, with licence before
        // run-after; the damage table below has the swapped order refused.
        text.insert(text.find(dir) + dir.size(), c.lines);
        Manifest manifest;
        ASSERT_RESULT(0, Parse(text, &manifest)) << c.lines;
        // The largest licence taken here is 1048576 bytes, which is 1 MiB; one byte more is a row
        // of the damage table.
        EXPECT_EQ(c.licence, manifest.licenceSize) << c.lines;
        EXPECT_EQ(c.runAfter != nullptr ? c.runAfter : "(none)",
                  manifest.runAfter != nullptr ? Utf8(manifest.runAfter) : "(none)") << c.lines;
        // The licence's size is not part of total-size: with a licence of 1048576 bytes the total
        // is still 10 + 5 = 15.
        EXPECT_EQ(15u, manifest.totalSize);
        FreeManifest(&manifest);
    }
    EXPECT_EQ(0u, host::LiveHeapBlocks());
}

struct DamageCase {
    const char* name;
    // Text that has to occur in GOOD_MANIFEST; its first occurrence is the one replaced.
    const char* from;
    const char* to;
};

class RuntimeManifestDamageTest : public ::testing::TestWithParam<DamageCase> {};

TEST_P(RuntimeManifestDamageTest, IsRefusedAsDamage) {
    host::Reset();
    std::string text = GOOD_MANIFEST;
    const size_t at = text.find(GetParam().from);
    // Without this, a later edit of GOOD_MANIFEST could leave a row with nothing to replace, and
    // the row would no longer test its damage.
    ASSERT_NE(std::string::npos, at) << GetParam().from;
    text.replace(at, std::string(GetParam().from).size(), GetParam().to);
    Manifest manifest;
    EXPECT_RESULT(ERROR_INVALID_DATA, Parse(text, &manifest));
    EXPECT_EQ(nullptr, manifest.files);
    // FreeManifest is not called after the refusal, so the reader itself has to give back whatever
    // it had allocated before it met the damage.
    EXPECT_EQ(0u, host::LiveHeapBlocks());
}

// Each row changes one thing in a manifest that is otherwise good. The numbers sit just past a
// limit: 65536 is one more than a version part holds, 4294967296 is one more than a DWORD holds,
// and in sizeOverflows the first size is the largest 64-bit number, so adding the second file's 5
// would wrap round to 4. In malformedUtf8 a lead byte is followed by a blank instead of a
// continuation byte; in overlongUtf8 two bytes encode a character that fits in one.
INSTANTIATE_TEST_SUITE_P(Damage, RuntimeManifestDamageTest, ::testing::ValuesIn(std::vector<DamageCase>{
    {"otherFormat", "QEL-MANIFEST 1", "QEL-MANIFEST 2"},
    {"formatInOtherCase", "QEL-MANIFEST", "qel-manifest"},
    {"noProductName", "product-name Ä Product", "product-name "},
    {"controlInName", "Ä Product\n", "Ä\x01Product\n"},
    {"threePartVersion", "1.2.3.65535", "1.2.3"},
    {"versionPartTooLarge", "1.2.3.65535", "1.2.3.65536"},
    {"versionLeadingZero", "1.2.3.65535", "1.02.3.4"},
    {"linesOutOfOrder", "product-version 1.2.3.65535\ninstall-dir %ProgramFiles%\\Ä Product\n",
     "install-dir %ProgramFiles%\\Ä Product\nproduct-version 1.2.3.65535\n"},
    {"totalDiffers", "total-size 15", "total-size 16"},
    {"totalWithSign", "total-size 15", "total-size +15"},
    {"moreFilesCounted", "file-count 2", "file-count 3"},
    {"fewerFilesCounted", "file-count 2", "file-count 1"},
    {"hugeCount", "file-count 2", "file-count 4294967296"},
    {"lowerCaseId", "00000001:00000002", "0000000a:00000002"},
    {"shortId", "00000001:00000002", "0001:00000002"},
    {"reservedId", "00000001:00000002", "FFFFFFFF:FFFF0002"},
    {"duplicateId", "0000000A:FFFF0001", "00000001:00000002"},
    {"sizeOverflows", "10 0000ABCD", "18446744073709551615 0000ABCD"},
    {"shortCrc", "0000ABCD", "ABCD"},
    {"absolutePath", "docs\\read me.txt", "\\docs\\read me.txt"},
    {"drivePath", "docs\\read me.txt", "C:\\docs\\read me.txt"},
    {"dotDotPath", "docs\\read me.txt", "..\\read me.txt"},
    {"devicePath", "docs\\read me.txt", "docs\\nul.txt"},
    {"duplicatePathInOtherCase", " empty\n", " DOCS\\READ ME.TXT\n"},
    {"fileUsedAsFolder", " empty\n", " docs\n"},
    {"noFinalLineBreak", "FFFFFFFF empty\n", "FFFFFFFF empty"},
    {"textAfterTheLastFile", "FFFFFFFF empty\n", "FFFFFFFF empty\nextra\n"},
    {"carriageReturn", "file-count 2\n", "file-count 2\r\n"},
    {"malformedUtf8", "Ä Product\n", "\xC3 Product\n"},
    {"overlongUtf8", "Ä Product\n", "\xC0\xAF Product\n"},
    {"folderWithBadName", "FFFFFFFF empty\n", "FFFFFFFF empty\nfolder a\\con\n"},
    {"folderBesideFile", "FFFFFFFF empty\n", "FFFFFFFF empty\nfolder Empty\n"},
    {"folderWithoutPath", "FFFFFFFF empty\n", "FFFFFFFF empty\nfolder \n"},
    {"folderAmongFiles", "file 0000000A", "folder x\nfile 0000000A"},
    {"licenceEmpty", "total-size", "licence 0\ntotal-size"},
    {"licenceTooLarge", "total-size", "licence 1048577\ntotal-size"},
    {"licenceAfterRunAfter", "total-size", "run-after empty\nlicence 5\ntotal-size"},
    {"runAfterNotListed", "total-size", "run-after other.exe\ntotal-size"},
    {"runAfterUnsafe", "total-size", "run-after ..\\empty\ntotal-size"},
}), [](const ::testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });

// ---- installation

// What a folder holds: each path with its bytes (or a folder mark), attributes and time.
struct Item {
    bool folder;
    std::vector<uint8_t> bytes;
    DWORD attributes;
    uint64_t time;
    bool operator==(const Item& other) const {
        // Everything is compared, so a file that was put back with the right bytes but a new time
        // or lost attributes counts as changed.
        return folder == other.folder && bytes == other.bytes && attributes == other.attributes && time == other.time;
    }
};
using Tree = std::map<std::string, Item>;

uint64_t TimeOf(FILETIME time) {
    // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined.
    return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// Maps each path below root, with its leading slash, to what is there. A missing root gives an
// empty tree, the same as an empty folder does, so tests that care about the difference ask for
// the folder's existence themselves. Links to folders are listed but not entered, which is how the
// recursive iterator works by default.
Tree Snapshot(const std::string& root) {
    Tree tree;
    std::error_code ignored;
    if (!std::filesystem::exists(root, ignored)) return tree;
    for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
        const std::string path = item.path().string();
        const std::string name = path.substr(root.size());
        if (item.is_directory()) {
            // Attributes and time stay 0 for a folder, so two snapshots compare only whether it
            // exists. Its time may change when files inside come and go, even if the run is fully
            // undone.
            tree[name] = {true, {}, 0, 0};
        } else {
            tree[name] = {false, ReadFileBytes(path), host::Attributes(path), TimeOf(host::LastWriteTime(path))};
        }
    }
    return tree;
}

// Text for failure messages only. It leaves out times and contents, so two trees that differ only
// there print the same.
std::string Describe(const Tree& tree) {
    std::string out;
    for (const auto& item : tree) {
        out += item.first + (item.second.folder ? "/" : " " + std::to_string(item.second.bytes.size()) + " bytes a=" +
                                                          std::to_string(item.second.attributes)) + "\n";
    }
    return out;
}

// Splits a 64-bit time into the two halves of a FILETIME; TimeOf joins them again.
FILETIME Time(uint64_t value) {
    return {static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
}

class RuntimeInstallTest : public packagetest::StandInTest {
protected:
    struct File {
        std::string name;  // manifest path
        std::vector<uint8_t> data;
    };

    // Writes the package (an unlisted entry first, then the files) and the manifest text.
    void Prepare(const std::vector<File>& files, bool damageLast = false,
                 const std::vector<std::string>& folders = {}) {
        // Tests call Prepare several times, so a good package can follow a damaged one; the
        // entries start afresh each time.
        entries_.clear();
        writer::Entry unlisted;
        // The id is given low half first: this is FFFFFFFF:FFFF0006, in the range that the
        // manifest reader reserves, so no file line could name this entry. The installation has to
        // pass over it.
        unlisted.id = {0xFFFF0006u, 0xFFFFFFFFu};
        unlisted.data = packagetest::SampleData(1000, 9);
        entries_.push_back(unlisted);
        for (size_t i = 0; i < files.size(); ++i) {
            writer::Entry entry;
            entry.id = {static_cast<DWORD>(100 + i), 7};
            entry.data = files[i].data;
            // A FILETIME counts steps of 100 nanoseconds, so the files' times lie one second apart
            // and a mixed-up time shows. The second file alone is read-only, which lets one test
            // check that attributes are carried over.
            entry.lastWriteTime = Time(131000000000000000ull + i * 10000000ull);
            entry.attributes = i == 1 ? FILE_ATTRIBUTE_READONLY : 0;
            entries_.push_back(entry);
        }
        std::vector<writer::ManifestFile> listed;
        // The list holds pointers into entries_, so it is made after the last push_back, which
        // could have moved the entries. File i is entry i + 1, because the unlisted entry comes
        // first; the tests use the same offset.
        for (size_t i = 0; i < files.size(); ++i) listed.push_back({&entries_[i + 1], files[i].name});
        std::string text = writer::ManifestText({"P", "1.0.0.0", "C:\\P", folders}, listed);
        if (damageLast) {
            // The last file's CRC no longer matches its bytes.
            size_t at = text.rfind("\nfile ") + 1;
            for (int field = 0; field < 3; ++field) at = text.find(' ', at) + 1;  // to the CRC
            // The digit is swapped for another valid one, so the manifest still parses and the run
            // fails no earlier than when the last file's bytes are checked.
            text[at] = text[at] == '0' ? '1' : '0';
        }
        manifestText_ = text;
        writer::PackageOptions options;
        std::vector<uint8_t> package;
        std::string error;
        ASSERT_TRUE(writer::WritePackage(entries_, options, package, error)) << error;
        // The package and manifestText_ belong together. Replacing one of them without the other
        // leaves ids, sizes or CRCs that do not match, unless a test means them not to.
        WriteFileBytes(Path("package.bin"), package);
    }

    // Four files that need three folders: sub, sub/deeper and one with letters outside ASCII.
    // Entry 1 is a.txt, which MakeExisting also puts in place; entry 2 is b.bin, the read-only
    // one; entry 3 is empty; entry 4 is the last, the one that a damaged manifest gets wrong.
    std::vector<File> SmallTree() {
        return {{"a.txt", packagetest::SampleData(70000, 1)},
                // Incompressible and larger than the reader's input window, so that the package
                // is still being read while files are written.
                {"sub\\deeper\\b.bin", packagetest::NoiseData(100000)},
                {"sub\\empty", {}},
                {"ü ñ\\c d.txt", packagetest::SampleData(10, 3)}};
    }

    // Runs the installation into folder: opens the package, skips nothing (the manifest is
    // not in this package), installs, closes. Faults are set by arm after the open.
    DWORD Install(const std::string& folder, const std::function<void(PackageReader*)>& arm = {},
                  const InstallQuestions* questions = nullptr, InstallOutcome* told = nullptr,
                  const std::function<void()>& afterwards = {}) {
        Manifest manifest;
        DWORD result = ParseManifest(reinterpret_cast<const BYTE*>(manifestText_.data()),
                                     static_cast<DWORD>(manifestText_.size()), &manifest);
        // Returns before the reader exists, so there is nothing to close yet.
        if (result != 0) return result;
        PackageReader* reader = CreatePackageReader();
        const std::u16string package = WidePath("package.bin");
        result = OpenPackage(reader, reinterpret_cast<LPCWSTR>(package.c_str()), 0);
        if (result == 0) {
            // Armed after the open, so faults and call counts start with the installation and not
            // with reading the package's beginning.
            if (arm) arm(reader);
            const std::u16string wide = host::ToWide(folder);
            RuntimeLog log = {INVALID_HANDLE_VALUE};
            InstallOutcome outcome;
            InstallArchive(reader, &manifest, reinterpret_cast<LPCWSTR>(wide.c_str()), &log, questions, &outcome);
            result = outcome.result;
            // The outcome's strings pass to the caller, who has to call FreeInstallOutcome. It is
            // filled in only if the manifest parsed and the package opened.
            if (told != nullptr) {
                *told = outcome;  // the caller frees it
            } else {
                FreeInstallOutcome(&outcome);
            }
            // Runs while the reader still exists, so that a test can look at the state the
            // installation left in it.
            if (afterwards) afterwards();
        }
        DestroyPackageReader(reader);
        FreeManifest(&manifest);
        return result;
    }

    // An existing installation to install over: an older a.txt (read-only, hidden), an
    // unrelated file, and sub/ without deeper/.
    void MakeExisting(const std::string& folder) {
        std::filesystem::create_directories(folder + "/sub");
        WriteFileBytes(folder + "/a.txt", {'o', 'l', 'd'});
        // With attributes that a new file would not have, the comparison after an undo shows
        // whether the original itself came back or only its bytes.
        host::SetAttributes(folder + "/a.txt", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
        HANDLE handle = CreateFileW(reinterpret_cast<LPCWSTR>(host::ToWide(folder + "/other").c_str()), GENERIC_WRITE,
                                    0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        FILETIME old = Time(120000000000000000ull);
        // A fixed time in the past, so a run that rewrote this unrelated file would show in the
        // snapshot.
        SetFileTime(handle, nullptr, nullptr, &old);
        CloseHandle(handle);
    }

    std::vector<writer::Entry> entries_;
    std::string manifestText_;
};

TEST_F(RuntimeInstallTest, InstallsEveryListedFileWithItsTimeAndAttributes) {
    Prepare(SmallTree());
    // Neither folder exists yet, so the run has to make the parent as well.
    const std::string folder = Path("new folder/app");
    ASSERT_RESULT(0, Install(folder));
    const Tree tree = Snapshot(folder);
    EXPECT_EQ(std::vector<uint8_t>(entries_[1].data), tree.at("/a.txt").bytes);
    EXPECT_EQ(entries_[2].data, tree.at("/sub/deeper/b.bin").bytes);
    EXPECT_TRUE(tree.at("/sub/empty").bytes.empty());
    EXPECT_EQ(entries_[4].data, tree.at("/ü ñ/c d.txt").bytes);
    EXPECT_EQ(TimeOf(entries_[2].lastWriteTime), tree.at("/sub/deeper/b.bin").time);
    EXPECT_EQ(FILE_ATTRIBUTE_READONLY, tree.at("/sub/deeper/b.bin").attributes & FILE_ATTRIBUTE_READONLY);
    // The count also shows that the unlisted entry was not written and that no state folder stayed
    // behind.
    EXPECT_EQ(7u, tree.size()) << Describe(tree);  // four files, three folders
}

TEST_F(RuntimeInstallTest, ReplacesExistingFilesAndDeletesTheCopiesAside) {
    Prepare(SmallTree());
    const std::string folder = Path("app");
    MakeExisting(folder);
    const Item other = Snapshot(folder).at("/other");
    ASSERT_RESULT(0, Install(folder));
    const Tree tree = Snapshot(folder);
    EXPECT_EQ(entries_[1].data, tree.at("/a.txt").bytes);
    EXPECT_EQ(other, tree.at("/other"));
    EXPECT_EQ(0u, tree.count("/a.txt.qel-old")) << Describe(tree);
}

// The last file carries the damage, so three files are already written, one of them over an
// existing a.txt, when the run fails. The undo has to delete the new files and folders and put the
// old a.txt back with its time and attributes.
TEST_F(RuntimeInstallTest, ADamagedLateEntryLeavesTheFolderAsItWas) {
    Prepare(SmallTree(), true);
    const std::string folder = Path("app");
    MakeExisting(folder);
    const Tree before = Snapshot(folder);
    EXPECT_RESULT(ERROR_INVALID_DATA, Install(folder));
    EXPECT_EQ(before, Snapshot(folder)) << Describe(Snapshot(folder));
}

// A file named as copies aside were once named is the user's, whatever the outcome.
TEST_F(RuntimeInstallTest, AFileNamedLikeACopyAsideIsNeverTakenForAnOriginal) {
    for (const bool damaged : {true, false}) {
        Prepare(SmallTree(), damaged);
        const std::string folder = Path(damaged ? "failing" : "passing");
        MakeExisting(folder);
        WriteFileBytes(folder + "/a.txt.qel-old", {'u', 's', 'e', 'r'});
        const Tree before = Snapshot(folder);
        EXPECT_RESULT(damaged ? ERROR_INVALID_DATA : 0, Install(folder));
        const Tree after = Snapshot(folder);
        EXPECT_EQ(before.at("/a.txt.qel-old"), after.at("/a.txt.qel-old"));
        EXPECT_EQ(damaged ? before.at("/a.txt").bytes : entries_[1].data, after.at("/a.txt").bytes);
        if (damaged) {
            EXPECT_EQ(before, after) << Describe(after);
        }
    }
}

TEST_F(RuntimeInstallTest, AFileWhereAFolderMustGoFailsAndTakesBackTheRun) {
    Prepare(SmallTree());
    const std::string folder = Path("app");
    std::filesystem::create_directories(folder);
    WriteFileBytes(folder + "/ü ñ", {'x'});
    const Tree before = Snapshot(folder);
    EXPECT_RESULT(ERROR_DIRECTORY, Install(folder));
    EXPECT_EQ(before, Snapshot(folder)) << Describe(Snapshot(folder));
}

// The window's progress callback answers 0 once Cancel is pressed: here after the chunks.
LONG CancelAfterSomeChunks() {
    static int calls = 0;
    // Each sixth call answers 0: the first five let the run go on and the sixth stops it. The
    // count is static and is not reset, so it carries over if the test is repeated in one process.
    return ++calls % 6 == 0 ? 0 : 1;
}

TEST_F(RuntimeInstallTest, CancellingThroughTheProgressCallbackTakesBackTheRun) {
    Prepare(SmallTree());
    const std::string folder = Path("app");
    MakeExisting(folder);
    const Tree before = Snapshot(folder);
    EXPECT_RESULT(ERROR_CANCELLED, Install(folder, [](PackageReader* reader) {
        reader->progress.window = reinterpret_cast<HWND>(0x1234);
        reader->progress.callback = CancelAfterSomeChunks;
    }));
    EXPECT_EQ(before, Snapshot(folder)) << Describe(Snapshot(folder));
}

// A follower set before the installation (the window's) is told every entry and chunk
// beside the installation's own check, and its stop is a cancel: here at the start of the
// third of three empty files, which still takes the whole run back.
TEST_F(RuntimeInstallTest, TheRunsFollowerIsToldEverythingAndItsStopTakesBackTheRun) {
    Prepare({{"one", {}}, {"sub\\two", {}}, {"three", {}}});
    const std::string folder = Path("app");
    MakeExisting(folder);
    const Tree before = Snapshot(folder);
    // Static, because the follower takes plain function pointers and a lambda with a capture does
    // not convert to one. It is cleared first for the same reason: it outlives the test.
    static std::vector<std::string> told;
    told.clear();
    EXPECT_RESULT(ERROR_CANCELLED, Install(folder, [](PackageReader* reader) {
        reader->follower.entryBegins = [](void*, const EntryHeader*, LPCWSTR path) {
            // A null path marks an entry that the installation skips; here that is the unlisted
            // one.
            const std::string name = path == nullptr ? "skipped" : Utf8(path);
            told.push_back(name.substr(name.find_last_of("/\\") + 1));
            return told.back() != "three";
        };
        reader->follower.entryEnds = [](void*, DWORD result) { told.push_back(std::to_string(result)); };
    }));
    // Each begin is paired with an end and its result. The end is told even for the entry whose
    // begin was refused: three closes with 1223, which is ERROR_CANCELLED.
    EXPECT_EQ((std::vector<std::string>{"skipped", "0", "one", "0", "two", "0", "three", "1223"}), told);
    EXPECT_EQ(before, Snapshot(folder)) << Describe(Snapshot(folder));
}

// Without a stop, a run with the follower set installs as without it, and the follower is
// put back for its owner afterwards.
TEST_F(RuntimeInstallTest, TheRunsFollowerSeesEveryChunkOfTheFiles) {
    Prepare(SmallTree());
    static uint64_t bytes;
    bytes = 0;
    // Install owns the reader and destroys it before it returns, so this pointer is read only in
    // the afterwards callback.
    PackageReader* armed = nullptr;
    ReaderFollower after = {};
    // Only chunk and its context are set. The installation has to cope with null entryBegins and
    // entryEnds in the owner's follower.
    const ReaderFollower counting = {nullptr, [](void*, const BYTE*, DWORD count) { bytes += count; return true; },
                                     nullptr, &bytes};
    ASSERT_RESULT(0, Install(Path("app"), [&](PackageReader* reader) {
        reader->follower = counting;
        armed = reader;
    }, nullptr, nullptr, [&] { after = armed->follower; }));
    // That makes 171010 bytes; the empty file adds nothing.
    EXPECT_EQ(1000u + 70000u + 100000u + 10u, bytes);  // the unlisted entry's bytes too
    // The installation puts its own follower in front for the run, so the owner's function and
    // context have to be back at the end.
    EXPECT_EQ(counting.chunk, after.chunk);
    EXPECT_EQ(counting.context, after.context);
}

struct FaultCase {
    const char* name;
    host::Op op;
    DWORD error;
    bool canFailTheRun;  // false: the installation tolerates the failure
};

class RuntimeInstallFaultTest : public RuntimeInstallTest, public ::testing::WithParamInterface<FaultCase> {};

// Every call of the operation in turn fails once: the run either succeeds with the new
// files in place, or fails and leaves the folder exactly as it was; nothing stays open.
TEST_P(RuntimeInstallFaultTest, FailsCleanlyAtEveryCall) {
    Prepare(SmallTree());
    const std::string folder = Path("app");
    unsigned failures = 0;
    for (unsigned nth = 1;; ++nth) {
        // Each round starts from the same folder and a host without the last round's fault, so
        // that exactly one call fails per round.
        std::filesystem::remove_all(folder);
        host::Reset();
        MakeExisting(folder);
        const Tree before = Snapshot(folder);
        const unsigned handles = host::OpenHandleCount();
        unsigned reached = 0;
        unsigned start = 0;
        const DWORD result = Install(folder, [&](PackageReader*) {
            // The opening of the package has made calls already. The difference to this count is
            // what the installation made, which is also how the fault's number is counted.
            start = host::CallCount(GetParam().op);
            host::FailCall(GetParam().op, nth, GetParam().error);
        });
        reached = host::CallCount(GetParam().op) - start;
        EXPECT_EQ(handles, host::OpenHandleCount()) << "call " << nth;
        const Tree after = Snapshot(folder);
        if (result != 0) {
            ++failures;
            EXPECT_EQ(before, after) << "call " << nth << ", " << ResultName(result) << "\n" << Describe(after);
        } else {
            EXPECT_EQ(entries_[1].data, after.at("/a.txt").bytes) << "call " << nth;
            EXPECT_EQ(0u, after.count("/a.txt.qel-old")) << "call " << nth << "\n" << Describe(after);
            // Seven items of the new tree and the unrelated file. One more would mean that
            // something of the run, such as its state folder, had stayed.
            EXPECT_EQ(8u, after.size()) << "call " << nth << "\n" << Describe(after);
        }
        // Say a run makes five such calls: rounds 1 to 5 each fail one of them, and round 6 makes
        // five again, fewer than its number, so it ran without a fault and the loop ends.
        if (reached < nth) break;  // the fault was never reached: every call has had its turn
    }
    // Guards against a test that proves nothing: if the installation ignored the error, each round
    // would pass as a success. For the tolerated operations a failed run is still allowed, but not
    // demanded.
    if (GetParam().canFailTheRun) {
        EXPECT_GT(failures, 0u) << "no injected fault made the run fail";
    }
}

INSTANTIATE_TEST_SUITE_P(Operations, RuntimeInstallFaultTest, ::testing::ValuesIn(std::vector<FaultCase>{
    {"CreateFile", host::Op::CreateFile, ERROR_ACCESS_DENIED, true},
    {"ReadFile", host::Op::ReadFile, ERROR_READ_FAULT, true},
    {"WriteFile", host::Op::WriteFile, ERROR_DISK_FULL, true},
    {"GetFileAttributes", host::Op::GetFileAttributes, ERROR_ACCESS_DENIED, true},
    {"CreateDirectory", host::Op::CreateDirectory, ERROR_ACCESS_DENIED, true},
    {"MoveFile", host::Op::MoveFile, ERROR_SHARING_VIOLATION, true},
    {"DeleteFile", host::Op::DeleteFile, ERROR_ACCESS_DENIED, false},
    {"SetFileAttributes", host::Op::SetFileAttributes, ERROR_ACCESS_DENIED, false},
}), [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// ---- the transaction on disk

// The process killed right after each call of these in turn: a later run takes it back, so
// that the folder is exactly as before, and a run after that installs exactly.
class RuntimeKillTest : public RuntimeInstallTest, public ::testing::WithParamInterface<host::Op> {};

TEST_P(RuntimeKillTest, ALaterRunTakesBackAKilledOneWhereverItStopped) {
    Prepare(SmallTree());
    const std::string folder = Path("app");
    MakeExisting(folder);
    ASSERT_RESULT(0, Install(folder));
    // The second of the two states a recovery may leave: a finished installation over the earlier
    // one.
    const Tree installed = Snapshot(folder);
    unsigned kills = 0;
    for (unsigned nth = 1;; ++nth) {
        std::filesystem::remove_all(folder);
        host::Reset();
        MakeExisting(folder);
        const Tree before = Snapshot(folder);
        // The round before left the damaged package, so the good one is written again.
        Prepare(SmallTree());
        // The result is ignored, as a killed process reports nothing. What counts is what it left
        // on disk.
        Install(folder, [&](PackageReader*) { host::KillAfterCall(GetParam(), nth); });
        // Asked before EndKilledProcess, which closes the killed process's part so that the next
        // run starts as a new process.
        const bool killed = host::Killed();
        host::EndKilledProcess();
        if (!killed) {
            break;  // the run ended before that call: every call has had its turn
        }
        ++kills;
        // Another run that fails on its last file: it first takes the killed one back, or
        // finishes it when it was killed after its commit; never a mix of the two.
        Prepare(SmallTree(), true);
        // The damaged package gives a view of the recovery alone: this run recovers first, then
        // undoes its own changes, so the folder shows what the recovery made of the killed run.
        EXPECT_RESULT(ERROR_INVALID_DATA, Install(folder)) << "killed after call " << nth;
        const Tree after = Snapshot(folder);
        EXPECT_TRUE(after == before || after == installed) << "killed after call " << nth << "\n" << Describe(after);
        // Killed at the same call again, then the whole installation.
        Prepare(SmallTree());
        // Starts from whatever the recovery left, old or new, so the killed run is not always a
        // copy of the first one. The installation after it has to reach the same final tree from
        // either state.
        Install(folder, [&](PackageReader*) { host::KillAfterCall(GetParam(), nth); });
        host::EndKilledProcess();
        EXPECT_RESULT(0, Install(folder)) << "killed after call " << nth;
        EXPECT_EQ(installed, Snapshot(folder)) << "killed after call " << nth << "\n" << Describe(Snapshot(folder));
    }
    // Without at least one kill the loop would have ended in its first round and checked nothing.
    EXPECT_GT(kills, 0u);
}

INSTANTIATE_TEST_SUITE_P(Calls, RuntimeKillTest,
                         ::testing::Values(host::Op::WriteFile, host::Op::MoveFile, host::Op::CreateDirectory,
                                           host::Op::CreateFile, host::Op::FlushFileBuffers, host::Op::DeleteFile,
                                           host::Op::SetFileAttributes, host::Op::SetFileTime,
                                           host::Op::RemoveDirectory));

// A path the runtime told, with the host's separators.
std::string HostText(LPCWSTR path) {
    std::string text = path != nullptr ? host::ToUtf8(std::u16string(path)) : "(none)";
    // Paths that the runtime tells mix both separators: the test's folder comes with slashes, and
    // the part from the manifest is joined with backslashes.
    for (char& c : text) c = c == '\\' ? '/' : c;
    return text;
}

// OPEN_ALWAYS makes the file if it is missing, so this can also create the lock of a run that does
// not exist. With share 0 nobody else can open it. The caller closes the handle, often from inside
// a question's callback.
HANDLE HoldFile(const std::string& path, DWORD share) {
    return CreateFileW(reinterpret_cast<LPCWSTR>(host::ToWide(path).c_str()), GENERIC_READ | GENERIC_WRITE, share,
                       nullptr, OPEN_ALWAYS, 0, nullptr);
}

size_t Sleeps(DWORD milliseconds) {
    // Counts pauses of exactly this length, so a change to the runtime's waiting time shows here
    // as a count of 0.
    size_t count = 0;
    for (DWORD pause : host::GetRecords().sleeps) count += pause == milliseconds ? 1 : 0;
    return count;
}

TEST_F(RuntimeInstallTest, AFolderThatAnotherRunHoldsIsLeftAloneUntilItIsFree) {
    Prepare(SmallTree());
    const std::string folder = Path("app");
    MakeExisting(folder);
    std::filesystem::create_directories(folder + "/.qel-state");
    static HANDLE lock;
    lock = HoldFile(folder + "/.qel-state/lock", 0);
    ASSERT_NE(INVALID_HANDLE_VALUE, lock);
    // Taken after the lock file was made, so the state folder and the lock of the other run are
    // part of what has to stay.
    const Tree before = Snapshot(folder);
    // Silent: a bounded wait, then 1618 with nothing touched.
    EXPECT_RESULT(ERROR_INSTALL_ALREADY_RUNNING, Install(folder));
    EXPECT_EQ(before, Snapshot(folder)) << Describe(Snapshot(folder));
    // 29 pauses of one second, so a silent run waits about half a minute before it gives up.
    EXPECT_EQ(29u, Sleeps(1000));
    // Asked: Cancel gives 1618 at once; Retry once the other run has ended installs.
    InstallQuestions cancel = {[](void*) { return false; }, nullptr, nullptr};
    EXPECT_RESULT(ERROR_INSTALL_ALREADY_RUNNING, Install(folder, {}, &cancel));
    EXPECT_EQ(before, Snapshot(folder));
    // The question stands for the user: closing the lock inside it plays the other run's end, and
    // true is Retry. The first of the three questions is the one asked for a folder in use by
    // another run.
    InstallQuestions retry = {[](void*) { return CloseHandle(lock) != 0; }, nullptr, nullptr};
    EXPECT_RESULT(0, Install(folder, {}, &retry));
    const Tree after = Snapshot(folder);
    EXPECT_EQ(entries_[1].data, after.at("/a.txt").bytes);
    EXPECT_EQ(0u, after.count("/.qel-state")) << Describe(after);
}

// The run that held the lock ends and removes the state folder just as the waiting one makes
// its lock: the system says so as a missing path or, under Wine when the folder goes during
// the call, a missing file; either way the folder is made again and the run installs.
TEST_F(RuntimeInstallTest, AStateFolderRemovedAsTheLockIsMadeIsMadeAgain) {
    for (DWORD error : {ERROR_PATH_NOT_FOUND, ERROR_FILE_NOT_FOUND}) {
        SCOPED_TRACE(error);
        host::Reset();
        Prepare(SmallTree());
        const std::string folder = Path("app" + std::to_string(error));
        MakeExisting(folder);
        std::filesystem::create_directories(folder + "/.qel-state");
        static HANDLE lock;
        static std::string state;
        static DWORD told;
        lock = HoldFile(folder + "/.qel-state/lock", 0);
        ASSERT_NE(INVALID_HANDLE_VALUE, lock);
        state = folder + "/.qel-state";
        told = error;
        // The order matters. The lock is closed and the state folder removed while the runtime
        // waits for the answer, then the very next CreateFile is made to fail, which is the new
        // attempt at the lock. Arming the fault earlier could spend it on some other file.
        InstallQuestions retry = {[](void*) {
                                      CloseHandle(lock);
                                      std::filesystem::remove_all(state);
                                      host::FailCall(host::Op::CreateFile, 1, told);  // the lock's
                                      return true;
                                  },
                                  nullptr, nullptr};
        EXPECT_RESULT(0, Install(folder, {}, &retry));
        const Tree after = Snapshot(folder);
        EXPECT_EQ(entries_[1].data, after.at("/a.txt").bytes);
        EXPECT_EQ(0u, after.count("/.qel-state")) << Describe(after);
    }
}

// A link inside the folder (a folder, a file or the state folder itself) is refused before
// anything changes, inside the folder or where the link points.
TEST_F(RuntimeInstallTest, ALinkInsideTheFolderIsNeverFollowed) {
    Prepare(SmallTree());
    const std::string outside = Path("outside");
    std::filesystem::create_directories(outside + "/deeper");
    WriteFileBytes(outside + "/a.txt", {'o', 'u', 't'});
    for (const char* link : {"sub", "a.txt", ".qel-state"}) {
        const std::string folder = Path(std::string("app-") + link);
        std::filesystem::create_directories(folder);
        std::filesystem::create_symlink(std::string(link) == "a.txt" ? outside + "/a.txt" : outside,
                                        folder + "/" + link);
        // A link to a folder appears in this snapshot as a folder without its contents. That is
        // why the place it points to has a snapshot of its own.
        const Tree before = Snapshot(folder);
        const Tree outsideBefore = Snapshot(outside);
        InstallOutcome told;
        EXPECT_RESULT(ERROR_REPARSE_POINT_ENCOUNTERED, Install(folder, {}, nullptr, &told)) << link;
        EXPECT_EQ(before, Snapshot(folder)) << link << "\n" << Describe(Snapshot(folder));
        EXPECT_EQ(outsideBefore, Snapshot(outside)) << link;
        // Nothing was changed, so there is nothing left to put back and the outcome may say so.
        EXPECT_TRUE(told.restored);
        FreeInstallOutcome(&told);
    }
}

// Two paths of the archive that the file system takes for one file (a short name, another
// case): refused with both named, whether the file was there before or not.
TEST_F(RuntimeInstallTest, TwoPathsThatNameOneFileAreRefusedWithBothNamed) {
    for (const bool existing : {false, true}) {
        std::vector<File> files = SmallTree();
        files.push_back({"A~1.TXT", packagetest::SampleData(50, 4)});
        Prepare(files);
        const std::string folder = Path(existing ? "over" : "fresh");
        std::filesystem::create_directories(folder);
        if (existing) {
            MakeExisting(folder);
        }
        // Makes the host treat both spellings as one file, as a short name does on Windows. The
        // comparison of names in the manifest cannot see this, so the clash shows only on disk.
        host::AliasPath(folder + "/A~1.TXT", folder + "/a.txt");
        const Tree before = Snapshot(folder);
        InstallOutcome told;
        EXPECT_RESULT(ERROR_INVALID_DATA, Install(folder, {}, nullptr, &told));
        EXPECT_EQ(before, Snapshot(folder)) << Describe(Snapshot(folder));
        // The later path of the archive is the one that failed, and the earlier one, which already
        // has the file, is told as the other.
        EXPECT_EQ(folder + "/A~1.TXT", HostText(told.failedPath)) << existing;
        EXPECT_EQ(folder + "/a.txt", HostText(told.otherPath)) << existing;
        EXPECT_TRUE(told.restored);
        FreeInstallOutcome(&told);
        // Also takes the alias away before the second round.
        host::Reset();
    }
}

// A file that someone else puts where the run is about to write, after the targets were
// checked: the run never writes over it nor deletes it in its undo, and says which it is.
// It appears as the file itself begins (after the journal names it) or while an earlier
// file is written.
TEST_F(RuntimeInstallTest, AFileThatAppearsAfterTheCheckIsNeverWrittenOrTakenBack) {
    struct Case {
        const char* appearsWhen;  // the name of the file whose extraction begins
        const char* appearsAt;    // below the folder
        bool existing;            // over an earlier installation
    };
    // In the first and third cases the file appears at the start of its own extraction. In the
    // second, b.bin appears while a.txt begins, one entry before its turn. The third runs over an
    // earlier installation, so the undo also has an original to put back.
    for (const Case c : {Case{"c d.txt", "/ü ñ/c d.txt", false}, Case{"a.txt", "/sub/deeper/b.bin", false},
                         Case{"c d.txt", "/ü ñ/c d.txt", true}}) {
        SCOPED_TRACE(std::string(c.appearsAt) + (c.existing ? " over" : " fresh"));
        Prepare(SmallTree());
        const std::string folder = Path(c.existing ? "over" : "fresh");
        std::filesystem::create_directories(folder);
        if (c.existing) {
            MakeExisting(folder);
        }
        const Tree before = Snapshot(folder);
        // Static for the follower's function pointer. Now points at the loop's own copy of the
        // case, so it is valid for this round only.
        static const Case* now;
        static std::string appearing;
        now = &c;
        appearing = folder + c.appearsAt;
        InstallOutcome told;
        EXPECT_RESULT(ERROR_INVALID_DATA, Install(folder, [](PackageReader* reader) {
            reader->follower.entryBegins = [](void*, const EntryHeader*, LPCWSTR path) {
                const std::string name = path == nullptr ? "" : Utf8(path);
                const size_t length = std::strlen(now->appearsWhen);
                // Compares the end of the path, as the follower gets it with its folders. A
                // skipped entry has an empty name here and does not match.
                if (name.size() >= length && name.compare(name.size() - length, length, now->appearsWhen) == 0) {
                    // While a.txt is being written, sub/deeper need not exist yet, so whoever puts
                    // the file there makes its folders too.
                    std::filesystem::create_directories(std::filesystem::u8path(appearing).parent_path());
                    WriteFileBytes(appearing, {'u', 's', 'e', 'r'});
                }
                return true;
            };
        }, nullptr, &told));
        EXPECT_EQ(folder + c.appearsAt, HostText(told.failedPath));
        // The file in the way belongs to no entry of the archive, so there is no second path to
        // name.
        EXPECT_EQ(nullptr, told.otherPath);
        EXPECT_TRUE(told.restored);
        FreeInstallOutcome(&told);
        Tree after = Snapshot(folder);
        EXPECT_EQ((std::vector<uint8_t>{'u', 's', 'e', 'r'}), after[c.appearsAt].bytes) << Describe(after);
        // Nothing of the run stays: only the file that appeared and the folders it needs.
        after.erase(c.appearsAt);
        // Walks up from the file: for /sub/deeper/b.bin it looks at /sub/deeper, then /sub, then
        // stops at the empty string. Folders that were not there before are taken out of the
        // comparison, because they cannot be removed while they hold the file.
        for (std::string at = c.appearsAt; (at = at.substr(0, at.rfind('/'))) != "";) {
            if (before.count(at) == 0) {
                after.erase(at);
            }
        }
        EXPECT_EQ(before, after) << Describe(after);
        host::Reset();
    }
}

// Killed during the undo that such a file starts: the recovery of the next run does not take
// the file that appeared for one the killed run wrote.
TEST_F(RuntimeInstallTest, AKillDuringTheUndoOfAFileThatAppearedLeavesThatFileToo) {
    Prepare(SmallTree());
    const std::string folder = Path("app");
    std::filesystem::create_directories(folder);
    static std::string appearing;
    appearing = folder + "/sub/deeper/b.bin";
    Install(folder, [](PackageReader* reader) {
        reader->follower.entryBegins = [](void*, const EntryHeader*, LPCWSTR path) {
            if (path != nullptr && Utf8(path).find("a.txt") != std::string::npos) {
                std::filesystem::create_directories(std::filesystem::u8path(appearing).parent_path());
                WriteFileBytes(appearing, {'u', 's', 'e', 'r'});
                host::KillAfterCall(host::Op::DeleteFile, 1);  // the undo's first deletion
            }
            return true;
        };
    });
    // If the undo made no deletion, the kill would not have happened and the rest would test an
    // ordinary recovery.
    ASSERT_TRUE(host::Killed());
    host::EndKilledProcess();
    Prepare(SmallTree(), true);  // takes the killed run back first, then fails and undoes its own
    EXPECT_RESULT(ERROR_INVALID_DATA, Install(folder));
    const Tree after = Snapshot(folder);
    ASSERT_EQ(1u, after.count("/sub/deeper/b.bin")) << Describe(after);
    EXPECT_EQ((std::vector<uint8_t>{'u', 's', 'e', 'r'}), after.at("/sub/deeper/b.bin").bytes);
}

TEST_F(RuntimeInstallTest, AFileInUseIsTriedAgainThenTheRunIsTakenBack) {
    Prepare(SmallTree());
    const std::string folder = Path("app");
    MakeExisting(folder);
    static HANDLE held;
    // This file has to exist before the run, so that replacing it means moving a file that is in
    // use.
    WriteFileBytes(folder + "/sub/empty", {'u'});
    held = HoldFile(folder + "/sub/empty", FILE_SHARE_READ | FILE_SHARE_WRITE);  // no delete sharing
    const Tree before = Snapshot(folder);
    InstallOutcome told;
    EXPECT_RESULT(ERROR_SHARING_VIOLATION, Install(folder, {}, nullptr, &told));
    EXPECT_EQ(before, Snapshot(folder)) << Describe(Snapshot(folder));
    EXPECT_EQ(folder + "/sub/empty", HostText(told.failedPath));
    // Four pauses of one second before a silent run gives up on a file in use.
    EXPECT_EQ(4u, Sleeps(1000));
    FreeInstallOutcome(&told);
    // Asked: the program closes the file before Retry is pressed.
    InstallQuestions retry = {nullptr, [](void*, LPCWSTR) { return CloseHandle(held) != 0; }, nullptr};
    EXPECT_RESULT(0, Install(folder, {}, &retry));
    EXPECT_TRUE(Snapshot(folder).at("/sub/empty").bytes.empty());
}

// Each step of an undo is tried again: one transient failure still puts the original back;
// a lasting one is told, the journal stays, and the next run finishes the undo.
TEST_F(RuntimeInstallTest, AnUndoThatFailsIsToldAndFinishedByTheNextRun) {
    Prepare(SmallTree(), true);
    const std::string folder = Path("app");
    MakeExisting(folder);
    const Tree before = Snapshot(folder);
    ASSERT_RESULT(ERROR_INVALID_DATA, Install(folder));
    // Counted on a run that fails in the same way, to learn the number of the move that the rounds
    // below have to fail.
    const unsigned moves = host::CallCount(host::Op::MoveFile);  // the last is the undo's put back
    for (const bool lasting : {false, true}) {
        host::Reset();
        // Set again after the reset, so that the folder matches the snapshot taken before it.
        host::SetAttributes(folder + "/a.txt", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
        InstallOutcome told;
        EXPECT_RESULT(ERROR_INVALID_DATA, Install(folder, [&](PackageReader*) {
            // Faults are counted from the moment they are armed, so the moves already made are
            // subtracted. With one failing call the undo's second try succeeds; with that call and
            // the following ones failing, its tries run out.
            const unsigned later = moves - host::CallCount(host::Op::MoveFile);
            if (lasting) {
                host::FailCallsFrom(host::Op::MoveFile, later, ERROR_ACCESS_DENIED);
            } else {
                host::FailCall(host::Op::MoveFile, later, ERROR_ACCESS_DENIED);
            }
        }, nullptr, &told));
        EXPECT_EQ(!lasting, told.restored);
        EXPECT_EQ(lasting, told.originalsAt != nullptr);
        if (!lasting) {
            EXPECT_EQ(before, Snapshot(folder)) << Describe(Snapshot(folder));
        } else {
            // The undo stopped half way: the new a.txt is gone and the original is not back yet.
            // The journal has to stay, as it is what the next run works from, and originalsAt
            // tells the user where the old files are.
            EXPECT_EQ(0u, Snapshot(folder).count("/a.txt"));
            EXPECT_EQ(1u, Snapshot(folder).count("/.qel-state/journal"));
        }
        FreeInstallOutcome(&told);
    }
    host::Reset();
    EXPECT_RESULT(ERROR_INVALID_DATA, Install(folder));
    const Tree after = Snapshot(folder);
    // This run first finishes the old undo, then fails on its own damaged file and undoes that
    // too. Bytes and the number of items are compared, not attributes, since the host was reset in
    // between.
    EXPECT_EQ(before.at("/a.txt").bytes, after.at("/a.txt").bytes);
    EXPECT_EQ(before.size(), after.size()) << Describe(after);
}

// A replaced file that cannot be deleted at the end (a running program's) is given to the
// next restart where the process may ask, else kept for the next run; either way a later run
// deletes it once it can, and it is never taken for an original.
TEST_F(RuntimeInstallTest, AReplacedCopyThatCannotBeDeletedIsDeletedLater) {
    for (const bool elevated : {true, false}) {
        Prepare(SmallTree());
        const std::string folder = Path(elevated ? "elevated" : "user");
        MakeExisting(folder);
        host::SetElevated(elevated);
        // The name under which the replaced a.txt is kept in the state folder. Refusing its
        // deletion plays a program that still runs from it; the installation itself has to succeed
        // all the same.
        host::FailDeleteOf("/a00000001", ERROR_ACCESS_DENIED);
        ASSERT_RESULT(0, Install(folder));
        const Tree installed = Snapshot(folder);
        EXPECT_EQ(entries_[1].data, installed.at("/a.txt").bytes);
        const auto& atRestart = host::GetRecords().deletesAtRestart;
        // The suffix is ten characters long, the slash included.
        EXPECT_EQ(elevated ? 1 : 0, std::count_if(atRestart.begin(), atRestart.end(), [](const std::string& path) {
                      return path.size() > 10 && path.compare(path.size() - 10, 10, "/a00000001") == 0;
                  }));
        // Handed to the restart, the copy needs no record. Without that right the journal stays,
        // so that the next run knows the file is left over and not an original.
        EXPECT_EQ(elevated ? 0u : 1u, installed.count("/.qel-state/journal")) << Describe(installed);
        // The program has ended; a later run that fails takes nothing for an original.
        host::FailDeleteOf("", 0);
        Prepare(SmallTree(), true);
        EXPECT_RESULT(ERROR_INVALID_DATA, Install(folder));
        const Tree after = Snapshot(folder);
        // The failed run kept the installed a.txt. Had the leftover copy been taken for an
        // original, the old bytes would be back.
        EXPECT_EQ(entries_[1].data, after.at("/a.txt").bytes);
        EXPECT_EQ(0u, after.count("/.qel-state")) << Describe(after);
        host::Reset();
    }
}

// Folders the manifest lists are made though no file lies in them, and go again with the run.
TEST_F(RuntimeInstallTest, ListedFoldersAreMadeAndTakenBackWithTheRun) {
    for (const bool damaged : {false, true}) {
        // One folder needs a new parent and the other goes into a sub that exists already, so the
        // undo has to remove logs and logs/old but leave sub.
        Prepare(SmallTree(), damaged, {"logs\\old", "sub\\cache"});
        const std::string folder = Path(damaged ? "failing" : "passing");
        MakeExisting(folder);
        const Tree before = Snapshot(folder);
        EXPECT_RESULT(damaged ? ERROR_INVALID_DATA : 0, Install(folder));
        const Tree after = Snapshot(folder);
        if (damaged) {
            EXPECT_EQ(before, after) << Describe(after);
        } else {
            EXPECT_TRUE(after.at("/logs/old").folder) << Describe(after);
            EXPECT_TRUE(after.at("/sub/cache").folder) << Describe(after);
        }
    }
}

// An entry id that the package holds twice is installed once, from its first entry: the
// second is skipped, never written over the file the run has just put in place.
TEST_F(RuntimeInstallTest, AnEntryIdMetTwiceIsInstalledOnce) {
    Prepare(SmallTree());
    writer::Entry again = entries_[1];
    again.data = packagetest::SampleData(500, 77);
    // Put straight after the first entry with the same id. The package is written again here
    // without Prepare, which would rebuild the entries; the manifest text stays and still lists
    // the file once.
    entries_.insert(entries_.begin() + 2, again);  // before the other listed files
    writer::PackageOptions options;
    std::vector<uint8_t> package;
    std::string error;
    ASSERT_TRUE(writer::WritePackage(entries_, options, package, error)) << error;
    WriteFileBytes(Path("package.bin"), package);
    const std::string folder = Path("app");
    ASSERT_RESULT(0, Install(folder));
    EXPECT_EQ(entries_[1].data, Snapshot(folder).at("/a.txt").bytes);
}

// Room for two changes a file: many existing files at the top of the folder all replaced.
TEST_F(RuntimeInstallTest, AnUpdateOfManyExistingFilesHasRoomForEveryChange) {
    // Sixty replaced files, at two changes each, make 120 changes: the old file goes aside and the
    // new one takes its place. Room counted by files alone would run out half way.
    std::vector<File> files;
    for (int i = 0; i < 60; ++i) files.push_back({"f" + std::to_string(i), packagetest::SampleData(10, i)});
    Prepare(files);
    const std::string folder = Path("app");
    std::filesystem::create_directories(folder);
    for (int i = 0; i < 60; ++i) WriteFileBytes(folder + "/f" + std::to_string(i), {'o'});
    ASSERT_RESULT(0, Install(folder));
    EXPECT_EQ(files[59].data, Snapshot(folder).at("/f59").bytes);
    EXPECT_EQ(60u, Snapshot(folder).size());
}

TEST_F(RuntimeInstallTest, AFolderWhereAFileGoesIsRefusedNotMoved) {
    Prepare(SmallTree());
    const std::string folder = Path("app");
    std::filesystem::create_directories(folder + "/a.txt/inside");
    const Tree before = Snapshot(folder);
    EXPECT_RESULT(ERROR_ACCESS_DENIED, Install(folder));
    EXPECT_EQ(before, Snapshot(folder)) << Describe(Snapshot(folder));
}

TEST_F(RuntimeInstallTest, ANameLongerThanAFileSystemHoldsIsRefusedBeforeAnythingIsWritten) {
    std::vector<File> files = SmallTree();
    // 256 characters is one more than a single name may have on NTFS, although the path check for
    // the manifest accepts it.
    files.push_back({"sub\\" + std::string(256, 'n'), {}});
    Prepare(files);
    const std::string folder = Path("app");
    EXPECT_RESULT(ERROR_FILENAME_EXCED_RANGE, Install(folder));
    // Asked directly, because Snapshot shows a missing folder and an empty one alike.
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(RuntimeInstallTest, AWriteThatTakesNoBytesIsAFullDisk) {
    Prepare(SmallTree());
    const std::string folder = Path("app");
    // The third write reports success with no bytes written. A loop that goes on until everything
    // is written would not end, so the runtime has to treat this as an error.
    EXPECT_RESULT(ERROR_DISK_FULL, Install(folder, [](PackageReader*) { host::WriteNothingOnCall(3); }));
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(RuntimeTransaction, PathsJoinTheFolderOnceWhateverItEndsIn) {
    for (const char* folder : {"C:\\", "C:\\app", "\\\\?\\C:\\"}) {
        // Only the fields that joining a path needs are set: the folder, its length and the buffer
        // for the result.
        Transaction t = {};
        const std::u16string wide = host::ToWide(folder);
        t.folder = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(wide.c_str()));
        t.folderLength = static_cast<DWORD>(wide.size());
        std::vector<WCHAR> buffer(LONGEST_PATH);
        t.path = buffer.data();
        const std::string expected = std::string(folder) + (wide.back() == u'\\' ? "" : "\\") + "a\\b.txt";
        EXPECT_EQ(expected, Utf8(FolderPath(&t, reinterpret_cast<LPCWSTR>(u"a\\b.txt"), 7)));
    }
}

TEST(RuntimeLog, ALongLineIsCutWholeAndAShorterLogReplacesALongerOne) {
    ReportLine line;
    ClearLine(&line);
    const std::u16string filler(REPORT_LINE_UNITS - 2, u'x');
    AddWide(&line, reinterpret_cast<LPCWSTR>(filler.c_str()));
    // The character takes two units, a surrogate pair. The length stays where it was, so neither
    // half of the pair nor the text after it is added; half a pair would not be valid text in the
    // log.
    AddWide(&line, reinterpret_cast<LPCWSTR>(u"\U0001F600 more"));  // a pair that does not fit
    EXPECT_EQ(REPORT_LINE_UNITS - 2, line.length);
    const std::string path = testing::TempDir() + "qel_runtime_log.txt";
    // The old log is far longer than the new line, so bytes of it would still follow the line if
    // opening the log did not empty the file.
    WriteFileBytes(path, std::vector<uint8_t>(5000, 'o'));
    RuntimeLog log;
    const std::u16string wide = host::ToWide(path);
    ASSERT_RESULT(0, OpenRuntimeLog(&log, reinterpret_cast<LPCWSTR>(wide.c_str())));
    WriteLogLine(&log, &line);
    CloseRuntimeLog(&log);
    EXPECT_EQ(std::string(REPORT_LINE_UNITS - 2, 'x') + "\r\n", testfiles::ReadFileText(path));
}

}  // namespace
