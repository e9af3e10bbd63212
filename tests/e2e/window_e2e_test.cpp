// The standard runtime's window under Wine on a virtual display: each case starts its own
// Xvfb on a free display number and ends it, runs the installer without /S and drives the
// window with xdotool (there is no window manager, so the window has no frame and its X
// window is its client area: a click at a layout position hits that control). The log
// tells which page the run is on. Screenshots of the three pages are taken with ImageMagick
// into the case's folder, and into $QEL_SCREENSHOT_DIR when that is set (docs/images).
// These cases run one at a time (tests/e2e/CMakeLists.txt).
#include "install_fixture.h"
#include "tests/support/test_files.h"
#include "wine_harness.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

const char PRODUCT[] = "Qel Window Test";
const char VERSION[] = "3.1.4.1";
const char CAPTION[] = "Qel Window Test Setup";
// Centres of the buttons in the window's layout at 96 dots per inch, Xvfb's resolution: Next
// and Install share a place, as do Cancel and Close; the licence's "I accept" and the last
// page's Start checkbox too.
const int INSTALL_X = 344, CANCEL_X = 440, BUTTON_Y = 281, BROWSE_X = 440, BROWSE_Y = 132;
const int CHECKBOX_X = 30, CHECKBOX_Y = 248;

// An X server of its own on the first free display number from 90 on, ended with the case.
struct VirtualDisplay {
    explicit VirtualDisplay(const std::string& logFolder) {
        for (int number = 90; number < 190 && pid <= 0; ++number) {
            const std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
            const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
            if (fs::exists(lock) || fs::exists(socket)) continue;
            pid = fork();
            if (pid == 0) {
                const std::string out = logFolder + "/xvfb.log";
                FILE* log = std::freopen(out.c_str(), "w", stderr);
                (void)log;
                const std::string display = ":" + std::to_string(number);
                execlp("Xvfb", "Xvfb", display.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                       static_cast<char*>(nullptr));
                _exit(127);
            }
            name = ":" + std::to_string(number);
            for (int wait = 0; wait < 100 && !fs::exists(socket); ++wait) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                int status = 0;
                if (waitpid(pid, &status, WNOHANG) == pid) {  // lost the number to another server
                    pid = -1;
                    break;
                }
            }
        }
    }
    ~VirtualDisplay() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    bool Ready() const { return pid > 0; }

    pid_t pid = -1;
    std::string name;
};

struct Driver {
    Driver(const e2e::CaseFolders& caseFolders, const VirtualDisplay& screen) : folders(caseFolders), display(screen) {}

    // Runs xdotool or import on the display; returns its stdout, or "" when it failed.
    std::string Run(const std::vector<std::string>& argv) const {
        const std::string out = folders.unixDir + "/driver.out";
        const std::string err = folders.unixDir + "/driver.err";
        const int status = e2e::RunProcess(argv, {{"DISPLAY", display.name}}, out, err);
        return status == 0 ? testfiles::ReadFileText(out) : "";
    }
    // The id of the window with the caption, waiting up to a minute for it.
    std::string FindWindow(const std::string& caption = CAPTION) const {
        for (int attempt = 0; attempt < 600; ++attempt) {
            std::string id = Run({"xdotool", "search", "--onlyvisible", "--name", "^" + caption + "$"});
            if (!id.empty()) {
                // Mapped is not yet ready for input: give Wine a moment to settle the window.
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                return id.substr(0, id.find('\n'));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return "";
    }
    void Click(const std::string& window, int x, int y) const {
        Run({"xdotool", "mousemove", "--window", window, std::to_string(x), std::to_string(y), "click", "1"});
    }
    void Key(const std::string& window, const std::string& key) const {
        Run({"xdotool", "windowfocus", "--sync", window});
        Run({"xdotool", "key", key});
    }
    // Presses (press is a Click or a Key) until done says it took effect, a few times at
    // most: an input event that arrives while Wine is still busy with the window can be lost.
    bool PressUntil(const std::function<void()>& press, const std::function<bool()>& done, int waitMs) const {
        for (int attempt = 0; attempt < 4; ++attempt) {
            press();
            for (int waited = 0; waited < waitMs; waited += 50) {
                if (done()) return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        return done();
    }
    // The screen, cut to the window's rectangle.
    void Screenshot(const std::string& window, const std::string& name) const {
        std::map<std::string, std::string> geometry;
        std::istringstream lines(Run({"xdotool", "getwindowgeometry", "--shell", window}));
        for (std::string line; std::getline(lines, line);) {
            const size_t equals = line.find('=');
            if (equals != std::string::npos) geometry[line.substr(0, equals)] = line.substr(equals + 1);
        }
        const std::string path = folders.unixDir + "/" + name;
        Run({"import", "-window", "root", "-crop",
             geometry["WIDTH"] + "x" + geometry["HEIGHT"] + "+" + geometry["X"] + "+" + geometry["Y"], "+repage",
             path});
        if (const char* dir = std::getenv("QEL_SCREENSHOT_DIR")) {
            fs::copy_file(path, std::string(dir) + "/" + name, fs::copy_options::overwrite_existing);
        }
    }

    const e2e::CaseFolders& folders;
    const VirtualDisplay& display;
};

bool LogHolds(const std::string& log, const std::string& text) {
    return fs::exists(log) && testfiles::ReadFileText(log).find(text) != std::string::npos;
}

// Waits up to a minute for the log to hold the text.
bool WaitForLog(const std::string& log, const std::string& text) {
    for (int attempt = 0; attempt < 600; ++attempt) {
        if (LogHolds(log, text)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// Files and folders under root with their bytes and modification times.
std::map<std::string, std::pair<std::vector<uint8_t>, int64_t>> Snapshot(const std::string& root) {
    std::map<std::string, std::pair<std::vector<uint8_t>, int64_t>> tree;
    if (!fs::exists(root)) return tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // The product's own record and uninstaller: the lifecycle cases check those.
        if (entry.path() == root + "/install.qelrec" || entry.path() == root + "/uninstall.exe") continue;
        struct stat info;
        stat(entry.path().c_str(), &info);
        const bool folder = entry.is_directory();
        tree[entry.path().string().substr(root.size())] = {
            folder ? std::vector<uint8_t>() : testfiles::ReadFileBytes(entry.path().string()),
            folder ? 0 : static_cast<int64_t>(info.st_mtim.tv_sec) * 10000000 + info.st_mtim.tv_nsec / 100};
    }
    return tree;
}

// The installer of archive with the window's product and the folder the case gives.
void BuildInstaller(const e2e::CaseFolders& folders, const std::string& archive, const std::string& installDir,
                    const std::vector<std::string>& more = {}) {
    // A product id of the case's own: an entry that another case left in the programs list
    // would otherwise give the default folder.
    char id[40];
    std::snprintf(id, sizeof id, "{5A1E%04X-0000-4000-8000-000000000000}",
                  static_cast<unsigned>(std::hash<std::string>()(folders.winDir) & 0xFFFF));
    std::vector<std::string> arguments = {
        "build", "--loader", e2e::Win32File("loader.exe"), "--runtime", e2e::Win32File("qelruntime.dll"),
        "--archive", archive, "--product-name", PRODUCT, "--product-id", id, "--product-version", VERSION,
        "--install-dir", installDir, "-o", folders.InstallerUnix()};
    arguments.insert(arguments.end(), more.begin(), more.end());
    const e2e::ToolOutcome built = e2e::RunQelpack(folders, arguments);
    ASSERT_EQ(0, built.exitCode) << built.errors;
}

// The installer running without /S in a thread of its own, its outcome kept when it ends.
struct WindowedRun {
    WindowedRun(const e2e::CaseFolders& folders, const VirtualDisplay& display, const std::string& logWin,
                const e2e::Environment& extra, const std::string& options)
        : thread([this, &folders, &display, logWin, extra, options] {
              e2e::Environment environment = {{"DISPLAY", display.name}, {"LC_ALL", "C.UTF-8"}};
              environment.insert(environment.end(), extra.begin(), extra.end());
              outcome = e2e::RunInstaller(
                  folders, e2e::Utf16(e2e::WithOwnPath(folders, "\"{self}\" \"/LOG=" + logWin + "\"" + options)), 0,
                  environment);
              ended = true;
          }) {}
    e2e::WineOutcome Wait() {
        thread.join();
        return outcome;
    }
    e2e::WineOutcome outcome;
    std::atomic<bool> ended{false};
    std::thread thread;
};

// The window of the installer that a case drives, with the presses the cases share.
struct Window {
    // Clicks Install until the log says the installation started.
    void InstallUntilStarted() const {
        driver.PressUntil([&] { driver.Click(id, INSTALL_X, BUTTON_Y); }, [&] { return LogHolds(log, "installing "); },
                          3000);
    }
    // Presses Return (the Finish or Close button) until the installer has ended.
    void ReturnUntilEnded() const {
        driver.PressUntil([&] { driver.Key(id, "Return"); }, [&] { return run.ended.load(); }, 3000);
    }
    // Clicks Cancel on the first page until the installer has ended.
    void CancelUntilEnded() const {
        driver.PressUntil([&] { driver.Click(id, CANCEL_X, BUTTON_Y); }, [&] { return run.ended.load(); }, 3000);
    }
    // The visible windows other than this one (message boxes, dialogs, started programs).
    std::vector<std::string> Others() const {
        std::istringstream ids(driver.Run({"xdotool", "search", "--onlyvisible", "--name", "."}));
        std::vector<std::string> found;
        for (std::string other; std::getline(ids, other);) {
            if (!other.empty() && other != id) found.push_back(other);
        }
        return found;
    }
    // Presses until another window shows; returns it, or "" when none came.
    std::string PressForAnother(const std::function<void()>& press, int waitMs = 5000) const {
        driver.PressUntil(press, [&] { return !Others().empty(); }, waitMs);
        const std::vector<std::string> others = Others();
        return others.empty() ? "" : others.front();
    }
    // Sends key to the other window until it is gone.
    bool Answer(const std::string& box, const std::string& key) const {
        return driver.PressUntil([&] { driver.Key(box, key); }, [&] { return Others().empty(); }, 3000);
    }

    const Driver& driver;
    const std::string id;
    const std::string log;  // the run's log, by its host path
    const WindowedRun& run;
};

// The value of WINEPREFIX in the environment of a process, "" when there is none or it is
// unreadable (a process that has ended and waits to be reaped shows an empty environment).
std::string PrefixOf(const std::string& pid) {
    const std::string environment = testfiles::ReadFileText("/proc/" + pid + "/environ");
    const std::string key = std::string("WINEPREFIX=");
    for (size_t at = 0; at < environment.size(); at = environment.find('\0', at) + 1) {
        if (environment.compare(at, key.size(), key) == 0) {
            return environment.substr(at + key.size(), environment.find('\0', at) - at - key.size());
        }
        if (environment.find('\0', at) == std::string::npos) break;
    }
    return "";
}

// True while a process of that name of the suite's own prefix runs or waits to be reaped:
// by its environment's WINEPREFIX, or, once it has ended, by its parent's.
bool PrefixHasProcessNamed(const std::string& name) {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string comm = testfiles::ReadFileText(entry.path().string() + "/comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (comm != name) continue;
        std::string prefix = PrefixOf(pid);
        if (prefix.empty()) {
            const std::string status = testfiles::ReadFileText(entry.path().string() + "/status");
            const size_t at = status.find("\nPPid:");
            if (at != std::string::npos) {
                prefix = PrefixOf(std::to_string(std::strtol(status.c_str() + at + 7, nullptr, 10)));
            }
        }
        if (prefix == QEL_E2E_WINEPREFIX) return true;
    }
    return false;
}

// Wine closes a desktop a moment after the last program on it has ended, and ends its
// explorer.exe then. A program that starts in that moment is given the closing desktop and
// cannot make a top-level window (error 1400), so a case waits, 15 s at most, until the
// desktop of the programs before it is gone. Only the suite's own prefix counts: the
// desktops of other prefixes (other suites on the machine) are not ours to wait for.
void WaitForTheLastDesktopToClose() {
    for (int attempt = 0; attempt < 300 && PrefixHasProcessNamed("explorer.exe"); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Starts a display of its own and on it the installer without /S, logging to setup.log in
// the case's folder; hands its window to drive (a failure when none appears) and keeps the
// run's outcome. A display that does not start is a fatal failure.
void RunInTheWindow(const e2e::CaseFolders& folders, const std::function<void(const Window&)>& drive,
                    e2e::WineOutcome& outcome, const e2e::Environment& extra = {},
                    const std::string& options = "") {
    VirtualDisplay display(folders.unixDir);
    ASSERT_TRUE(display.Ready()) << "Xvfb did not start";
    Driver driver(folders, display);

    WaitForTheLastDesktopToClose();
    WindowedRun run(folders, display, folders.winDir + "setup.log", extra, options);
    const std::string id = driver.FindWindow();
    if (id.empty()) {
        ADD_FAILURE() << "no window titled " << CAPTION;
    } else {
        drive(Window{driver, id, folders.unixDir + "/setup.log", run});
    }
    outcome = run.Wait();
}

TEST(WindowE2E, InstallThroughTheWindowThenClose) {
    e2e::CaseFolders folders("window_install");
    const std::string archive = folders.unixDir + "/archive";
    fs::create_directories(archive + "/docs/deep");
    testfiles::WriteFileBytes(archive + "/readme.txt", {'h', 'i', '\r', '\n'});
    testfiles::WriteFileBytes(archive + "/docs/empty.txt", {});
    testfiles::WriteFileBytes(archive + "/docs/deep/data.bin", testfiles::NoiseData(2u << 20, 7));
    BuildInstaller(folders, archive, folders.winDir + "app");
    e2e::WineOutcome outcome;
    ASSERT_NO_FATAL_FAILURE(RunInTheWindow(folders, [&](const Window& window) {
        window.driver.Screenshot(window.id, "window-folder.png");
        window.InstallUntilStarted();
        EXPECT_TRUE(WaitForLog(window.log, "was installed in"));
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        window.driver.Screenshot(window.id, "window-installed.png");
        window.ReturnUntilEnded();
    }, outcome));
    EXPECT_EQ(0, outcome.exitCode) << outcome.Describe();
    EXPECT_EQ(Snapshot(archive), Snapshot(folders.unixDir + "/app"));
}

// An installer whose making is slow (compressing 32 MiB takes most of half a minute), made
// once and kept beside the suite's prefix between runs under a name made from everything
// it is made of: the bytes of loader.exe, qelruntime.dll and qelpack, the product's name
// and version, and recipe, which names the archive's contents and the folder. A change to any of them makes a new one.
void BuildOrReuseInstaller(const e2e::CaseFolders& folders, const std::string& recipe,
                           const std::function<void()>& build) {
    uint64_t key = 14695981039346656037ull;  // FNV-1a, 64 bits
    const auto add = [&key](const std::vector<uint8_t>& bytes) {
        for (uint8_t byte : bytes) key = (key ^ byte) * 1099511628211ull;
    };
    add(testfiles::ReadFileBytes(e2e::Win32File("loader.exe")));
    add(testfiles::ReadFileBytes(e2e::Win32File("qelruntime.dll")));
    add(testfiles::ReadFileBytes(e2e::QelpackPath()));
    const std::string described = std::string(PRODUCT) + " " + VERSION + " " + recipe;
    add(std::vector<uint8_t>(described.begin(), described.end()));
    char name[32];
    std::snprintf(name, sizeof name, "%016llx.exe", static_cast<unsigned long long>(key));
    const fs::path kept = fs::path(QEL_E2E_WINEPREFIX).parent_path() / "e2e-installers" / name;
    if (fs::exists(kept)) {
        fs::copy_file(kept, folders.InstallerUnix(), fs::copy_options::overwrite_existing);
        return;
    }
    build();
    if (::testing::Test::HasFailure()) return;
    fs::create_directories(kept.parent_path());
    // Copied under a name of its own first, so that an interrupted copy is never taken.
    const fs::path part = kept.string() + ".part" + std::to_string(getpid());
    fs::copy_file(folders.InstallerUnix(), part, fs::copy_options::overwrite_existing);
    fs::rename(part, kept);
}

// The bytes of every file under root, 0 when it is not there.
std::uintmax_t FolderBytes(const std::string& root) {
    std::uintmax_t total = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator item(root, error), end; !error && item != end; item.increment(error)) {
        std::error_code ignored;
        if (item->is_regular_file(ignored)) total += item->file_size(ignored);
    }
    return total;
}

TEST(WindowE2E, CancelDuringALargeInstallationTakesItBack) {
    e2e::CaseFolders folders("window_cancel");
    const std::string installDir = folders.winDir + "app";
    BuildOrReuseInstaller(folders, "first.txt=new sub/large.bin=NoiseData(32 MiB, 11) install-dir=" + installDir,
                          [&] {
        const std::string archive = folders.unixDir + "/archive";
        fs::create_directories(archive + "/sub");
        testfiles::WriteFileBytes(archive + "/first.txt", {'n', 'e', 'w'});
        testfiles::WriteFileBytes(archive + "/sub/large.bin", testfiles::NoiseData(32u << 20, 11));
        BuildInstaller(folders, archive, installDir);
    });
    ASSERT_FALSE(::testing::Test::HasFailure());
    // An earlier installation that the cancelled one must leave exactly as it was.
    fs::create_directories(folders.unixDir + "/app");
    testfiles::WriteFileBytes(folders.unixDir + "/app/first.txt", {'o', 'l', 'd'});
    const auto before = Snapshot(folders.unixDir + "/app");
    e2e::WineOutcome outcome;
    ASSERT_NO_FATAL_FAILURE(RunInTheWindow(folders, [&](const Window& window) {
        window.InstallUntilStarted();
        // The large file is under way once the small one before it is in place.
        EXPECT_TRUE(WaitForLog(window.log, "installed C:"));
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        window.driver.Screenshot(window.id, "window-progress.png");
        // Cancel asks first; No goes on with the installation.
        std::string box = window.PressForAnother([&] { window.driver.Click(window.id, CANCEL_X, BUTTON_Y); });
        ASSERT_FALSE(box.empty()) << "Cancel asked nothing";
        window.driver.Screenshot(box, "window-cancel-question.png");
        // The installation runs on a thread of its own, which waits while the question is
        // open (after the chunk under way) and goes on after No.
        const std::string app = folders.unixDir + "/app";
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const std::uintmax_t asked = FolderBytes(app);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(asked, FolderBytes(app)) << "the installation went on while Cancel asked";
        EXPECT_TRUE(window.Answer(box, "Return"));  // No is the default button
        bool grew = false;
        for (int attempt = 0; attempt < 300 && !grew; ++attempt) {
            grew = FolderBytes(app) > asked;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(grew) << "the installation did not go on after No";
        EXPECT_FALSE(LogHolds(window.log, "was cancelled")) << "No cancelled the installation";
        // Escape asks too; Yes takes the installation back.
        box = window.PressForAnother([&] { window.driver.Key(window.id, "Escape"); });
        ASSERT_FALSE(box.empty()) << "Escape asked nothing";
        EXPECT_TRUE(window.Answer(box, "y"));
        EXPECT_TRUE(WaitForLog(window.log, "was cancelled"));
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        window.driver.Screenshot(window.id, "window-cancelled.png");
        window.ReturnUntilEnded();
    }, outcome));
    EXPECT_EQ(1223, outcome.exitCode) << outcome.Describe();
    EXPECT_EQ(before, Snapshot(folders.unixDir + "/app"));
}

TEST(WindowE2E, AFolderTypedOnTheFirstPageIsTheOneInstalled) {
    e2e::CaseFolders folders("window_typed");
    const std::string archive = folders.unixDir + "/archive";
    fs::create_directories(archive + "/sub");
    testfiles::WriteFileBytes(archive + "/sub/a.txt", {'a', 'b'});
    BuildInstaller(folders, archive, folders.winDir + "default");
    e2e::WineOutcome outcome;
    ASSERT_NO_FATAL_FAILURE(RunInTheWindow(folders, [&](const Window& window) {
        // The field has the focus with its text selected: typing replaces it.
        window.driver.Run({"xdotool", "windowfocus", "--sync", window.id});
        window.driver.Run({"xdotool", "type", "--delay", "20", folders.winDir + "typed folder"});
        window.InstallUntilStarted();
        EXPECT_TRUE(WaitForLog(window.log, "was installed in"));
        window.ReturnUntilEnded();
    }, outcome));
    EXPECT_EQ(0, outcome.exitCode) << outcome.Describe();
    EXPECT_EQ(Snapshot(archive), Snapshot(folders.unixDir + "/typed folder"));
    EXPECT_FALSE(fs::exists(folders.unixDir + "/default"));
}

// The installer of a one-file archive into the case's app folder.
void BuildOneFileInstaller(const e2e::CaseFolders& folders) {
    const std::string archive = folders.unixDir + "/archive";
    fs::create_directories(archive);
    testfiles::WriteFileBytes(archive + "/a.txt", {'a'});
    BuildInstaller(folders, archive, folders.winDir + "app");
}

TEST(WindowE2E, CancelOnTheFirstPageWritesNothing) {
    e2e::CaseFolders folders("window_cancel_first");
    ASSERT_NO_FATAL_FAILURE(BuildOneFileInstaller(folders));
    e2e::WineOutcome outcome;
    ASSERT_NO_FATAL_FAILURE(RunInTheWindow(folders, [&](const Window& window) { window.CancelUntilEnded(); }, outcome));
    EXPECT_EQ(1223, outcome.exitCode) << outcome.Describe();
    EXPECT_FALSE(fs::exists(folders.unixDir + "/app"));
}

// Browse opens the system's folder dialog (its libraries are loaded only then) with COM
// initialised around it; Escape closes it, and the run goes on as before.
TEST(WindowE2E, BrowseOpensTheFolderDialog) {
    e2e::CaseFolders folders("window_browse");
    ASSERT_NO_FATAL_FAILURE(BuildOneFileInstaller(folders));
    e2e::WineOutcome outcome;
    ASSERT_NO_FATAL_FAILURE(RunInTheWindow(folders, [&](const Window& window) {
        const auto others = [&] { return window.Others(); };
        ASSERT_TRUE(others().empty());
        EXPECT_TRUE(window.driver.PressUntil([&] { window.driver.Click(window.id, BROWSE_X, BROWSE_Y); },
                                             [&] { return !others().empty(); }, 5000));
        const std::vector<std::string> dialogs = others();
        ASSERT_FALSE(dialogs.empty());
        window.driver.Screenshot(window.id, "window-browse.png");
        EXPECT_TRUE(window.driver.PressUntil([&] { window.driver.Key(dialogs.front(), "Escape"); },
                                             [&] { return others().empty(); }, 3000));
        window.CancelUntilEnded();
    }, outcome, {{"WINEDEBUG", "-all,+debugstr,+ole"}}));
    EXPECT_EQ(1223, outcome.exitCode) << outcome.Describe();
    EXPECT_FALSE(fs::exists(folders.unixDir + "/app"));
    // COM is initialised around the dialog and released after it: Wine's trace shows the
    // runtime's OleInitialize besides the one Wine's dialog makes itself, each balanced.
    unsigned initialised = 0, released = 0;
    std::istringstream trace(outcome.stderrText);
    for (std::string line; std::getline(trace, line);) {
        initialised += line.find(":trace:ole:OleInitialize (0") != std::string::npos;
        released += line.size() >= 18 && line.compare(line.size() - 18, 18, "OleUninitialize ()") == 0;
    }
    EXPECT_GE(initialised, 2u);
    EXPECT_EQ(initialised, released);
}

// Another setup holds the folder (qel-hold keeps its lock open for a while): the window asks
// with Retry and Cancel, and Retry once the other has ended installs.
TEST(WindowE2E, AFolderAnotherSetupHoldsIsAskedAboutThenInstalledOnRetry) {
    e2e::CaseFolders folders("window_busy");
    ASSERT_NO_FATAL_FAILURE(BuildOneFileInstaller(folders));
    fs::create_directories(folders.unixDir + "/app/.qel-state");
    testfiles::WriteFileBytes(folders.unixDir + "/app/.qel-state/lock", {});
    e2e::Helper holder(folders, "holder", e2e::Win32File("qel-hold.exe"),
                       {"open", folders.winDir + "app\\.qel-state\\lock", "6000"});
    ASSERT_TRUE(holder.Ready()) << "qel-hold did not hold the lock: "
                                << testfiles::ReadFileText(folders.unixDir + "/holder.err");
    e2e::WineOutcome outcome;
    ASSERT_NO_FATAL_FAILURE(RunInTheWindow(folders, [&](const Window& window) {
        window.InstallUntilStarted();
        EXPECT_TRUE(WaitForLog(window.log, "Another setup is changing this folder"));
        // The question is a box of its own, captioned like the window.
        std::string box;
        for (int attempt = 0; attempt < 100 && box.empty(); ++attempt) {
            std::istringstream ids(window.driver.Run({"xdotool", "search", "--onlyvisible", "--name", CAPTION}));
            for (std::string id; std::getline(ids, id);) {
                if (!id.empty() && id != window.id) box = id;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_FALSE(box.empty());
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        window.driver.Screenshot(box, "window-busy.png");
        holder.Wait();
        // Retry is the box's first button, pressed by Return.
        EXPECT_TRUE(window.driver.PressUntil([&] { window.driver.Key(box, "Return"); },
                                             [&] { return LogHolds(window.log, "was installed in"); }, 3000));
        window.ReturnUntilEnded();
    }, outcome));
    holder.Wait();
    EXPECT_EQ(0, outcome.exitCode) << outcome.Describe();
    EXPECT_EQ(std::vector<uint8_t>{'a'}, testfiles::ReadFileBytes(folders.unixDir + "/app/a.txt"));
    EXPECT_FALSE(fs::exists(folders.unixDir + "/app/.qel-state"));
}

// The X window's geometry as xdotool tells it: X, Y, WIDTH, HEIGHT.
std::map<std::string, std::string> Geometry(const Driver& driver, const std::string& window) {
    std::map<std::string, std::string> geometry;
    std::istringstream lines(driver.Run({"xdotool", "getwindowgeometry", "--shell", window}));
    for (std::string line; std::getline(lines, line);) {
        const size_t equals = line.find('=');
        if (equals != std::string::npos) geometry[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return geometry;
}

// The uninstaller of the product in app, with its window on display, run in a thread of its
// own with a log; Join waits for its end.
struct UninstallerOnDisplay {
    UninstallerOnDisplay(const e2e::CaseFolders& folders, const std::string& display)
        : path(folders.winDir + "app\\uninstall.exe"), log(folders.unixDir + "/uninstall.log") {
        const std::string line = "\"" + path + "\" /LOG=" + folders.winDir + "uninstall.log";
        run = std::thread([this, &folders, line, display] {
            outcome = e2e::RunProgram(folders, path, e2e::Utf16(line), 0, {{"DISPLAY", display}}, "uninstall");
            ended = true;
        });
    }
    ~UninstallerOnDisplay() { Join(); }
    void Join() {
        if (run.joinable()) run.join();
    }
    const std::string path;
    const std::string log;
    std::atomic<bool> ended{false};
    e2e::WineOutcome outcome;
    std::thread run;
};

// The uninstaller without /S: it asks in a message box, removes the product once OK is
// pressed with the window on its progress page, tells the outcome on the window's last
// page, and after Close nothing of the product is left, not the folder, not the uninstaller,
// nothing in the temporary directory.
TEST(WindowE2E, TheUninstallerAsksThenRemovesEverything) {
    e2e::CaseFolders folders("window_uninstall");
    const std::string archive = folders.unixDir + "/archive";
    fs::create_directories(archive + "/docs");
    testfiles::WriteFileBytes(archive + "/readme.txt", {'h', 'i'});
    testfiles::WriteFileBytes(archive + "/docs/a.txt", {'a'});
    BuildInstaller(folders, archive, folders.winDir + "app");
    const e2e::WineOutcome installed =
        e2e::RunInstaller(folders, e2e::Utf16(e2e::WithOwnPath(folders, "\"{self}\" /S")));
    ASSERT_EQ(0, installed.exitCode) << installed.Describe();

    VirtualDisplay display(folders.unixDir);
    ASSERT_TRUE(display.Ready()) << "Xvfb did not start";
    Driver driver(folders, display);
    WaitForTheLastDesktopToClose();
    UninstallerOnDisplay uninstall(folders, display.name);
    const std::string asking = driver.FindWindow("Setup");
    ASSERT_FALSE(asking.empty()) << "no question";
    EXPECT_FALSE(LogHolds(uninstall.log, "was removed")) << "nothing is removed before the answer";
    driver.Screenshot(asking, "uninstall-ask.png");
    EXPECT_TRUE(driver.PressUntil([&] { driver.Key(asking, "Return"); },
                                  [&] { return LogHolds(uninstall.log, "was removed"); }, 3000));
    const std::string told = driver.FindWindow("Setup");
    EXPECT_FALSE(told.empty()) << "no outcome";
    EXPECT_GE(std::stoi("0" + Geometry(driver, told)["WIDTH"]), 480) << "the window's last page, not a box";
    if (!told.empty()) {
        driver.Screenshot(told, "uninstall-removed.png");
        driver.PressUntil([&] { driver.Key(told, "Return"); }, [&] { return uninstall.ended.load(); }, 3000);
    }
    uninstall.Join();
    EXPECT_EQ(0, uninstall.outcome.exitCode) << uninstall.outcome.Describe();
    for (int i = 0; i < 300 && fs::exists(folders.unixDir + "/app"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_FALSE(fs::exists(folders.unixDir + "/app"));
    // The uninstaller's copy is deleted as its process ends, a moment after the folder goes.
    for (int i = 0; i < 300 && !folders.TmpEntries().empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(folders.TmpEntries().empty());
}

// The uninstaller's progress page behind the Retry/Cancel box of a file in use (readme.txt,
// held by qel-hold.exe, after docs\a.txt went), and Cancel there: the outcome page says nothing
// was removed, and everything is back, the first file included.
TEST(WindowE2E, TheUninstallersCancelOverAFileInUsePutsEverythingBack) {
    e2e::CaseFolders folders("window_uninstall_held");
    const std::string archive = folders.unixDir + "/archive";
    fs::create_directories(archive + "/docs");
    testfiles::WriteFileBytes(archive + "/readme.txt", {'h', 'i'});
    testfiles::WriteFileBytes(archive + "/docs/a.txt", {'a'});
    BuildInstaller(folders, archive, folders.winDir + "app");
    const e2e::WineOutcome installed =
        e2e::RunInstaller(folders, e2e::Utf16(e2e::WithOwnPath(folders, "\"{self}\" /S")));
    ASSERT_EQ(0, installed.exitCode) << installed.Describe();
    const std::string app = folders.unixDir + "/app";
    const std::vector<std::string> product = {"readme.txt", "docs/a.txt", "install.qelrec", "uninstall.exe"};

    const std::string held = folders.winDir + "app\\readme.txt";
    e2e::Helper holder(folders, "holder", e2e::Win32File("qel-hold.exe"), {"open", held, "30000"});
    ASSERT_TRUE(holder.Ready()) << "qel-hold did not hold the file: "
                                << testfiles::ReadFileText(folders.unixDir + "/holder.err");

    VirtualDisplay display(folders.unixDir);
    ASSERT_TRUE(display.Ready()) << "Xvfb did not start";
    Driver driver(folders, display);
    WaitForTheLastDesktopToClose();
    UninstallerOnDisplay uninstall(folders, display.name);
    const std::string asking = driver.FindWindow("Setup");
    ASSERT_FALSE(asking.empty()) << "no question";
    EXPECT_TRUE(driver.PressUntil([&] { driver.Key(asking, "Return"); },
                                  [&] { return LogHolds(uninstall.log, "is in use"); }, 5000));
    EXPECT_TRUE(LogHolds(uninstall.log, "removed " + folders.winDir + "app\\docs\\a.txt"))
        << "the first file went already";
    // The window and the box over it share the caption; the box is the narrower one.
    std::string window;
    std::string box;
    for (int attempt = 0; attempt < 100 && (window.empty() || box.empty()); ++attempt) {
        std::istringstream ids(driver.Run({"xdotool", "search", "--onlyvisible", "--name", "^Setup$"}));
        for (std::string id; std::getline(ids, id);) {
            if (id.empty()) continue;
            (std::stoi("0" + Geometry(driver, id)["WIDTH"]) >= 480 ? window : box) = id;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_FALSE(window.empty()) << "no window";
    ASSERT_FALSE(box.empty()) << "no Retry/Cancel box";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    driver.Screenshot(window, "uninstall-progress.png");
    // Cancel in the box (Escape): everything is put back, and the last page says so.
    EXPECT_TRUE(driver.PressUntil([&] { driver.Key(box, "Escape"); },
                                  [&] { return LogHolds(uninstall.log, "Nothing was removed."); }, 3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    driver.Screenshot(window, "uninstall-not-removed.png");
    driver.PressUntil([&] { driver.Key(window, "Return"); }, [&] { return uninstall.ended.load(); }, 3000);
    uninstall.Join();
    holder.Stop({held});
    EXPECT_EQ(32, uninstall.outcome.exitCode) << uninstall.outcome.Describe();
    for (const std::string& file : product) EXPECT_TRUE(fs::exists(app + "/" + file)) << file;
    EXPECT_EQ(std::vector<uint8_t>({'h', 'i'}), testfiles::ReadFileBytes(app + "/readme.txt"));
    EXPECT_FALSE(fs::exists(app + "/.qel-state"));

    // Silently again, now that the file is free: the product goes, so the prefix keeps none of it.
    const e2e::WineOutcome removed = e2e::RunProgram(
        folders, uninstall.path, e2e::Utf16("\"" + uninstall.path + "\" /S"), 0, {}, "uninstall-silent");
    EXPECT_EQ(0, removed.exitCode) << removed.Describe();
    for (int i = 0; i < 300 && fs::exists(app); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(fs::exists(app));
}

// A licence agreement: the window opens on it, Next only once "I accept" is ticked.
void BuildLicensedInstaller(const e2e::CaseFolders& folders) {
    const std::string archive = folders.unixDir + "/archive";
    fs::create_directories(archive);
    testfiles::WriteFileBytes(archive + "/a.txt", {'a'});
    std::string licence = "LICENCE AGREEMENT\n\n";
    for (int i = 1; i <= 40; ++i) licence += "Clause " + std::to_string(i) + ": the user may use Qel Window Test.\n";
    testfiles::WriteFileBytes(folders.unixDir + "/licence.txt", std::vector<uint8_t>(licence.begin(), licence.end()));
    BuildInstaller(folders, archive, folders.winDir + "app", {"--license", folders.unixDir + "/licence.txt"});
}

TEST(WindowE2E, ALicenceNotAcceptedInstallsNothing) {
    e2e::CaseFolders folders("window_licence_refused");
    ASSERT_NO_FATAL_FAILURE(BuildLicensedInstaller(folders));
    e2e::WineOutcome outcome;
    ASSERT_NO_FATAL_FAILURE(RunInTheWindow(folders, [&](const Window& window) {
        window.driver.Screenshot(window.id, "window-licence.png");
        // Next does nothing while "I accept" is not ticked; Cancel ends the run.
        window.driver.Click(window.id, INSTALL_X, BUTTON_Y);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_FALSE(LogHolds(window.log, "installing "));
        window.CancelUntilEnded();
    }, outcome));
    EXPECT_EQ(1223, outcome.exitCode) << outcome.Describe();
    EXPECT_FALSE(fs::exists(folders.unixDir + "/app"));
}

TEST(WindowE2E, ALicenceAcceptedLeadsToTheFolder) {
    e2e::CaseFolders folders("window_licence_accepted");
    ASSERT_NO_FATAL_FAILURE(BuildLicensedInstaller(folders));
    e2e::WineOutcome outcome;
    ASSERT_NO_FATAL_FAILURE(RunInTheWindow(folders, [&](const Window& window) {
        window.driver.Click(window.id, CHECKBOX_X, CHECKBOX_Y);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        window.driver.Screenshot(window.id, "window-licence-accepted.png");
        window.driver.Click(window.id, INSTALL_X, BUTTON_Y);  // Next
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        window.InstallUntilStarted();
        EXPECT_TRUE(WaitForLog(window.log, "was installed in"));
        window.ReturnUntilEnded();
    }, outcome));
    EXPECT_EQ(0, outcome.exitCode) << outcome.Describe();
    EXPECT_TRUE(fs::exists(folders.unixDir + "/app/a.txt"));
}

// A folder on a drive that is too small is refused in a box before anything is written;
// the drive is a small tmpfs mounted in the case's folder.
TEST(WindowE2E, AFolderThatDoesNotFitIsRefused) {
    e2e::CaseFolders folders("window_no_room");
    const std::string archive = folders.unixDir + "/archive";
    fs::create_directories(archive);
    testfiles::WriteFileBytes(archive + "/big.bin", testfiles::NoiseData(1u << 20, 5));
    const std::string small = folders.unixDir + "/small";
    fs::create_directories(small);
    ASSERT_EQ(0, std::system(("mount -t tmpfs -o size=256k qeltest '" + small + "'").c_str()));
    struct Unmount {
        std::string path;
        ~Unmount() { std::system(("umount -l '" + path + "'").c_str()); }
    } unmount{small};
    BuildInstaller(folders, archive, folders.winDir + "small\\app");
    e2e::WineOutcome outcome;
    ASSERT_NO_FATAL_FAILURE(RunInTheWindow(folders, [&](const Window& window) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        window.driver.Screenshot(window.id, "window-folder-space.png");
        const std::string box = window.PressForAnother([&] { window.driver.Click(window.id, INSTALL_X, BUTTON_Y); });
        ASSERT_FALSE(box.empty()) << "no box refused the folder";
        EXPECT_TRUE(WaitForLog(window.log, "There is not enough room"));
        window.driver.Screenshot(box, "window-no-room.png");
        EXPECT_TRUE(window.Answer(box, "Return"));
        window.CancelUntilEnded();
    }, outcome));
    EXPECT_EQ(1223, outcome.exitCode) << outcome.Describe();
    EXPECT_FALSE(fs::exists(small + "/app"));
    EXPECT_FALSE(LogHolds(folders.unixDir + "/setup.log", "installing "));
}

// Browse puts the chosen folder in the field with the product's folder added: the field's
// folder is the dialog's selection, Return takes it.
TEST(WindowE2E, BrowseAddsTheProductsFolder) {
    e2e::CaseFolders folders("window_browse_adds");
    ASSERT_NO_FATAL_FAILURE(BuildOneFileInstaller(folders));
    fs::create_directories(folders.unixDir + "/programs");
    e2e::WineOutcome outcome;
    ASSERT_NO_FATAL_FAILURE(RunInTheWindow(folders, [&](const Window& window) {
        window.driver.Run({"xdotool", "windowfocus", "--sync", window.id});
        window.driver.Run({"xdotool", "type", "--delay", "20", folders.winDir + "programs"});
        const std::string dialog = window.PressForAnother([&] { window.driver.Click(window.id, BROWSE_X, BROWSE_Y); });
        ASSERT_FALSE(dialog.empty()) << "no folder dialog";
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_TRUE(window.Answer(dialog, "Return"));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        window.driver.Screenshot(window.id, "window-browse-added.png");
        window.InstallUntilStarted();
        EXPECT_TRUE(WaitForLog(window.log, "was installed in"));
        window.ReturnUntilEnded();
    }, outcome));
    EXPECT_EQ(0, outcome.exitCode) << outcome.Describe();
    EXPECT_TRUE(fs::exists(folders.unixDir + "/programs/app/a.txt"));
}

// The last page's Start checkbox, ticked, starts the program when Close is pressed: here a
// bare loader image, which says in a box of its own (caption "Loader") that it has no
// package, so that its start shows on the display.
TEST(WindowE2E, StartAfterCloseLaunchesTheProgram) {
    e2e::CaseFolders folders("window_start");
    const std::string archive = folders.unixDir + "/archive";
    fs::create_directories(archive + "/bin");
    testfiles::WriteFileBytes(archive + "/bin/tool.exe", testfiles::ReadFileBytes(e2e::Win32File("loader.exe")));
    BuildInstaller(folders, archive, folders.winDir + "app", {"--run-after", "bin/tool.exe"});
    e2e::WineOutcome outcome;
    ASSERT_NO_FATAL_FAILURE(RunInTheWindow(folders, [&](const Window& window) {
        window.InstallUntilStarted();
        EXPECT_TRUE(WaitForLog(window.log, "was installed in"));
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        window.driver.Screenshot(window.id, "window-start.png");
        window.ReturnUntilEnded();
        EXPECT_TRUE(WaitForLog(window.log, "starting "));
        std::string started;
        for (int attempt = 0; attempt < 200 && started.empty(); ++attempt) {
            started = window.driver.Run({"xdotool", "search", "--onlyvisible", "--name", "^Loader$"});
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_FALSE(started.empty()) << "the program did not start";
        window.driver.Key(started.substr(0, started.find('\n')), "Return");
    }, outcome));
    EXPECT_EQ(0, outcome.exitCode) << outcome.Describe();
    // Which way the runtime started it: through the desktop's shell when elevated, else
    // directly (the debugger line says; Wine's token decides).
    const size_t way = outcome.stderrText.find("qelruntime: ");
    ASSERT_NE(std::string::npos, way) << outcome.stderrText;
    std::printf("%s\n", outcome.stderrText.substr(way, outcome.stderrText.find('\n', way) - way).c_str());
}

// A product of the user's whose default folder is under %LOCALAPPDATA%, with a shortcut: the
// folder is asked of the shell on the window's thread before the installation, the shortcut
// written from the installation's own thread, each with COM of its own.
TEST(WindowE2E, AShortcutIsWrittenFromTheInstallationsThread) {
    e2e::CaseFolders folders("window_shortcut");
    const std::string archive = folders.unixDir + "/archive";
    fs::create_directories(archive + "/bin");
    testfiles::WriteFileBytes(archive + "/bin/tool.exe", {'t'});
    BuildInstaller(folders, archive, "%LOCALAPPDATA%\\Qel Window Shortcut",
                   {"--scope", "user", "--shortcut", "Qel Window Tool=bin\\tool.exe"});
    ASSERT_FALSE(::testing::Test::HasFailure());
    const std::string user = std::string(QEL_E2E_WINEPREFIX) + "/drive_c/users/root/AppData/";
    const std::string installed = user + "Local/Qel Window Shortcut";
    const std::string link = user + "Roaming/Microsoft/Windows/Start Menu/Programs/" + PRODUCT + "/Qel Window Tool.lnk";
    // Wine's menu builder would turn the shortcut into files of the desktop it knows.
    const e2e::Environment noMenuBuilder = {{"WINEDLLOVERRIDES", "mscoree,mshtml=;winemenubuilder.exe=d"}};
    e2e::WineOutcome outcome;
    ASSERT_NO_FATAL_FAILURE(RunInTheWindow(folders, [&](const Window& window) {
        window.InstallUntilStarted();
        EXPECT_TRUE(WaitForLog(window.log, "was installed in"));
        window.ReturnUntilEnded();
    }, outcome, noMenuBuilder));
    EXPECT_EQ(0, outcome.exitCode) << outcome.Describe();
    EXPECT_TRUE(fs::exists(installed + "/bin/tool.exe"));
    EXPECT_TRUE(fs::exists(link)) << link;
    // The uninstaller takes it all away again, so that no later case meets the product.
    const std::string uninstaller = "C:\\users\\root\\AppData\\Local\\Qel Window Shortcut\\uninstall.exe";
    outcome = e2e::RunProgram(folders, uninstaller, e2e::Utf16("\"" + uninstaller + "\" /S"), 0, noMenuBuilder,
                              "uninstall");
    EXPECT_EQ(0, outcome.exitCode) << outcome.Describe();
    for (int attempt = 0; attempt < 300 && fs::exists(installed); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_FALSE(fs::exists(link));
}

// The usage comes in a box captioned with the product's name (found by that caption), its
// columns lined up by tabs.
TEST(WindowE2E, TheUsageBoxNamesTheProduct) {
    e2e::CaseFolders folders("window_usage");
    ASSERT_NO_FATAL_FAILURE(BuildOneFileInstaller(folders));
    e2e::WineOutcome outcome;
    ASSERT_NO_FATAL_FAILURE(RunInTheWindow(folders, [&](const Window& window) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        window.driver.Screenshot(window.id, "window-usage.png");
        window.ReturnUntilEnded();
    }, outcome, {}, " /?"));
    EXPECT_EQ(0, outcome.exitCode) << outcome.Describe();
    EXPECT_FALSE(fs::exists(folders.unixDir + "/app"));
}

}  // namespace
