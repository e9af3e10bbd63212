// Signed installers under Wine: built with a tail block and signed by osslsigncode with a
// throwaway certificate, an installer hands the runtime no tail text (the signature stands
// after the block); after `qelpack tag` the runtime receives the tail again and osslsigncode
// still verifies the signature. And build, given the win32 build's real files as --runtime,
// takes the runtime library and refuses the loader and a library without the entry point.
#include "wine_harness.h"

#include "tests/support/test_files.h"
#include "host/bytes.h"
#include "host/pe_resource.h"
#include "host/version_info.h"

#include <gtest/gtest.h>

namespace {

using e2e::CaseFolders;
using e2e::Utf16;
using e2e::WineOutcome;

// A command in the case's folder, its output in files named by what; its exit status.
int RunIn(const CaseFolders& folders, const std::string& what, const std::vector<std::string>& argv,
          std::string* output = nullptr) {
    const std::string out = folders.unixDir + "/" + what + ".out";
    const int status = e2e::RunProcess(argv, {}, out, folders.unixDir + "/" + what + ".err");
    if (output != nullptr) *output = testfiles::ReadFileText(out) + testfiles::ReadFileText(folders.unixDir + "/" + what + ".err");
    return status;
}

// The IMAGE_DLLCHARACTERISTICS_* of a PE file (0 when it has no PE header to read).
unsigned DllCharacteristics(const std::string& path) {
    const std::vector<uint8_t> data = testfiles::RequireFileBytes(path);
    if (data.size() < 0x40) return 0;
    const size_t pe = data[0x3C] | data[0x3D] << 8 | data[0x3E] << 16 | (size_t)data[0x3F] << 24;
    const size_t at = pe + 24 + 70;
    return at + 2 <= data.size() ? (unsigned)(data[at] | data[at + 1] << 8) : 0;
}

struct TagCase {
    const char* name;
    const char* encoding;
    const char* text;  // UTF-8
};

void PrintTo(const TagCase& c, std::ostream* out) { *out << c.name; }

const TagCase TAG_CASES[] = {
    {"signed_tag_ansi", "ansi", "/T=\xC3\xA9"},
    {"signed_tag_utf8", "utf8", "/T=\xC3\xA9\xE2\x82\xAC"},
    {"signed_tag_utf16", "utf16", "/T=\xC3\xA9\xF0\x9F\x98\x80"},
};

class SignedE2E : public ::testing::TestWithParam<TagCase> {};

TEST_P(SignedE2E, TheRuntimeReceivesTheTailOfATaggedSignedInstaller) {
    const TagCase& c = GetParam();
    CaseFolders folders(c.name);
    const std::string dir = folders.unixDir;
    const std::string built = dir + "/built.exe";
    e2e::ToolOutcome build = e2e::RunQelpack(
        folders, {"build", "--loader", e2e::Win32File("loader.exe"), "--runtime", e2e::Win32File("qelrt_report.dll"),
                  "--seed", "5", "--tail", c.text, "--tail-encoding", c.encoding, "-o", built});
    ASSERT_EQ(0, build.exitCode) << build.errors;
    std::string said;
    ASSERT_EQ(0, RunIn(folders, "openssl",
                       {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/key.pem",
                        "-out", dir + "/cert.pem", "-days", "30", "-subj", "/CN=Qel throwaway test signer"},
                       &said))
        << said;
    ASSERT_EQ(0, RunIn(folders, "sign",
                       {"osslsigncode", "sign", "-certs", dir + "/cert.pem", "-key", dir + "/key.pem", "-n", "Qel",
                        "-in", built, "-out", folders.InstallerUnix()},
                       &said))
        << said;

    // Building and signing keep the loader's image flags, no SEH handlers and Terminal
    // Server aware among them.
    const unsigned flags = DllCharacteristics(e2e::Win32File("loader.exe"));
    EXPECT_EQ(0x8400u, flags & 0x8400u);
    EXPECT_EQ(flags, DllCharacteristics(built));
    EXPECT_EQ(flags, DllCharacteristics(folders.InstallerUnix()));

    const std::string line = "\"{self}\" /S \"x y\"";
    const std::u16string withTail =
        Utf16(e2e::WithOwnPath(folders, std::string("\"{self}\"   ") + c.text + " /S \"x y\" /d:\"{self}\""));

    // Signed as built: the signature hides the block.
    WineOutcome hidden = e2e::RunInstaller(folders, Utf16(e2e::WithOwnPath(folders, line)), 0, {}, "hidden");
    EXPECT_EQ(0, hidden.exitCode) << hidden.Describe();
    ASSERT_TRUE(hidden.hasReport) << hidden.Describe();
    EXPECT_EQ(std::string::npos, e2e::Utf8(hidden.ReportedLine()).find("/T=")) << e2e::Utf8(hidden.ReportedLine());
    e2e::ToolOutcome verified = e2e::RunQelpack(folders, {"verify", folders.InstallerUnix()});
    EXPECT_EQ(1, verified.exitCode);
    EXPECT_NE(std::string::npos, verified.errors.find("qelpack tag")) << verified.errors;

    e2e::ToolOutcome tagged =
        e2e::RunQelpack(folders, {"tag", folders.InstallerUnix(), "--tail", c.text, "--tail-encoding", c.encoding});
    ASSERT_EQ(0, tagged.exitCode) << tagged.errors;
    EXPECT_EQ(flags, DllCharacteristics(folders.InstallerUnix()));
    EXPECT_EQ(0, RunIn(folders, "osslsigncode-verify",
                       {"osslsigncode", "verify", "-CAfile", dir + "/cert.pem", "-in", folders.InstallerUnix()}, &said))
        << said;
    verified = e2e::RunQelpack(folders, {"verify", folders.InstallerUnix()});
    EXPECT_EQ(0, verified.exitCode) << verified.errors;
    EXPECT_NE(std::string::npos, verified.output.find("), signed, a tail block (outside the signature)\n")) << verified.output;

    WineOutcome outcome = e2e::RunInstaller(folders, Utf16(e2e::WithOwnPath(folders, line)), 3, {}, "tagged");
    EXPECT_EQ(3, outcome.exitCode) << outcome.Describe();
    ASSERT_TRUE(outcome.hasReport) << outcome.Describe();
    EXPECT_EQ(outcome.ReportedLine(), withTail)
        << "received: " << e2e::Utf8(outcome.ReportedLine()) << "\nexpected: " << e2e::Utf8(withTail);
    EXPECT_TRUE(folders.TmpEntries().empty()) << "left in TMP: " << folders.TmpEntries().front();
}

INSTANTIATE_TEST_SUITE_P(Signing, SignedE2E, ::testing::ValuesIn(TAG_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

struct RuntimeFile {
    const char* name;
    const char* file;     // in the win32 build
    int status;
    const char* message;  // a part of build's message; empty for none
};

void PrintTo(const RuntimeFile& c, std::ostream* out) { *out << c.name; }

const RuntimeFile RUNTIME_FILES[] = {
    {"runtime_report", "qelrt_report.dll", 0, ""},
    {"runtime_is_the_loader", "loader.exe", 1, "not usable as --runtime: an executable, not a DLL"},
    {"runtime_without_entry", "qelrt_noexport.dll", 1,
     "not usable as --runtime: a DLL that does not export _QelMainW@8, the entry point the loader calls"},
};

class RuntimeFileE2E : public ::testing::TestWithParam<RuntimeFile> {};

TEST_P(RuntimeFileE2E, BuildJudgesTheWin32BuildsFiles) {
    const RuntimeFile& c = GetParam();
    CaseFolders folders(c.name);
    e2e::ToolOutcome build =
        e2e::RunQelpack(folders, {"build", "--loader", e2e::Win32File("loader.exe"), "--runtime",
                                  e2e::Win32File(c.file), "-o", folders.InstallerUnix()});
    EXPECT_EQ(c.status, build.exitCode) << build.errors;
    EXPECT_NE(std::string::npos, build.errors.find(c.message)) << build.errors;
    EXPECT_EQ(c.status == 0, testfiles::FileExists(folders.InstallerUnix()));
}

INSTANTIATE_TEST_SUITE_P(Runtimes, RuntimeFileE2E, ::testing::ValuesIn(RUNTIME_FILES),
                         [](const auto& info) { return std::string(info.param.name); });

// The real loader's own sections, each with one changed byte (and its name with one), fail
// verify through the checksum, as they fail python3-pefile's checksum check.
TEST(ChecksumE2E, AChangedByteInAnyOfTheLoadersSectionsFailsVerify) {
    CaseFolders folders("checksum_own_sections");
    e2e::ToolOutcome build =
        e2e::RunQelpack(folders, {"build", "--loader", e2e::Win32File("loader.exe"), "--runtime",
                                  e2e::Win32File("qelrt_report.dll"), "--seed", "3", "-o", folders.InstallerUnix()});
    ASSERT_EQ(0, build.exitCode) << build.errors;
    const std::vector<uint8_t> good = testfiles::RequireFileBytes(folders.InstallerUnix());
    const std::vector<uint8_t> loader = testfiles::RequireFileBytes(e2e::Win32File("loader.exe"));
    pe::PeImage image;
    std::string error;
    ASSERT_TRUE(pe::ReadWholePeImage(loader, image, error)) << error;
    ASSERT_GE(image.sections.size(), 4u);
    const std::string damaged = folders.unixDir + "/damaged.exe";
    for (const pe::PeSection& section : image.sections) {
        for (const size_t at : {static_cast<size_t>(section.pointerToRawData + section.sizeOfRawData / 2),
                                section.headerOffset + 1}) {
            std::vector<uint8_t> file = good;
            file.at(at) ^= 0x08;
            testfiles::WriteFileBytes(damaged, file);
            e2e::ToolOutcome verified = e2e::RunQelpack(folders, {"verify", damaged});
            EXPECT_EQ(1, verified.exitCode) << section.name << " at " << at;
            EXPECT_NE(std::string::npos, verified.errors.find("the PE checksum says")) << verified.errors;
            std::string said;
            EXPECT_EQ(3, RunIn(folders, "pefile",
                               {"/usr/bin/python3", "-c",
                                "import pefile, sys; sys.exit(0 if pefile.PE(sys.argv[1]).verify_checksum() else 3)",
                                damaged},
                               &said))
                << said;
        }
    }
}

}  // namespace
