// The standard runtime under Wine, silently: installers that qelpack builds with
// qelruntime.dll install their archive byte for byte with its times; the options come from
// --args, --tail and the user's line in that order; every refusal ends the run with its
// code before anything is written; a failure part-way leaves the folder as it was.
#include "install_fixture.h"
#include "tests/support/test_files.h"
#include "wine_harness.h"

#include "writer/installer_writer.h"
#include "writer/manifest.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

namespace fs = std::filesystem;

namespace {

using e2e::Describe;
using e2e::SetTime;
using e2e::Snapshot;
using e2e::Tree;

// The case's archive folder holding one file, f.txt, of one byte "f".
std::string OneFileArchive(const e2e::CaseFolders& folders) {
    const std::string archive = folders.unixDir + "/archive";
    fs::create_directories(archive);
    testfiles::WriteFileBytes(archive + "/f.txt", {'f'});
    return archive;
}

// A tree with nested folders, an empty file, blanks and non-ASCII names and a file of
// several MiB.
void MakeArchive(const std::string& archive) {
    fs::create_directories(archive + "/docs/deep er/ü");
    testfiles::WriteFileBytes(archive + "/readme.txt", {'h', 'e', 'l', 'l', 'o', '\r', '\n'});
    testfiles::WriteFileBytes(archive + "/docs/empty", {});
    testfiles::WriteFileBytes(archive + "/docs/deep er/ü/naïve café.txt", {'c', 'a', 'f', 0xC3, 0xA9});
    std::vector<uint8_t> large(5u << 20);
    uint32_t state = 1;
    for (size_t i = 0; i < large.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        large[i] = static_cast<uint8_t>(i % 3 == 0 ? state >> 24 : i / 1000);
    }
    testfiles::WriteFileBytes(archive + "/docs/big.bin", large);
    SetTime(archive + "/readme.txt", 1500000000, 123456700);
    SetTime(archive + "/docs/big.bin", 1400000000, 0);
}

e2e::ToolOutcome BuildInstaller(const e2e::CaseFolders& folders, const std::string& archive,
                                std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments = {"build", "--loader", e2e::Win32File("loader.exe"), "--archive", archive,
                                          "--product-name", "Qel Test", "--product-version", "2.3.4.5",
                                          "--product-id", "{5A1E0000-0000-4000-8000-0000000000E2}",
                                          "-o", folders.InstallerUnix()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return e2e::RunQelpack(folders, arguments);
}

e2e::WineOutcome RunSetup(const e2e::CaseFolders& folders, const std::string& userArguments) {
    // Non-ASCII names on the Unix side need Wine in a UTF-8 locale.
    return e2e::RunInstaller(folders, e2e::Utf16(e2e::WithOwnPath(folders, "\"{self}\" " + userArguments)), 0,
                             {{"LC_ALL", "C.UTF-8"}});
}

TEST(RuntimeE2E, SilentlyInstallsATreeByteForByteWithItsTimes) {
    e2e::CaseFolders folders("runtime_tree");
    const std::string archive = folders.unixDir + "/archive";
    MakeArchive(archive);
    e2e::ToolOutcome built = BuildInstaller(folders, archive);
    ASSERT_EQ(0, built.exitCode) << built.errors;

    const e2e::WineOutcome outcome =
        RunSetup(folders, "/S \"/LOG=" + folders.winDir + "install.log\" /DIR=\"" + folders.winDir + "Zíel Ördner\"");
    ASSERT_EQ(0, outcome.exitCode) << outcome.Describe();
    const Tree source = Snapshot(archive);
    const Tree installed = Snapshot(folders.unixDir + "/Zíel Ördner");
    EXPECT_EQ(source, installed) << "source:\n" << Describe(source) << "installed:\n" << Describe(installed);
    EXPECT_TRUE(folders.TmpEntries().empty());
}

TEST(RuntimeE2E, TheLogTellsWhatWasDone) {
    e2e::CaseFolders folders("runtime_log");
    const std::string archive = folders.unixDir + "/archive";
    fs::create_directories(archive + "/sub");
    testfiles::WriteFileBytes(archive + "/sub/a.txt", {'a'});
    ASSERT_EQ(0, BuildInstaller(folders, archive).exitCode);
    const e2e::WineOutcome outcome =
        RunSetup(folders, "/S /LOG=" + folders.winDir + "log.txt /DIR=" + folders.winDir + "out");
    ASSERT_EQ(0, outcome.exitCode) << outcome.Describe();
    const std::string expected = "installing Qel Test 2.3.4.5 into " + folders.winDir + "out\r\n" +
                                 "created folder " + folders.winDir + "out\r\n" +
                                 "created folder " + folders.winDir + "out\\sub\r\n" +
                                 "installed " + folders.winDir + "out\\sub\\a.txt\r\n" +
                                 "wrote the uninstaller " + folders.winDir + "out\\uninstall.exe\r\n" +
                                 "wrote the programs-list entry {5A1E0000-0000-4000-8000-0000000000E2}\r\n" +
                                 "wrote the install record " + folders.winDir + "out\\install.qelrec\r\n" +
                                 "Qel Test 2.3.4.5 was installed in " + folders.winDir + "out: 1 files, 1 bytes.\r\n" +
                                 "exit code 0\r\n";
    EXPECT_EQ(expected, testfiles::ReadFileText(folders.unixDir + "/log.txt"));
}

// Without /S and without a display the window cannot open: the runtime installs without it
// and shows the outcome in a message box, which returns at once under a headless Wine.
TEST(RuntimeE2E, WithoutSilentTheInstallationRunsAndItsOutcomeIsShown) {
    e2e::CaseFolders folders("runtime_not_silent");
    const std::string archive = OneFileArchive(folders);
    ASSERT_EQ(0, BuildInstaller(folders, archive).exitCode);
    const e2e::WineOutcome outcome = RunSetup(folders, "/DIR=" + folders.winDir + "out");
    EXPECT_EQ(0, outcome.exitCode) << outcome.Describe();
    EXPECT_EQ(std::vector<uint8_t>{'f'}, testfiles::ReadFileBytes(folders.unixDir + "/out/f.txt"));
}

TEST(RuntimeE2E, ARefusalInSilentModeIsToldInTheLog) {
    e2e::CaseFolders folders("runtime_refusal_log");
    const std::string archive = OneFileArchive(folders);
    ASSERT_EQ(0, BuildInstaller(folders, archive).exitCode);
    const e2e::WineOutcome outcome =
        RunSetup(folders, "/S /LOG=" + folders.winDir + "log.txt /DIR=" + folders.winDir + "out /Quiet");
    EXPECT_EQ(87, outcome.exitCode) << outcome.Describe();
    EXPECT_EQ("The option /Quiet is not known. Type /? for the options.\r\nexit code 87\r\n",
              testfiles::ReadFileText(folders.unixDir + "/log.txt"));
    EXPECT_FALSE(fs::exists(folders.unixDir + "/out"));
}

TEST(RuntimeE2E, LaterOptionsOverrideEarlierOnesFromArgsTailAndTheUser) {
    e2e::CaseFolders folders("runtime_order");
    const std::string archive = OneFileArchive(folders);
    ASSERT_EQ(0, BuildInstaller(folders, archive,
                                {"--args", "/DIR=C:\\qelcase\\runtime_order\\args", "--tail",
                                 "/DIR=C:\\qelcase\\runtime_order\\tail /S"})
                     .exitCode);
    e2e::WineOutcome outcome = RunSetup(folders, "");
    ASSERT_EQ(0, outcome.exitCode) << outcome.Describe();
    EXPECT_TRUE(fs::exists(folders.unixDir + "/tail/f.txt"));
    EXPECT_FALSE(fs::exists(folders.unixDir + "/args"));
    outcome = RunSetup(folders, "/dir=\"C:\\qelcase\\runtime_order\\user one\"");
    ASSERT_EQ(0, outcome.exitCode) << outcome.Describe();
    EXPECT_TRUE(fs::exists(folders.unixDir + "/user one/f.txt"));
    EXPECT_FALSE(fs::exists(folders.unixDir + "/args"));
}

// An installer made by the writer directly, with a manifest as given.
void WriteCustomInstaller(const e2e::CaseFolders& folders, const std::string& manifest,
                          std::vector<writer::Entry> files) {
    e2e::WriteCustomInstaller(folders.InstallerUnix(), manifest, std::move(files));
}

using e2e::FileEntry;
using e2e::ManifestOf;

struct Refusal {
    const char* name;
    const char* userLine;       // {dir} is the case's folder
    const char* badPath;        // a manifest path in place of "a.txt", or null
    bool dropManifest;
    int exitCode;
};

// One unit longer than a Windows file system holds as one name.
const std::string LONG_NAME(256, 'n');

class RuntimeRefusalE2E : public ::testing::TestWithParam<Refusal> {};

TEST_P(RuntimeRefusalE2E, EndsTheRunBeforeAnythingIsWritten) {
    const Refusal& c = GetParam();
    e2e::CaseFolders folders(std::string("runtime_refuse_") + c.name);
    const std::string folder = folders.winDir + "target";
    std::vector<writer::Entry> files = {FileEntry(1, "a"), FileEntry(2, "b")};
    std::string manifest = ManifestOf(files, {c.badPath != nullptr ? c.badPath : "a.txt", "b.txt"}, folder);
    if (c.badPath != nullptr) {
        // The writer refuses nothing of a path; the runtime must.
        ASSERT_NE(std::string::npos, manifest.find(c.badPath));
    }
    if (c.dropManifest) manifest = "QEL-MANIFEST 1\n";
    WriteCustomInstaller(folders, manifest, files);
    std::string line = c.userLine;
    const size_t at = line.find("{dir}");
    if (at != std::string::npos) line.replace(at, 5, folder);
    const e2e::WineOutcome outcome = RunSetup(folders, line);
    EXPECT_EQ(c.exitCode, outcome.exitCode) << outcome.Describe();
    EXPECT_FALSE(fs::exists(folders.unixDir + "/target"));
    EXPECT_TRUE(folders.TmpEntries().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, RuntimeRefusalE2E, ::testing::ValuesIn(std::vector<Refusal>{
    {"unknownOption", "/S /X", nullptr, false, 87},
    {"emptyFolder", "/S /DIR=", nullptr, false, 87},
    {"openQuote", "/S /DIR=\"{dir}", nullptr, false, 87},
    {"relativeFolder", "/S /DIR=target", nullptr, false, 87},
    {"damagedManifest", "/S", nullptr, true, 13},
    {"absolutePath", "/S", "C:\\evil.txt", false, 13},
    {"uncPath", "/S", "\\\\server\\share\\evil.txt", false, 13},
    {"parentPath", "/S", "..\\evil.txt", false, 13},
    {"device", "/S", "docs\\CON.txt", false, 13},
    {"trailingDot", "/S", "evil.", false, 13},
    {"forbiddenCharacter", "/S", "ev?il", false, 13},
    {"nameTooLong", "/S", LONG_NAME.c_str(), false, 206},
}), [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST(RuntimeE2E, AFailurePartWayOverExistingFilesLeavesTheFolderAsItWas) {
    e2e::CaseFolders folders("runtime_rollback");
    const std::string folder = folders.winDir + "app";
    fs::create_directories(folders.unixDir + "/app/sub");
    testfiles::WriteFileBytes(folders.unixDir + "/app/a.txt", {'o', 'l', 'd'});
    testfiles::WriteFileBytes(folders.unixDir + "/app/sub/keep.txt", {'k'});
    SetTime(folders.unixDir + "/app/a.txt", 1300000000, 500);
    const Tree before = Snapshot(folders.unixDir + "/app");

    std::vector<writer::Entry> files = {FileEntry(1, "new a"), FileEntry(2, "new b"), FileEntry(3, "late")};
    std::string manifest = ManifestOf(files, {"a.txt", "sub\\b.txt", "sub\\new\\late.txt"}, folder);
    // The last entry's bytes no longer match its CRC-32: damage found only once it is written.
    files[2].data[0] = 'L';
    WriteCustomInstaller(folders, manifest, files);
    const e2e::WineOutcome outcome = RunSetup(folders, "/S");
    EXPECT_EQ(13, outcome.exitCode) << outcome.Describe();
    const Tree after = Snapshot(folders.unixDir + "/app");
    EXPECT_EQ(before, after) << Describe(after);
}

// A small tmpfs mounted for one case (the suite runs as root), unmounted on every path.
struct SmallFileSystem {
    explicit SmallFileSystem(const std::string& at) : path(at) {
        fs::create_directories(path);
        mounted = std::system(("mount -t tmpfs -o size=2m qeltest '" + path + "'").c_str()) == 0;
    }
    ~SmallFileSystem() {
        if (mounted) std::system(("umount '" + path + "'").c_str());
    }
    std::string path;
    bool mounted = false;
};

TEST(RuntimeMountE2E, AFullDiskGives112AndLeavesTheFolderAsItWas) {
    e2e::CaseFolders folders("runtime_full");
    SmallFileSystem disk(folders.unixDir + "/disk");
    ASSERT_TRUE(disk.mounted) << "mount of a tmpfs failed";
    fs::create_directories(disk.path + "/app");
    testfiles::WriteFileBytes(disk.path + "/app/a.txt", {'o', 'l', 'd'});
    SetTime(disk.path + "/app/a.txt", 1300000000, 0);
    const Tree before = Snapshot(disk.path + "/app");

    const std::string archive = folders.unixDir + "/archive";
    fs::create_directories(archive);
    testfiles::WriteFileBytes(archive + "/a.txt", {'n', 'e', 'w'});
    testfiles::WriteFileBytes(archive + "/b.bin", std::vector<uint8_t>(3u << 20, 0x5A));  // more than the disk holds
    ASSERT_EQ(0, BuildInstaller(folders, archive).exitCode);
    const e2e::WineOutcome outcome = RunSetup(folders, "/S /DIR=" + folders.winDir + "disk\\app");
    EXPECT_EQ(112, outcome.exitCode) << outcome.Describe();
    const Tree after = Snapshot(disk.path + "/app");
    EXPECT_EQ(before, after) << Describe(after);
}

}  // namespace

namespace {

// A tree as a Linux documentation folder holds it: qelpack refuses it whole, naming every
// offender in one run; once they are renamed away it builds, and the installer installs it,
// a read-only file read-only.
TEST(RuntimeE2E, ADocumentationTreeIsRefusedWholeAndInstallsOnceRenamed) {
    e2e::CaseFolders folders("runtime_doc_tree");
    const std::string doc = folders.unixDir + "/doc";
    fs::create_directories(doc + "/pkg/html");
    fs::create_directories(doc + "/readme");
    for (const char* file : {"/pkg/html/Index.html", "/pkg/html/index.html", "/README", "/readme/x", "/pkg/aux.gz",
                             "/pkg/ok.txt"}) {
        testfiles::WriteFileBytes(doc + file, {'x'});
    }
    ASSERT_EQ(0, symlink("../nowhere", (doc + "/pkg/gone").c_str()));
    const e2e::ToolOutcome refused = BuildInstaller(folders, doc);
    EXPECT_EQ(1, refused.exitCode);
    for (const char* offender : {"doc/pkg/gone: a dangling symbolic link", "doc/pkg/aux.gz: 'aux.gz' is a device name",
                                 "doc/pkg/html/index.html: one name with", "doc/readme/x: a file and a folder of one name"}) {
        EXPECT_NE(std::string::npos, refused.errors.find(offender)) << refused.errors;
    }
    EXPECT_EQ(4, std::count(refused.errors.begin(), refused.errors.end(), '\n')) << refused.errors;
    EXPECT_FALSE(fs::exists(folders.InstallerUnix()));

    fs::rename(doc + "/pkg/html/Index.html", doc + "/pkg/html/index-old.html");
    fs::rename(doc + "/README", doc + "/README.txt");
    fs::rename(doc + "/pkg/aux.gz", doc + "/pkg/aux-files.gz");
    fs::remove(doc + "/pkg/gone");
    ASSERT_EQ(0, chmod((doc + "/pkg/ok.txt").c_str(), 0444));
    const e2e::ToolOutcome built = BuildInstaller(folders, doc);
    ASSERT_EQ(0, built.exitCode) << built.errors;
    const e2e::WineOutcome outcome = RunSetup(folders, "/S /DIR=" + folders.winDir + "doc-installed");
    ASSERT_EQ(0, outcome.exitCode) << outcome.Describe();
    const Tree source = Snapshot(doc);
    const Tree installed = Snapshot(folders.unixDir + "/doc-installed");
    EXPECT_EQ(source, installed) << "source:\n" << Describe(source) << "installed:\n" << Describe(installed);
    struct stat info;
    ASSERT_EQ(0, stat((folders.unixDir + "/doc-installed/pkg/ok.txt").c_str(), &info));
    EXPECT_EQ(0u, info.st_mode & 0222) << "read-only, as Wine keeps it";
    chmod((doc + "/pkg/ok.txt").c_str(), 0644);
    chmod((folders.unixDir + "/doc-installed/pkg/ok.txt").c_str(), 0644);
}

// A refused command line still reaches the log that it names, even after the refused option.
TEST(RuntimeE2E, ARefusedLineIsToldInTheLogItNames) {
    e2e::CaseFolders folders("runtime_refused_log");
    ASSERT_EQ(0, BuildInstaller(folders, OneFileArchive(folders)).exitCode);
    const e2e::WineOutcome outcome = RunSetup(folders, "/S /quiet /LOG=" + folders.winDir + "log.txt");
    EXPECT_EQ(87, outcome.exitCode) << outcome.Describe();
    const std::string log = testfiles::ReadFileText(folders.unixDir + "/log.txt");
    EXPECT_NE(std::string::npos, log.find("The option /quiet is not known.")) << log;
    EXPECT_NE(std::string::npos, log.find("exit code 87")) << log;
}

}  // namespace
