// The host side of the Wine suite: folders, runs and readings (see wine_harness.h).
#include "wine_harness.h"

#include "writer/installer_writer.h"
#include "host/text.h"
#include "tests/runtime_report.h"
#include "tests/support/test_files.h"

#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

extern char** environ;

namespace e2e {

namespace fs = std::filesystem;

namespace {

// A run that takes longer than this is stuck (a message box that waits, say).
const auto RUN_LIMIT = std::chrono::seconds(90);

std::string HexUnits(const std::u16string& text) {
    std::string hex;
    char unit[8];
    for (char16_t c : text) {
        std::snprintf(unit, sizeof unit, "%04x", (unsigned)c);
        hex += unit;
    }
    return hex;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string Win32File(const std::string& name) { return std::string(QEL_E2E_WIN32_BIN) + "/" + name; }

std::string QelpackPath() { return QEL_E2E_QELPACK; }

CaseFolders::CaseFolders(const std::string& name) {
    const std::string driveC = std::string(QEL_E2E_WINEPREFIX) + "/drive_c";
    unixDir = driveC + "/qelcase/" + name;
    winDir = "C:\\qelcase\\" + name + "\\";
    unixTmp = driveC + "/qeltmp/" + name;
    winTmp = "C:\\qeltmp\\" + name + "\\";
    for (const std::string& dir : {unixDir, unixTmp}) {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
        fs::create_directories(dir);
    }
}

std::vector<std::string> CaseFolders::TmpEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(unixTmp)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

std::u16string WineOutcome::ReportedLine() const {
    auto hex = report.find("cmdline_hex");
    return hex == report.end() ? std::u16string() : FromHexUnits(hex->second);
}

std::string WineOutcome::Describe() const {
    std::ostringstream text;
    text << "exit code " << exitCode << "; debugger messages:";
    for (const std::string& message : debugMessages) {
        text << " [" << message << "]";
    }
    text << "\nreport " << (hasReport ? "present" : "missing") << ":";
    for (const auto& [key, value] : report) {
        text << "\n  " << key << "=" << value;
    }
    // Wine's own complaints (qel-launch's errors among them), without the debugstr lines.
    std::istringstream lines(stderrText);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find(":debugstr:") == std::string::npos) {
            text << "\nstderr: " << line;
        }
    }
    return text.str();
}

int RunProcess(const std::vector<std::string>& argv,
               const std::vector<std::pair<std::string, std::string>>& environment,
               const std::string& stdoutPath, const std::string& stderrPath) {
    std::vector<std::string> variables;
    for (char** at = environ; *at != nullptr; ++at) {
        std::string entry = *at;
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = name == "DISPLAY" || name == "WAYLAND_DISPLAY";
        for (const auto& setting : environment) {
            replaced = replaced || setting.first == name;
        }
        if (!replaced) {
            variables.push_back(entry);
        }
    }
    for (const auto& setting : environment) {
        variables.push_back(setting.first + "=" + setting.second);
    }
    std::vector<char*> envp, args;
    for (std::string& entry : variables) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> argvCopy = argv;
    for (std::string& arg : argvCopy) args.push_back(arg.data());
    args.push_back(nullptr);

    pid_t child = fork();
    if (child == 0) {
        // Files, never pipes: the services Wine starts inherit these descriptors.
        int in = open("/dev/null", O_RDONLY);
        int out = open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execvpe(args[0], args.data(), envp.data());
        _exit(127);
    }
    if (child < 0) {
        ADD_FAILURE() << "fork failed: " << std::strerror(errno);
        return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + RUN_LIMIT;
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            ADD_FAILURE() << argv[0] << " did not end within the limit; killed";
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

WineOutcome RunInstaller(const CaseFolders& folders, const std::u16string& commandLine,
                         unsigned runtimeResult, const Environment& extra, const std::string& runName) {
    return RunProgram(folders, folders.InstallerWin(), commandLine, runtimeResult, extra, runName);
}

WineOutcome RunProgram(const CaseFolders& folders, const std::string& programWin, const std::u16string& commandLine,
                       unsigned runtimeResult, const Environment& extra, const std::string& runName) {
    const std::string stdoutPath = folders.unixDir + "/" + runName + ".out";
    const std::string stderrPath = folders.unixDir + "/" + runName + ".err";
    const std::string reportUnix = folders.unixDir + "/" + runName + "-report.txt";
    Environment environment = {{"WINEPREFIX", QEL_E2E_WINEPREFIX},
                               {"WINEDEBUG", "-all,+debugstr"},
                               {"WINEDLLOVERRIDES", "mscoree,mshtml="},
                               // Pins Wine's ANSI code page to 1252, whatever the user's locale.
                               {"LC_ALL", "C"}};
    for (const auto& setting : extra) {
        bool replaced = false;
        for (auto& existing : environment) {
            if (existing.first == setting.first) {
                existing.second = setting.second;
                replaced = true;
            }
        }
        if (!replaced) {
            environment.push_back(setting);
        }
    }
    WineOutcome outcome;
    // The temporary directory as UTF-16 units: Wine reads its arguments in the locale's
    // 8-bit code page, which cannot carry every path.
    outcome.exitCode = RunProcess(
        {"wine", Win32File("qel-launch.exe"), "--tmp-hex", HexUnits(Utf16(folders.winTmp)),
         "--env", "QEL_REPORT=" + folders.winDir + runName + "-report.txt",
         "--env", "QEL_RESULT=" + std::to_string(runtimeResult),
         "--cmdline-hex", HexUnits(commandLine), programWin},
        environment, stdoutPath, stderrPath);
    // The whole code, which qel-launch prints; the Unix status holds only its low 8 bits.
    const std::string printed = testfiles::ReadFileText(stdoutPath);
    const size_t at = printed.rfind("exit code ");
    if (outcome.exitCode >= 0 && at != std::string::npos) {
        const long whole = std::strtol(printed.c_str() + at + 10, nullptr, 10);
        if ((whole & 0xFF) == outcome.exitCode) outcome.exitCode = static_cast<int>(whole);
    }
    outcome.stderrText = testfiles::ReadFileText(stderrPath);
    outcome.debugMessages = DecodeDebugTrace(outcome.stderrText);
    outcome.hasReport = fs::exists(reportUnix);
    if (outcome.hasReport) {
        outcome.report = ParseRuntimeReport(testfiles::ReadFileText(reportUnix));
    }
    return outcome;
}

ToolOutcome RunQelpack(const CaseFolders& folders, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {QelpackPath()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ToolOutcome outcome;
    outcome.exitCode = RunProcess(argv, {}, folders.unixDir + "/qelpack.out", folders.unixDir + "/qelpack.err");
    outcome.output = testfiles::ReadFileText(folders.unixDir + "/qelpack.out");
    outcome.errors = testfiles::ReadFileText(folders.unixDir + "/qelpack.err");
    return outcome;
}

std::string WithOwnPath(const CaseFolders& folders, const std::string& text) {
    static const std::string PLACEHOLDER = "{self}";
    std::string out = text;
    for (size_t at = out.find(PLACEHOLDER); at != std::string::npos;
         at = out.find(PLACEHOLDER, at + folders.InstallerWin().size())) {
        out.replace(at, PLACEHOLDER.size(), folders.InstallerWin());
    }
    return out;
}

std::vector<std::string> DecodeDebugTrace(const std::string& trace) {
    static const std::string MARK = ":debugstr:OutputDebugStringA \"";
    std::vector<std::string> messages;
    std::istringstream lines(trace);
    std::string line;
    while (std::getline(lines, line)) {
        size_t at = line.find(MARK);
        if (at == std::string::npos) {
            continue;
        }
        at += MARK.size();
        std::string text;
        while (at < line.size() && line[at] != '"') {
            char c = line[at++];
            if (c != '\\' || at >= line.size()) {
                text += c;
                continue;
            }
            char escape = line[at++];
            switch (escape) {
                case 'n': text += '\n'; break;
                case 't': text += '\t'; break;
                case 'r': text += '\r'; break;
                case 'x':
                    if (at + 2 <= line.size() && HexValue(line[at]) >= 0 && HexValue(line[at + 1]) >= 0) {
                        text += (char)(HexValue(line[at]) * 16 + HexValue(line[at + 1]));
                        at += 2;
                    } else {
                        text += "\\x";
                    }
                    break;
                default: text += escape; break;  // \" and \\ stand for themselves
            }
        }
        messages.push_back(text);
    }
    return messages;
}

std::u16string Utf16(const std::string& utf8) {
    std::u16string text;
    if (!textconv::Utf8ToUtf16(utf8, text)) {
        ADD_FAILURE() << "not UTF-8: " << utf8;
    }
    return text;
}

std::string Utf8(const std::u16string& text) {
    return textconv::Utf16ToUtf8(text);
}

std::u16string FromHexUnits(const std::string& hex) {
    std::u16string text;
    for (size_t at = 0; at + 4 <= hex.size(); at += 4) {
        unsigned value = 0;
        for (size_t i = 0; i < 4; ++i) {
            int digit = HexValue(hex[at + i]);
            if (digit < 0) {
                ADD_FAILURE() << "cmdline_hex holds a non-hex character: " << hex;
                return text;
            }
            value = value * 16 + (unsigned)digit;
        }
        text += (char16_t)value;
    }
    if (hex.size() % 4 != 0) {
        ADD_FAILURE() << "cmdline_hex is not whole units: " << hex;
    }
    return text;
}

::testing::AssertionResult MatchesWithTempPath(const std::string& actual,
                                               const std::string& pattern,
                                               const std::string& winTmp) {
    static const std::string PLACEHOLDER = "{temp}";
    size_t a = 0;
    size_t p = 0;
    while (p < pattern.size()) {
        if (pattern.compare(p, PLACEHOLDER.size(), PLACEHOLDER) == 0) {
            const size_t length = TempPathLength(actual, a, winTmp);
            if (length == 0) {
                return ::testing::AssertionFailure()
                       << "\"" << actual << "\" has no " << winTmp << "QelXXXXXXXX.tmp\\QelXXXXXXXX.dll at offset "
                       << a << " (pattern \"" << pattern << "\")";
            }
            a += length;
            p += PLACEHOLDER.size();
        } else {
            if (a >= actual.size() || actual[a] != pattern[p]) {
                return ::testing::AssertionFailure()
                       << "\"" << actual << "\" differs from the pattern \"" << pattern
                       << "\" at offset " << a;
            }
            ++a;
            ++p;
        }
    }
    if (a != actual.size()) {
        return ::testing::AssertionFailure()
               << "\"" << actual << "\" goes on after the pattern \"" << pattern << "\"";
    }
    return ::testing::AssertionSuccess();
}

size_t TempPathLength(const std::string& text, size_t at, const std::string& winTmp) {
    // The directory, then Qel<digits>.tmp\Qel<digits>.dll with the same eight digits.
    if (text.compare(at, winTmp.size(), winTmp) != 0) {
        return 0;
    }
    const size_t folder = at + winTmp.size();
    const size_t file = folder + 16;
    if (text.size() < file + 15 || text.compare(folder, 3, "Qel") != 0 || text.compare(folder + 11, 5, ".tmp\\") != 0 ||
        text.compare(file, 3, "Qel") != 0 || text.compare(file + 11, 4, ".dll") != 0 ||
        text.compare(folder + 3, 8, text, file + 3, 8) != 0) {
        return 0;
    }
    for (size_t i = 0; i < 8; ++i) {
        const char c = text[folder + 3 + i];
        if (!std::isdigit((unsigned char)c) && !(c >= 'A' && c <= 'F')) {
            return 0;
        }
    }
    return file + 15 - at;
}

}  // namespace e2e
