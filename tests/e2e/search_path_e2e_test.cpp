// The loader's library search path under Wine: a library planted beside the installer, in
// what would be the user's download folder, under the name of a system library that
// something in the process loads by name, is not the one loaded, even where Wine is told to
// prefer a native library over its own as Windows always does.
#include "writer/installer_writer.h"
#include "tests/support/test_files.h"
#include "wine_harness.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return (char)std::tolower(c); });
    return text;
}

TEST(SearchPathE2E, ALibraryPlantedBesideTheInstallerIsNotLoadedByName) {
    e2e::CaseFolders folders("planted_beside");
    writer::InputFile runtime;
    runtime.data = testfiles::RequireFileBytes(e2e::Win32File("qelrt_report.dll"));
    writer::InstallerOptions options;
    options.hasSeed = true;
    options.seed = 18;
    testfiles::WriteFileBytes(folders.InstallerUnix(),
                              writer::WriteInstaller(testfiles::RequireFileBytes(e2e::Win32File("loader.exe")), runtime,
                                                     {}, options, nullptr));
    const std::string planted = folders.unixDir + "/dwmapi.dll";
    testfiles::WriteFileBytes(planted, testfiles::RequireFileBytes(e2e::Win32File("qelplant.dll")));

    e2e::WineOutcome outcome =
        e2e::RunInstaller(folders, e2e::Utf16("\"" + folders.InstallerWin() + "\" /S"), 0,
                          {{"WINEDLLOVERRIDES", "mscoree,mshtml=;dwmapi=n,b"}, {"QEL_LOAD_BY_NAME", "dwmapi.dll"}});

    EXPECT_EQ(outcome.exitCode, 0) << outcome.Describe();
    ASSERT_TRUE(outcome.hasReport) << outcome.Describe();
    EXPECT_EQ(outcome.report["byname_error"], "0") << outcome.Describe();
    EXPECT_EQ(Lower(outcome.report["byname_path"]), "c:\\windows\\system32\\dwmapi.dll") << outcome.Describe();
    EXPECT_TRUE(testfiles::FileExists(planted));
    EXPECT_TRUE(folders.TmpEntries().empty()) << "left in TMP: " << folders.TmpEntries().front();
}

}  // namespace
