// Tests of the uninstaller over the stand-in: its image (the installer's bytes up to its
// archive, the archive's section gone from the headers, the checksum made again), refused
// for an image whose last section is not the archive; and the removal of a recorded product
// (files, folders, shortcut, programs-list entry gone, the user's file kept and told, and
// everything put back when a file cannot be moved, the entry cannot be deleted, the window
// cancels or the process is killed anywhere).
#include "runtime/record.h"
#include "runtime/registration.h"
#include "runtime/transaction.h"
#include "runtime/uninstall.h"
#include "runtime/uninstall_entry.h"
#include "runtime/uninstaller_image.h"

#include "base/heap.h"
#include "base/section_walk.h"
#include "installer_fixture.h"
#include "package_test_support.h"
#include "standin/host_seam.h"
#include "tests/support/test_files.h"
#include "writer/installer_writer.h"

#include <filesystem>
#include <set>

namespace {

namespace fs = std::filesystem;
using testfiles::ReadFileBytes;
using testfiles::WriteFileBytes;

// Checks the two halves of an uninstaller: making its image from an installer, and removing an
// installed product. The image test builds a real installer, derives the uninstaller and compares
// the two by their PE headers and bytes. The removal tests lay out a product by hand with
// Installed(), run Uninstall() and then look at the folder, the shortcut and the registry entry
// together, since these must all go or all stay. The kill tests repeat this with the process ended
// after one call after another, and use Recover() as the next run before looking.
class UninstallerImageTest : public packagetest::StandInTest {};

TEST_F(UninstallerImageTest, IsTheInstallerWithoutItsArchive) {
    writer::InputFile runtime;
    runtime.data = installerfixture::RuntimeImage(installerfixture::Version(1, 0, 0, 0), installerfixture::Version(1, 0, 0, 0));
    writer::Entry entry;
    entry.id = {1, 1};
    entry.data = packagetest::NoiseData(50000);
    writer::InstallerOptions options;
    options.hasSeed = true;
    // The tail puts bytes behind the archive, so the size check below also shows that they are not
    // carried over.
    options.hasTail = true;
    options.tail = "/S";
    const std::vector<uint8_t> installer =
        writer::WriteInstaller(installerfixture::LoaderImage(), runtime, {entry}, options);
    WriteFileBytes(Path("setup.exe"), installer);
    // Receives the file offset at which the archive section's data begins. The uninstaller must
    // end exactly there.
    DWORD archive = 0;
    ASSERT_EQ(SECTION_FOUND, FindSectionInImage(installer.data(), ".qelarch", &archive));

    const std::u16string from = WidePath("setup.exe");
    const std::u16string to = WidePath("uninstall.exe");
    ASSERT_RESULT(0, WriteUninstallerImage(reinterpret_cast<LPCWSTR>(from.c_str()), reinterpret_cast<LPCWSTR>(to.c_str())));
    const std::vector<uint8_t> out = ReadFileBytes(Path("uninstall.exe"));
    ASSERT_EQ(archive, out.size()) << "the archive and the tail after it are gone";
    DWORD offset = 0;
    EXPECT_EQ(SECTION_ABSENT, FindSectionInImage(out.data(), ".qelarch", &offset));
    EXPECT_EQ(SECTION_FOUND, FindSectionInImage(out.data(), ".qelstub", &offset));
    // The field at 0x3C of the DOS header holds the offset of the PE signature; the other header
    // positions are counted from it.
    const size_t pe = installerfixture::Le32(out, 0x3C);
    // The section count follows the 4-byte signature and the 2-byte machine field. It must drop by
    // exactly one.
    EXPECT_EQ(installerfixture::Le16(installer, pe + 6) - 1u, installerfixture::Le16(out, pe + 6));
    // Skips the 4-byte signature and the 20-byte file header.
    const size_t optional = pe + 24;
    // Section headers are 40 bytes each and start after the optional header, whose size is at pe +
    // 20. Multiplying by the new, smaller count gives the slot just past the kept headers, which
    // in the installer is the archive's own header.
    const size_t lastHeader = optional + installerfixture::Le16(out, pe + 20) + 40 * installerfixture::Le16(out, pe + 6);
    // Offset 12 of a section header is its virtual address and offset 56 of the optional header is
    // SizeOfImage.
    EXPECT_EQ(installerfixture::Le32(installer, lastHeader + 12), installerfixture::Le32(out, optional + 56))
        << "SizeOfImage ends where the archive began";
    // The field at offset 64 holds the image's checksum. It is computed afresh from the output, as
    // the changed headers make the installer's old value wrong.
    EXPECT_EQ(installerfixture::Checksum(out, optional + 64), installerfixture::Le32(out, optional + 64));
    // Starts behind the removed section header, because the headers before it are meant to differ.
    // From here to the end each byte must be the installer's own.
    for (size_t i = lastHeader + 40; i < out.size(); ++i) {
        ASSERT_EQ(installer[i], out[i]) << "byte " << i;
    }

    // An image whose last section is not the archive: the uninstaller itself, the loader.
    const std::u16string again = WidePath("again.exe");
    // The uninstaller just made serves as the source: its archive is gone, so there is nothing to
    // cut off. The refusal must come without leaving a target file.
    EXPECT_RESULT(ERROR_BAD_EXE_FORMAT,
                  WriteUninstallerImage(reinterpret_cast<LPCWSTR>(to.c_str()), reinterpret_cast<LPCWSTR>(again.c_str())));
    EXPECT_FALSE(fs::exists(Path("again.exe")));
}

// Used for the registry entry, in the record's text and for looking the entry up, so the three
// always agree.
const char PRODUCT_ID[] = "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";

class UninstallTest : public packagetest::StandInTest {
protected:
    // An installed product as a run leaves it: files, a folder it made, a shortcut, its
    // entry and its record.
    void Installed() {
        // The folder app and uninstall.exe are created but not listed in the record below, so the
        // tests can tell listed things from unlisted ones.
        fs::create_directories(Path("app"));
        WriteFileBytes(Path("app/a.txt"), {'a'});
        fs::create_directories(Path("app/sub/deep"));
        WriteFileBytes(Path("app/sub/deep/b.txt"), {'b'});
        WriteFileBytes(Path("app/uninstall.exe"), {'M', 'Z'});
        fs::create_directories(Path("programs/P"));
        WriteFileBytes(Path("programs/P/Run.lnk"), {'l'});
        const std::u16string id = host::ToWide(PRODUCT_ID);
        const std::u16string folder = WidePath("app");
        UninstallEntry entry = {};
        entry.productId = reinterpret_cast<LPCWSTR>(id.c_str());
        entry.displayName = reinterpret_cast<LPCWSTR>(u"P");
        entry.displayVersion = reinterpret_cast<LPCWSTR>(u"1.0.0.0");
        // The four texts share the folder's path because these tests never look at what they say.
        // They may not simply be left out: the writer refuses an entry without its uninstall
        // command.
        entry.displayIcon = entry.uninstallString = entry.quietUninstallString = entry.installLocation =
            reinterpret_cast<LPCWSTR>(folder.c_str());
        // Nine units, so that the NUL after the eight digits is copied too.
        std::copy_n(u"20261219", 9, entry.installDate);
        ASSERT_RESULT(0, WriteUninstallEntry(SCOPE_MACHINE, &entry));
        // Each count must match the number of lines after it, and the 1 after HKLM counts the
        // value lines of that key. Paths are relative to the product's folder, or to the
        // shortcut's place. Adding a file to the layout above means changing both its line and the
        // count here.
        const std::string record =
            std::string("QEL-RECORD 1\nproduct-id ") + PRODUCT_ID +
            "\nproduct-name P\nproduct-version 1.0.0.0\npublisher\nscope machine\nfile-count 2\n"
            "file 1 E8B7BE43 a.txt\nfile 1 71BEEFF9 sub\\deep\\b.txt\nfolder-count 2\nfolder sub\nfolder sub\\deep\n"
            "shortcut-count 1\nshortcut programs P\\Run.lnk\nregistry-count 1\nregistry HKLM 1 "
            "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + PRODUCT_ID + "\nvalue DisplayName\n";
        testfiles::WriteFileText(Path("app/install.qelrec"), record);
    }

    // Runs one uninstall of the folder app and returns the result that UninstallProduct leaves in
    // the outcome. The caller must release the outcome with FreeUninstallOutcome, after a failure
    // as well.
    DWORD Uninstall(UninstallOutcome* outcome, const ReaderFollower* follower = nullptr) {
        const std::u16string folder = WidePath("app");
        // The last slot is the call that saves a link. An uninstall only needs to find the places
        // of links, so it is left null.
        ShellCalls calls = {this, FolderPath, nullptr};
        RuntimeLog log = {INVALID_HANDLE_VALUE};
        UninstallProduct(reinterpret_cast<LPCWSTR>(folder.c_str()), reinterpret_cast<LPCWSTR>(u"uninstall.exe"),
                         &calls, &log, nullptr, outcome, follower);
        return outcome->result;
    }

    // The Start menu under a drive's name, as the journal names a shortcut by its full path.
    static DWORD FolderPath(void* context, InstallScope, ShellFolder, LPWSTR path) {
        // Registered before the path is handed out, so that C:\Programs already leads to the
        // case's own folder when the uninstaller uses it.
        host::AliasPath("C:/Programs", static_cast<UninstallTest*>(context)->Path("programs"));
        const std::u16string wide = host::ToWide("C:\\Programs");
        std::copy(wide.begin(), wide.end(), path);
        // std::copy brings the 11 units of the path without a terminator, so it is added here. The
        // buffer's size is not passed in; the caller has to provide enough room.
        path[wide.size()] = 0;
        return 0;
    }

    // What a later run does first: takes back (or finishes) the journal it finds.
    void Recover() {
        const std::u16string folder = WidePath("app");
        RuntimeLog log = {INVALID_HANDLE_VALUE};
        Transaction t;
        // Opening a transaction on the folder is what picks up the journal a killed run left
        // there.
        ASSERT_RESULT(0, BeginTransaction(&t, reinterpret_cast<LPCWSTR>(folder.c_str()), 4, &log, nullptr));
        // Must succeed whether the killed run had committed or not. Which of the two states came
        // out is for the caller to check.
        EXPECT_TRUE(UndoTransaction(&t));
        CloseTransaction(&t);
    }

    // The product as Installed() left it: files, record, shortcut and entry.
    void ExpectInstalled(const std::string& when) {
        EXPECT_TRUE(fs::exists(Path("app/a.txt"))) << when;
        EXPECT_TRUE(fs::exists(Path("app/sub/deep/b.txt"))) << when;
        EXPECT_TRUE(fs::exists(Path("app/install.qelrec"))) << when;
        EXPECT_EQ("l", testfiles::ReadFileText(Path("programs/P/Run.lnk"))) << when;
        EXPECT_TRUE(HasEntry()) << when;
        // A state folder still present would mean that the undo did not finish.
        EXPECT_FALSE(fs::exists(Path("app/.qel-state"))) << when;
    }

    // Judges by whether InstallLocation can be read, so an entry whose location is missing or
    // invalid also counts as gone.
    bool HasEntry() {
        const std::u16string id = host::ToWide(PRODUCT_ID);
        LPWSTR location = nullptr;
        const bool found = ReadInstallLocation(SCOPE_MACHINE, reinterpret_cast<LPCWSTR>(id.c_str()), &location) == 0;
        FreeBlock(location);
        return found;
    }
};

TEST_F(UninstallTest, RemovesWhatTheRecordListsAndKeepsTheUsersFile) {
    Installed();
    // Lies in a folder that the record lists as the product's, which is what forces that folder to
    // stay.
    WriteFileBytes(Path("app/sub/mine.txt"), {'m'});
    UninstallOutcome outcome;
    ASSERT_RESULT(0, Uninstall(&outcome));
    // Counts the two files of the record's list, not the record itself, though that is deleted
    // too.
    EXPECT_EQ(2u, outcome.removedFiles);
    EXPECT_EQ(1u, outcome.leftCount) << "sub\\, which holds the user's file";
    EXPECT_FALSE(outcome.folderEmpty);
    FreeUninstallOutcome(&outcome);
    std::set<std::string> left;
    for (const auto& item : fs::recursive_directory_iterator(Path("app"))) {
        // The extra 1 skips the separator after the root, leaving names relative to the folder.
        left.insert(item.path().string().substr(Path("app").size() + 1));
    }
    EXPECT_EQ((std::set<std::string>{"sub", "sub/mine.txt", "uninstall.exe"}), left)
        << "the record, the files, the empty folder went; the running uninstaller is left to its copy";
    EXPECT_FALSE(fs::exists(Path("programs/P")));
    EXPECT_FALSE(HasEntry());
}

TEST_F(UninstallTest, AFileThatCannotBeMovedPutsEverythingBack) {
    Installed();
    // Shares reading but not deletion, so Windows refuses to rename the file. It is the second
    // file in the record, so a.txt has already been moved aside when this one fails, and the
    // rollback has real work to do.
    HANDLE held = CreateFileW(reinterpret_cast<LPCWSTR>(WidePath("app/sub/deep/b.txt").c_str()), GENERIC_READ,
                              FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, held);
    UninstallOutcome outcome;
    EXPECT_RESULT(ERROR_SHARING_VIOLATION, Uninstall(&outcome));
    EXPECT_TRUE(outcome.restored);
    FreeUninstallOutcome(&outcome);
    CloseHandle(held);
    EXPECT_TRUE(fs::exists(Path("app/a.txt")));
    EXPECT_TRUE(fs::exists(Path("app/install.qelrec")));
    EXPECT_FALSE(fs::exists(Path("app/.qel-state")));
    EXPECT_TRUE(fs::exists(Path("programs/P/Run.lnk")));
    EXPECT_TRUE(HasEntry());
}

// Without the record nothing tells which files are the product's, so the run must end before it
// touches the folder.
TEST_F(UninstallTest, WithoutARecordNothingIsTouched) {
    fs::create_directories(Path("app"));
    WriteFileBytes(Path("app/a.txt"), {'a'});
    UninstallOutcome outcome;
    EXPECT_RESULT(ERROR_FILE_NOT_FOUND, Uninstall(&outcome));
    FreeUninstallOutcome(&outcome);
    EXPECT_TRUE(fs::exists(Path("app/a.txt")));
}

TEST_F(UninstallTest, AnEntryThatCannotBeDeletedPutsTheFilesAndTheShortcutBack) {
    Installed();
    // The entry's deletion fails once. Files and shortcut have to be back afterwards, so the
    // failure may not leave a product that is half gone.
    host::FailCall(host::Op::RegDeleteKey, 1, ERROR_ACCESS_DENIED);
    UninstallOutcome outcome;
    EXPECT_RESULT(ERROR_ACCESS_DENIED, Uninstall(&outcome));
    EXPECT_TRUE(outcome.restored);
    // Files that were moved aside and then put back do not count as removed.
    EXPECT_EQ(0u, outcome.removedFiles);
    FreeUninstallOutcome(&outcome);
    ExpectInstalled("after the failed deletion");
}

// The window's follower: told each file before it goes; Cancel (confirmed) at the second.
struct CountingFollower {
    std::vector<std::string> begun;
    unsigned ended = 0;
    unsigned chunks = 0;
    // Counted from 1. The value 0 never stops, because the list already holds a path when it is
    // compared.
    size_t stopAt = 0;
    static bool Begins(void* context, const EntryHeader*, LPCWSTR path) {
        CountingFollower* f = static_cast<CountingFollower*>(context);
        f->begun.push_back(host::ToUtf8(std::u16string(path)));
        return f->begun.size() != f->stopAt;
    }
    static bool Chunk(void* context, const BYTE*, DWORD count) {
        // Adds up bytes, not calls: two files of one byte each give 2.
        static_cast<CountingFollower*>(context)->chunks += count;
        return true;
    }
    static void Ends(void* context, DWORD) { ++static_cast<CountingFollower*>(context)->ended; }
};

TEST_F(UninstallTest, TheFollowerSeesEachFileAndItsStopPutsEverythingBack) {
    for (size_t stopAt : {size_t(0), size_t(2)}) {
        // The second round needs a fresh layout, as the first one really removes the product.
        fs::remove_all(Path("app"));
        fs::remove_all(Path("programs"));
        Installed();
        CountingFollower counting;
        counting.stopAt = stopAt;
        const ReaderFollower follower = {CountingFollower::Begins, CountingFollower::Chunk, CountingFollower::Ends,
                                         &counting};
        UninstallOutcome outcome;
        const DWORD result = Uninstall(&outcome, &follower);
        FreeUninstallOutcome(&outcome);
        if (stopAt == 0) {
            EXPECT_RESULT(0, result);
            // An assertion that ends the test, because the next line reads the second element.
            ASSERT_EQ(2u, counting.begun.size());
            EXPECT_NE(std::string::npos, counting.begun[1].find("sub\\deep\\b.txt")) << counting.begun[1];
            EXPECT_EQ(2u, counting.ended);
            EXPECT_EQ(2u, counting.chunks);
            EXPECT_FALSE(HasEntry());
        } else {
            EXPECT_RESULT(ERROR_CANCELLED, result);
            // The file at which the follower stops is announced but never ended: with stopAt 2,
            // two files have begun and one has ended.
            EXPECT_EQ(1u, counting.ended) << "the first file went before the stop";
            ExpectInstalled("after the stop");
        }
    }
}

// The process killed right after each call of these in turn: a later run takes it back (the
// files, the shortcut and the entry with its values all return) or, killed after the
// commit, finishes it; never a mix of the two.
class UninstallKillTest : public UninstallTest, public ::testing::WithParamInterface<host::Op> {};

// Each round rebuilds the product and kills the uninstall one call later than the round before. If
// the operation is called three times, rounds 1 to 3 are killed, round 4 runs to its end and the
// loop stops.
TEST_P(UninstallKillTest, ALaterRunPutsBackOrFinishesAKilledUninstall) {
    unsigned kills = 0;
    for (unsigned nth = 1;; ++nth) {
        host::Reset();
        fs::remove_all(Path("app"));
        fs::remove_all(Path("programs"));
        Installed();
        // Armed after Installed(), so that the calls which set up the product are not the ones
        // that get killed.
        host::KillAfterCall(GetParam(), nth);
        UninstallOutcome outcome;
        Uninstall(&outcome);
        FreeUninstallOutcome(&outcome);
        const bool killed = host::Killed();
        host::EndKilledProcess();
        // No kill means that the uninstall made fewer than nth such calls, so every point has been
        // tried.
        if (!killed) {
            break;
        }
        ++kills;
        Recover();
        const std::string when = "killed after call " + std::to_string(nth);
        // This one file tells which way the run went; the other file, the shortcut and the entry
        // must then agree with it.
        if (fs::exists(Path("app/a.txt"))) {
            ExpectInstalled(when);
        } else {
            EXPECT_FALSE(fs::exists(Path("app/sub/deep/b.txt"))) << when;
            EXPECT_FALSE(fs::exists(Path("programs/P/Run.lnk"))) << when;
            EXPECT_FALSE(HasEntry()) << when;
        }
    }
    // Keeps an operation that the uninstall never calls from passing without a single kill.
    EXPECT_GT(kills, 0u);
}

// Each operation gets its own complete sweep, so the kill falls around moves, journal writes,
// flushes and registry calls alike.
INSTANTIATE_TEST_SUITE_P(Calls, UninstallKillTest,
                         ::testing::Values(host::Op::MoveFile, host::Op::WriteFile, host::Op::FlushFileBuffers,
                                           host::Op::CreateFile, host::Op::RegDeleteKey, host::Op::RegQueryValue));

}  // namespace
