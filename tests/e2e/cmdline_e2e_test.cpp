// Build-time texts under Wine: installers made by `qelpack build` with --args and --tail
// hand the runtime exactly the composed line: the prefix, a blank, the version text, a
// blank, the tail text, a blank, the user arguments, and then ` /d:"<own path>"`. The line
// is compared unit by unit through the runtime's cmdline_hex.
#include "wine_harness.h"

#include <gtest/gtest.h>

namespace {

using e2e::CaseFolders;
using e2e::Utf16;
using e2e::WineOutcome;

struct LineCase {
    const char* name;
    const char* args;          // --args TEXT; nullptr: none
    const char* tail;          // --tail TEXT; nullptr: none
    const char* tailEncoding;  // --tail-encoding
    const char* line;          // the installer's command line; {self} is its own path
    const char* expected;      // what the runtime receives
};

void PrintTo(const LineCase& c, std::ostream* out) { *out << c.name; }

const LineCase LINE_CASES[] = {
    {"args_quoted_token", "/A", nullptr, nullptr,
     "\"{self}\" /S",
     "\"{self}\"  /A  /S /d:\"{self}\""},
    {"args_non_ascii", "/A=\xC3\xA9t\xC3\xA9", nullptr, nullptr,
     "{self} /S",
     "{self}  /A=\xC3\xA9t\xC3\xA9  /S /d:\"{self}\""},
    {"tail_ansi_quoted_token", nullptr, "/T=\xC3\xA9", "ansi",
     "\"{self}\" /S \"x y\"",
     "\"{self}\"   /T=\xC3\xA9 /S \"x y\" /d:\"{self}\""},
    {"tail_utf8_unquoted_token_tabs", nullptr, "/T=\xC3\xA9\xE2\x82\xAC", "utf8",
     "{self}\t/S\t/Q",
     "{self}\t  /T=\xC3\xA9\xE2\x82\xAC /S\t/Q /d:\"{self}\""},
    // A character outside the BMP travels as its surrogate pair.
    {"tail_utf16_quoted_token_quotes", nullptr, "/T=\xC3\xA9\xF0\x9F\x98\x80", "utf16",
     "\"{self}\"\t\t/S \"a\\\"b\"",
     "\"{self}\"\t\t  /T=\xC3\xA9\xF0\x9F\x98\x80 /S \"a\\\"b\" /d:\"{self}\""},
    {"both_utf8_unquoted_token", "/A=\xC3\xA9", "/T=\"x y\"", "utf8",
     "{self} \"quoted arg\"\t'apos'",
     "{self}  /A=\xC3\xA9 /T=\"x y\" \"quoted arg\"\t'apos' /d:\"{self}\""},
    {"both_ansi_no_user_arguments", "/A", "/T=\xC3\xA9", "ansi",
     "\"{self}\"",
     "\"{self}\" /A /T=\xC3\xA9  /d:\"{self}\""},
    {"both_utf16_apostrophe_token", "/A", "/B", "utf16",
     "'{self}' /S",
     "'{self}'  /A /B /S /d:\"{self}\""},
};

class LineE2E : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineE2E, RuntimeReceivesExactlyTheComposedLine) {
    const LineCase& c = GetParam();
    CaseFolders folders(c.name);
    std::vector<std::string> arguments = {"build", "--loader", e2e::Win32File("loader.exe"),
                                          "--runtime", e2e::Win32File("qelrt_report.dll"),
                                          "--seed", "11", "-o", folders.InstallerUnix()};
    if (c.args != nullptr) {
        arguments.insert(arguments.end(), {"--args", c.args});
    }
    if (c.tail != nullptr) {
        arguments.insert(arguments.end(), {"--tail", c.tail, "--tail-encoding", c.tailEncoding});
    }
    e2e::ToolOutcome built = e2e::RunQelpack(folders, arguments);
    ASSERT_EQ(built.exitCode, 0) << built.errors;

    WineOutcome outcome = e2e::RunInstaller(folders, Utf16(e2e::WithOwnPath(folders, c.line)), 3);

    EXPECT_EQ(outcome.exitCode, 3) << outcome.Describe();
    ASSERT_TRUE(outcome.hasReport) << outcome.Describe();
    // Compared as UTF-16 units; printed as UTF-8.
    const std::u16string expected = Utf16(e2e::WithOwnPath(folders, c.expected));
    EXPECT_EQ(outcome.ReportedLine(), expected)
        << "received: " << e2e::Utf8(outcome.ReportedLine()) << "\nexpected: " << e2e::Utf8(expected);
    EXPECT_TRUE(folders.TmpEntries().empty()) << "left in TMP: " << folders.TmpEntries().front();
}

INSTANTIATE_TEST_SUITE_P(BuildTimeTexts, LineE2E, ::testing::ValuesIn(LINE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
