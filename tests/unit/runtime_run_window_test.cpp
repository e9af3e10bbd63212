// The standard runtime's whole run with a window, on the host: RunStandardRuntime over an
// installer file whose `.qelarch` the stand-in's own image points at, with a scripted fake
// of the window's table of calls. The fake plays the window and its user: it keeps the
// page flow as window.cpp does (window_flow.h), answers each call from the case's script
// and writes down every call it sees. Each case checks the exit code, those calls, the
// message boxes and the folder on disk.
//
// A call added to SetupWindowCalls gets a function here that writes itself down with Saw()
// and takes its answer from a field of FakeScript, and a place in FAKE_WINDOW.
#include "runtime/runtime.h"
#include "runtime/texts.h"
#include "runtime/window.h"
#include "runtime/window_flow.h"

#include "base/heap.h"
#include "package_test_support.h"
#include "tests/support/pe_fixture.h"
#include "writer/manifest.h"
#include "writer/package_writer.h"

#include <filesystem>
#include <map>

namespace {

using testfiles::ReadFileBytes;
using testfiles::WriteFileBytes;

const DWORD ARCHIVE_OFFSET = 0x400;
const char CANCEL[] = "<Cancel>";

// What the fake's user does, call by call.
struct FakeScript {
    bool opens = true;
    // At each waitForInstall in turn: the folder typed into the field before Install ({dir}
    // standing for the case's folder), "" to press Install on the field as it stands,
    // BROWSE and a folder to choose it with Browse and then press Install, or CANCEL. On a
    // licence page, the first answer is ACCEPT (tick "I accept", Next) or CANCEL.
    std::vector<std::string> firstPage;
    unsigned cancelAtChunk = 0;  // Cancel pressed while this chunk is written (0: never)
    bool confirmCancel = true;   // the answer to the question that Cancel asks: Yes
    unsigned retries = 0;        // Retry pressed this many times in the Retry/Cancel box, then Cancel
    bool untickStart = false;    // the start checkbox unticked before Close
};

const char ACCEPT[] = "<Accept>";
const char BROWSE[] = "<Browse>";

// The fake's state: the case's script, the page flow and the field, and every call seen,
// with the case's folder written as {dir}.
struct Fake {
    FakeScript script;
    std::string dir;
    SetupFlow flow;
    std::string field;
    std::string productFolder;
    bool licence = false;  // the window opened on the licence page
    size_t pressed = 0;  // of script.firstPage
    unsigned chunks = 0;
    std::string cancelQuestion;  // what Cancel asks during the run
    bool working = false;  // inside runInstallation
    std::vector<std::string> calls;
};
Fake* fake = nullptr;

std::string Text(LPCWSTR text) {
    if (text == nullptr) return "(none)";
    std::string utf8 = host::ToUtf8(reinterpret_cast<const char16_t*>(text));
    for (size_t at; !fake->dir.empty() && (at = utf8.find(fake->dir)) != std::string::npos;) {
        utf8.replace(at, fake->dir.size(), "{dir}");
    }
    return utf8;
}

void Saw(const std::string& call) {
    fake->calls.push_back(call);
}

bool FakeOpen(const SetupPages* pages) {
    Saw("open " + Text(pages->caption) + " | " + Text(pages->product) + " | " + Text(pages->version) + " | " +
        Text(pages->prompt) + " | " + Text(pages->folder) + " | " + Text(pages->productFolder) + " | " +
        std::to_string(pages->needed));
    if (pages->licence != nullptr) Saw("licence " + Text(pages->licence));
    if (pages->startLabel != nullptr) Saw("start label " + Text(pages->startLabel));
    if (pages->progressTitle != nullptr) Saw("progress title " + Text(pages->progressTitle));
    fake->licence = pages->licence != nullptr;
    StartSetupFlow(&fake->flow, fake->licence);
    fake->cancelQuestion = Text(pages->cancelQuestion != nullptr ? pages->cancelQuestion : RuntimeText(TEXT_ASK_CANCEL));
    if (pages->folder == nullptr) {
        // No folder to ask: the window opens on the progress page, as window.cpp's does.
        ApplySetupEvent(&fake->flow, EVENT_ACCEPT);
        return fake->script.opens;
    }
    fake->field = host::ToUtf8(reinterpret_cast<const char16_t*>(pages->folder));
    fake->productFolder = Text(pages->productFolder);
    return fake->script.opens;
}

std::string NextPress() {
    return fake->pressed < fake->script.firstPage.size() ? fake->script.firstPage[fake->pressed++] : CANCEL;
}

bool FakeWaitForInstall(LPWSTR* folder) {
    *folder = nullptr;
    if (fake->flow.page == PAGE_LICENCE) {
        const std::string press = NextPress();
        Saw("licence page " + press);
        if (press == ACCEPT) SetLicenceAccepted(&fake->flow, true);
        ApplySetupEvent(&fake->flow, press == ACCEPT ? EVENT_ACCEPT : EVENT_CANCEL);
        if (fake->flow.closed) return false;
    }
    std::string press = NextPress();
    Saw("waitForInstall " + press);
    if (press == CANCEL) {
        ApplySetupEvent(&fake->flow, EVENT_CANCEL);
    } else {
        if (press.rfind(BROWSE, 0) == 0) {
            // The window's Browse: the chosen folder with the product's folder added.
            std::string chosen = press.substr(sizeof(BROWSE) - 1);
            const size_t at = chosen.find("{dir}");
            if (at != std::string::npos) chosen.replace(at, 5, fake->dir);
            const std::u16string wide = host::ToWide(chosen);
            const std::u16string product = host::ToWide(fake->productFolder);
            LPWSTR field = WithProductFolder(reinterpret_cast<LPCWSTR>(wide.c_str()),
                                             reinterpret_cast<LPCWSTR>(product.c_str()));
            fake->field = host::ToUtf8(reinterpret_cast<const char16_t*>(field));
            FreeBlock(field);
            Saw("field " + Text(reinterpret_cast<LPCWSTR>(host::ToWide(fake->field).c_str())));
        } else if (!press.empty()) {
            fake->field = press;
            const size_t at = press.find("{dir}");
            if (at != std::string::npos) fake->field.replace(at, 5, fake->dir);
        }
        ApplySetupEvent(&fake->flow, EVENT_ACCEPT);
    }
    if (!fake->flow.installRequested || fake->flow.closed) {
        return false;
    }
    const std::u16string wide = host::ToWide(fake->field);
    *folder = static_cast<LPWSTR>(AllocZeroed((wide.size() + 1) * sizeof(WCHAR)));
    std::copy(wide.begin(), wide.end(), reinterpret_cast<char16_t*>(*folder));
    return true;
}

void FakeRefuseFolder(LPCWSTR text) {
    Saw("refuseFolder " + Text(text));
    ApplySetupEvent(&fake->flow, EVENT_REFUSED);
}

bool FakeAskRetry(LPCWSTR text) {
    // The installation's own questions come from inside runInstallation, where the window
    // hands them to its own thread.
    EXPECT_TRUE(fake->working) << "askRetry outside runInstallation";
    const bool retry = fake->script.retries > 0;
    fake->script.retries -= retry ? 1 : 0;
    Saw("askRetry " + Text(text) + (retry ? " | Retry" : " | Cancel"));
    return retry;
}

bool FakeEntryBegins(void*, const EntryHeader*, LPCWSTR) {
    EXPECT_TRUE(fake->working) << "the follower called outside runInstallation";
    return ProgressAnswer(&fake->flow) != 0;
}

bool FakeChunk(void*, const BYTE*, DWORD) {
    if (++fake->chunks == fake->script.cancelAtChunk) {
        ApplySetupEvent(&fake->flow, EVENT_CANCEL);
        // The window asks before it acts, with the text from the table.
        Saw("Cancel pressed at chunk " + std::to_string(fake->chunks) + ": " + fake->cancelQuestion +
            (fake->script.confirmCancel ? " | Yes" : " | No"));
        if (fake->flow.askingCancel) {
            ApplySetupEvent(&fake->flow, fake->script.confirmCancel ? EVENT_CANCEL_CONFIRMED : EVENT_CANCEL_DECLINED);
        }
    }
    return ProgressAnswer(&fake->flow) != 0;
}

void FakeShowProgress(ULONGLONG total, DWORD files, ReaderFollower* follower) {
    Saw("showProgress " + std::to_string(total) + " in " + std::to_string(files) + " files");
    *follower = {FakeEntryBegins, FakeChunk, nullptr, nullptr};
}

// The window runs the installation on a thread of its own; the fake runs it in place.
DWORD FakeRunInstallation(DWORD (*work)(void*), void* context) {
    Saw("runInstallation");
    EXPECT_FALSE(fake->working);
    fake->working = true;
    const DWORD result = work(context);
    fake->working = false;
    return result;
}

bool FakeShowOutcome(LPCWSTR text, bool offerStart) {
    Saw("showOutcome " + Text(text) + (offerStart ? (fake->script.untickStart ? " | start unticked" : " | start ticked")
                                                   : ""));
    ApplySetupEvent(&fake->flow, EVENT_FINISHED);
    ApplySetupEvent(&fake->flow, EVENT_ACCEPT);  // Close
    return offerStart && !fake->script.untickStart;
}

DWORD FakeStartProgram(LPCWSTR program, LPCWSTR folder) {
    Saw("startProgram " + Text(program) + " in " + Text(folder));
    return 0;
}

void FakeClose() {
    Saw("close");
}

const SetupWindowCalls FAKE_WINDOW = {FakeOpen,         FakeWaitForInstall,  FakeRefuseFolder, FakeAskRetry,
                                      FakeShowProgress, FakeRunInstallation, FakeShowOutcome,  FakeStartProgram,
                                      FakeClose};

// What the installer holds beyond its files, and the drive's room.
struct Installer {
    std::string licence = {};   // UTF-8, or empty for none
    std::string runAfter = {};  // a listed path, or empty
    ULONGLONG diskFree = 0;  // bytes the drive reports free (0: the host's own)
};

struct RunCase {
    const char* name;
    Installer installer;
    FakeScript script;
    DWORD result;
    std::vector<std::string> calls;  // after open
    std::vector<std::string> boxes;  // message boxes: caption | text
    const char* installedIn;         // the folder that holds the files afterwards, or null
};

const char OPEN[] = "open Qel Run Setup | Qel Run | Version 1.2.3.4 | Setup will install Qel Run into this folder. To "
                    "install it elsewhere, type another folder or choose one with Browse. | {dir}/app | app | 300010";
// The installation's outcome as the window's last page or the box tells it.
const std::string INSTALLED_IN_APP = "Installed 3 files (292 KB) into {dir}/app.";
const std::string CANCELLED = "The installation was cancelled. The folder was left as it was.";
const std::string ASK_CANCEL = "Stop the installation? Everything written so far is taken back.";
const std::string LICENCE = "licence Terms\r\n\r\nUse it well.\r\n";

// A case of the stand-in with the fake window in place, its folder written as {dir}.
class FakeWindowTest : public packagetest::StandInTest {
protected:
    void SetUp() override {
        StandInTest::SetUp();
        fake_.dir = Path("");
        fake_.dir.pop_back();
        fake = &fake_;
    }
    void TearDown() override {
        fake = nullptr;
        StandInTest::TearDown();
    }
    Fake fake_;
};

class RuntimeRunWindowTest : public FakeWindowTest, public ::testing::WithParamInterface<RunCase> {
protected:

    // The installer: zeros where the loader would be, then the archive package with its
    // manifest (folder {dir}/app) and three files, one of them over several chunks.
    void WriteInstaller(const Installer& installer) {
        files_ = {{"readme.txt", {'h', 'i'}}, {"sub\\large.bin", packagetest::NoiseData(300000)},
                  {"sub\\empty", {}}};
        files_[0].second.resize(10, '!');
        std::vector<writer::Entry> entries(files_.size());
        std::vector<writer::ManifestFile> listed;
        for (size_t i = 0; i < files_.size(); ++i) {
            entries[i].id = {static_cast<DWORD>(200 + i), 3};
            entries[i].data = files_[i].second;
            listed.push_back({&entries[i], files_[i].first});
        }
        writer::ManifestInfo info = {"Qel Run", "1.2.3.4", Path("app"), {}};
        info.runAfter = installer.runAfter;
        std::vector<writer::Entry> package;
        if (!installer.licence.empty()) {
            package.push_back(writer::MakeLicenceEntry(std::vector<uint8_t>(installer.licence.begin(), installer.licence.end())));
            info.licenceSize = package.back().data.size();
        }
        package.insert(package.begin(), writer::MakeManifestEntry(info, listed));
        package.insert(package.end(), entries.begin(), entries.end());
        std::vector<uint8_t> bytes;
        std::string error;
        ASSERT_TRUE(writer::WritePackage(package, {}, bytes, error)) << error;
        WriteFileBytes(Path("setup.exe"), pefixture::WithTail({}, ARCHIVE_OFFSET, bytes));
        host::SetImage(pefixture::MakeSectionImage({{".qelarch", ARCHIVE_OFFSET}}));
    }

    // Every file and folder under the case's folder but the installer, '/' after folders.
    std::vector<std::string> Tree() const {
        std::vector<std::string> tree;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(Path(""))) {
            const std::string name = entry.path().string().substr(Path("").size());
            if (name != "setup.exe") tree.push_back(name + (entry.is_directory() ? "/" : ""));
        }
        std::sort(tree.begin(), tree.end());
        return tree;
    }

    std::vector<std::pair<std::string, std::vector<uint8_t>>> files_;
};

TEST_P(RuntimeRunWindowTest, RunsThePagesAsScripted) {
    const RunCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(WriteInstaller(c.installer));
    if (c.installer.diskFree != 0) host::SetDiskFree(c.installer.diskFree);
    fake_.script = c.script;
    const std::u16string line = host::ToWide("setup.exe /d:\"" + Path("setup.exe") + "\"");
    EXPECT_RESULT(c.result, RunStandardRuntime(reinterpret_cast<LPCWSTR>(line.c_str()), &FAKE_WINDOW));

    ASSERT_FALSE(fake_.calls.empty());
    EXPECT_EQ(OPEN, fake_.calls[0]);
    EXPECT_EQ(c.calls, std::vector<std::string>(fake_.calls.begin() + 1, fake_.calls.end()));
    std::vector<std::string> boxes;
    for (const host::MessageBoxRecord& box : host::GetRecords().boxes) {
        std::string text = box.text;
        for (size_t at; (at = text.find(fake_.dir)) != std::string::npos;) text.replace(at, fake_.dir.size(), "{dir}");
        boxes.push_back(box.caption + " | " + text);
    }
    EXPECT_EQ(c.boxes, boxes);

    if (c.installedIn == nullptr) {
        EXPECT_EQ(std::vector<std::string>{}, Tree()) << "nothing is written";
    } else {
        const std::string folder = c.installedIn;
        std::vector<std::string> tree = {folder + "/", folder + "/readme.txt", folder + "/sub/", folder + "/sub/empty",
                                         folder + "/sub/large.bin"};
        for (size_t slash = folder.find('/'); slash != std::string::npos; slash = folder.find('/', slash + 1)) {
            tree.push_back(folder.substr(0, slash + 1));
        }
        std::sort(tree.begin(), tree.end());
        EXPECT_EQ(tree, Tree());
        for (const auto& file : files_) {
            std::string path = file.first;
            std::replace(path.begin(), path.end(), '\\', '/');
            EXPECT_EQ(file.second, ReadFileBytes(Path(folder + "/" + path))) << path;
        }
    }
}

const std::vector<std::string> NO_BOXES = {};

const Installer PLAIN = {};

INSTANTIATE_TEST_SUITE_P(Scripts, RuntimeRunWindowTest, ::testing::ValuesIn(std::vector<RunCase>{
    {"accept", PLAIN, {true, {""}}, 0,
     {"waitForInstall ", "showProgress 300010 in 3 files", "runInstallation",
      "showOutcome " + INSTALLED_IN_APP, "close"}, NO_BOXES, "app"},
    {"typedFolder", PLAIN, {true, {"{dir}/other"}}, 0,
     {"waitForInstall {dir}/other", "showProgress 300010 in 3 files", "runInstallation",
      "showOutcome Installed 3 files (292 KB) into {dir}/other.", "close"},
     NO_BOXES, "other"},
    // A folder that is not a full path is refused over the first page, which asks again;
    // the second answer is installed as if the first had never been.
    {"refuseThenAccept", PLAIN, {true, {"relative\\app", "{dir}/app"}}, 0,
     {"waitForInstall relative\\app",
      "refuseFolder \"relative\\app\" is not a full folder. Type one that starts with a drive, such as {dir}/app, or "
      "choose one with Browse.",
      "waitForInstall {dir}/app", "showProgress 300010 in 3 files", "runInstallation",
      "showOutcome " + INSTALLED_IN_APP, "close"},
     NO_BOXES, "app"},
    {"refuseThenCancel", PLAIN, {true, {"relative", CANCEL}}, ERROR_CANCELLED,
     {"waitForInstall relative",
      "refuseFolder \"relative\" is not a full folder. Type one that starts with a drive, such as {dir}/app, or "
      "choose one with Browse.",
      "waitForInstall <Cancel>", "close"},
     NO_BOXES, nullptr},
    // Browse adds the product's folder to a chosen folder, and not twice.
    {"browse", PLAIN, {true, {std::string(BROWSE) + "{dir}/programs"}}, 0,
     {"waitForInstall <Browse>{dir}/programs", "field {dir}/programs\\app",
      "showProgress 300010 in 3 files", "runInstallation",
      "showOutcome Installed 3 files (292 KB) into {dir}/programs/app.", "close"},
     NO_BOXES, "programs/app"},
    {"browseToTheProductsFolder", PLAIN, {true, {std::string(BROWSE) + "{dir}/app"}}, 0,
     {"waitForInstall <Browse>{dir}/app", "field {dir}/app", "showProgress 300010 in 3 files", "runInstallation",
      "showOutcome " + INSTALLED_IN_APP, "close"},
     NO_BOXES, "app"},
    // A drive without room for the files is refused before anything is written.
    {"folderDoesNotFit", {"", "", 300009}, {true, {"", CANCEL}}, ERROR_CANCELLED,
     {"waitForInstall ",
      "refuseFolder There is not enough room on the drive of {dir}/app: the installation needs 292 KB, and 292 KB "
      "are free. Free some space, or choose a folder on another drive.",
      "waitForInstall <Cancel>", "close"},
     NO_BOXES, nullptr},
    {"folderJustFits", {"", "", 300010}, {true, {""}}, 0,
     {"waitForInstall ", "showProgress 300010 in 3 files", "runInstallation",
      "showOutcome " + INSTALLED_IN_APP, "close"}, NO_BOXES,
     "app"},
    {"cancelOnTheFirstPage", PLAIN, {true, {CANCEL}}, ERROR_CANCELLED, {"waitForInstall <Cancel>", "close"},
     NO_BOXES, nullptr},
    // Without a window the run installs the manifest's folder and tells in a box.
    {"windowCannotOpen", PLAIN, {false, {}}, 0, {}, {"Qel Run Setup | " + INSTALLED_IN_APP}, "app"},
    // Cancel while the large file is written asks first: Yes takes the run back, No goes on.
    {"cancelConfirmed", PLAIN, {true, {""}, 3}, ERROR_CANCELLED,
     {"waitForInstall ", "showProgress 300010 in 3 files", "runInstallation",
      "Cancel pressed at chunk 3: " + ASK_CANCEL + " | Yes",
      "showOutcome " + CANCELLED, "close"},
     NO_BOXES, nullptr},
    {"cancelDeclined", PLAIN, {true, {""}, 3, false}, 0,
     {"waitForInstall ", "showProgress 300010 in 3 files", "runInstallation",
      "Cancel pressed at chunk 3: " + ASK_CANCEL + " | No",
      "showOutcome " + INSTALLED_IN_APP, "close"},
     NO_BOXES, "app"},
    // The licence page comes first; Cancel there ends the run before the folder is asked.
    {"licenceRefused", {"Terms\n\nUse it well.\n"}, {true, {CANCEL}}, ERROR_CANCELLED,
     {LICENCE, "licence page <Cancel>", "close"}, NO_BOXES, nullptr},
    {"licenceAccepted", {"Terms\n\nUse it well.\n"}, {true, {ACCEPT, ""}}, 0,
     {LICENCE, "licence page <Accept>", "waitForInstall ", "showProgress 300010 in 3 files", "runInstallation",
      "showOutcome " + INSTALLED_IN_APP, "close"},
     NO_BOXES, "app"},
    // The program to start: ticked, started at Close in its own folder; unticked, not.
    {"startAfterClose", {"", "sub\\large.bin"}, {true, {""}}, 0,
     {"start label &Start Qel Run", "waitForInstall ", "showProgress 300010 in 3 files", "runInstallation",
      "showOutcome " + INSTALLED_IN_APP + " | start ticked", "startProgram {dir}/app\\sub\\large.bin in {dir}/app\\sub",
      "close"},
     NO_BOXES, "app"},
    {"startUnticked", {"", "sub\\large.bin"}, {true, {""}, 0, true, 0, true}, 0,
     {"start label &Start Qel Run", "waitForInstall ", "showProgress 300010 in 3 files", "runInstallation",
      "showOutcome " + INSTALLED_IN_APP + " | start unticked", "close"},
     NO_BOXES, "app"},
    // Cancel after the last chunk, while the run finishes before its commit: still taken back.
    {"cancelAfterTheLastChunk", PLAIN, {true, {""}, 7}, ERROR_CANCELLED,
     {"waitForInstall ", "showProgress 300010 in 3 files", "runInstallation",
      "Cancel pressed at chunk 7: " + ASK_CANCEL + " | Yes",
      "showOutcome " + CANCELLED, "close"},
     NO_BOXES, nullptr},
    {"noStartAfterCancel", {"", "sub\\large.bin"}, {true, {""}, 3}, ERROR_CANCELLED,
     {"start label &Start Qel Run", "waitForInstall ", "showProgress 300010 in 3 files", "runInstallation",
      "Cancel pressed at chunk 3: " + ASK_CANCEL + " | Yes", "showOutcome " + CANCELLED, "close"},
     NO_BOXES, nullptr},
}), [](const ::testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

// The uninstaller with the window: the question in a box first, then the window straight on
// its progress page (no folder page), a bar over the record's files, Cancel asked in the
// removal's words, and the outcome on the last page.
struct UninstallCase {
    const char* name;
    FakeScript script;
    DWORD result;
    std::vector<std::string> calls;  // after open
    bool removed;                    // the product's files went
    bool holdSecond = false;         // sub\\b.txt is held open without delete sharing
};

class UninstallerWindowTest : public FakeWindowTest, public ::testing::WithParamInterface<UninstallCase> {};

TEST_P(UninstallerWindowTest, RemovesWithTheProgressPageAndTellsOnTheLast) {
    const UninstallCase& c = GetParam();
    std::filesystem::create_directories(Path("app/sub"));
    WriteFileBytes(Path("app/a.txt"), {'a'});
    WriteFileBytes(Path("app/sub/b.txt"), {'b'});
    WriteFileBytes(Path("app/uninstall.exe"), {'M', 'Z'});
    testfiles::WriteFileText(Path("app/install.qelrec"),
                             "QEL-RECORD 1\nproduct-id {0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}\nproduct-name Qel Run\n"
                             "product-version 1.2.3.4\npublisher\nscope machine\nfile-count 2\n"
                             "file 1 E8B7BE43 a.txt\nfile 1 71BEEFF9 sub\\b.txt\nfolder-count 1\nfolder sub\n"
                             "shortcut-count 0\nregistry-count 0\n");
    host::SetImage(pefixture::MakeSectionImage({}));
    fake_.script = c.script;
    HANDLE held = INVALID_HANDLE_VALUE;
    if (c.holdSecond) {
        held = CreateFileW(reinterpret_cast<LPCWSTR>(host::ToWide(Path("app/sub/b.txt")).c_str()), GENERIC_READ,
                           FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, held);
    }
    const std::u16string line = host::ToWide("uninstall.exe /d:\"" + Path("app/uninstall.exe") + "\"");
    EXPECT_RESULT(c.result, RunStandardRuntime(reinterpret_cast<LPCWSTR>(line.c_str()), &FAKE_WINDOW));
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);

    ASSERT_FALSE(fake_.calls.empty());
    EXPECT_EQ("open Setup | Qel Run | Version 1.2.3.4 |  | (none) | (none) | 0", fake_.calls[0]);
    EXPECT_EQ(c.calls, std::vector<std::string>(fake_.calls.begin() + 1, fake_.calls.end()));
    ASSERT_EQ(1u, host::GetRecords().boxes.size()) << "the question only; the outcome is on the last page";
    EXPECT_EQ(0u, host::GetRecords().boxes[0].text.find("Remove Qel Run 1.2.3.4 from")) << host::GetRecords().boxes[0].text;
    EXPECT_EQ(!c.removed, std::filesystem::exists(Path("app/a.txt")));
    EXPECT_EQ(!c.removed, std::filesystem::exists(Path("app/install.qelrec")));
    EXPECT_FALSE(std::filesystem::exists(Path("app/.qel-state")));
}

const std::string REMOVING = "progress title Removing:";
const std::string ASK_STOP = "Stop the removal? Everything removed so far will be put back.";

INSTANTIATE_TEST_SUITE_P(Scripts, UninstallerWindowTest, ::testing::ValuesIn(std::vector<UninstallCase>{
    {"removed", {}, 0, {REMOVING, "showProgress 2 in 2 files", "runInstallation", "showOutcome Qel Run was removed: 2 files.", "close"},
     true},
    // Cancel once the first file went, confirmed: it comes back; declined: the removal goes on.
    {"cancelConfirmed", {true, {}, 1}, ERROR_CANCELLED,
     {REMOVING, "showProgress 2 in 2 files", "runInstallation", "Cancel pressed at chunk 1: " + ASK_STOP + " | Yes",
      "showOutcome The removal was cancelled. Nothing was removed.", "close"},
     false},
    {"cancelDeclined", {true, {}, 1, false}, 0,
     {REMOVING, "showProgress 2 in 2 files", "runInstallation", "Cancel pressed at chunk 1: " + ASK_STOP + " | No",
      "showOutcome Qel Run was removed: 2 files.", "close"},
     true},
    // Cancel once the last file went, before the commit: everything comes back.
    {"cancelAfterTheLastFile", {true, {}, 3}, ERROR_CANCELLED,
     {REMOVING, "showProgress 2 in 2 files", "runInstallation", "Cancel pressed at chunk 3: " + ASK_STOP + " | Yes",
      "showOutcome The removal was cancelled. Nothing was removed.", "close"},
     false},
    // A file in use: asked over the progress page in the removal's words; Cancel puts back
    // the file that went before it.
    {"fileInUseCancelled", {}, ERROR_SHARING_VIOLATION,
     {REMOVING, "showProgress 2 in 2 files", "runInstallation",
      "askRetry {dir}/app\\sub\\b.txt is in use. Close the program that uses it, then Retry; or Cancel to put back "
      "everything removed so far. | Cancel",
      "showOutcome The removal failed: a file is in use (error 32) at {dir}/app\\sub\\b.txt. Nothing was removed.",
      "close"},
     false, true},
}), [](const ::testing::TestParamInfo<UninstallCase>& info) { return std::string(info.param.name); });

}  // namespace
