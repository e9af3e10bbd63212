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

// One case's folders, made empty when the case starts: the installer and the report live in
// C:\qelcase\<name>\, the temporary directory the loader is given is C:\qeltmp\<name>\.
struct CaseFolders {
    explicit CaseFolders(const std::string& name);

    std::string unixDir, winDir;  // winDir and winTmp end with a backslash
    std::string unixTmp, winTmp;

    std::string InstallerUnix() const { return unixDir + "/setup.exe"; }
    std::string InstallerWin() const { return winDir + "setup.exe"; }
    std::string ReportUnix() const { return unixDir + "/wine-report.txt"; }
    std::string ReportWin() const { return winDir + "wine-report.txt"; }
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

typedef std::vector<std::pair<std::string, std::string>> Environment;

// Runs the case's setup.exe through qel-launch.exe with commandLine as its exact command
// line, TMP and TEMP set to the case's temporary directory, and the test runtime told to
// report to the case's report file and to return runtimeResult. extra adds to or replaces
// the variables Wine runs with; runName names the run's output and report files in the
// case's folder, so that runs at the same time keep theirs apart.
WineOutcome RunInstaller(const CaseFolders& folders, const std::u16string& commandLine,
                         unsigned runtimeResult = 0, const Environment& extra = {},
                         const std::string& runName = "wine");

// The same for another program of the case (programWin, a Windows path), such as the
// uninstaller an installation left.
WineOutcome RunProgram(const CaseFolders& folders, const std::string& programWin, const std::u16string& commandLine,
                       unsigned runtimeResult = 0, const Environment& extra = {},
                       const std::string& runName = "wine");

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

// The pattern with every "{temp}" standing for the case's temporary file name: the
// directory, the private folder Qel<8 digits>.tmp and the file Qel<8 digits>.dll, with the
// same eight upper-case hexadecimal digits.
::testing::AssertionResult MatchesWithTempPath(const std::string& actual,
                                               const std::string& pattern,
                                               const std::string& winTmp);
// The length of such a temporary file name at offset at of text, or 0 when there is none.
size_t TempPathLength(const std::string& text, size_t at, const std::string& winTmp);

}  // namespace e2e
