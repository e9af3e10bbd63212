// Tests of a product's installations over one another on the stand-in: the record a run
// leaves, an upgrade that removes what the new version dropped and nothing of the user's, a
// downgrade refused unless allowed, a repair, and a failing upgrade that leaves the old
// version whole, record included.
#include "runtime/install.h"
#include "runtime/manifest.h"
#include "runtime/record.h"
#include "runtime/transaction.h"
#include "runtime/uninstall_entry.h"
#include "runtime/upgrade.h"

#include "base/heap.h"

#include "package/reader.h"
#include "standin/host_seam.h"
#include "package_test_support.h"
#include "tests/support/test_files.h"
#include "writer/manifest.h"
#include "writer/package_writer.h"

#include <filesystem>
#include <map>
#include <set>

namespace {

namespace fs = std::filesystem;
using testfiles::ReadFileBytes;
using testfiles::WriteFileBytes;

// Installs small versions of one product over each other in one folder and checks the files, the
// record, the registry entry and the shortcuts after each run. Install() does the whole path: it
// builds a package and its manifest from a Version, parses and opens them, and runs the product's
// steps with Shell in place of the Windows shell. Tests then read the state back through
// Contents(), ReadBack() and the Entry helpers, often comparing it with a snapshot taken before a
// run that must fail. The kill tests put Recover() between the interrupted run and the checks, as
// the journal is only resolved when a transaction is next opened on the folder.
const char PRODUCT_ID[] = "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";

// A null text becomes "(null)", since a std::u16string may not be built from a null pointer.
std::string Utf8(LPCWSTR text) {
    return text == nullptr ? "(null)" : host::ToUtf8(std::u16string(text));
}

// Every path under root ('/' between parts, folders ending in '/') with its bytes.
std::map<std::string, std::string> Contents(const std::string& root) {
    std::map<std::string, std::string> tree;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        const std::string name = item.path().string().substr(root.size() + 1);
        if (item.is_directory()) {
            // Folders get an entry of their own, so a comparison of two trees also notices an
            // empty folder that appeared or vanished.
            tree[name + "/"] = "";
        } else {
            const std::vector<uint8_t> bytes = ReadFileBytes(item.path().string());
            tree[name] = std::string(bytes.begin(), bytes.end());
        }
    }
    return tree;
}

// Describes one installable version. File paths use backslashes as in the manifest, and the order
// of the files is the order in which they are listed there.
struct Version {
    const char* version;
    std::vector<std::pair<std::string, std::string>> files;  // manifest path, text
    std::vector<writer::ManifestProductInfo::Shortcut> shortcuts;
};

// The shell as the test sees it: the two places are folders of the case, each link a file
// holding its target; the save numbered failAt fails.
struct Shell {
    std::string programs;
    std::string desktop;
    // Counts the saves of all installs in a test, not of one install. A test that wants a later
    // install to fail must therefore add to the present count.
    int saves = 0;
    int failAt = 0;
    static DWORD FolderPath(void* context, InstallScope, ShellFolder folder, LPWSTR path) {
        Shell* shell = static_cast<Shell*>(context);
        // Any place other than the desktop is answered with the programs folder.
        const std::u16string wide = host::ToWide(folder == SHELL_FOLDER_DESKTOP ? shell->desktop : shell->programs);
        std::copy(wide.begin(), wide.end(), path);
        path[wide.size()] = 0;
        return 0;
    }
    static DWORD SaveLink(void* context, const ShellLinkRequest* request) {
        Shell* shell = static_cast<Shell*>(context);
        // The count goes up before the comparison, so the first save is number 1 and a failAt of 0
        // never matches.
        if (++shell->saves == shell->failAt) return ERROR_ACCESS_DENIED;
        // The link file holds just its target's path, which lets tests compare a shortcut by
        // reading text. The request's Windows path is turned into the host's path first.
        testfiles::WriteFileText(host::detail::HostPath(request->linkPath), Utf8(request->target));
        return 0;
    }
};

// Keeps the simulated shell and the last removal count between installs, so that one test can run
// several versions over the same folder.
class UpgradeTest : public packagetest::StandInTest {
protected:
    // Installs the version into folder; damageLast makes its last file fail its CRC check.
    DWORD Install(const Version& v, bool allowDowngrade = false, bool damageLast = false) {
        std::vector<writer::Entry> entries;
        for (size_t i = 0; i < v.files.size(); ++i) {
            writer::Entry entry;
            // The index makes each entry's id distinct, and the same entries are handed to both
            // the package and the manifest.
            entry.id = {static_cast<DWORD>(100 + i), 7};
            entry.data.assign(v.files[i].second.begin(), v.files[i].second.end());
            entries.push_back(entry);
        }
        // Filled in a second loop on purpose: the list keeps pointers into entries, and a further
        // push_back there could move the elements and leave those pointers dangling.
        std::vector<writer::ManifestFile> listed;
        for (size_t i = 0; i < v.files.size(); ++i) listed.push_back({&entries[i], v.files[i].first});
        writer::ManifestProductInfo product;
        product.productId = PRODUCT_ID;
        product.publisher = "Maker";
        product.shortcuts = v.shortcuts;
        std::string text = writer::ManifestText({"P", v.version, "C:\\P", {}}, listed, product);
        if (damageLast) {
            // Finds the last line that begins with "file " and steps over three spaces to its
            // fourth field. Changing that digit makes the manifest disagree with the package,
            // whose data stays intact.
            size_t at = text.rfind("\nfile ") + 1;
            for (int field = 0; field < 3; ++field) at = text.find(' ', at) + 1;
            // The replacement always differs from what was there: a 0 becomes 1 and any other
            // digit becomes 0.
            text[at] = text[at] == '0' ? '1' : '0';
        }
        writer::PackageOptions options;
        std::vector<uint8_t> package;
        std::string error;
        EXPECT_TRUE(writer::WritePackage(entries, options, package, error)) << error;
        WriteFileBytes(Path("package.bin"), package);

        Manifest manifest;
        DWORD result = ParseManifest(reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size()),
                                     &manifest);
        if (result != 0) return result;
        PackageReader* reader = CreatePackageReader();
        const std::u16string packagePath = WidePath("package.bin");
        result = OpenPackage(reader, reinterpret_cast<LPCWSTR>(packagePath.c_str()), 0);
        if (result == 0) {
            const std::u16string folder = WidePath("app");
            RuntimeLog log = {INVALID_HANDLE_VALUE};
            // Must outlive the install below, which keeps a pointer to it; it is freed last.
            ProductInstall install = {};
            install.manifest = &manifest;
            install.folder = reinterpret_cast<LPCWSTR>(folder.c_str());
            install.allowDowngrade = allowDowngrade;
            // The log, the shell calls and the folder's text are borrowed through pointers to
            // locals of this block, so they have to stay in scope until FreeProductInstall has
            // run.
            install.log = &log;
            ShellCalls calls = {&shell_, Shell::FolderPath, Shell::SaveLink};
            install.shell = &calls;
            InstallSteps steps = {};
            // Connects the product's own work (version check, record, entry, shortcuts) to the
            // archive install through steps, so it must come before InstallArchive. Without it
            // only the plain files would be handled.
            PrepareProductSteps(&install, reinterpret_cast<LPCWSTR>(folder.c_str()), &steps);
            InstallOutcome outcome;
            InstallArchive(reader, &manifest, reinterpret_cast<LPCWSTR>(folder.c_str()), &log, nullptr, &outcome,
                           &steps);
            result = outcome.result;
            // Copied out before the install is freed, so that tests can ask for the count after
            // this method has returned.
            removed_ = install.removedFiles;
            FreeInstallOutcome(&outcome);
            FreeProductInstall(&install);
        }
        DestroyPackageReader(reader);
        FreeManifest(&manifest);
        return result;
    }

    // The record's version, files and folders as one text each.
    void ReadBack(std::string* version, std::set<std::string>* files, std::set<std::string>* folders) {
        Record record;
        const std::u16string path = WidePath("app/install.qelrec");
        // A failed assertion leaves only this helper; the calling test goes on with its texts and
        // sets unfilled, and its own comparisons then fail too.
        ASSERT_RESULT(0, ReadRecord(reinterpret_cast<LPCWSTR>(path.c_str()), &record));
        EXPECT_EQ(PRODUCT_ID, Utf8(record.productId));
        EXPECT_EQ("Maker", Utf8(record.publisher));
        *version = std::to_string(record.productVersion[0]) + "." + std::to_string(record.productVersion[1]);
        // Adds to the caller's sets without clearing them, so they must be passed in empty.
        for (DWORD i = 0; i < record.fileCount; ++i) files->insert(Utf8(record.files[i].path));
        for (DWORD i = 0; i < record.folderCount; ++i) folders->insert(Utf8(record.folders[i]));
        FreeRecord(&record);
    }

    // The product's key in the stand-in's registry: its InstallLocation, or "" when there is none.
    std::string EntryLocation() {
        const std::u16string id = host::ToWide(PRODUCT_ID);
        LPWSTR location = nullptr;
        if (ReadInstallLocation(SCOPE_MACHINE, reinterpret_cast<LPCWSTR>(id.c_str()), &location) != 0) return "";
        const std::string text = Utf8(location);
        FreeBlock(location);
        return text;
    }

    // The product's DisplayVersion in the stand-in's registry, or "" when there is none.
    std::string EntryVersion() {
        const std::u16string key = host::ToWide(std::string("Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") +
                                                PRODUCT_ID);
        HKEY opened = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, reinterpret_cast<LPCWSTR>(key.c_str()), 0, KEY_QUERY_VALUE, &opened) != 0) {
            return "";
        }
        WCHAR text[64] = {};
        // Offers the query 126 of the 128 bytes. The last unit stays zero, so the text is
        // terminated even if the value was stored without its NUL.
        DWORD bytes = sizeof(text) - sizeof(WCHAR);
        DWORD type = 0;
        const LSTATUS status = RegQueryValueExW(opened, reinterpret_cast<LPCWSTR>(u"DisplayVersion"), nullptr, &type,
                                                reinterpret_cast<LPBYTE>(text), &bytes);
        RegCloseKey(opened);
        return status == 0 ? Utf8(text) : "";
    }

    // What a later run does first: takes back (or finishes) the journal it finds.
    void Recover() {
        const std::u16string folder = WidePath("app");
        RuntimeLog log = {INVALID_HANDLE_VALUE};
        Transaction t;
        // Picks up the journal of the killed run, which the undo below then resolves.
        ASSERT_RESULT(0, BeginTransaction(&t, reinterpret_cast<LPCWSTR>(folder.c_str()), 4, &log, nullptr));
        EXPECT_TRUE(UndoTransaction(&t));
        CloseTransaction(&t);
    }

    // The shell's places under a drive's name, as the journal names a shortcut by its full
    // path; Link gives the host's path of a link in one.
    void UseShell() {
        host::AliasPath("C:/S", Path("shell"));
        // A fresh Shell sets the save counter and failAt back to 0, which the kill test needs at
        // the start of each round.
        shell_ = Shell();
        shell_.programs = "C:\\S\\programs";
        shell_.desktop = "C:\\S\\desktop";
        // Both places must exist before an install, as saving a link only writes the link's file.
        fs::create_directories(Path("shell/programs"));
        fs::create_directories(Path("shell/desktop"));
    }
    std::string Link(const std::string& path) { return Path("shell/" + path); }

    // The number of files the last install removed because its version no longer has them. It
    // keeps its old value when the package could not be opened.
    DWORD removed_ = 0;
    Shell shell_;
};

// Set against V2 this version covers each kind of change: a.txt and sub\b.txt get new contents,
// sub\deep\c.txt and gone\x.txt are dropped, and new\d.txt is added.
const Version V1 = {"1.0.0.0", {{"a.txt", "a1"}, {"sub\\b.txt", "b1"}, {"sub\\deep\\c.txt", "c1"},
                                 {"gone\\x.txt", "x1"}}, {}};
const Version V2 = {"2.0.0.0", {{"a.txt", "a2"}, {"sub\\b.txt", "b2"}, {"new\\d.txt", "d2"}}, {}};

TEST_F(UpgradeTest, TheRecordListsWhatTheRunInstalledAndTheFoldersItMade) {
    fs::create_directories(Path("app/sub"));  // the user's folder, made before: never listed
    ASSERT_RESULT(0, Install(V1));
    std::string version;
    std::set<std::string> files, folders;
    ReadBack(&version, &files, &folders);
    EXPECT_EQ("1.0", version);
    EXPECT_EQ((std::set<std::string>{"a.txt", "sub\\b.txt", "sub\\deep\\c.txt", "gone\\x.txt"}), files);
    // Lists sub\deep but not sub, which was there before the run. A later upgrade or uninstall may
    // only delete folders that the product made itself.
    EXPECT_EQ((std::set<std::string>{"sub\\deep", "gone"}), folders);
    EXPECT_FALSE(fs::exists(Path("app/.qel-state")));
    // The record's temporary name must not remain once the record is in place.
    EXPECT_FALSE(fs::exists(Path("app/install.qelrec.new")));
}

TEST_F(UpgradeTest, AnUpgradeRemovesWhatTheNewVersionDroppedAndNothingOfTheUsers) {
    ASSERT_RESULT(0, Install(V1));
    // A user's file in a folder that the new version no longer uses: c.txt beside it goes, but the
    // folder must stay.
    WriteFileBytes(Path("app/sub/deep/mine.txt"), {'m'});
    WriteFileBytes(Path("app/notes.txt"), {'n'});
    ASSERT_RESULT(0, Install(V2));
    // The two dropped files, sub\deep\c.txt and gone\x.txt. Files that were replaced do not count.
    EXPECT_EQ(2u, removed_);
    const std::map<std::string, std::string> expected = {
        {"a.txt", "a2"},        {"sub/", ""},        {"sub/b.txt", "b2"}, {"sub/deep/", ""}, {"sub/deep/mine.txt", "m"},
        {"new/", ""},           {"new/d.txt", "d2"}, {"notes.txt", "n"},
    };
    std::map<std::string, std::string> after = Contents(Path("app"));
    // The record differs from version to version and is checked through ReadBack below, so it is
    // left out of this comparison.
    after.erase("install.qelrec");
    EXPECT_EQ(expected, after);
    std::string version;
    std::set<std::string> files, folders;
    ReadBack(&version, &files, &folders);
    EXPECT_EQ("2.0", version);
    EXPECT_EQ((std::set<std::string>{"a.txt", "sub\\b.txt", "new\\d.txt"}), files);
    // sub\deep holds only the user's file now, so it is the user's; gone\ went.
    EXPECT_EQ((std::set<std::string>{"sub", "new"}), folders);
}

TEST_F(UpgradeTest, ADowngradeIsRefusedUnlessAllowedAndTheSameVersionRepairs) {
    ASSERT_RESULT(0, Install(V2));
    const std::map<std::string, std::string> before = Contents(Path("app"));
    // The refusal must come before anything is written, which the unchanged tree on the next line
    // confirms.
    EXPECT_RESULT(ERROR_PRODUCT_VERSION, Install(V1));
    EXPECT_EQ(before, Contents(Path("app")));

    ASSERT_RESULT(0, Install(V1, true));
    std::string version;
    std::set<std::string> files, folders;
    ReadBack(&version, &files, &folders);
    EXPECT_EQ("1.0", version);
    EXPECT_FALSE(fs::exists(Path("app/new"))) << "the folder only 2.0 made goes with its file";

    // One file is altered and one deleted, the two kinds of damage a repair has to mend.
    WriteFileBytes(Path("app/a.txt"), {'b', 'a', 'd'});
    fs::remove(Path("app/sub/deep/c.txt"));
    // Equal versions need no permission, though the default here still forbids a downgrade.
    ASSERT_RESULT(0, Install(V1));
    EXPECT_EQ("a1", Contents(Path("app")).at("a.txt"));
    EXPECT_EQ("c1", Contents(Path("app")).at("sub/deep/c.txt"));
}

TEST_F(UpgradeTest, AFailingUpgradeLeavesTheOldVersionAndItsRecordWhole) {
    ASSERT_RESULT(0, Install(V1));
    WriteFileBytes(Path("app/notes.txt"), {'n'});
    // The snapshot includes install.qelrec, so the comparison after the failure covers the old
    // record byte for byte along with the files.
    const std::map<std::string, std::string> before = Contents(Path("app"));
    // The damaged line is the last one, for new\d.txt, a file that V1 does not have. Neither it
    // nor its folder may remain.
    EXPECT_RESULT(ERROR_INVALID_DATA, Install(V2, false, true));
    EXPECT_EQ(before, Contents(Path("app")));
}

TEST_F(UpgradeTest, AnotherProductsFolderAndTheSetupsOwnNamesAreRefused) {
    ASSERT_RESULT(0, Install(V1));
    const std::map<std::string, std::string> before = Contents(Path("app"));
    // The reserved name is written in capitals because Windows treats both spellings as the same
    // file: a package carrying it would overwrite the product's record.
    EXPECT_RESULT(ERROR_INVALID_DATA, Install({"3.0.0.0", {{"INSTALL.QELREC", "r"}}, {}}));
    EXPECT_EQ(before, Contents(Path("app")));
}

TEST_F(UpgradeTest, TheEntryAndTheShortcutsAreRecordedAndAFailureTakesThemBack) {
    shell_.programs = Path("programs");
    shell_.desktop = Path("desktop");
    fs::create_directories(shell_.programs);
    fs::create_directories(shell_.desktop);
    Version v1 = V1;
    // The flag chooses the place: false is the programs folder, where the link goes into the
    // product's subfolder P, and true is the desktop itself.
    v1.shortcuts = {{false, "Run A", "a.txt"}, {true, "A", "a.txt"}};
    // The second link fails: the entry and the first link, made by this run, go again.
    shell_.failAt = 2;
    EXPECT_RESULT(ERROR_ACCESS_DENIED, Install(v1));
    EXPECT_EQ("", EntryLocation());
    EXPECT_TRUE(fs::is_empty(shell_.programs)) << "the product's Start-menu folder went with its link";
    // The failed run had created the product's folder too, so it must be gone as well and not just
    // emptied.
    EXPECT_FALSE(fs::exists(Path("app")));

    shell_.failAt = 0;
    ASSERT_RESULT(0, Install(v1));
    EXPECT_EQ(Path("app"), EntryLocation());
    // The manifest names the target relative to the product; the link must hold the full path in
    // the chosen folder.
    EXPECT_EQ(Path("app") + "\\a.txt", testfiles::ReadFileText(shell_.programs + "/P/Run A.lnk"));
    EXPECT_TRUE(fs::exists(shell_.desktop + "/A.lnk"));
    Record record;
    const std::u16string path = WidePath("app/install.qelrec");
    ASSERT_RESULT(0, ReadRecord(reinterpret_cast<LPCWSTR>(path.c_str()), &record));
    ASSERT_EQ(2u, record.shortcutCount);
    // Recorded relative to its place, not as a full path. An uninstall asks the shell for the
    // place again and joins the two.
    EXPECT_EQ("P\\Run A.lnk", Utf8(record.shortcuts[0].path));
    EXPECT_EQ(SHORTCUT_DESKTOP, record.shortcuts[1].place);
    ASSERT_EQ(1u, record.registryKeyCount);
    EXPECT_EQ(REGISTRY_MACHINE, record.registryKeys[0].root);
    // The full entry has 12 values; without the URL 11 remain.
    EXPECT_EQ(11u, record.registryKeys[0].valueCount) << "every value but URLInfoAbout, which was not given";
    FreeRecord(&record);

    // The next version drops the desktop shortcut: it goes, the Start-menu one stays.
    Version v2 = V2;
    // Together with the erase below this moves a.txt from first to last place and leaves the set
    // of files the same.
    v2.files.push_back({"a.txt", "a2"});
    v2.files.erase(v2.files.begin());
    v2.shortcuts = {{false, "Run A", "a.txt"}};
    ASSERT_RESULT(0, Install(v2));
    // The old record is how the run knows of the desktop link, since the new manifest does not
    // mention it.
    EXPECT_FALSE(fs::exists(shell_.desktop + "/A.lnk"));
    EXPECT_TRUE(fs::exists(shell_.programs + "/P/Run A.lnk"));
}

// An earlier version's entry and shortcuts, rewritten by the upgrade: a failure after they
// were rewritten, or a kill anywhere, puts the old ones back; never a mix of the two.
const char OLD_TARGET[] = "a.txt";
// Another file than the old target, so that a link's text shows which version wrote it. Both V1
// and V2 contain it.
const char NEW_TARGET[] = "sub\\b.txt";

// Returns a changed copy, with one link in the programs folder and one on the desktop, so V1 and
// V2 stay without shortcuts for the other tests.
Version WithShortcuts(const Version& v, const char* target) {
    Version out = v;
    out.shortcuts = {{false, "Run A", target}, {true, "A", target}};
    return out;
}

TEST_F(UpgradeTest, AFailedUpgradePutsBackTheOldEntryAndShortcuts) {
    UseShell();
    ASSERT_RESULT(0, Install(WithShortcuts(V1, OLD_TARGET)));
    // Both links have the same target and so the same text, which is why this one copy serves for
    // checking either of them.
    const std::string oldLink = testfiles::ReadFileText(Link("programs/P/Run A.lnk"));
    // The first link is rewritten, the second fails.
    shell_.failAt = shell_.saves + 2;
    EXPECT_RESULT(ERROR_ACCESS_DENIED, Install(WithShortcuts(V2, NEW_TARGET)));
    EXPECT_EQ("1.0.0.0", EntryVersion());
    EXPECT_EQ(Path("app"), EntryLocation());
    EXPECT_EQ(oldLink, testfiles::ReadFileText(Link("programs/P/Run A.lnk")));
    EXPECT_EQ(oldLink, testfiles::ReadFileText(Link("desktop/A.lnk")));
    EXPECT_FALSE(fs::exists(Path("app/.qel-state")));

    // Switched off for the retry; the counter goes on from where it stands.
    shell_.failAt = 0;
    ASSERT_RESULT(0, Install(WithShortcuts(V2, NEW_TARGET)));
    EXPECT_EQ("2.0.0.0", EntryVersion());
    EXPECT_EQ(Path("app") + "\\sub\\b.txt", testfiles::ReadFileText(Link("programs/P/Run A.lnk")));
    EXPECT_FALSE(fs::exists(Path("app/.qel-state"))) << "the commit deleted the copies kept aside";
}

class UpgradeKillTest : public UpgradeTest, public ::testing::WithParamInterface<host::Op> {};

// Raises the number of the fatal call until an upgrade gets through without being killed,
// rebuilding the old version each time. After recovery the product must be wholly V1 or wholly V2,
// depending on whether the kill came before or after the commit.
TEST_P(UpgradeKillTest, AKilledUpgradeIsTakenBackWithTheOldEntryAndShortcuts) {
    unsigned kills = 0;
    for (unsigned nth = 1;; ++nth) {
        host::Reset();
        fs::remove_all(Path("app"));
        fs::remove_all(Path("shell"));
        // Has to follow the removal of the shell folder, since it creates the two places anew.
        UseShell();
        ASSERT_RESULT(0, Install(WithShortcuts(V1, OLD_TARGET)));
        const std::string oldLink = testfiles::ReadFileText(Link("programs/P/Run A.lnk"));
        // Armed once V1 is in place, so only calls of the upgrade are counted.
        host::KillAfterCall(GetParam(), nth);
        // The result is ignored: a killed run's answer means nothing, and the state after recovery
        // is what counts.
        Install(WithShortcuts(V2, NEW_TARGET));
        const bool killed = host::Killed();
        host::EndKilledProcess();
        if (!killed) {
            break;
        }
        ++kills;
        Recover();
        // The entry's version decides which state to expect; the links and a.txt must then belong
        // to that same version.
        const std::string version = EntryVersion();
        const std::string programs = testfiles::ReadFileText(Link("programs/P/Run A.lnk"));
        const std::string desktop = testfiles::ReadFileText(Link("desktop/A.lnk"));
        if (version == "1.0.0.0") {
            EXPECT_EQ(oldLink, programs) << "killed after call " << nth;
            EXPECT_EQ(oldLink, desktop) << "killed after call " << nth;
            EXPECT_EQ("a1", testfiles::ReadFileText(Path("app/a.txt"))) << "killed after call " << nth;
        } else {
            EXPECT_EQ("2.0.0.0", version) << "killed after call " << nth;
            EXPECT_EQ(Path("app") + "\\sub\\b.txt", programs) << "killed after call " << nth;
            EXPECT_EQ("a2", testfiles::ReadFileText(Path("app/a.txt"))) << "killed after call " << nth;
        }
        // Holds for both outcomes, as the two versions share one folder.
        EXPECT_EQ(Path("app"), EntryLocation()) << "killed after call " << nth;
        EXPECT_FALSE(fs::exists(Path("app/.qel-state"))) << "killed after call " << nth;
    }
    // Fails if the upgrade never made the call in question, as the loop would then have ended
    // without testing a kill.
    EXPECT_GT(kills, 0u);
}

// The registry operations here are the ones that create and set, because an upgrade rewrites the
// entry where an uninstall deletes it.
INSTANTIATE_TEST_SUITE_P(Calls, UpgradeKillTest,
                         ::testing::Values(host::Op::MoveFile, host::Op::WriteFile, host::Op::FlushFileBuffers,
                                           host::Op::RegCreateKey, host::Op::RegSetValue));

}  // namespace
