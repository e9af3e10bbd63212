// The installation as a transaction under Wine: runs started at once into one folder wait
// for each other; a run killed at any point is taken back by the next one; links in the
// folder are never written or deleted through; two paths that name one file, a file in use
// and a path too long are refused with the folder left as it was; a running program is
// replaced; paths beyond MAX_PATH install.
#include "install_fixture.h"
#include "tests/support/test_files.h"
#include "wine_harness.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

namespace fs = std::filesystem;
using e2e::Helper;
using e2e::HelperEnvironment;
using e2e::ProcessWith;

namespace {

using e2e::Describe;
using e2e::Snapshot;
using e2e::Tree;

const char STATE[] = "/.qel-state";

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes, int64_t seconds) {
    fs::create_directories(fs::path(path).parent_path());
    testfiles::WriteFileBytes(path, bytes);
    e2e::SetTime(path, seconds, 0);
}

// Two versions of one product, each an archive folder and an installer built by qelpack.
// They share 24 paths (other bytes and times in each), and each has files of its own; with
// large, the new one also holds a file of 4 MiB and both a changed file of 1 MiB.
struct Versions {
    e2e::CaseFolders oldSetup, newSetup;
    Tree oldTree, newTree;

    Versions(const std::string& name, bool large) : oldSetup(name + "_old"), newSetup(name + "_new") {
        for (int version = 1; version <= 2; ++version) {
            const e2e::CaseFolders& setup = version == 1 ? oldSetup : newSetup;
            const std::string archive = setup.unixDir + "/archive";
            const int64_t time = 1400000000 + version * 100000;
            // Most at the top: an update of many files side by side needs room in the journal
            // for two changes per file, which the folders of deeper paths would lend it.
            for (int i = 0; i < 24; ++i) {
                char name[32];
                std::snprintf(name, sizeof name, "c%02d.dat", i);
                WriteFile(archive + "/" + (i % 8 == 7 ? "lib/deep er/" : "") + name,
                          testfiles::NoiseData(2000 + i * 1500, version * 100 + i), time + i);
            }
            const std::string own = version == 1 ? "old" : "new";
            for (int i = 0; i < 5; ++i) {
                WriteFile(archive + "/" + own + "/" + own + std::to_string(i) + ".dat", testfiles::NoiseData(30000, version * 1000 + i),
                          time + 50 + i);
            }
            WriteFile(archive + "/" + (version == 1 ? "legacy.txt" : "new/more/notes.txt"),
                      {'v', static_cast<uint8_t>('0' + version)}, time + 60);
            if (large) {
                WriteFile(archive + "/lib/core.bin", testfiles::NoiseData(1u << 20, version * 7), time + 70);
                if (version == 2) WriteFile(archive + "/new/big.bin", testfiles::NoiseData(4u << 20, 99), time + 71);
            }
            const e2e::ToolOutcome built = e2e::RunQelpack(
                setup, {"build", "--loader", e2e::Win32File("loader.exe"), "--archive", archive, "--product-name",
                        "Qel Test", "--product-version", version == 1 ? "1.0.0.0" : "2.0.0.0", "-o",
                        setup.InstallerUnix()});
            EXPECT_EQ(0, built.exitCode) << built.errors;
            (version == 1 ? oldTree : newTree) = Snapshot(archive);
        }
    }

    // What the new version leaves when it installs over the old one: the two are one product,
    // so the upgrade removes the old one's own files.
    Tree NewOverOld() const { return newTree; }
};

// A silent run of the case's installer into target (a Windows path) with its log at
// logName in the case's folder.
e2e::WineOutcome RunSilently(const e2e::CaseFolders& setup, const std::string& target, const std::string& logName,
                             const std::string& runName = "wine") {
    // The versions are one product: the older one goes over the newer only when asked to.
    const std::string line = e2e::WithOwnPath(setup, "\"{self}\" /S /DOWNGRADE \"/LOG=" + setup.winDir + logName +
                                                         "\" \"/DIR=" + target + "\"");
    return e2e::RunInstaller(setup, e2e::Utf16(line), 0, {{"LC_ALL", "C.UTF-8"}}, runName);
}

std::string LogOf(const e2e::CaseFolders& setup, const std::string& logName) {
    return testfiles::ReadFileText(setup.unixDir + "/" + logName);
}

::testing::AssertionResult SameTree(const Tree& expected, const Tree& actual) {
    if (expected == actual) return ::testing::AssertionSuccess();
    std::string differences;
    for (const auto& item : expected) {
        auto found = actual.find(item.first);
        if (found == actual.end()) {
            differences += "  missing " + item.first + "\n";
        } else if (!(found->second == item.second)) {
            differences += "  differs " + item.first + "\n";
        }
    }
    for (const auto& item : actual) {
        if (expected.count(item.first) == 0) differences += "  extra " + item.first + "\n";
    }
    return ::testing::AssertionFailure() << "the folder is not as expected:\n" << differences << "now:\n"
                                         << Describe(actual);
}

// ---- runs at once

TEST(TransactionE2E, TwentyInstallersAtOnceIntoOneFolderLeaveOneVersionWhole) {
    const unsigned RUNS = 20;
    Versions versions("txn_twenty", false);
    const e2e::CaseFolders target("txn_twenty_target");
    const std::string folder = target.winDir + "app";
    std::vector<e2e::WineOutcome> outcomes(RUNS);
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < RUNS; ++i) {
        threads.emplace_back([&, i] {
            const e2e::CaseFolders& setup = i % 2 == 0 ? versions.oldSetup : versions.newSetup;
            const std::string name = "run" + std::to_string(i);
            outcomes[i] = RunSilently(setup, folder, name + ".log", name);
        });
    }
    for (std::thread& thread : threads) thread.join();

    unsigned installed = 0;
    for (unsigned i = 0; i < RUNS; ++i) {
        const e2e::CaseFolders& setup = i % 2 == 0 ? versions.oldSetup : versions.newSetup;
        EXPECT_TRUE(outcomes[i].exitCode == 0 || outcomes[i].exitCode == 1618)
            << "run " << i << ": " << outcomes[i].Describe() << "\n" << LogOf(setup, "run" + std::to_string(i) + ".log");
        installed += outcomes[i].exitCode == 0 ? 1 : 0;
    }
    EXPECT_GE(installed, 1u);
    // Every file of one version is that version's; the other's own files may stay beside them.
    const Tree after = Snapshot(target.unixDir + "/app");
    bool whole = false;
    for (const Tree* winner : {&versions.oldTree, &versions.newTree}) {
        const Tree& other = winner == &versions.oldTree ? versions.newTree : versions.oldTree;
        bool matches = true;
        for (const auto& item : after) {
            auto mine = winner->find(item.first);
            auto theirs = other.find(item.first);
            matches = matches && (mine != winner->end() ? mine->second == item.second
                                                        : theirs != other.end() && theirs->second == item.second);
        }
        for (const auto& item : *winner) matches = matches && after.count(item.first) == 1;
        whole = whole || matches;
    }
    EXPECT_TRUE(whole) << "a mix of the two versions:\n" << Describe(after);
    EXPECT_FALSE(fs::exists(target.unixDir + "/app" + STATE));
}

// Another run holds the folder's lock (here a program that holds the lock file open without
// delete sharing, as a run does): a silent run waits for it a bounded time, then ends with
// 1618 and changes nothing.
TEST(TransactionE2E, ARunThatFindsTheFolderLockedWaitsThenEndsWith1618) {
    e2e::CaseFolders folders("txn_busy");
    const std::string app = folders.unixDir + "/app";
    const std::string folder = folders.winDir + "app";
    WriteFile(app + "/a.txt", {'o', 'l', 'd'}, 1300000000);
    WriteFile(app + "/.qel-state/lock", {}, 1300000001);
    const Tree before = Snapshot(app);
    const std::string lock = folder + "\\.qel-state\\lock";
    Helper holder(folders, "holder", e2e::Win32File("qel-hold.exe"), {"open", lock, "600000"});
    ASSERT_TRUE(holder.Ready()) << testfiles::ReadFileText(holder.output);

    std::vector<writer::Entry> files = {e2e::FileEntry(1, "new a"), e2e::FileEntry(2, "new b")};
    e2e::WriteCustomInstaller(folders.InstallerUnix(), e2e::ManifestOf(files, {"a.txt", "b.txt"}, folder), files);
    const e2e::WineOutcome outcome = RunSilently(folders, folder, "log.txt");
    holder.Stop({"open" + std::string(1, '\0') + lock + std::string(1, '\0')});
    const std::string log = LogOf(folders, "log.txt");
    EXPECT_EQ(1618, outcome.exitCode) << outcome.Describe() << "\n" << log;
    EXPECT_NE(std::string::npos, log.find("Another setup is changing this folder, so nothing was installed.")) << log;
    EXPECT_TRUE(SameTree(before, Snapshot(app))) << log;
}

// ---- kills

size_t Count(const std::string& text, const std::string& word) {
    size_t count = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
    return count;
}

size_t RunFiles(const std::string& folder) {
    size_t count = 0;
    std::error_code ignored;
    for (const auto& run : fs::directory_iterator(folder + STATE, ignored)) {
        if (run.path().filename().string().rfind("run-", 0) != 0) continue;
        for (const auto& file : fs::directory_iterator(run.path(), ignored)) {
            count += file.path().filename().string()[0] == 'a' ? 1 : 0;
        }
    }
    return count;
}

bool HasRunFolder(const std::string& folder) {
    std::error_code ignored;
    for (const auto& run : fs::directory_iterator(folder + STATE, ignored)) {
        if (run.path().filename().string().rfind("run-", 0) == 0) return true;
    }
    return false;
}

// When to kill, from what the run has left on disk so far.
struct KillPoint {
    std::string what;
    std::function<bool(const std::string& folder)> reached;
};

std::vector<KillPoint> KillPoints() {
    std::vector<KillPoint> points;
    points.push_back({"its folder made", [](const std::string& f) { return HasRunFolder(f); }});
    points.push_back({"the journal started", [](const std::string& f) { return fs::exists(f + STATE + "/journal"); }});
    for (size_t moved : {1, 8, 16}) {
        points.push_back({std::to_string(moved) + " originals moved aside",
                          [moved](const std::string& f) { return RunFiles(f) >= moved; }});
    }
    for (size_t written = 1; written <= 28; ++written) {
        points.push_back({std::to_string(written) + " new files announced", [written](const std::string& f) {
                              return Count(testfiles::ReadFileText(f + STATE + "/journal"), "\r\nnew ") >= written;
                          }});
    }
    for (uintmax_t bytes : {1u, 1u << 20, 2u << 20, 3u << 20}) {
        points.push_back({"new\\big.bin at " + std::to_string(bytes) + " bytes", [bytes](const std::string& f) {
                              std::error_code ignored;
                              const uintmax_t size = fs::file_size(f + "/new/big.bin", ignored);
                              return !ignored && size >= bytes;
                          }});
    }
    return points;
}

// Whether the run has reached point; files that go while they are read count as not yet.
bool Reached(const KillPoint& point, const std::string& folder) {
    try {
        return point.reached(folder);
    } catch (const std::exception&) {
        return false;
    }
}

// What a kill left: the run's state, and files that are neither version's (written part-way).
struct KillResult {
    bool killed = false;
    bool journal = false;
    bool committed = false;
    size_t torn = 0;
};

// Runs the new installer into folder and kills its process (the loader, and the runtime
// in it) with SIGKILL once point is reached: nothing of the process runs after that, as when
// the machine's user ends it or the process crashes.
KillResult KillAt(const Versions& versions, const std::string& unixFolder, const std::string& winFolder,
                  const KillPoint& point, const std::string& runName) {
    KillResult result;
    std::atomic<bool> done{false};
    std::thread run([&] {
        RunSilently(versions.newSetup, winFolder, runName + ".log", runName);
        done = true;
    });
    // The new installer's own process, never the old one's of this folder that may still be
    // ending, nor qel-launch, which has the command line in hexadecimal.
    const std::vector<std::string> marks = {versions.newSetup.InstallerWin() + std::string(1, '\0'),
                                            "/DIR=" + winFolder + std::string(1, '\0')};
    pid_t pid = 0;
    while (!done && !result.killed) {
        if (pid == 0) {
            pid = ProcessWith(marks);
        } else if (Reached(point, unixFolder)) {
            result.killed = kill(pid, SIGKILL) == 0;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    run.join();
    const std::string journal = testfiles::ReadFileText(unixFolder + STATE + "/journal");
    result.journal = !journal.empty();
    result.committed = journal.find("\r\ncommit\r\n") != std::string::npos;
    const Tree now = Snapshot(unixFolder);
    for (const auto& item : now) {
        if (item.first.rfind(STATE, 0) == 0 || item.second.folder) continue;
        auto before = versions.oldTree.find(item.first);
        auto after = versions.newTree.find(item.first);
        const bool known = (before != versions.oldTree.end() && before->second.bytes == item.second.bytes) ||
                           (after != versions.newTree.end() && after->second.bytes == item.second.bytes);
        result.torn += known ? 0 : 1;
    }
    return result;
}

// Each chain is one folder: the old version installed, then for each of its points the new
// installer killed there and the old one run again, which must take the new one's run back
// and leave the old version exactly; at the end the new version installs over it.
TEST(TransactionE2E, AnInstallationKilledAtAnyPointIsTakenBackByTheNextRun) {
    const unsigned CHAINS = 6;
    Versions versions("txn_kill", true);
    const e2e::CaseFolders targets("txn_kill_targets");
    const std::vector<KillPoint> points = KillPoints();
    std::vector<KillResult> results(points.size());
    std::vector<std::string> failures(CHAINS);
    std::vector<std::thread> chains;
    for (unsigned chain = 0; chain < CHAINS; ++chain) {
        chains.emplace_back([&, chain] {
            const std::string unixFolder = targets.unixDir + "/chain" + std::to_string(chain);
            const std::string winFolder = targets.winDir + "chain" + std::to_string(chain);
            const std::string name = "chain" + std::to_string(chain);
            std::string& failure = failures[chain];
            e2e::WineOutcome outcome = RunSilently(versions.oldSetup, winFolder, name + ".log", name);
            if (outcome.exitCode != 0 || Snapshot(unixFolder) != versions.oldTree) {
                failure = "the old version did not install: " + outcome.Describe();
                return;
            }
            for (size_t p = chain; p < points.size() && failure.empty(); p += CHAINS) {
                results[p] = KillAt(versions, unixFolder, winFolder, points[p], name + "-kill");
                outcome = RunSilently(versions.oldSetup, winFolder, name + ".log", name);
                const std::string log = LogOf(versions.oldSetup, name + ".log");
                const Tree after = Snapshot(unixFolder);
                const char* told = results[p].committed ? "finishing an earlier setup in this folder"
                                                        : "taking back an interrupted setup in this folder";
                if (outcome.exitCode != 0 || after != versions.oldTree ||
                    (results[p].journal && log.find(told) == std::string::npos)) {
                    failure = "killed at " + points[p].what + " (journal " + (results[p].journal ? "left" : "gone") +
                              "), then the old installer: " + outcome.Describe() + "\nlog:\n" + log +
                              SameTree(versions.oldTree, after).message();
                }
            }
            if (failure.empty()) {
                outcome = RunSilently(versions.newSetup, winFolder, name + ".log", name);
                const ::testing::AssertionResult same = SameTree(versions.NewOverOld(), Snapshot(unixFolder));
                if (outcome.exitCode != 0 || !same) {
                    failure = "the new version after the kills: " + outcome.Describe() + "\n" + same.message();
                }
            }
        });
    }
    for (std::thread& chain : chains) chain.join();
    for (const std::string& failure : failures) EXPECT_EQ("", failure);

    size_t interrupted = 0, torn = 0;
    std::string summary;
    for (size_t p = 0; p < points.size(); ++p) {
        interrupted += results[p].killed && results[p].journal ? 1 : 0;
        torn += results[p].torn != 0 ? 1 : 0;
        summary += "  " + points[p].what + ": " + (results[p].killed ? "killed" : "not killed") +
                   (results[p].journal ? ", journal left" : "") + (results[p].committed ? ", committed" : "") +
                   (results[p].torn != 0 ? ", " + std::to_string(results[p].torn) + " files part-written" : "") + "\n";
    }
    // The kills must have landed through the run, some while a file was being written.
    EXPECT_GE(interrupted, 30u) << summary;
    EXPECT_GE(torn, 2u) << summary;
}

// ---- links

struct LinkCase {
    const char* name;
    const char* link;      // in the installation folder, to the outside folder's "target"
    bool folderTarget;     // the link names a folder (else a file)
    const char* journal;   // a journal an earlier run left, or null
};

class LinkE2E : public ::testing::TestWithParam<LinkCase> {};

// The installation folder holds a.txt, keep\keep.txt and a link to a folder or a file
// outside; the archive writes a.txt, f.txt and sub\f.txt. The run is refused before any
// change: nothing outside changes and the folder is as it was.
TEST_P(LinkE2E, IsRefusedAndNothingOutsideTheFolderChanges) {
    const LinkCase& c = GetParam();
    e2e::CaseFolders folders(std::string("txn_link_") + c.name);
    const std::string app = folders.unixDir + "/app";
    const std::string outside = folders.unixDir + "/outside";
    WriteFile(app + "/a.txt", {'o', 'l', 'd'}, 1300000000);
    WriteFile(app + "/keep/keep.txt", {'k'}, 1300000001);
    WriteFile(outside + "/target/f.txt", {'m', 'i', 'n', 'e'}, 1300000002);
    WriteFile(outside + "/target/a00000001", {'o', 'u', 't'}, 1300000003);
    WriteFile(outside + "/file.txt", {'o', 'u', 't', 's', 'i', 'd', 'e'}, 1300000004);
    const std::string link = app + "/" + c.link;
    fs::create_directories(fs::path(link).parent_path());
    fs::create_symlink(c.folderTarget ? outside + "/target" : outside + "/file.txt", link);
    if (c.journal != nullptr) testfiles::WriteFileText(app + "/.qel-state/journal", c.journal);
    const Tree outsideBefore = Snapshot(outside);
    const Tree before = Snapshot(app);

    std::vector<writer::Entry> files = {e2e::FileEntry(1, "new a"), e2e::FileEntry(2, "new f"),
                                        e2e::FileEntry(3, "new sub f")};
    e2e::WriteCustomInstaller(folders.InstallerUnix(),
                              e2e::ManifestOf(files, {"a.txt", "f.txt", "sub\\f.txt"}, folders.winDir + "app"), files);
    const e2e::WineOutcome outcome = RunSilently(folders, folders.winDir + "app", "log.txt");
    const std::string log = LogOf(folders, "log.txt");
    EXPECT_EQ(4395, outcome.exitCode) << outcome.Describe() << "\n" << log;
    EXPECT_TRUE(SameTree(outsideBefore, Snapshot(outside))) << log;
    EXPECT_TRUE(SameTree(before, Snapshot(app))) << log;
    EXPECT_NE(std::string::npos, log.find("The folder was left as it was.")) << log;
}

// Wine shows a Unix link to a folder as a reparse point, and a link to a file as the file
// itself, whose rename or deletion then acts on the target: both are refused.
INSTANTIATE_TEST_SUITE_P(Cases, LinkE2E, ::testing::ValuesIn(std::vector<LinkCase>{
    {"folderWrittenInto", "sub", true, nullptr},
    {"fileReplaced", "f.txt", false, nullptr},
    {"stateFolder", ".qel-state", true, nullptr},
    {"lockFile", ".qel-state/lock", false, nullptr},
    {"journalFile", ".qel-state/journal", false, nullptr},
    // An earlier run's folder, or its copy aside, that is a link: taking that run back would
    // move the outside file in as f.txt.
    {"earlierRunFolder", ".qel-state/run-00000001", true, "QEL-JOURNAL 1\r\nrun 00000001\r\naside 00000001 f.txt\r\n"},
    {"earlierRunCopy", ".qel-state/run-00000001/a00000001", false,
     "QEL-JOURNAL 1\r\nrun 00000001\r\naside 00000001 f.txt\r\n"},
}), [](const ::testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

// ---- two paths, one file

// The short name Wine gives name in a folder: made there and asked for through qel-hold.
std::string ShortNameOf(const e2e::CaseFolders& folders, const std::string& name) {
    fs::create_directories(folders.unixDir + "/scratch");
    testfiles::WriteFileText(folders.unixDir + "/scratch/" + name, "x");
    const std::string output = folders.unixDir + "/short.out";
    const int code = e2e::RunProcess(
        {"wine", e2e::Win32File("qel-hold.exe"), "short", folders.winDir + "scratch\\" + name}, HelperEnvironment(),
        output, folders.unixDir + "/short.err");
    std::string text = testfiles::ReadFileText(output);
    EXPECT_EQ(0, code) << testfiles::ReadFileText(folders.unixDir + "/short.err");
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text.substr(text.rfind('\\') + 1);
}

struct SameFileCase {
    const char* name;
    const char* first;
    const char* second;     // null: the short name of first
    bool firstExists;       // the folder holds first before the run
};

class SameFileE2E : public ::testing::TestWithParam<SameFileCase> {};

TEST_P(SameFileE2E, IsRefusedWithBothNamedAndTheFolderAsItWas) {
    const SameFileCase& c = GetParam();
    e2e::CaseFolders folders(std::string("txn_same_") + c.name);
    const std::string second = c.second != nullptr ? c.second : ShortNameOf(folders, c.first);
    ASSERT_NE(second, c.first);
    const std::string app = folders.unixDir + "/app";
    WriteFile(app + "/keep.txt", {'k'}, 1300000000);
    if (c.firstExists) WriteFile(app + "/" + c.first, {'o', 'l', 'd'}, 1300000001);
    const Tree before = Snapshot(app);

    std::vector<writer::Entry> files = {e2e::FileEntry(1, "before"), e2e::FileEntry(2, "first"),
                                        e2e::FileEntry(3, "second"), e2e::FileEntry(4, "after")};
    e2e::WriteCustomInstaller(
        folders.InstallerUnix(),
        e2e::ManifestOf(files, {"a.txt", c.first, second, "z.txt"}, folders.winDir + "app"), files);
    const e2e::WineOutcome outcome = RunSilently(folders, folders.winDir + "app", "log.txt");
    const std::string log = LogOf(folders, "log.txt");
    EXPECT_EQ(13, outcome.exitCode) << outcome.Describe() << "\n" << log;
    EXPECT_TRUE(SameTree(before, Snapshot(app))) << log;
    // Found by the file system, the pair is named whole; a check of the manifest may refuse
    // it before that.
    // Found by the file system, the pair is named with the folder; by the check of the manifest
    // before anything is written, as the manifest's lines.
    const bool found = log.find("takes for the same file as") != std::string::npos;
    EXPECT_TRUE(found || c.second != nullptr) << log;
    EXPECT_NE(std::string::npos, log.find((found ? folders.winDir + "app\\" : std::string(" ")) + c.first)) << log;
    EXPECT_NE(std::string::npos, log.find((found ? folders.winDir + "app\\" : std::string(" ")) + second)) << log;
    EXPECT_NE(std::string::npos, log.find(found ? "The folder was left as it was." : "This installer cannot be read")) << log;
}

INSTANTIATE_TEST_SUITE_P(Cases, SameFileE2E, ::testing::ValuesIn(std::vector<SameFileCase>{
    {"shortName", "longfilename.txt", nullptr, false},
    {"shortNameOverOriginal", "longfilename.txt", nullptr, true},
    {"accentedCase", "\xC3\xA9t\xC3\xA9.txt", "\xC3\x89T\xC3\x89.txt", false},                 // été / ÉTÉ
    {"accentedCaseOverOriginal", "\xC3\xA9t\xC3\xA9.txt", "\xC3\x89T\xC3\x89.txt", true},
    {"cyrillicCase", "\xD0\xB4\xD0\xB0.txt", "\xD0\x94\xD0\x90.txt", false},                   // да / ДА
    {"fullWidthCase", "\xEF\xBD\x81.txt", "\xEF\xBC\xA1.txt", false},                          // ａ / Ａ
}), [](const ::testing::TestParamInfo<SameFileCase>& info) { return std::string(info.param.name); });

// ---- files in use

// Another program holds c12.dat open without delete sharing for holdMs: a silent run
// tries again a second apart for a bounded time.
struct InUseCase {
    const char* name;
    int holdMs;
    int exitCode;
};

class InUseE2E : public ::testing::TestWithParam<InUseCase> {};

TEST_P(InUseE2E, AHeldFileIsWaitedForThenTheRunIsTakenBack) {
    const InUseCase& c = GetParam();
    Versions versions(std::string("txn_inuse_") + c.name, false);
    const std::string app = versions.oldSetup.unixDir + "/app";
    const std::string folder = versions.oldSetup.winDir + "app";
    ASSERT_EQ(0, RunSilently(versions.oldSetup, folder, "old.log").exitCode);
    const Tree before = Snapshot(app);
    ASSERT_TRUE(SameTree(versions.oldTree, before));

    Helper holder(versions.oldSetup, "holder", e2e::Win32File("qel-hold.exe"),
                  {"open", folder + "\\c12.dat", std::to_string(c.holdMs)});
    ASSERT_TRUE(holder.Ready()) << testfiles::ReadFileText(holder.output);
    const e2e::WineOutcome outcome = RunSilently(versions.newSetup, folder, "new.log");
    const std::string log = LogOf(versions.newSetup, "new.log");
    EXPECT_EQ(c.exitCode, outcome.exitCode) << outcome.Describe() << "\n" << log;
    if (c.exitCode == 0) {
        EXPECT_TRUE(SameTree(versions.NewOverOld(), Snapshot(app))) << log;
    } else {
        EXPECT_TRUE(SameTree(before, Snapshot(app))) << log;
        EXPECT_NE(std::string::npos, log.find("in use, could not be replaced: " + folder + "\\c12.dat")) << log;
        EXPECT_NE(std::string::npos, log.find("The folder was left as it was.")) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, InUseE2E, ::testing::ValuesIn(std::vector<InUseCase>{
    {"releasedSoon", 1500, 0},
    {"heldOn", 9000, 32},
}), [](const ::testing::TestParamInfo<InUseCase>& info) { return std::string(info.param.name); });

// A program of the folder runs while the setup replaces it: it can be renamed but not
// deleted, so its replaced copy is deleted at the next restart or by the next run; a later
// failing run never puts that copy back.
TEST(TransactionE2E, ARunningProgramIsReplacedAndItsOldCopyNeverComesBack) {
    e2e::CaseFolders folders("txn_running");
    const std::string app = folders.unixDir + "/app";
    const std::string folder = folders.winDir + "app";
    fs::create_directories(app);
    fs::copy_file(e2e::Win32File("qel-hold.exe"), app + "/app.exe");
    WriteFile(app + "/data.txt", {'o', 'l', 'd'}, 1300000000);

    std::vector<writer::Entry> files = {e2e::FileEntry(1, "new program"), e2e::FileEntry(2, "new data")};
    const std::string manifest = e2e::ManifestOf(files, {"app.exe", "data.txt"}, folder);
    Helper running(folders, "running", folder + "\\app.exe", {"sleep", "6000"});
    ASSERT_TRUE(running.Ready()) << testfiles::ReadFileText(running.output);
    e2e::WriteCustomInstaller(folders.InstallerUnix(), manifest, files);
    e2e::WineOutcome outcome = RunSilently(folders, folder, "first.log");
    EXPECT_EQ(0, outcome.exitCode) << outcome.Describe() << "\n" << LogOf(folders, "first.log");
    EXPECT_EQ("new program", testfiles::ReadFileText(app + "/app.exe"));
    const Tree installed = Snapshot(app);

    // While the old program still runs: a run that fails on its last file.
    std::vector<writer::Entry> damaged = {e2e::FileEntry(1, "newer program"), e2e::FileEntry(2, "newer data")};
    const std::string damagedManifest = e2e::ManifestOf(damaged, {"app.exe", "data.txt"}, folder);
    damaged[1].data[0] = 'N';
    e2e::WriteCustomInstaller(folders.InstallerUnix(), damagedManifest, damaged);
    outcome = RunSilently(folders, folder, "failing.log");
    const std::string log = LogOf(folders, "failing.log");
    EXPECT_EQ(13, outcome.exitCode) << outcome.Describe() << "\n" << log;
    EXPECT_TRUE(SameTree(installed, Snapshot(app))) << log;
    EXPECT_NE(std::string::npos, log.find("The folder was left as it was.")) << log;

    // Once it has ended, the next good run installs; of the state, only the copy that the
    // system deletes at the next restart may stay.
    running.Wait();
    e2e::WriteCustomInstaller(folders.InstallerUnix(), manifest, files);
    outcome = RunSilently(folders, folder, "last.log");
    EXPECT_EQ(0, outcome.exitCode) << outcome.Describe() << "\n" << LogOf(folders, "last.log");
    EXPECT_EQ("new program", testfiles::ReadFileText(app + "/app.exe"));
    const std::string logs = LogOf(folders, "first.log") + LogOf(folders, "last.log");
    for (const auto& item : Snapshot(app + STATE)) {
        if (item.second.folder) continue;
        std::string path = item.first;
        for (char& c : path) c = c == '/' ? '\\' : c;
        EXPECT_NE(std::string::npos, logs.find("in use, deleted at the next restart: " + folder + "\\.qel-state" + path))
            << path << "\n" << logs;
    }
}

// ---- long paths

TEST(TransactionE2E, APathBeyondMaxPathInstallsAndIsReplaced) {
    e2e::CaseFolders folders("txn_deep");
    std::string deep;
    for (int level = 0; level < 10; ++level) deep += "a rather long folder name " + std::to_string(level) + "\\";
    deep += "the file at the bottom of the tree.txt";
    const std::string folder = folders.winDir + "app";
    ASSERT_GT(folder.size() + 1 + deep.size(), 300u);
    std::string unixDeep = deep;
    for (char& c : unixDeep) c = c == '\\' ? '/' : c;

    for (const char* text : {"first", "second"}) {
        std::vector<writer::Entry> files = {e2e::FileEntry(1, text), e2e::FileEntry(2, std::string(text) + " top")};
        e2e::WriteCustomInstaller(folders.InstallerUnix(), e2e::ManifestOf(files, {deep, "top.txt"}, folder), files);
        const e2e::WineOutcome outcome = RunSilently(folders, folder, "log.txt");
        EXPECT_EQ(0, outcome.exitCode) << outcome.Describe() << "\n" << LogOf(folders, "log.txt");
        EXPECT_EQ(text, testfiles::ReadFileText(folders.unixDir + "/app/" + unixDeep));
        EXPECT_EQ(std::string(text) + " top", testfiles::ReadFileText(folders.unixDir + "/app/top.txt"));
        EXPECT_FALSE(fs::exists(folders.unixDir + "/app" + STATE));
    }
}

// Told as such, before the folder's first change.
TEST(TransactionE2E, ANamePartOverTwoHundredFiftyFiveUnitsGives206BeforeAnythingIsWritten) {
    e2e::CaseFolders folders("txn_long_name");
    const std::string folder = folders.winDir + "app";
    const std::string name = "sub\\" + std::string(256, 'n');
    WriteFile(folders.unixDir + "/app/a.txt", {'o', 'l', 'd'}, 1300000000);
    const Tree before = Snapshot(folders.unixDir + "/app");
    std::vector<writer::Entry> files = {e2e::FileEntry(1, "a"), e2e::FileEntry(2, "long")};
    e2e::WriteCustomInstaller(folders.InstallerUnix(), e2e::ManifestOf(files, {"a.txt", name}, folder), files);
    const e2e::WineOutcome outcome = RunSilently(folders, folder, "log.txt");
    const std::string log = LogOf(folders, "log.txt");
    EXPECT_EQ(206, outcome.exitCode) << outcome.Describe() << "\n" << log;
    EXPECT_NE(std::string::npos, log.find("the path " + folder + "\\" + name + " is too long for this folder")) << log;
    EXPECT_TRUE(SameTree(before, Snapshot(folders.unixDir + "/app"))) << log;
}

}  // namespace
