// The sweep of folders that earlier runs left in the temporary directory, over the stand-in:
// which folders go and which stay, by name, age, contents and whether the library can be
// deleted; that nothing else in the directory is touched; and that faults of the listing
// end the sweep quietly with every search closed.
#include "loader/folder_sweep.h"
#include "host/file_time.h"
#include "package_test_support.h"
#include "tests/support/test_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

namespace {

namespace fs = std::filesystem;

const long long HOUR = 3600;
// The sweep's clock: a fixed moment, so that ages are exact.
const long long NOW_SECONDS = 1800000000;

FILETIME Now() {
    struct timespec now = {NOW_SECONDS, 0};
    return UnixToFileTime(now);
}

// Sets the modification time of path itself (a link's own when it is one).
void SetAge(const std::string& path, long long seconds) {
    struct timespec times[2] = {{NOW_SECONDS - seconds, 0}, {NOW_SECONDS - seconds, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW)) << path;
}

struct SweepCase {
    const char* label;
    const char* folder;                   // the name in the temporary directory
    std::vector<std::string> files;       // inside it; a name ending in '/' is a folder
    long long age;                        // seconds before the sweep's clock (negative: after it)
    bool removed;
    // Runs once the folder is made and before its age is set; gets the folder's path.
    std::function<void(const std::string&)> prepare = [](const std::string&) {};
};

const char LEFT[] = "QelA1B2C3D4.tmp";
const char LIBRARY[] = "QelA1B2C3D4.dll";

std::vector<SweepCase> Cases() {
    return {
        {"left_behind", LEFT, {LIBRARY}, 2 * HOUR, true},
        {"exactly_an_hour_old", LEFT, {LIBRARY}, HOUR, true},
        {"empty_and_old", LEFT, {}, 2 * HOUR, true},
        {"library_read_only_and_system", LEFT, {LIBRARY}, 2 * HOUR, true,
         [](const std::string& folder) {
             host::SetAttributes(folder + "/" + LIBRARY, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM);
         }},
        {"younger_than_an_hour", LEFT, {LIBRARY}, HOUR - 1, false},
        {"changed_after_the_clock", LEFT, {LIBRARY}, -HOUR, false},
        {"another_file_beside_the_library", LEFT, {LIBRARY, "notes.txt"}, 2 * HOUR, false},
        {"a_folder_beside_the_library", LEFT, {LIBRARY, "sub/"}, 2 * HOUR, false},
        {"only_another_file", LEFT, {"notes.txt"}, 2 * HOUR, false},
        {"library_of_another_value", LEFT, {"Qel00000000.dll"}, 2 * HOUR, false},
        {"library_name_in_lower_case", LEFT, {"qela1b2c3d4.dll"}, 2 * HOUR, false},
        {"library_is_a_folder", LEFT, {"QelA1B2C3D4.dll/"}, 2 * HOUR, false},
        {"digits_in_lower_case", "Qela1b2c3d4.tmp", {"Qela1b2c3d4.dll"}, 2 * HOUR, false},
        {"seven_digits", "Qel1234567.tmp", {"Qel1234567.dll"}, 2 * HOUR, false},
        {"not_hexadecimal", "QelA1B2C3DG.tmp", {"QelA1B2C3DG.dll"}, 2 * HOUR, false},
        {"suffix_in_upper_case", "QelA1B2C3D4.TMP", {LIBRARY}, 2 * HOUR, false},
        {"prefix_in_lower_case", "qelA1B2C3D4.tmp", {LIBRARY}, 2 * HOUR, false},
    };
}

class FolderSweep : public packagetest::StandInTest, public testing::WithParamInterface<SweepCase> {
protected:
    std::string TempDirectory() const { return Path("temp") + "/"; }
    void Sweep() {
        const std::u16string directory = host::ToWide(TempDirectory());
        SweepEarlierFolders(reinterpret_cast<LPCWSTR>(directory.c_str()), Now());
    }
    // Every name under the temporary directory, relative to it.
    std::vector<std::string> Tree() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(TempDirectory())) {
            names.push_back(entry.path().string().substr(TempDirectory().size()));
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    // An unrelated file and a folder of another program beside the case's folder.
    void MakeNeighbours() {
        fs::create_directories(TempDirectory() + "other.tmp");
        testfiles::WriteFileText(TempDirectory() + "other.tmp/QelA1B2C3D4.dll", "x");
        testfiles::WriteFileText(TempDirectory() + "Qel00000001.tmp.log", "x");
        SetAge(TempDirectory() + "other.tmp", 2 * HOUR);
    }
};

TEST_P(FolderSweep, RemovesOnlyOldFoldersOfItsOwnNameHoldingOnlyTheirLibrary) {
    const SweepCase& c = GetParam();
    MakeNeighbours();
    const std::string folder = TempDirectory() + c.folder;
    fs::create_directories(folder);
    for (const std::string& name : c.files) {
        if (name.back() == '/') {
            fs::create_directories(folder + "/" + name);
        } else {
            testfiles::WriteFileText(folder + "/" + name, "MZ");
        }
    }
    c.prepare(folder);
    SetAge(folder, c.age);
    const std::vector<std::string> before = Tree();

    Sweep();

    std::vector<std::string> expected;
    for (const std::string& name : before) {
        if (!c.removed || name.compare(0, std::string(c.folder).size(), c.folder) != 0) {
            expected.push_back(name);
        }
    }
    EXPECT_EQ(expected, Tree());
    EXPECT_EQ(0u, host::OpenSearchCount());
}

INSTANTIATE_TEST_SUITE_P(Cases, FolderSweep, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<SweepCase>& info) { return std::string(info.param.label); });

// A library still loaded cannot be deleted, nor one that another process holds open: its
// folder stays, and the attributes cleared for the deletion come back.
TEST_F(FolderSweep, ALibraryThatCannotBeDeletedKeepsItsFolderAndAttributes) {
    const std::string folder = TempDirectory() + LEFT;
    const std::string library = folder + "/" + LIBRARY;
    const DWORD attributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
    fs::create_directories(folder);
    fs::copy_file(QEL_STAND_IN_PROBE, library);

    const std::u16string wide = host::ToWide(library);
    HMODULE held = LoadLibraryExW(reinterpret_cast<LPCWSTR>(wide.c_str()), nullptr, 0);
    ASSERT_NE(nullptr, held);
    host::SetAttributes(library, attributes);
    SetAge(folder, 2 * HOUR);
    Sweep();
    EXPECT_TRUE(testfiles::FileExists(library));
    EXPECT_EQ(attributes, host::Attributes(library));
    EXPECT_TRUE(FreeLibrary(held));

    host::FailDeleteOf(".dll", ERROR_SHARING_VIOLATION);
    Sweep();
    EXPECT_TRUE(testfiles::FileExists(library));
    EXPECT_EQ(attributes, host::Attributes(library));

    host::FailDeleteOf("", 0);
    Sweep();
    EXPECT_FALSE(fs::exists(folder));
}

// A link of the folder's name is not followed, whatever it points to.
TEST_F(FolderSweep, ALinkOfTheFolderNameIsLeftAlone) {
    fs::create_directories(Path("elsewhere"));
    testfiles::WriteFileText(Path("elsewhere") + "/" + LIBRARY, "MZ");
    fs::create_directories(TempDirectory());
    fs::create_directory_symlink(Path("elsewhere"), TempDirectory() + LEFT);
    SetAge(TempDirectory() + LEFT, 2 * HOUR);
    SetAge(Path("elsewhere"), 2 * HOUR);
    Sweep();
    EXPECT_TRUE(fs::is_symlink(TempDirectory() + LEFT));
    EXPECT_TRUE(testfiles::FileExists(Path("elsewhere") + "/" + LIBRARY));
}

// Several left-behind folders go in one sweep; a listing that fails part-way ends the sweep
// with what was done so far and its searches closed.
TEST_F(FolderSweep, SweepsEveryFolderAndStopsQuietlyWhenTheListingFails) {
    const std::vector<std::string> names = {"Qel00000001", "Qel00000002", "Qel00000003"};
    auto make = [&] {
        for (const std::string& name : names) {
            fs::create_directories(TempDirectory() + name + ".tmp");
            testfiles::WriteFileText(TempDirectory() + name + ".tmp/" + name + ".dll", "MZ");
            SetAge(TempDirectory() + name + ".tmp", 2 * HOUR);
        }
    };
    make();
    Sweep();
    EXPECT_TRUE(Tree().empty());

    for (unsigned failing = 1; failing <= 3; ++failing) {
        SCOPED_TRACE(failing);
        make();
        host::FailCall(host::Op::FindFile, failing, ERROR_ACCESS_DENIED);
        Sweep();
        EXPECT_EQ(0u, host::OpenSearchCount());
        Sweep();
        EXPECT_TRUE(Tree().empty());
    }

    // A listing of the folder that fails after the library, before the end, is no proof that
    // nothing else is there: the library stays. (Names come in the order NTFS keeps.)
    const std::string folder = TempDirectory() + LEFT;
    fs::create_directories(folder);
    testfiles::WriteFileText(folder + "/" + LIBRARY, "MZ");
    testfiles::WriteFileText(folder + "/zz.txt", "x");
    SetAge(folder, 2 * HOUR);
    // The calls: the directory's listing, the folder's ".", "..", the library, zz.txt.
    host::FailCall(host::Op::FindFile, 5, ERROR_ACCESS_DENIED);
    Sweep();
    EXPECT_TRUE(testfiles::FileExists(folder + "/" + LIBRARY));
    EXPECT_EQ(0u, host::OpenSearchCount());

    // A directory too long for the names behind it is not listed at all.
    const unsigned listings = host::CallCount(host::Op::FindFile);
    const std::u16string longDirectory = u"/" + std::u16string(488, u'd') + u"/";
    SweepEarlierFolders(reinterpret_cast<LPCWSTR>(longDirectory.c_str()), Now());
    EXPECT_EQ(listings, host::CallCount(host::Op::FindFile));
}

}  // namespace
