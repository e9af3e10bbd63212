// The runtime library's private folder under Wine, and the faults of a real system around
// it: the folder's descriptor as the runtime finds it, folders and libraries that someone
// else put into the temporary directory, a temporary directory on a full or a read-only file
// system (small tmpfs mounts made for the case), one whose path has blanks and characters
// beyond ASCII, and twenty installers started at once. Each run is judged by its exit code,
// the loader's message and what it left in the temporary directory.
#include "writer/installer_writer.h"
#include "tests/support/test_files.h"
#include "wine_harness.h"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

namespace {

namespace fs = std::filesystem;

using e2e::CaseFolders;
using e2e::RunInstaller;
using e2e::Utf16;
using e2e::WineOutcome;

std::vector<uint8_t> BuildInstaller(const std::string& runtimeName) {
    writer::InputFile runtime;
    runtime.data = testfiles::RequireFileBytes(e2e::Win32File(runtimeName));
    runtime.lastWriteTime = FILETIME{0x89ABCDEF, 0x01D2FF00};
    writer::InstallerOptions options;
    options.hasSeed = true;
    options.seed = 11;
    return writer::WriteInstaller(testfiles::RequireFileBytes(e2e::Win32File("loader.exe")), runtime, {}, options, nullptr);
}

std::u16string PlainLine(const CaseFolders& folders) {
    return Utf16("\"" + folders.InstallerWin() + "\" /S");
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return (char)std::tolower(c); });
    return text;
}

// The entries of a DACL in a descriptor string, in their order, without the flags before them.
std::vector<std::string> DaclEntries(const std::string& descriptor) {
    std::vector<std::string> entries;
    size_t at = descriptor.find("D:");
    while (at != std::string::npos && (at = descriptor.find('(', at)) != std::string::npos) {
        size_t end = descriptor.find(')', at);
        if (end == std::string::npos) {
            break;
        }
        entries.push_back(descriptor.substr(at + 1, end - at - 1));
        at = end;
    }
    return entries;
}

std::string Owner(const std::string& descriptor) {
    if (descriptor.compare(0, 2, "O:") != 0) {
        return "";
    }
    size_t end = descriptor.find_first_of(":", 2);
    // The owner runs up to the next part's letter and colon ("G:" or "D:").
    return end == std::string::npos ? descriptor.substr(2) : descriptor.substr(2, end - 1 - 2);
}

// A tmpfs mounted over a directory for one case and unmounted when the case ends, whatever
// way it ends; a lazy unmount when Wine still holds the directory open.
class TmpfsMount {
public:
    TmpfsMount(const std::string& directory, unsigned long flags, const std::string& options)
        : directory_(directory) {
        mounted_ = mount("tmpfs", directory.c_str(), "tmpfs", flags, options.c_str()) == 0;
        error_ = mounted_ ? 0 : errno;
    }
    ~TmpfsMount() {
        if (mounted_ && umount2(directory_.c_str(), 0) != 0) {
            umount2(directory_.c_str(), MNT_DETACH);
        }
    }
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

    bool Mounted() const { return mounted_; }
    std::string Error() const { return std::strerror(error_); }

private:
    std::string directory_;
    bool mounted_ = false;
    int error_ = 0;
};

// The loader's own failure: one message, its code, no runtime run and nothing left behind.
void ExpectLoaderFailure(const WineOutcome& outcome, const CaseFolders& folders, int exitCode,
                         const std::string& message) {
    EXPECT_EQ(outcome.exitCode, exitCode) << outcome.Describe();
    ASSERT_EQ(outcome.debugMessages.size(), 1u) << outcome.Describe();
    EXPECT_TRUE(e2e::MatchesWithTempPath(outcome.debugMessages[0], message, folders.winTmp));
    EXPECT_FALSE(outcome.hasReport) << "the runtime ran: " << outcome.Describe();
    EXPECT_TRUE(folders.TmpEntries().empty()) << "left in TMP: " << folders.TmpEntries().front();
}

TEST(PrivateFolderE2E, RuntimeRunsFromANewFolderThatOnlyItsOwnKindOfProcessMayEnter) {
    CaseFolders folders("private");
    testfiles::WriteFileBytes(folders.InstallerUnix(), BuildInstaller("qelrt_report.dll"));

    WineOutcome outcome = RunInstaller(folders, PlainLine(folders), 0);

    ASSERT_EQ(outcome.exitCode, 0) << outcome.Describe();
    ASSERT_TRUE(outcome.hasReport) << outcome.Describe();
    EXPECT_TRUE(e2e::MatchesWithTempPath(outcome.report["self"], "{temp}", folders.winTmp));
    const std::string descriptor = outcome.report["folder_sd"];
    const std::string user = outcome.report["token_user"];
    ASSERT_FALSE(user.empty()) << outcome.Describe();
    // Elevated: SYSTEM and Administrators, the group the owner; otherwise SYSTEM and the user.
    const bool elevated = outcome.report["token_admin"] == "1";
    const std::string principal = elevated ? "BA" : user;
    if (Owner(descriptor) == principal) {
        // The descriptor kept as it was set.
        EXPECT_EQ(DaclEntries(descriptor),
                  (std::vector<std::string>{"A;OICI;FA;;;SY", "A;OICI;FA;;;" + principal}))
            << descriptor;
    } else {
        // Wine keeps of a descriptor only what the Unix permission bits can hold, and gives
        // back SYSTEM and the file's owner, the user, with those bits: the DACL shows as long
        // as no one else appears, where the temporary directory's own default lets everyone in.
        EXPECT_EQ(Owner(descriptor), user) << descriptor;
        EXPECT_EQ(DaclEntries(descriptor), (std::vector<std::string>{"A;OICI;FA;;;SY", "A;OICI;FA;;;" + user}))
            << descriptor;
        const std::vector<std::string> around = DaclEntries(outcome.report["temp_sd"]);
        EXPECT_TRUE(std::any_of(around.begin(), around.end(),
                                [](const std::string& entry) { return entry.find(";;;WD") != std::string::npos; }))
            << "the temporary directory: " << outcome.report["temp_sd"];
    }
    EXPECT_TRUE(folders.TmpEntries().empty()) << "left in TMP: " << folders.TmpEntries().front();
}

// Someone else's folder of the loader's pattern, with a library in it, is neither used nor
// touched; only the loader's own folder goes.
TEST(PrivateFolderE2E, FoldersThatSomeoneElseMadeAreLeftAsTheyAre) {
    CaseFolders folders("foreign");
    testfiles::WriteFileBytes(folders.InstallerUnix(), BuildInstaller("qelrt_report.dll"));
    const std::vector<std::string> foreign = {"Qel00000000.tmp", "QelFFFFFFFF.tmp"};
    for (const std::string& name : foreign) {
        fs::create_directory(folders.unixTmp + "/" + name);
        testfiles::WriteFileBytes(folders.unixTmp + "/" + name + "/" + name.substr(0, 11) + ".dll", {'M', 'Z'});
    }

    WineOutcome outcome = RunInstaller(folders, PlainLine(folders), 5);

    EXPECT_EQ(outcome.exitCode, 5) << outcome.Describe();
    ASSERT_TRUE(outcome.hasReport) << outcome.Describe();
    EXPECT_TRUE(e2e::MatchesWithTempPath(outcome.report["self"], "{temp}", folders.winTmp));
    std::vector<std::string> left = folders.TmpEntries();
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, foreign);
    for (const std::string& name : foreign) {
        EXPECT_EQ(testfiles::RequireFileBytes(folders.unixTmp + "/" + name + "/" + name.substr(0, 11) + ".dll"),
                  (std::vector<uint8_t>{'M', 'Z'}));
    }
}

// A library planted in the temporary directory under the name of one the runtime imports is
// not picked up, even where native libraries win over Wine's own as they do on Windows.
TEST(PrivateFolderE2E, ALibraryPlantedInTheTemporaryDirectoryIsNotLoaded) {
    CaseFolders folders("planted");
    testfiles::WriteFileBytes(folders.InstallerUnix(), BuildInstaller("qelrt_imports.dll"));
    testfiles::WriteFileBytes(folders.unixTmp + "/version.dll", testfiles::RequireFileBytes(e2e::Win32File("qelplant.dll")));

    WineOutcome outcome =
        RunInstaller(folders, PlainLine(folders), 0, {{"WINEDLLOVERRIDES", "mscoree,mshtml=;version=n,b"}});

    EXPECT_EQ(outcome.exitCode, 0) << outcome.Describe();
    ASSERT_TRUE(outcome.hasReport) << outcome.Describe();
    EXPECT_EQ(Lower(outcome.report["version_dll"]), "c:\\windows\\system32\\version.dll") << outcome.Describe();
    EXPECT_EQ(folders.TmpEntries(), std::vector<std::string>{"version.dll"});
}

TEST(PrivateFolderMountE2E, AFullTemporaryFileSystemFailsTheExtractionAndLeavesNothing) {
    CaseFolders folders("full");
    testfiles::WriteFileBytes(folders.InstallerUnix(), BuildInstaller("qelrt_report.dll"));
    // Far less than the runtime's 45 KB: the folder fits, the library does not.
    TmpfsMount mount(folders.unixTmp, 0, "size=16k,mode=0777");
    ASSERT_TRUE(mount.Mounted()) << "mount tmpfs on " << folders.unixTmp << ": " << mount.Error();

    WineOutcome outcome = RunInstaller(folders, PlainLine(folders), 0);

    ExpectLoaderFailure(outcome, folders, 249, "Error 112 while extracting QEL.DLL to {temp}\n");
}

// Wine as root ignores the read-only attribute, so the directory is a read-only mount; Wine
// gives access denied for the folder that cannot be made there.
TEST(PrivateFolderMountE2E, AReadOnlyTemporaryDirectoryFailsTheFolderAndLeavesNothing) {
    CaseFolders folders("readonly");
    testfiles::WriteFileBytes(folders.InstallerUnix(), BuildInstaller("qelrt_report.dll"));
    TmpfsMount mount(folders.unixTmp, MS_RDONLY, "size=64k,mode=0777");
    ASSERT_TRUE(mount.Mounted()) << "mount tmpfs on " << folders.unixTmp << ": " << mount.Error();

    WineOutcome outcome = RunInstaller(folders, PlainLine(folders), 0);

    ExpectLoaderFailure(outcome, folders, 255, "CreateDirectory() failed => 5\n");
}

TEST(PrivateFolderE2E, ATemporaryPathWithBlanksAndCharactersBeyondAsciiWorks) {
    CaseFolders folders("unicode");
    const std::string name = "T\xC3\xA9mp dir \xC3\xBC \xCE\xA9 \xE6\x97\xA5";  // "Témp dir ü Ω 日"
    folders.unixTmp += "/" + name;
    folders.winTmp += name + "\\";
    fs::create_directories(folders.unixTmp);
    testfiles::WriteFileBytes(folders.InstallerUnix(), BuildInstaller("qelrt_report.dll"));

    // Wine names Unix files in the locale's character set.
    WineOutcome outcome = RunInstaller(folders, PlainLine(folders), 42, {{"LC_ALL", "C.UTF-8"}});

    EXPECT_EQ(outcome.exitCode, 42) << outcome.Describe();
    EXPECT_TRUE(outcome.debugMessages.empty()) << outcome.Describe();
    ASSERT_TRUE(outcome.hasReport) << outcome.Describe();
    EXPECT_TRUE(e2e::MatchesWithTempPath(outcome.report["self"], "{temp}", folders.winTmp));
    EXPECT_TRUE(folders.TmpEntries().empty()) << "left in TMP: " << folders.TmpEntries().front();
}

TEST(PrivateFolderE2E, TwentyInstallersStartedAtOnceEachReturnTheirRuntimesResult) {
    const unsigned RUNS = 20;
    CaseFolders folders("twenty");
    testfiles::WriteFileBytes(folders.InstallerUnix(), BuildInstaller("qelrt_report.dll"));

    std::vector<WineOutcome> outcomes(RUNS);
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < RUNS; ++i) {
        threads.emplace_back([&, i] {
            outcomes[i] = RunInstaller(folders, PlainLine(folders), 100 + i, {}, "run" + std::to_string(i));
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }

    std::set<std::string> paths;
    for (unsigned i = 0; i < RUNS; ++i) {
        SCOPED_TRACE("run " + std::to_string(i));
        EXPECT_EQ(outcomes[i].exitCode, (int)(100 + i)) << outcomes[i].Describe();
        EXPECT_TRUE(outcomes[i].debugMessages.empty()) << outcomes[i].Describe();
        ASSERT_TRUE(outcomes[i].hasReport) << outcomes[i].Describe();
        EXPECT_TRUE(e2e::MatchesWithTempPath(outcomes[i].report["self"], "{temp}", folders.winTmp));
        paths.insert(outcomes[i].report["self"]);
    }
    EXPECT_EQ(paths.size(), RUNS) << "two runs shared a folder";
    EXPECT_TRUE(folders.TmpEntries().empty()) << "left in TMP: " << folders.TmpEntries().front();
}

}  // namespace
