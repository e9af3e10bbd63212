// The round trip's last leg: an installer that the qelpack tool builds with an archive runs
// under Wine, with the demo runtime (qelrt_demo.dll), which reports what it received.
#include "tests/support/test_files.h"
#include "wine_harness.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

TEST(QelpackE2E, InstallerBuiltWithAnArchiveRunsUnderWine) {
    e2e::CaseFolders folders("qelpack_archive");
    const std::string archive = folders.unixDir + "/archive";
    std::filesystem::create_directories(archive + "/docs");
    testfiles::WriteFileBytes(archive + "/readme.txt", {'h', 'e', 'l', 'l', 'o', '\n'});
    testfiles::WriteFileBytes(archive + "/docs/empty.txt", {});
    std::vector<uint8_t> large(300000);
    for (size_t i = 0; i < large.size(); ++i) large[i] = (uint8_t)(i * 7 + i / 4096);
    testfiles::WriteFileBytes(archive + "/docs/data.bin", large);

    e2e::ToolOutcome built = e2e::RunQelpack(
        folders, {"build", "--loader", e2e::Win32File("loader.exe"), "--runtime", e2e::Win32File("qelrt_demo.dll"),
                  "--archive", archive, "--args", "/A", "-o", folders.InstallerUnix()});
    ASSERT_EQ(built.exitCode, 0) << built.errors;

    e2e::WineOutcome outcome =
        e2e::RunInstaller(folders, e2e::Utf16(e2e::WithOwnPath(folders, "\"{self}\" /S")), 0);

    EXPECT_EQ(outcome.exitCode, 0) << outcome.Describe();
    const std::string line = e2e::WithOwnPath(folders, "\"{self}\"  /A  /S /d:\"{self}\"");
    ASSERT_EQ(outcome.debugMessages.size(), 1u) << outcome.Describe();
    EXPECT_EQ(outcome.debugMessages[0], "received: " + line + "\n");
    EXPECT_TRUE(folders.TmpEntries().empty()) << "left in TMP: " << folders.TmpEntries().front();
}

}  // namespace
