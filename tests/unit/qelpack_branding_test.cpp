// qelpack build's branding options as users give them: the built tool in a child process,
// a branded installer that list shows and verify passes, and each bad option value or
// icon with its message and exit status and nothing written.
#include "installer_fixture.h"
#include "qelpack_runner.h"
#include "tests/support/icon_fixture.h"
#include "tests/support/test_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using qelpackrunner::ToolRun;

// Drives the tool's build, list and verify commands from a fresh folder per test. SetUp must put
// the loader, runtime and icon there first, because Build names them by relative paths, and Qel
// runs the tool against that same folder. Tests then compare exit status, captured output and the
// files left behind. The refusal suite derives from the same fixture and takes its options,
// expected status and expected message from a table.
class QelpackBranding : public ::testing::Test {
protected:
    void SetUp() override {
        dir = qelpackrunner::MakeTestFolder("branding-");
        qelpackrunner::WriteBuildInputs(dir, 0, 0);
        testfiles::WriteFileBytes(dir + "/brand.ico", iconfixture::IconFile({16, 32}, true));
    }

    ToolRun Qel(const std::vector<std::string>& args) { return qelpackrunner::RunQelpack(args, dir); }

    ToolRun Build(const std::vector<std::string>& extra) {
        std::vector<std::string> args = {"build", "--loader", "loader.exe", "--runtime", "runtime.dll", "--seed", "1",
                                         "-o", "out.exe"};
        // The extra options follow the fixed ones, so a test passes just what it is about and the
        // output stays out.exe, the name the checks look for.
        args.insert(args.end(), extra.begin(), extra.end());
        return Qel(args);
    }

    std::string dir;
};

TEST_F(QelpackBranding, BrandedInstallerListsItsStringsAndVerifies) {
    // Text outside ASCII is spelled as UTF-8 bytes. A hex escape runs on through every hex digit
    // after it, so these work because a 't' and a space follow; a letter from a to f there would
    // change the byte.
    const ToolRun built = Build({"--product-name", "Acme \xC3\x89tude", "--product-version", "3.1.4.15", "--company",
                                 "Acme", "--description", "Acme setup", "--copyright", "\xC2\xA9 Acme",
                                 "--file-version", "2.7.1.8", "--icon", "brand.ico", "--args", "/S"});
    ASSERT_EQ(0, built.status) << built.err;
    const ToolRun listed = Qel({"list", "out.exe"});
    ASSERT_EQ(0, listed.status) << listed.err;
    // The version numbers are expected twice, as strings and in the fixed block, since one option
    // has to fill both places. Each entry ends with its newline, so extra text at the end of a
    // line fails the match.
    for (const char* line : {"version resource ProductName: \"Acme \xC3\x89tude\"\n",
                             "version resource ProductVersion: \"3.1.4.15\"\n", "version resource CompanyName: \"Acme\"\n",
                             "version resource FileDescription: \"Acme setup\"\n",
                             "version resource LegalCopyright: \"\xC2\xA9 Acme\"\n",
                             "version resource FileVersion: \"2.7.1.8\"\n",
                             "fixed versions: product 3.1.4.15, file 2.7.1.8\n",
                             "version resource Arguments: \"/S\" (room of 64 UTF-16 units)\n"}) {
        EXPECT_NE(std::string::npos, listed.out.find(line)) << line << "\n" << listed.out;
    }
    const ToolRun json = Qel({"list", "--json", "out.exe"});
    EXPECT_NE(std::string::npos, json.out.find("\"CompanyName\":\"Acme\"")) << json.out;
    EXPECT_NE(std::string::npos, json.out.find("\"fixedProductVersion\":\"3.1.4.15\"")) << json.out;
    const ToolRun verified = Qel({"verify", "out.exe"});
    EXPECT_EQ(0, verified.status) << verified.err;
}

TEST_F(QelpackBranding, AnIconNamedAsTheOutputIsRefusedAndKeptAsItWas) {
    // A valid icon, so the refusal can come from the clash of names and not from the file's
    // format.
    const auto icon = iconfixture::IconFile({16});
    testfiles::WriteFileBytes(dir + "/out.exe", icon);
    const ToolRun run = Build({"--icon", "out.exe"});
    EXPECT_EQ(1, run.status);
    EXPECT_NE(std::string::npos, run.err.find("is also the --icon input")) << run.err;
    // Compares the whole content, because an output opened for writing before the check would
    // already have emptied the user's icon.
    EXPECT_EQ(icon, testfiles::ReadFileBytes(dir + "/out.exe"));
}

// One refused build. The name becomes part of the test's name, so it must be unique and made of
// letters and digits, and message is a part of the expected error text, not all of it. In the
// table, status 2 goes with a bad value on the command line and status 1 with an icon file that
// cannot be used.
struct BadOption {
    const char* name;
    std::vector<std::string> options;
    int status;
    const char* message;
};

class QelpackBrandingRefusal : public QelpackBranding, public ::testing::WithParamInterface<BadOption> {};

TEST_P(QelpackBrandingRefusal, SaysWhatIsWrongAndWritesNothing) {
    const BadOption& c = GetParam();
    // The case's name selects this setup, so the two must be renamed together; without text.ico
    // the run would meet a missing file instead of one with the wrong content.
    if (std::string(c.name) == "iconNotAnIcon") testfiles::WriteFileText(dir + "/text.ico", "not an icon at all");
    const ToolRun run = Build(c.options);
    EXPECT_EQ(c.status, run.status) << run.err;
    EXPECT_NE(std::string::npos, run.err.find(c.message)) << run.err;
    EXPECT_FALSE(testfiles::FileExists(dir + "/out.exe"));
}

// The values sit just past a limit: five version parts where four are allowed, 65536 where 65535
// is the largest, and "\xC3", which opens a two-byte UTF-8 sequence that never gets its second
// byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, QelpackBrandingRefusal,
    ::testing::Values(
        BadOption{"productVersionFiveParts", {"--product-version", "1.2.3.4.5"}, 2,
                  "--product-version: malformed version '1.2.3.4.5' (expected one to four parts A[.B[.C[.D]]], each "
                  "0 to 65535)"},
        BadOption{"fileVersionTooLarge", {"--file-version", "1.2.3.65536"}, 2, "qelpack build: --file-version: malformed version"},
        BadOption{"emptyCompany", {"--company", ""}, 2, "option --company needs a value"},
        BadOption{"iconMissing", {"--icon", "none.ico"}, 1, "none.ico"},
        BadOption{"iconNotAnIcon", {"--icon", "text.ico"}, 1, "qelpack: text.ico: not an icon file"},
        BadOption{"companyNotUtf8", {"--company", "\xC3"}, 2, "qelpack build: --company text is not valid UTF-8"}),
    [](const ::testing::TestParamInfo<BadOption>& info) { return std::string(info.param.name); });

}  // namespace
