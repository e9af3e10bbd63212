// The sweep of private folders under Wine: a runtime that ends the process itself leaves
// its folder and library behind; the next run removes them once they are an hour old, and
// leaves a younger folder, a folder with other files in it and the folder of a run still in
// progress (its library loaded, so it cannot be deleted) as they are.
#include "writer/installer_writer.h"
#include "tests/support/test_files.h"
#include "wine_harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

namespace {

namespace fs = std::filesystem;

using e2e::CaseFolders;
using e2e::WineOutcome;

void WriteInstaller(const CaseFolders& folders) {
    writer::InputFile runtime;
    runtime.data = testfiles::RequireFileBytes(e2e::Win32File("qelrt_report.dll"));
    writer::InstallerOptions options;
    options.hasSeed = true;
    options.seed = 19;
    testfiles::WriteFileBytes(folders.InstallerUnix(),
                              writer::WriteInstaller(testfiles::RequireFileBytes(e2e::Win32File("loader.exe")), runtime,
                                                     {}, options, nullptr));
}

WineOutcome RunSilently(const CaseFolders& folders, unsigned result, const e2e::Environment& extra = {},
                const std::string& runName = "wine") {
    return e2e::RunInstaller(folders, e2e::Utf16("\"" + folders.InstallerWin() + "\" /S"), result, extra, runName);
}

// Sets the last change of the folder to hours before now.
void Age(const std::string& folder, int hours) {
    const time_t then = time(nullptr) - hours * 3600;
    struct timespec times[2] = {{then, 0}, {then, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, folder.c_str(), times, 0)) << folder;
}

std::vector<std::string> Sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

// The folder's names, sorted.
std::vector<std::string> Inside(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    return Sorted(names);
}

TEST(FolderSweepE2E, AFolderThatAnEndedRuntimeLeftIsGoneOnceItIsAnHourOld) {
    CaseFolders folders("sweep_left");
    WriteInstaller(folders);

    WineOutcome outcome = RunSilently(folders, 5, {{"QEL_EXIT_PROCESS", "1"}}, "ended");
    EXPECT_EQ(outcome.exitCode, 5) << outcome.Describe();
    ASSERT_TRUE(outcome.hasReport) << outcome.Describe();
    const std::vector<std::string> left = folders.TmpEntries();
    ASSERT_EQ(left.size(), 1u);
    const std::string name = left.front();
    ASSERT_TRUE(e2e::MatchesWithTempPath(outcome.report["self"], "{temp}", folders.winTmp));
    EXPECT_EQ(Inside(folders.unixTmp + "/" + name), std::vector<std::string>{name.substr(0, 11) + ".dll"});

    // Young, it stays.
    outcome = RunSilently(folders, 0, {}, "young");
    EXPECT_EQ(outcome.exitCode, 0) << outcome.Describe();
    EXPECT_EQ(folders.TmpEntries(), std::vector<std::string>{name});

    Age(folders.unixTmp + "/" + name, 2);
    outcome = RunSilently(folders, 0, {}, "old");
    EXPECT_EQ(outcome.exitCode, 0) << outcome.Describe();
    EXPECT_TRUE(folders.TmpEntries().empty()) << "left in TMP: " << folders.TmpEntries().front();
}

TEST(FolderSweepE2E, FoldersWithOtherFilesOrALoadedLibraryStay) {
    CaseFolders folders("sweep_keep");
    WriteInstaller(folders);
    // An old folder of the pattern with a file of someone else beside the library.
    const std::string other = folders.unixTmp + "/Qel0000ABCD.tmp";
    fs::create_directory(other);
    testfiles::WriteFileBytes(other + "/Qel0000ABCD.dll", {'M', 'Z'});
    testfiles::WriteFileBytes(other + "/notes.txt", {'n'});
    Age(other, 2);

    // A run in progress: its runtime loaded and waiting, its folder made to look old.
    const std::string go = folders.unixDir + "/go";
    WineOutcome waiting;
    std::thread first([&] {
        waiting = RunSilently(folders, 7, {{"QEL_WAIT_FOR", folders.winDir + "go"}}, "waiting");
    });
    for (int i = 0; i < 600 && !fs::exists(go + ".started"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(fs::exists(go + ".started")) << "the waiting runtime did not start";
    std::string running;
    for (const std::string& name : folders.TmpEntries()) {
        if (name != "Qel0000ABCD.tmp") running = name;
    }
    EXPECT_FALSE(running.empty());
    if (!running.empty()) Age(folders.unixTmp + "/" + running, 2);

    WineOutcome outcome = RunSilently(folders, 0, {}, "sweeping");
    EXPECT_EQ(outcome.exitCode, 0) << outcome.Describe();
    EXPECT_EQ(Sorted(folders.TmpEntries()), Sorted({"Qel0000ABCD.tmp", running}));
    EXPECT_EQ(Inside(other), (std::vector<std::string>{"Qel0000ABCD.dll", "notes.txt"}));
    if (!running.empty()) {
        EXPECT_EQ(Inside(folders.unixTmp + "/" + running), std::vector<std::string>{running.substr(0, 11) + ".dll"});
    }

    testfiles::WriteFileBytes(go, {});
    first.join();
    EXPECT_EQ(waiting.exitCode, 7) << waiting.Describe();
    EXPECT_EQ(folders.TmpEntries(), std::vector<std::string>{"Qel0000ABCD.tmp"});
}

}  // namespace
