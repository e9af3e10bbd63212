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
    // standing for the case's folder), "" to press Install on the field as it stands, or
    // CANCEL.
    std::vector<std::string> firstPage;
    unsigned cancelAtChunk = 0;  // Cancel pressed while this chunk is written (0: never)
    unsigned retries = 0;        // Retry pressed this many times in the Retry/Cancel box, then Cancel
};

// The fake's state: the case's script, the page flow and the field, and every call seen,
// with the case's folder written as {dir}.
struct Fake {
    FakeScript script;
    std::string dir;
    SetupFlow flow;
    std::string field;
    size_t pressed = 0;  // of script.firstPage
    unsigned chunks = 0;
    std::vector<std::string> calls;
};
Fake* fake = nullptr;

std::string Text(LPCWSTR text) {
    std::string utf8 = host::ToUtf8(reinterpret_cast<const char16_t*>(text));
    for (size_t at; !fake->dir.empty() && (at = utf8.find(fake->dir)) != std::string::npos;) {
        utf8.replace(at, fake->dir.size(), "{dir}");
    }
    return utf8;
}

void Saw(const std::string& call) {
    fake->calls.push_back(call);
}

bool FakeOpen(LPCWSTR caption, LPCWSTR prompt, LPCWSTR folder) {
    Saw("open " + Text(caption) + " | " + Text(prompt) + " | " + Text(folder));
    StartSetupFlow(&fake->flow);
    fake->field = host::ToUtf8(reinterpret_cast<const char16_t*>(folder));
    return fake->script.opens;
}

bool FakeWaitForInstall(LPWSTR* folder) {
    *folder = nullptr;
    const std::string press = fake->pressed < fake->script.firstPage.size() ? fake->script.firstPage[fake->pressed++]
                                                                             : CANCEL;
    Saw("waitForInstall " + press);
    if (press == CANCEL) {
        ApplySetupEvent(&fake->flow, EVENT_CANCEL);
    } else {
        if (!press.empty()) {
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
    const bool retry = fake->script.retries > 0;
    fake->script.retries -= retry ? 1 : 0;
    Saw("askRetry " + Text(text) + (retry ? " | Retry" : " | Cancel"));
    return retry;
}

bool FakeEntryBegins(void*, const EntryHeader*, LPCWSTR) {
    return ProgressAnswer(&fake->flow) != 0;
}

bool FakeChunk(void*, const BYTE*, DWORD) {
    if (++fake->chunks == fake->script.cancelAtChunk) {
        Saw("Cancel pressed at chunk " + std::to_string(fake->chunks));
        ApplySetupEvent(&fake->flow, EVENT_CANCEL);
    }
    return ProgressAnswer(&fake->flow) != 0;
}

void FakeShowProgress(ULONGLONG total, ReaderFollower* follower) {
    Saw("showProgress " + std::to_string(total));
    *follower = {FakeEntryBegins, FakeChunk, nullptr, nullptr};
}

void FakeShowOutcome(LPCWSTR text) {
    Saw("showOutcome " + Text(text));
    ApplySetupEvent(&fake->flow, EVENT_FINISHED);
    ApplySetupEvent(&fake->flow, EVENT_ACCEPT);  // Close
}

void FakeClose() {
    Saw("close");
}

const SetupWindowCalls FAKE_WINDOW = {FakeOpen,         FakeWaitForInstall, FakeRefuseFolder, FakeAskRetry,
                                      FakeShowProgress, FakeShowOutcome,    FakeClose};

struct RunCase {
    const char* name;
    FakeScript script;
    DWORD result;
    std::vector<std::string> calls;  // after open
    std::vector<std::string> boxes;  // message boxes: caption | text
    const char* installedIn;         // the folder that holds the files afterwards, or null
};

const char PROMPT[] = "Setup will install Qel Run 1.2.3.4 into this folder. To install it elsewhere, type another "
                      "folder or choose one with Browse.";
const char OPEN[] = "open Qel Run 1.2.3.4 Setup | ";
// The installation's outcome as the window's last page or the box tells it.
const std::string INSTALLED_IN_APP = "Qel Run 1.2.3.4 was installed in {dir}/app: 3 files, 300010 bytes.";
const std::string CANCELLED_IN_LARGE = "The installation was cancelled at {dir}/app\\sub\\large.bin. The folder was left as it was.";

class RuntimeRunWindowTest : public packagetest::StandInTest, public ::testing::WithParamInterface<RunCase> {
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

    // The installer: zeros where the loader would be, then the archive package with its
    // manifest (folder {dir}/app) and three files, one of them over several chunks.
    void WriteInstaller() {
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
        std::vector<writer::Entry> package = {writer::MakeManifestEntry({"Qel Run", "1.2.3.4", Path("app"), {}}, listed)};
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

    Fake fake_;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files_;
};

TEST_P(RuntimeRunWindowTest, RunsThePagesAsScripted) {
    const RunCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(WriteInstaller());
    fake_.script = c.script;
    const std::u16string line = host::ToWide("setup.exe /d:\"" + Path("setup.exe") + "\"");
    EXPECT_RESULT(c.result, RunStandardRuntime(reinterpret_cast<LPCWSTR>(line.c_str()), &FAKE_WINDOW));

    ASSERT_FALSE(fake_.calls.empty());
    EXPECT_EQ(OPEN + std::string(PROMPT) + " | {dir}/app", fake_.calls[0]);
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
        EXPECT_EQ((std::vector<std::string>{folder + "/", folder + "/readme.txt", folder + "/sub/",
                                            folder + "/sub/empty", folder + "/sub/large.bin"}),
                  Tree());
        for (const auto& file : files_) {
            std::string path = file.first;
            std::replace(path.begin(), path.end(), '\\', '/');
            EXPECT_EQ(file.second, ReadFileBytes(Path(folder + "/" + path))) << path;
        }
    }
}

const std::vector<std::string> NO_BOXES = {};

INSTANTIATE_TEST_SUITE_P(Scripts, RuntimeRunWindowTest, ::testing::ValuesIn(std::vector<RunCase>{
    {"accept", {true, {""}, 0}, 0,
     {"waitForInstall ", "showProgress 300010", "showOutcome " + INSTALLED_IN_APP, "close"}, NO_BOXES, "app"},
    {"typedFolder", {true, {"{dir}/other"}, 0}, 0,
     {"waitForInstall {dir}/other", "showProgress 300010",
      "showOutcome Qel Run 1.2.3.4 was installed in {dir}/other: 3 files, 300010 bytes.", "close"},
     NO_BOXES, "other"},
    // A folder that is not a full path is refused over the first page, which asks again;
    // the second answer is installed as if the first had never been.
    {"refuseThenAccept", {true, {"relative\\app", "{dir}/app"}, 0}, 0,
     {"waitForInstall relative\\app",
      "refuseFolder Bad installation folder relative\\app: error 87 (bad command line)",
      "waitForInstall {dir}/app", "showProgress 300010", "showOutcome " + INSTALLED_IN_APP, "close"},
     NO_BOXES, "app"},
    {"refuseThenCancel", {true, {"relative", CANCEL}, 0}, ERROR_CANCELLED,
     {"waitForInstall relative", "refuseFolder Bad installation folder relative: error 87 (bad command line)",
      "waitForInstall <Cancel>", "close"},
     NO_BOXES, nullptr},
    {"cancelOnTheFirstPage", {true, {CANCEL}, 0}, ERROR_CANCELLED, {"waitForInstall <Cancel>", "close"}, NO_BOXES,
     nullptr},
    // Without a window the run installs the manifest's folder and tells in a box.
    {"windowCannotOpen", {false, {}, 0}, 0, {}, {"Setup | " + INSTALLED_IN_APP}, "app"},
    // Cancel while the large file is written: the run is taken back, the last page says so.
    {"cancelDuringProgress", {true, {""}, 3}, ERROR_CANCELLED,
     {"waitForInstall ", "showProgress 300010", "Cancel pressed at chunk 3", "showOutcome " + CANCELLED_IN_LARGE, "close"},
     NO_BOXES, nullptr},
}), [](const ::testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

}  // namespace
