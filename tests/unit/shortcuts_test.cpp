// Tests of the shortcut logic over the stand-in's files with a fake shell: where each
// shortcut goes for each scope and place, the product's Start-menu folder made and removed
// only when it is empty, and nothing left behind by a failure.
#include "runtime/shortcuts.h"

#include "standin/host_seam.h"
#include "result_name.h"
#include "tests/support/test_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

namespace {

using testfiles::FileExists;

std::string Utf8(LPCWSTR text) {
    return text == nullptr ? "(null)" : host::ToUtf8(std::u16string(text));
}

// The shell as a test sees it: each folder a host folder, each saved link a small file
// holding its target, every request kept.
struct FakeShell {
    std::string root;
    std::map<std::pair<int, int>, std::string> folders;
    DWORD folderError = 0;
    DWORD saveError = 0;
    struct Saved {
        std::string link;
        std::string target;
        std::string working;
        std::string description;
    };
    std::vector<Saved> saved;

    FakeShell() : root(testfiles::MakeTempDirectory("shortcuts")) {
        const char* names[2][2] = {{"common-programs", "common-desktop"}, {"user-programs", "user-desktop"}};
        for (int scope = 0; scope < 2; ++scope) {
            for (int folder = 0; folder < 2; ++folder) {
                folders[{scope, folder}] = root + "/" + names[scope][folder];
                std::filesystem::create_directories(folders[{scope, folder}]);
            }
        }
    }
    ~FakeShell() {
        std::filesystem::remove_all(root);
    }
    static DWORD FolderPath(void* context, InstallScope scope, ShellFolder folder, LPWSTR path) {
        FakeShell* shell = static_cast<FakeShell*>(context);
        if (shell->folderError != 0) {
            return shell->folderError;
        }
        std::u16string wide = host::ToWide(shell->folders[{scope, folder}]);
        std::copy(wide.begin(), wide.end(), path);
        path[wide.size()] = 0;
        return 0;
    }
    static DWORD SaveLink(void* context, const ShellLinkRequest* request) {
        FakeShell* shell = static_cast<FakeShell*>(context);
        if (shell->saveError != 0) {
            return shell->saveError;
        }
        shell->saved.push_back({Utf8(request->linkPath), Utf8(request->target), Utf8(request->workingFolder),
                                Utf8(request->description)});
        testfiles::WriteFileText(host::detail::HostPath(request->linkPath), Utf8(request->target));
        return 0;
    }
    ShellCalls Calls() {
        return {this, FolderPath, SaveLink};
    }
    std::string Folder(InstallScope scope, ShortcutPlace place) {
        return folders[{scope, place == SHORTCUT_DESKTOP ? SHELL_FOLDER_DESKTOP : SHELL_FOLDER_PROGRAMS}];
    }
};

const std::u16string PRODUCT = u"Exämple Product";
const std::u16string NAME = u"Exämple";
const std::u16string TARGET = u"C:\\Program Files\\Exämple Product\\bin\\app.exe";

LPCWSTR W(const std::u16string& text) {
    return reinterpret_cast<LPCWSTR>(text.c_str());
}

TEST(Shortcuts, GoToTheScopesFolderForEachPlace) {
    struct PlaceCase {
        InstallScope scope;
        ShortcutPlace place;
        const char* relative;
        bool madeFolder;
    } cases[] = {
        {SCOPE_MACHINE, SHORTCUT_PROGRAMS, "Exämple Product\\Exämple.lnk", true},
        {SCOPE_USER, SHORTCUT_PROGRAMS, "Exämple Product\\Exämple.lnk", true},
        {SCOPE_MACHINE, SHORTCUT_DESKTOP, "Exämple.lnk", false},
        {SCOPE_USER, SHORTCUT_DESKTOP, "Exämple.lnk", false},
    };
    for (const PlaceCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.scope) + "/" + std::to_string(c.place));
        host::Reset();
        const unsigned blocks = host::LiveHeapBlocks();
        FakeShell shell;
        ShellCalls calls = shell.Calls();
        CreatedShortcut created;
        ASSERT_RESULT(0, CreateShortcut(&calls, c.scope, c.place, W(PRODUCT), W(NAME), W(TARGET), &created));
        EXPECT_EQ(c.relative, Utf8(created.relativePath));
        EXPECT_EQ(c.madeFolder, created.madeFolder);
        std::string expectedLink = shell.Folder(c.scope, c.place) + "\\" + c.relative;
        EXPECT_EQ(expectedLink, Utf8(created.linkPath));
        ASSERT_EQ(1u, shell.saved.size());
        EXPECT_EQ(expectedLink, shell.saved[0].link);
        EXPECT_EQ("C:\\Program Files\\Exämple Product\\bin\\app.exe", shell.saved[0].target);
        EXPECT_EQ("C:\\Program Files\\Exämple Product\\bin", shell.saved[0].working);
        EXPECT_EQ("Exämple Product", shell.saved[0].description);
        EXPECT_TRUE(FileExists(host::detail::HostPath(created.linkPath)));
        // The other scope's folders are untouched.
        InstallScope other = c.scope == SCOPE_MACHINE ? SCOPE_USER : SCOPE_MACHINE;
        EXPECT_TRUE(std::filesystem::is_empty(shell.Folder(other, SHORTCUT_PROGRAMS)));
        EXPECT_TRUE(std::filesystem::is_empty(shell.Folder(other, SHORTCUT_DESKTOP)));

        ASSERT_RESULT(0, RemoveShortcut(&calls, c.scope, c.place, created.relativePath));
        EXPECT_TRUE(std::filesystem::is_empty(shell.Folder(c.scope, c.place)));
        EXPECT_TRUE(std::filesystem::exists(shell.Folder(c.scope, c.place)));
        FreeCreatedShortcut(&created);
        EXPECT_EQ(blocks, host::LiveHeapBlocks());
    }
}

TEST(Shortcuts, StartMenuFolderIsSharedAndGoesWhenItsLastShortcutGoes) {
    host::Reset();
    FakeShell shell;
    ShellCalls calls = shell.Calls();
    std::u16string second = u"Exämple Help";
    CreatedShortcut first, next;
    ASSERT_RESULT(0, CreateShortcut(&calls, SCOPE_USER, SHORTCUT_PROGRAMS, W(PRODUCT), W(NAME), W(TARGET), &first));
    ASSERT_RESULT(0, CreateShortcut(&calls, SCOPE_USER, SHORTCUT_PROGRAMS, W(PRODUCT), W(second), W(TARGET), &next));
    EXPECT_TRUE(first.madeFolder);
    EXPECT_FALSE(next.madeFolder);
    const std::string folder = shell.Folder(SCOPE_USER, SHORTCUT_PROGRAMS) + "/Exämple Product";
    // A file the user put there keeps the folder, without an error.
    testfiles::WriteFileText(folder + "/notes.txt", "mine");
    EXPECT_RESULT(0, RemoveShortcut(&calls, SCOPE_USER, SHORTCUT_PROGRAMS, first.relativePath));
    EXPECT_RESULT(0, RemoveShortcut(&calls, SCOPE_USER, SHORTCUT_PROGRAMS, next.relativePath));
    EXPECT_TRUE(FileExists(folder + "/notes.txt"));
    EXPECT_FALSE(FileExists(folder + "/Exämple.lnk"));
    std::filesystem::remove(folder + "/notes.txt");
    // A shortcut already gone is no error, and the now empty folder goes.
    EXPECT_RESULT(0, RemoveShortcut(&calls, SCOPE_USER, SHORTCUT_PROGRAMS, first.relativePath));
    EXPECT_FALSE(std::filesystem::exists(folder));
    FreeCreatedShortcut(&first);
    FreeCreatedShortcut(&next);
}

TEST(Shortcuts, AFailedLinkLeavesNothing) {
    host::Reset();
    FakeShell shell;
    ShellCalls calls = shell.Calls();
    shell.saveError = ERROR_ACCESS_DENIED;
    CreatedShortcut created;
    EXPECT_RESULT(ERROR_ACCESS_DENIED,
                  CreateShortcut(&calls, SCOPE_MACHINE, SHORTCUT_PROGRAMS, W(PRODUCT), W(NAME), W(TARGET), &created));
    EXPECT_EQ(nullptr, created.relativePath);
    EXPECT_TRUE(std::filesystem::is_empty(shell.Folder(SCOPE_MACHINE, SHORTCUT_PROGRAMS)));
    // A folder that was there before stays.
    std::filesystem::create_directories(shell.Folder(SCOPE_MACHINE, SHORTCUT_PROGRAMS) + "/Exämple Product");
    EXPECT_RESULT(ERROR_ACCESS_DENIED,
                  CreateShortcut(&calls, SCOPE_MACHINE, SHORTCUT_PROGRAMS, W(PRODUCT), W(NAME), W(TARGET), &created));
    EXPECT_TRUE(std::filesystem::exists(shell.Folder(SCOPE_MACHINE, SHORTCUT_PROGRAMS) + "/Exämple Product"));
    shell.saveError = 0;
    shell.folderError = ERROR_PATH_NOT_FOUND;
    EXPECT_RESULT(ERROR_PATH_NOT_FOUND,
                  CreateShortcut(&calls, SCOPE_MACHINE, SHORTCUT_DESKTOP, W(PRODUCT), W(NAME), W(TARGET), &created));
    EXPECT_RESULT(ERROR_PATH_NOT_FOUND, RemoveShortcut(&calls, SCOPE_MACHINE, SHORTCUT_DESKTOP, u"Exämple.lnk"));
    EXPECT_TRUE(shell.saved.empty());
}

TEST(Shortcuts, RefusesNamesThatAreNotOneFileName) {
    struct NameCase {
        const char16_t* product;
        const char16_t* name;
        const char16_t* target;
        ShortcutPlace place;
        DWORD result;
    } cases[] = {
        {u"P", u"a\\b", u"C:\\x\\app.exe", SHORTCUT_DESKTOP, ERROR_INVALID_PARAMETER},
        {u"P", u"", u"C:\\x\\app.exe", SHORTCUT_DESKTOP, ERROR_INVALID_PARAMETER},
        {u"P", u"CON", u"C:\\x\\app.exe", SHORTCUT_DESKTOP, ERROR_INVALID_PARAMETER},
        {u"P", u"a:b", u"C:\\x\\app.exe", SHORTCUT_DESKTOP, ERROR_INVALID_PARAMETER},
        {u"P", u"dots.", u"C:\\x\\app.exe", SHORTCUT_DESKTOP, ERROR_INVALID_PARAMETER},
        {u"A/B", u"n", u"C:\\x\\app.exe", SHORTCUT_PROGRAMS, ERROR_INVALID_PARAMETER},
        {u"..", u"n", u"C:\\x\\app.exe", SHORTCUT_PROGRAMS, ERROR_INVALID_PARAMETER},
        {u"P", u"n", u"app.exe", SHORTCUT_DESKTOP, ERROR_INVALID_PARAMETER},
        {u"P", u"n", u"C:\\x\\", SHORTCUT_DESKTOP, ERROR_INVALID_PARAMETER},
        // A product name that is no file name does not matter on the desktop.
        {u"A/B", u"n", u"C:\\x\\app.exe", SHORTCUT_DESKTOP, 0},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(host::ToUtf8(c.name) + " in " + host::ToUtf8(c.product));
        host::Reset();
        FakeShell shell;
        ShellCalls calls = shell.Calls();
        CreatedShortcut created;
        EXPECT_RESULT(c.result, CreateShortcut(&calls, SCOPE_USER, c.place, reinterpret_cast<LPCWSTR>(c.product),
                                               reinterpret_cast<LPCWSTR>(c.name), reinterpret_cast<LPCWSTR>(c.target),
                                               &created));
        EXPECT_EQ(c.result == 0 ? 1u : 0u, shell.saved.size());
        FreeCreatedShortcut(&created);
    }
    FakeShell shell;
    ShellCalls calls = shell.Calls();
    const char16_t* removals[] = {u"Exämple.exe", u"..\\Exämple.lnk", u"C:\\Exämple.lnk", u".lnk", u""};
    for (const char16_t* path : removals) {
        EXPECT_RESULT(ERROR_INVALID_PARAMETER,
                      RemoveShortcut(&calls, SCOPE_USER, SHORTCUT_DESKTOP, reinterpret_cast<LPCWSTR>(path)));
    }
}

TEST(Shortcuts, WorkingFolderOfAProgramAtADrivesRootKeepsItsSeparator) {
    host::Reset();
    FakeShell shell;
    ShellCalls calls = shell.Calls();
    CreatedShortcut created;
    ASSERT_RESULT(0, CreateShortcut(&calls, SCOPE_USER, SHORTCUT_DESKTOP, W(PRODUCT), W(NAME), u"D:\\app.exe", &created));
    ASSERT_EQ(1u, shell.saved.size());
    EXPECT_EQ("D:\\", shell.saved[0].working);
    FreeCreatedShortcut(&created);
}

TEST(Shortcuts, ALinkPathPastMaxPathIsRefusedBeforeAnythingIsMade) {
    host::Reset();
    FakeShell shell;
    ShellCalls calls = shell.Calls();
    std::u16string product(200, u'p');
    std::u16string name(200 - shell.root.size(), u'n');
    CreatedShortcut created;
    EXPECT_RESULT(ERROR_FILENAME_EXCED_RANGE,
                  CreateShortcut(&calls, SCOPE_USER, SHORTCUT_PROGRAMS, W(product), W(name), W(TARGET), &created));
    EXPECT_TRUE(std::filesystem::is_empty(shell.Folder(SCOPE_USER, SHORTCUT_PROGRAMS)));
    EXPECT_TRUE(shell.saved.empty());
}

}  // namespace
