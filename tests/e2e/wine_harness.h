// The host side of the Wine suite: each case's folders on the prefix's drive C, one run of
// an installer through qel-launch.exe with an exact command line and its own TMP, and the
// readings of what that run left: exit code, the loader's debugger messages (decoded from
// Wine's +debugstr trace), the test runtime's report and the files left in TMP.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

// Files of the win32 build (loader.exe, the test runtimes, qel-launch.exe).
std::string Win32File(const std::string& name);
// The qelpack tool of this build.
std::string QelpackPath();

std::vector<uint8_t> ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);

// One case's folders, made empty when the case starts: the installer and the report live in
// C:\qelcase\<name>\, the temporary directory the loader is given is C:\qeltmp\<name>\.
struct CaseFolders {
    explicit CaseFolders(const std::string& name);

    std::string unixDir, winDir;  // winDir and winTmp end with a backslash
    std::string unixTmp, winTmp;

    std::string InstallerUnix() const { return unixDir + "/setup.exe"; }
    std::string InstallerWin() const { return winDir + "setup.exe"; }
    std::string ReportUnix() const { return unixDir + "/report.txt"; }
    std::string ReportWin() const { return winDir + "report.txt"; }
    // Names of whatever the run left in its temporary directory.
    std::vector<std::string> TmpEntries() const;
};

struct WineOutcome {
    int exitCode = -1;                        // the installer's, passed on by qel-launch
    std::vector<std::string> debugMessages;   // every OutputDebugStringA text, decoded
    bool hasReport = false;
    std::map<std::string, std::string> report;
    std::string stderrText;                   // for failure messages

    // The command line the runtime received, exactly, from cmdline_hex.
    std::u16string ReportedLine() const;
    std::string Describe() const;
};

// Runs the case's setup.exe through qel-launch.exe with commandLine as its exact command
// line, TMP and TEMP set to the case's temporary directory, and the test runtime told to
// report to the case's report file and to return runtimeResult.
// locale is Wine's LC_ALL: "C" pins the ANSI code page to 1252; Unix file names that are
// not ASCII need a UTF-8 locale.
WineOutcome RunInstaller(const CaseFolders& folders, const std::u16string& commandLine,
                         unsigned runtimeResult = 0, const std::string& locale = "C");

struct ToolOutcome {
    int exitCode = -1;
    std::string output;  // stdout
    std::string errors;  // stderr
};

// Runs the qelpack tool with the arguments, its output in the case's folder.
ToolOutcome RunQelpack(const CaseFolders& folders, const std::vector<std::string>& arguments);

// Every "{self}" in text replaced by the installer's Windows path.
std::string WithOwnPath(const CaseFolders& folders, const std::string& text);

// Runs a host program with its output in files; returns its exit status (-1 when it did not
// exit normally).
int RunProcess(const std::vector<std::string>& argv,
               const std::vector<std::pair<std::string, std::string>>& environment,
               const std::string& stdoutPath, const std::string& stderrPath);

// The texts of the OutputDebugStringA lines of a +debugstr trace, with Wine's escapes
// (\n, \t, \r, \", \\, \xNN) undone.
std::vector<std::string> DecodeDebugTrace(const std::string& trace);

std::u16string Utf16(const std::string& utf8);
std::string Utf8(const std::u16string& text);
std::u16string FromHexUnits(const std::string& hex);

// The pattern with every "{temp}" standing for the case's temporary file name, the
// directory followed by Qel, eight upper-case hexadecimal digits and .dll.
::testing::AssertionResult MatchesWithTempPath(const std::string& actual,
                                               const std::string& pattern,
                                               const std::string& winTmp);

}  // namespace e2e
