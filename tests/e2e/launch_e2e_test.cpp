// The loader under Wine: installers made by the installer writer run through qel-launch.exe,
// and each run is judged by its exit code, the loader's message, the test runtime's report
// and the temporary directory it leaves behind.
#include "package/format.h"
#include "writer/installer_writer.h"
#include "writer/package_writer.h"
#include "host/bytes.h"
#include "host/pe_resource.h"
#include "host/version_info.h"
#include "tests/support/test_files.h"
#include "wine_harness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>

namespace {

using e2e::CaseFolders;
using e2e::RunInstaller;
using e2e::Utf16;
using e2e::WineOutcome;

// 2016-08-26 15:12:00.1234567 UTC: the runtime's last-write time, with 100 ns digits so
// that a loss of precision shows.
const uint64_t RUNTIME_WRITE_TIME = 131166979201234567ull;

FILETIME AsFileTime(uint64_t value) {
    return FILETIME{(DWORD)value, (DWORD)(value >> 32)};
}

writer::InputFile RuntimeInput(std::vector<uint8_t> data) {
    writer::InputFile file;
    file.data = std::move(data);
    file.creationTime = AsFileTime(RUNTIME_WRITE_TIME - 10000000ull);
    file.lastWriteTime = AsFileTime(RUNTIME_WRITE_TIME);
    return file;
}

writer::InputFile TestRuntime(const std::string& dllName) {
    return RuntimeInput(testfiles::RequireFileBytes(e2e::Win32File(dllName)));
}

std::vector<uint8_t> BuildInstaller(const writer::InputFile& runtime, writer::InstallerLayout* layout = nullptr) {
    writer::InstallerOptions options;
    options.hasSeed = true;
    options.seed = 7;
    return writer::WriteInstaller(testfiles::RequireFileBytes(e2e::Win32File("loader.exe")), runtime, {}, options,
                                  layout);
}

// The runtime line the loader composes when no build-time texts are set: the token and its
// blank, three separators, the user arguments and the /d: argument.
std::u16string LineWithOwnPath(const CaseFolders& folders, const std::string& userArguments) {
    const std::string self = folders.InstallerWin();
    return Utf16("\"" + self + "\"    " + userArguments + " /d:\"" + self + "\"");
}

// What every sound run of the report runtime shows with "/S" as the user's argument: exit
// code 0 and no message, the composed line, the system directory as the current directory,
// the file read-only and system with the packed time, and nothing left in TMP.
void ExpectSoundRun(const CaseFolders& folders, WineOutcome& outcome) {
    EXPECT_EQ(outcome.exitCode, 0) << outcome.Describe();
    EXPECT_TRUE(outcome.debugMessages.empty()) << outcome.Describe();
    ASSERT_TRUE(outcome.hasReport) << outcome.Describe();
    EXPECT_EQ(e2e::Utf8(outcome.ReportedLine()), e2e::Utf8(LineWithOwnPath(folders, "/S")));
    EXPECT_EQ(outcome.report["arg2"], "0");
    EXPECT_EQ(outcome.report["cwd"], "C:\\windows\\system32");
    EXPECT_TRUE(e2e::MatchesWithTempPath(outcome.report["self"], "{temp}", folders.winTmp));
    // Read-only and system as extracted; Wine adds the archive bit.
    EXPECT_EQ(std::strtoul(outcome.report["attributes"].c_str(), nullptr, 16), 0x25ul)
        << outcome.report["attributes"];
    EXPECT_EQ(outcome.report["lastwrite"], std::to_string(RUNTIME_WRITE_TIME));
    EXPECT_TRUE(folders.TmpEntries().empty()) << "left in TMP: " << folders.TmpEntries().front();
}

TEST(LaunchE2E, RuntimeGetsTheComposedLineInTheSystemDirectoryFromAReadOnlySystemFile) {
    CaseFolders folders("happy");
    testfiles::WriteFileBytes(folders.InstallerUnix(), BuildInstaller(TestRuntime("qelrt_report.dll")));

    WineOutcome outcome = RunInstaller(folders, Utf16("\"" + folders.InstallerWin() + "\" /S"), 0);

    ExpectSoundRun(folders, outcome);
}

// A runtime larger than the loader's 64 KiB input window and output chunk, packed and
// unpacked, so that the image's own decoder refills its input and writes many chunks.
TEST(LaunchE2E, RuntimeLargerThanOneChunkPackedAndUnpackedArrivesIntact) {
    const uint64_t CHUNK = 64 * 1024;
    CaseFolders folders("large");
    const writer::InputFile runtime = TestRuntime("qelrt_large.dll");
    writer::InstallerLayout layout;
    const std::vector<uint8_t> installer = BuildInstaller(runtime, &layout);
    PackageHeader stub;
    ASSERT_GE(installer.size(), layout.stubOffset + sizeof stub);
    std::memcpy(&stub, &installer[layout.stubOffset], sizeof stub);
    // The stub package holds the runtime's entry only: its stream is the packed runtime.
    ASSERT_GT(stub.packageSize, PACKAGE_STREAM_OFFSET);
    EXPECT_GT(stub.packageSize - PACKAGE_STREAM_OFFSET, CHUNK);
    EXPECT_GT(runtime.data.size(), CHUNK);
    testfiles::WriteFileBytes(folders.InstallerUnix(), installer);

    WineOutcome outcome = RunInstaller(folders, Utf16("\"" + folders.InstallerWin() + "\" /S"), 0);

    ExpectSoundRun(folders, outcome);
    EXPECT_EQ(outcome.report["block"], "intact") << outcome.Describe();
}

// The runtime's result is the exit code, whatever it is, 254 (the loader's own bad-image
// code) and codes past 255 included, and the file goes in every case.
class ExitCodeE2E : public ::testing::TestWithParam<unsigned> {};

TEST_P(ExitCodeE2E, RuntimeResultBecomesTheExitCode) {
    CaseFolders folders("exit" + std::to_string(GetParam()));
    testfiles::WriteFileBytes(folders.InstallerUnix(), BuildInstaller(TestRuntime("qelrt_report.dll")));

    WineOutcome outcome = RunInstaller(folders, Utf16(folders.InstallerWin()), GetParam());

    EXPECT_EQ(outcome.exitCode, (int)GetParam()) << outcome.Describe();
    EXPECT_TRUE(outcome.hasReport) << outcome.Describe();
    EXPECT_TRUE(outcome.debugMessages.empty()) << outcome.Describe();
    EXPECT_TRUE(folders.TmpEntries().empty());
}

INSTANTIATE_TEST_SUITE_P(Results, ExitCodeE2E, ::testing::Values(0u, 77u, 254u, 1223u),
                         [](const auto& info) { return "result" + std::to_string(info.param); });

TEST(LaunchE2E, SelfReferencingRuntimeIsReleasedAndDeleted) {
    CaseFolders folders("selfref");
    testfiles::WriteFileBytes(folders.InstallerUnix(), BuildInstaller(TestRuntime("qelrt_selfref.dll")));

    WineOutcome outcome = RunInstaller(folders, Utf16(folders.InstallerWin()), 0);

    EXPECT_EQ(outcome.exitCode, 0) << outcome.Describe();
    ASSERT_TRUE(outcome.hasReport) << outcome.Describe();
    EXPECT_EQ(outcome.report["selfref"], "1");
    // A reference left by the unload loop would keep the file mapped and undeletable.
    EXPECT_TRUE(folders.TmpEntries().empty()) << "left in TMP: " << folders.TmpEntries().front();
}

// ---- The loader's own failures -------------------------------------------------------

using Patch = std::function<void(std::vector<uint8_t>& file, const writer::InstallerLayout& layout)>;

void FlipByte(std::vector<uint8_t>& file, uint64_t at, uint8_t mask) { file.at(at) ^= mask; }

// Puts another package into .qelstub's raw data, zero-padded as the writer pads.
void ReplaceStubPackage(std::vector<uint8_t>& file, const writer::InstallerLayout& layout,
                        const std::vector<uint8_t>& package) {
    pe::PeImage image;
    std::string error;
    ASSERT_TRUE(pe::ReadWholePeImage(file, image, error)) << error;
    const pe::PeSection* stub = image.FindSection(STUB_SECTION_NAME);
    ASSERT_NE(stub, nullptr);
    ASSERT_LE(package.size(), stub->sizeOfRawData);
    std::fill(file.begin() + layout.stubOffset, file.begin() + layout.stubOffset + stub->sizeOfRawData, 0);
    std::copy(package.begin(), package.end(), file.begin() + layout.stubOffset);
}

// Makes .qelstub the last section and ends the file 40 bytes into its package: the reader
// meets the end of the file inside the package's 77-byte start.
void CutInsidePackageStart(std::vector<uint8_t>& file, const writer::InstallerLayout& layout) {
    const uint32_t keep = 40;
    pe::PeImage image;
    std::string error;
    ASSERT_TRUE(pe::ReadWholePeImage(file, image, error)) << error;
    const pe::PeSection* stub = image.FindSection(STUB_SECTION_NAME);
    const pe::PeSection* archive = image.FindSection(ARCHIVE_SECTION_NAME);
    ASSERT_NE(stub, nullptr);
    ASSERT_NE(archive, nullptr);
    ASSERT_EQ(archive, &image.sections.back());
    std::fill(file.begin() + archive->headerOffset,
              file.begin() + archive->headerOffset + pe::PE_SECTION_HEADER_SIZE, 0);
    pe::PutLe16(file, image.ntOffset + 6, (uint16_t)(image.sections.size() - 1));
    pe::PutLe32(file, stub->headerOffset + 16, keep);  // SizeOfRawData
    file.resize(layout.stubOffset + keep);
}

// A .qelstub package whose only entry has an id other than the runtime library's.
std::vector<uint8_t> PackageWithoutRuntimeEntry() {
    writer::Entry entry;
    entry.id = {0xFFFF0010u, 0xFFFFFFFFu};
    entry.data = testfiles::RequireFileBytes(e2e::Win32File("qelrt_report.dll"));
    entry.attributes = 5;
    writer::PackageOptions options;
    options.check0 = 0x12345678;
    std::vector<uint8_t> package;
    std::string error;
    EXPECT_TRUE(writer::WritePackage({entry}, options, package, error)) << error;
    return package;
}

struct FailureCase {
    const char* name;
    const char* runtime;     // test runtime packed as QEL.DLL; nullptr: the bare loader image
    Patch patch;             // damage done to the finished installer
    int exitCode;
    const char* message;     // "{temp}" is the temporary file's path
};

const std::vector<uint8_t> NOT_A_DLL = [] {
    std::string text;
    for (int i = 0; i < 40; ++i) text += "This is a text file, not a library.\r\n";
    return std::vector<uint8_t>(text.begin(), text.end());
}();

const FailureCase FAILURE_CASES[] = {
    {"no_stub_section", nullptr, nullptr, 254, "Executable has no .qelstub section\n"},
    {"wrong_magic", "qelrt_report.dll",
     [](auto& file, const auto& layout) { FlipByte(file, layout.stubOffset + 16, 0xFF); }, 249,
     "Error 13 while extracting QEL.DLL to {temp}\n"},
    {"encrypted_check_fails", "qelrt_report.dll",
     [](auto& file, const auto& layout) {
         FlipByte(file, layout.stubOffset + 24, 0x01);  // PACKAGE_FLAG_ENCRYPTED
         FlipByte(file, layout.stubOffset + 68, 0x01);  // check1
     },
     249, "Error 6001 while extracting QEL.DLL to {temp}\n"},
    {"plain_check_fails", "qelrt_report.dll",
     [](auto& file, const auto& layout) { FlipByte(file, layout.stubOffset + 68, 0x01); }, 249,
     "Error 13 while extracting QEL.DLL to {temp}\n"},
    {"properties_byte_225", "qelrt_report.dll",
     [](auto& file, const auto& layout) { file.at(layout.stubOffset + 72) = 225; }, 249,
     "Error 1114 while extracting QEL.DLL to {temp}\n"},
    {"cut_inside_start", "qelrt_report.dll", CutInsidePackageStart, 249,
     "Error 38 while extracting QEL.DLL to {temp}\n"},
    {"no_runtime_entry", "qelrt_report.dll",
     [](auto& file, const auto& layout) { ReplaceStubPackage(file, layout, PackageWithoutRuntimeEntry()); },
     249, "Error 30 while extracting QEL.DLL to {temp}\n"},
    // A range-coded stream starts with a zero byte; anything else is refused at once.
    {"damaged_stream", "qelrt_report.dll",
     [](auto& file, const auto& layout) { file.at(layout.stubOffset + 77) = 0x80; }, 249,
     "Error 30 while extracting QEL.DLL to {temp}\n"},
    // Wine refuses a file that is no PE image with ERROR_BAD_EXE_FORMAT.
    {"runtime_not_a_dll", "", nullptr, 249, "Error 193 while loading QEL.DLL {temp}\n"},
    {"runtime_without_entry", "qelrt_noexport.dll", nullptr, 249,
     "Error 127 while retrieving entry point from {temp}\n"},
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class FailureE2E : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailureE2E, ReportsOnceExitsWithItsCodeAndLeavesNoFile) {
    const FailureCase& c = GetParam();
    CaseFolders folders(c.name);
    std::vector<uint8_t> installer;
    if (c.runtime == nullptr) {
        installer = testfiles::RequireFileBytes(e2e::Win32File("loader.exe"));
    } else {
        writer::InstallerLayout layout;
        installer = BuildInstaller(*c.runtime ? TestRuntime(c.runtime) : RuntimeInput(NOT_A_DLL), &layout);
        if (c.patch) {
            c.patch(installer, layout);
        }
    }
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    testfiles::WriteFileBytes(folders.InstallerUnix(), installer);

    WineOutcome outcome = RunInstaller(folders, Utf16("\"" + folders.InstallerWin() + "\" /S"), 0);

    EXPECT_EQ(outcome.exitCode, c.exitCode) << outcome.Describe();
    ASSERT_EQ(outcome.debugMessages.size(), 1u) << outcome.Describe();
    EXPECT_TRUE(e2e::MatchesWithTempPath(outcome.debugMessages[0], c.message, folders.winTmp));
    EXPECT_FALSE(outcome.hasReport) << "the runtime ran: " << outcome.Describe();
    EXPECT_TRUE(folders.TmpEntries().empty()) << "left in TMP: " << folders.TmpEntries().front();
}

INSTANTIATE_TEST_SUITE_P(LoaderFailures, FailureE2E, ::testing::ValuesIn(FAILURE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
