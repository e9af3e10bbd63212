// A branded installer under Wine: with every branding option and a new icon group, the
// rebuilt resource section still gives the loader its Arguments text and the tail block,
// and the runtime receives exactly the line an unbranded installer gives it.
#include "tests/support/icon_fixture.h"
#include "tests/support/test_files.h"
#include "wine_harness.h"

#include <gtest/gtest.h>

namespace {

TEST(BrandingE2E, BrandedInstallerHandsTheRuntimeTheComposedLine) {
    e2e::CaseFolders folders("branding");
    const std::string icon = folders.unixDir + "/brand.ico";
    testfiles::WriteFileBytes(icon, iconfixture::IconFile({16, 32, 48, 256}, true));
    e2e::ToolOutcome built = e2e::RunQelpack(
        folders, {"build", "--loader", e2e::Win32File("loader.exe"), "--runtime", e2e::Win32File("qelrt_report.dll"),
                  "--seed", "5", "--args", "/A=\xC3\xA9", "--tail", "/T", "--product-name", "Acme \xC3\x89tude",
                  "--product-version", "3.1.4.15", "--company", "Acme", "--description", "Acme setup",
                  "--copyright", "\xC2\xA9 Acme", "--file-version", "2.7.1.8", "--icon", icon, "-o",
                  folders.InstallerUnix()});
    ASSERT_EQ(built.exitCode, 0) << built.errors;

    e2e::WineOutcome outcome = e2e::RunInstaller(folders, e2e::Utf16(e2e::WithOwnPath(folders, "\"{self}\" /S")), 4);

    EXPECT_EQ(outcome.exitCode, 4) << outcome.Describe();
    ASSERT_TRUE(outcome.hasReport) << outcome.Describe();
    const std::u16string expected = e2e::Utf16(e2e::WithOwnPath(folders, "\"{self}\"  /A=\xC3\xA9 /T /S /d:\"{self}\""));
    EXPECT_EQ(outcome.ReportedLine(), expected)
        << "received: " << e2e::Utf8(outcome.ReportedLine()) << "\nexpected: " << e2e::Utf8(expected);
    EXPECT_TRUE(folders.TmpEntries().empty()) << "left in TMP: " << folders.TmpEntries().front();
}

}  // namespace
