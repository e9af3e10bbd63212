// A product's life under Wine: an installation leaves its record, its uninstaller, its
// entry in the programs list and its shortcuts; an upgrade removes what the new version
// dropped and keeps the user's file; an older version is refused with 1638 unless
// /DOWNGRADE; the same version repairs; the uninstaller leaves nothing of the product (not
// the folder, not itself, nothing in the temporary directory) once its processes have
// ended, and keeps the user's file; a per-user installer asks for no elevation and goes to
// the user's folder and HKCU; an upgrade killed part-way is taken back by the uninstaller
// before it removes the old version.
#include "install_fixture.h"
#include "tests/support/shell_link.h"
#include "tests/support/test_files.h"
#include "wine_harness.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

namespace fs = std::filesystem;

namespace {

// The hive is left out, so a caller puts "HKLM\\" or "HKCU\\" in front and the product's id
// straight behind the closing backslash. A machine-wide product is looked up under the first, a
// per-user one under the second.
const char UNINSTALL_KEY[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
// Wine's menu builder would turn every shortcut into files of the desktop it knows.
const e2e::Environment NO_MENU_BUILDER = {{"WINEDLLOVERRIDES", "mscoree,mshtml=;winemenubuilder.exe=d"}};

// The C: drive as a Unix path, for looking at what an installer puts outside the case's own
// folder: shortcuts and per-user programs. That part of the prefix is shared by the cases, so what
// one leaves there can be met by another.
std::string DriveC() {
    return std::string(QEL_E2E_WINEPREFIX) + "/drive_c";
}

// Every file and folder under root, with the files' text.
std::map<std::string, std::string> Contents(const std::string& root) {
    std::map<std::string, std::string> tree;
    std::error_code ignored;
    // A missing root gives the same empty map as an empty folder; a caller that must tell them
    // apart has to ask for the folder itself.
    if (!fs::exists(root, ignored)) return tree;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        // The key is the path without root and its slash, so root must not end in a slash: with
        // root "/x/app", "/x/app/sub/only1.txt" becomes "sub/only1.txt".
        const std::string name = item.path().string().substr(root.size() + 1);
        // A folder's key ends in '/' and its text is empty, so an empty folder left behind shows
        // up in a comparison and cannot be taken for an empty file.
        tree[item.is_directory() ? name + "/" : name] = item.is_directory() ? "" : testfiles::ReadFileText(item.path());
    }
    return tree;
}

// Creates the missing parent folders first, so a case can name a file in a folder that does not
// exist yet, such as the user's notes/mine.txt.
void WriteText(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    testfiles::WriteFileText(path, text);
}

// The values of a registry key, as `wine reg query` prints them; empty when there is none.
std::string QueryKey(const e2e::CaseFolders& folders, const std::string& key) {
    // The output files have fixed names in the case's folder, so two queries of one case must not
    // run at the same time.
    const std::string out = folders.unixDir + "/reg.out";
    const int status = e2e::RunProcess({"wine", "reg", "query", key},
                                       {{"WINEPREFIX", QEL_E2E_WINEPREFIX}, {"WINEDEBUG", "-all"}}, out,
                                       folders.unixDir + "/reg.err");
    // Any failing status gives an empty text, not just a missing key. A check that a key is gone
    // therefore means something only beside a query that did find an entry, as the cases below
    // make.
    return status == 0 ? testfiles::ReadFileText(out) : "";
}

// What the builds of one product have in common; the version and the files are given to Build
// apart. Two installers with the same id are versions of one product, which is what makes the
// second an upgrade. Each case has its own id and name, since the registry and the Start menu are
// shared within the prefix.
struct Product {
    std::string id;
    std::string name;
    // Further qelpack options, each option and each value an element of its own, passed on as they
    // stand.
    std::vector<std::string> extra;
};

// Runs qelpack to pack the folder archive (a Unix path) into an installer called output in the
// case's folder. It checks nothing itself: the caller asserts the exit code, since the later steps
// need the installer.
e2e::ToolOutcome Build(const e2e::CaseFolders& folders, const Product& product, const std::string& version,
                       const std::string& archive, const std::string& output) {
    std::vector<std::string> arguments = {"build", "--loader", e2e::Win32File("loader.exe"), "--archive", archive,
                                          "--product-name", product.name, "--product-version", version,
                                          "--product-id", product.id, "--company", "Qel Makers",
                                          "-o", folders.unixDir + "/" + output};
    arguments.insert(arguments.end(), product.extra.begin(), product.extra.end());
    return e2e::RunQelpack(folders, arguments);
}

// The program's path is used twice: as the program to start and, in quotes, as the first word of
// its command line, where a Windows program expects its own name. line holds only the arguments
// after it. The runs of one case each get a different runName.
e2e::WineOutcome RunIn(const e2e::CaseFolders& folders, const std::string& programWin, const std::string& line,
                     const std::string& runName) {
    return e2e::RunProgram(folders, programWin, e2e::Utf16("\"" + programWin + "\" " + line), 0, NO_MENU_BUILDER,
                           runName);
}

// Waits until the uninstaller's copy has removed the uninstaller (and, with it, itself).
bool WaitUntilGone(const std::string& path) {
    // 300 turns of 100 ms: about 30 seconds before giving up. Waiting is needed because the
    // uninstaller's exit code arrives before its copy has finished the removal. The error code
    // keeps a path that vanishes during the look from throwing.
    for (int i = 0; i < 300; ++i) {
        std::error_code ignored;
        if (!fs::exists(path, ignored)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// True once the case's temporary directory is empty: the uninstaller's copy there is deleted
// when its process ends, a moment after it has removed the folder.
bool WaitUntilTmpEmpty(const e2e::CaseFolders& folders) {
    // The same limit of about 30 seconds as in WaitUntilGone. Once the folder is gone the copy may
    // still be running, so an immediate look at the directory could find its file.
    for (int i = 0; i < 300; ++i) {
        if (folders.TmpEntries().empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// Two versions of a product: 2.0 drops old.txt and sub/only1.txt, changes app.txt, adds new.txt.
void MakeVersions(const e2e::CaseFolders& folders) {
    // Each text names its version, so a file's content tells which installer wrote it last. sub/
    // holds a single file that 2.0 lacks, so an upgrade has to remove the emptied folder too.
    WriteText(folders.unixDir + "/v1/app.txt", "app 1");
    WriteText(folders.unixDir + "/v1/old.txt", "old 1");
    WriteText(folders.unixDir + "/v1/sub/only1.txt", "only 1");
    WriteText(folders.unixDir + "/v2/app.txt", "app 2");
    WriteText(folders.unixDir + "/v2/new.txt", "new 2");
}

// One installation taken through its whole life: 1.0, upgrade to 2.0, refused 1.0, forced 1.0,
// repair, removal. Each step starts from the state the one before left, so the order matters and a
// failed setup run ends the case through ASSERT.
TEST(LifecycleE2E, UpgradeDowngradeAndRepairKeepTheUsersFile) {
    e2e::CaseFolders folders("life_upgrade");
    MakeVersions(folders);
    const Product product = {"{5A1E0001-0000-4000-8000-000000000001}", "Qel Life Upgrade", {}};
    ASSERT_EQ(0, Build(folders, product, "1.0.0.0", folders.unixDir + "/v1", "setup1.exe").exitCode);
    ASSERT_EQ(0, Build(folders, product, "2.0.0.0", folders.unixDir + "/v2", "setup2.exe").exitCode);
    const std::string app = folders.winDir + "app";
    const std::string appUnix = folders.unixDir + "/app";
    e2e::WineOutcome outcome = RunIn(folders, folders.winDir + "setup1.exe", "/S /DIR=" + app, "v1");
    ASSERT_EQ(0, outcome.exitCode) << outcome.Describe();
    EXPECT_TRUE(fs::exists(appUnix + "/install.qelrec"));
    EXPECT_TRUE(fs::exists(appUnix + "/uninstall.exe"));
    // Written after the installation, so the product's record cannot list it. It has to outlive
    // the upgrade, the downgrade and the repair.
    WriteText(appUnix + "/mine.txt", "the user's");

    outcome = RunIn(folders, folders.winDir + "setup2.exe",
                  "/S /DIR=" + app + " /LOG=" + folders.winDir + "upgrade.log", "v2");
    ASSERT_EQ(0, outcome.exitCode) << outcome.Describe();
    std::map<std::string, std::string> files = Contents(appUnix);
    // The record and the uninstaller are the installer's own additions and not part of the packed
    // folder; they are taken out so that the rest can be compared whole.
    files.erase("install.qelrec");
    files.erase("uninstall.exe");
    const std::map<std::string, std::string> upgraded = {
        {"app.txt", "app 2"}, {"new.txt", "new 2"}, {"mine.txt", "the user's"}};
    // Equality of the whole map also proves absence: a leftover old.txt, or just an empty "sub/",
    // would be an extra key and fail.
    EXPECT_EQ(upgraded, files) << "old.txt and sub\\ went, the user's file stayed";
    const std::string log = testfiles::ReadFileText(folders.unixDir + "/upgrade.log");
    EXPECT_NE(std::string::npos, log.find("upgrading Qel Life Upgrade 1.0.0.0")) << log;
    // The two are old.txt and sub/only1.txt. app.txt is in both versions and so is replaced, not
    // counted as removed.
    EXPECT_NE(std::string::npos, log.find("2 files of the earlier version removed")) << log;
    const std::string entry = QueryKey(folders, "HKLM\\" + std::string(UNINSTALL_KEY) + product.id);
    // The text follows the layout of `wine reg query`: name, type and value with four blanks
    // between them.
    EXPECT_NE(std::string::npos, entry.find("DisplayVersion    REG_SZ    2.0.0.0")) << entry;

    // The older version is refused, and changes nothing; /DOWNGRADE lets it in.
    const std::map<std::string, std::string> before = Contents(appUnix);
    outcome = RunIn(folders, folders.winDir + "setup1.exe",
                  "/S /DIR=" + app + " /LOG=" + folders.winDir + "refused.log", "refused");
    // 1638 does not fit into a Unix exit status, whose low 8 bits would be 102 (1638 = 6 * 256 +
    // 102); qel-launch prints the whole code for this reason.
    EXPECT_EQ(1638, outcome.exitCode) << outcome.Describe();
    // Here the record and the uninstaller stay in the comparison: a refused setup must not have
    // rewritten them either.
    EXPECT_EQ(before, Contents(appUnix));
    EXPECT_NE(std::string::npos, testfiles::ReadFileText(folders.unixDir + "/refused.log")
                                     .find("A newer version of Qel Life Upgrade is installed in " + app + ": 2.0.0.0"));
    outcome = RunIn(folders, folders.winDir + "setup1.exe", "/S /DOWNGRADE /DIR=" + app, "downgrade");
    ASSERT_EQ(0, outcome.exitCode) << outcome.Describe();
    EXPECT_EQ("app 1", testfiles::ReadFileText(appUnix + "/app.txt"));
    // A downgrade drops files by the same rule as an upgrade: new.txt belongs to 2.0 only, so
    // going back to 1.0 removes it.
    EXPECT_FALSE(fs::exists(appUnix + "/new.txt"));

    // The same version again repairs: a damaged and a deleted file come back.
    WriteText(appUnix + "/app.txt", "damaged");
    fs::remove(appUnix + "/sub/only1.txt");
    outcome = RunIn(folders, folders.winDir + "setup1.exe", "/S", "repair");  // the entry names the folder
    ASSERT_EQ(0, outcome.exitCode) << outcome.Describe();
    EXPECT_EQ("app 1", testfiles::ReadFileText(appUnix + "/app.txt"));
    EXPECT_EQ("only 1", testfiles::ReadFileText(appUnix + "/sub/only1.txt"));
    EXPECT_EQ("the user's", testfiles::ReadFileText(appUnix + "/mine.txt"));

    // Ends the product's life, so that the shared prefix does not keep its entry. Only the exit
    // code is checked here; what a removal leaves is the matter of the next cases.
    outcome = RunIn(folders, app + "\\uninstall.exe", "/S", "uninstall");
    EXPECT_EQ(0, outcome.exitCode) << outcome.Describe();
}

// The shortcut's .lnk read back: its target and working folder.
void ExpectLink(const std::string& unixPath, const std::string& target, const std::string& working) {
    // An ASSERT in here leaves this function only and the calling test goes on, so one missing
    // shortcut does not hide the checks that follow it.
    shelllink::ShellLink link;
    std::string error;
    ASSERT_TRUE(fs::exists(unixPath)) << unixPath;
    ASSERT_TRUE(shelllink::ParseShellLink(testfiles::ReadFileBytes(unixPath), &link, &error)) << error;
    EXPECT_EQ(target, link.target);
    // Wine counts the string's NUL in the link's StringData; the format does not.
    std::string folder = link.workingFolder;
    if (!folder.empty() && folder.back() == '\0') folder.pop_back();
    EXPECT_EQ(working, folder);
}

// The entry and both shortcuts are first shown to exist, then shown to be gone. Without the first
// half, a wrong key or path would make the second half pass.
TEST(LifecycleE2E, TheSilentUninstallerLeavesNothingOfTheProduct) {
    e2e::CaseFolders folders("life_uninstall");
    // Plain text is enough, since the file is only the target of shortcuts and is never started.
    // The two subfolders and the blank in "read me.txt" put nested and quoted paths to the test.
    WriteText(folders.unixDir + "/v1/bin/tool.exe", "not really a program");
    WriteText(folders.unixDir + "/v1/docs/read me.txt", "read me");
    const Product product = {"{5A1E0002-0000-4000-8000-000000000002}", "Qel Life Uninstall",
                             {"--shortcut", "Qel Tool=bin\\tool.exe", "--desktop-shortcut", "Qel Tool",
                              "--url", "https://example.invalid/qel"}};
    ASSERT_EQ(0, Build(folders, product, "1.0.0.0", folders.unixDir + "/v1", "setup.exe").exitCode);
    const std::string app = folders.winDir + "app";
    e2e::WineOutcome outcome = RunIn(folders, folders.winDir + "setup.exe", "/S /DIR=" + app, "install");
    ASSERT_EQ(0, outcome.exitCode) << outcome.Describe();

    const std::string key = "HKLM\\" + std::string(UNINSTALL_KEY) + product.id;
    const std::string entry = QueryKey(folders, key);
    // Each value is looked for as a part of the printed entry, not as a whole line. InstallDate
    // depends on the day of the run, so only the first two digits of its year are compared.
    for (const std::string& value :
         std::vector<std::string>{"DisplayName    REG_SZ    Qel Life Uninstall", "DisplayVersion    REG_SZ    1.0.0.0",
          "Publisher    REG_SZ    Qel Makers", "InstallLocation    REG_SZ    " + app,
          "UninstallString    REG_SZ    \"" + app + "\\uninstall.exe\"",
          "QuietUninstallString    REG_SZ    \"" + app + "\\uninstall.exe\" /S",
          "URLInfoAbout    REG_SZ    https://example.invalid/qel", "NoModify    REG_DWORD    0x1",
          "NoRepair    REG_DWORD    0x1", "EstimatedSize    REG_DWORD    0x1", "InstallDate    REG_SZ    20"}) {
        EXPECT_NE(std::string::npos, entry.find(value)) << value << "\n" << entry;
    }
    // The Start menu and the desktop of all users, matching the entry under HKLM. The per-user
    // case below looks in the user's own folders and HKCU instead.
    const std::string startMenu = DriveC() + "/ProgramData/Microsoft/Windows/Start Menu/Programs/Qel Life Uninstall";
    const std::string desktop = DriveC() + "/users/Public/Desktop/Qel Tool.lnk";
    ExpectLink(startMenu + "/Qel Tool.lnk", app + "\\bin\\tool.exe", app + "\\bin");
    ExpectLink(desktop, app + "\\bin\\tool.exe", app + "\\bin");

    // The log goes into the case's folder beside app, not into app, so that it is still there to
    // read when the product's folder has gone.
    outcome = RunIn(folders, app + "\\uninstall.exe", "/S /LOG=" + folders.winDir + "uninstall.log", "uninstall");
    EXPECT_EQ(0, outcome.exitCode) << outcome.Describe();
    // Both waits come before the other checks: the exit code says nothing yet about the copy that
    // finishes the work. Once the copy has gone from the temporary directory, the entry, the
    // shortcuts and the log can be read in their final state.
    EXPECT_TRUE(WaitUntilGone(folders.unixDir + "/app")) << "the folder and the uninstaller in it";
    EXPECT_TRUE(WaitUntilTmpEmpty(folders)) << "the uninstaller's copy deletes itself as it ends";
    EXPECT_EQ("", QueryKey(folders, key));
    EXPECT_FALSE(fs::exists(startMenu));
    EXPECT_FALSE(fs::exists(desktop));
    const std::string log = testfiles::ReadFileText(folders.unixDir + "/uninstall.log");
    // The two files are bin/tool.exe and docs/read me.txt; the uninstaller, the record and the
    // shortcuts are not in the count.
    EXPECT_NE(std::string::npos, log.find("Qel Life Uninstall was removed: 2 files.")) << log;
}

TEST(LifecycleE2E, TheUninstallerKeepsTheUsersFileAndSaysSo) {
    e2e::CaseFolders folders("life_user_file");
    WriteText(folders.unixDir + "/v1/a.txt", "a");
    const Product product = {"{5A1E0003-0000-4000-8000-000000000003}", "Qel Life Keep", {}};
    ASSERT_EQ(0, Build(folders, product, "1.0.0.0", folders.unixDir + "/v1", "setup.exe").exitCode);
    const std::string app = folders.winDir + "app";
    ASSERT_EQ(0, RunIn(folders, folders.winDir + "setup.exe", "/S /DIR=" + app, "install").exitCode);
    // Both the file and its folder are unknown to the product, so the uninstaller has to keep a
    // whole folder and, with it, the installation folder above.
    WriteText(folders.unixDir + "/app/notes/mine.txt", "the user's");
    const e2e::WineOutcome outcome =
        RunIn(folders, app + "\\uninstall.exe", "/S /LOG=" + folders.winDir + "uninstall.log", "uninstall");
    EXPECT_EQ(0, outcome.exitCode) << outcome.Describe();
    // Waits for the uninstaller and not for the folder: app stays for good because of notes, so
    // waiting for it would use up the whole time and fail.
    EXPECT_TRUE(WaitUntilGone(folders.unixDir + "/app/uninstall.exe"));
    const std::map<std::string, std::string> left = {{"notes/", ""}, {"notes/mine.txt", "the user's"}};
    // The comparison is exact, so it also shows that a.txt, the record and the uninstaller are
    // gone.
    EXPECT_EQ(left, Contents(folders.unixDir + "/app"));
    const std::string log = testfiles::ReadFileText(folders.unixDir + "/uninstall.log");
    EXPECT_NE(std::string::npos, log.find("left, since the product did not install it: " + app + "\\notes")) << log;
    EXPECT_TRUE(WaitUntilTmpEmpty(folders));
}

// The manifest resource of an installer, through python3-pefile.
std::string ManifestOf(const e2e::CaseFolders& folders, const std::string& path) {
    const std::string out = folders.unixDir + "/manifest.out";
    // 24 is the resource type of a manifest (RT_MANIFEST). The script goes down the three levels
    // of a resource tree, type, name and language, and writes the data found. Its exit status is
    // not looked at: if it fails before writing, the text has no level in it and the caller's
    // check fails.
    e2e::RunProcess({"/usr/bin/python3", "-c",
                     "import pefile, sys\n"
                     "pe = pefile.PE(sys.argv[1])\n"
                     "for t in pe.DIRECTORY_ENTRY_RESOURCE.entries:\n"
                     "    if t.id == 24:\n"
                     "        for n in t.directory.entries:\n"
                     "            for l in n.directory.entries:\n"
                     "                d = l.data.struct\n"
                     "                sys.stdout.write(pe.get_data(d.OffsetToData, d.Size).decode())\n",
                     path},
                    {}, out, folders.unixDir + "/manifest.err");
    return testfiles::ReadFileText(out);
}

TEST(LifecycleE2E, APerUserInstallerNeedsNoElevationAndGoesToTheUsersFolder) {
    e2e::CaseFolders folders("life_per_user");
    WriteText(folders.unixDir + "/v1/a.txt", "a");
    const Product product = {"{5A1E0004-0000-4000-8000-000000000004}", "Qel Life Per User",
                             {"--scope", "user", "--shortcut", "Qel A=a.txt"}};
    ASSERT_EQ(0, Build(folders, product, "1.0.0.0", folders.unixDir + "/v1", "setup.exe").exitCode);
    // "asInvoker" in the manifest makes Windows start a program with the rights of its caller,
    // without an elevation prompt. The uninstaller is checked for the same further down, since it
    // is a program of its own with its own manifest.
    EXPECT_NE(std::string::npos, ManifestOf(folders, folders.InstallerUnix()).find("level=\"asInvoker\""));
    const e2e::ToolOutcome listed = e2e::RunQelpack(folders, {"list", folders.InstallerUnix()});
    EXPECT_NE(std::string::npos, listed.output.find("product id " + product.id + ", version 1.0.0.0, scope user"))
        << listed.output;

    // Wine names the user's folder after the Unix user, so this path, and the others with
    // users/root, hold when the suite runs as root.
    const std::string local = DriveC() + "/users/root/AppData/Local/Programs/Qel Life Per User";
    // This folder lies outside the case's own, so an earlier run may have left it. A stale a.txt
    // would let the checks below pass without an installation.
    fs::remove_all(local);
    // No /DIR here: the folder the installer picks by itself for a per-user product is what is
    // being tested.
    e2e::WineOutcome outcome = RunIn(folders, folders.winDir + "setup.exe", "/S", "install");
    ASSERT_EQ(0, outcome.exitCode) << outcome.Describe();
    EXPECT_EQ("a", testfiles::ReadFileText(local + "/a.txt"));
    EXPECT_NE(std::string::npos, ManifestOf(folders, local + "/uninstall.exe").find("level=\"asInvoker\""));
    const std::string key = std::string(UNINSTALL_KEY) + product.id;
    EXPECT_NE(std::string::npos, QueryKey(folders, "HKCU\\" + key).find("C:\\users\\root\\AppData\\Local\\Programs"));
    // The scope decides on one hive: the entry just found under HKCU must not be under HKLM as
    // well.
    EXPECT_EQ("", QueryKey(folders, "HKLM\\" + key));
    const std::string link = DriveC() + "/users/root/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/"
                                        "Qel Life Per User/Qel A.lnk";
    EXPECT_TRUE(fs::exists(link));

    outcome = RunIn(folders, "C:\\users\\root\\AppData\\Local\\Programs\\Qel Life Per User\\uninstall.exe", "/S",
                  "uninstall");
    EXPECT_EQ(0, outcome.exitCode) << outcome.Describe();
    EXPECT_TRUE(WaitUntilGone(local));
    EXPECT_EQ("", QueryKey(folders, "HKCU\\" + key));
    EXPECT_FALSE(fs::exists(link));
}

// The Unix process ids whose command line holds text (the case's own installer's path).
std::vector<pid_t> ProcessesWith(const std::string& text) {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    // When /proc cannot be opened the loop is not entered and the result is empty, as if no
    // process matched.
    while (proc != nullptr) {
        dirent* entry = readdir(proc);
        if (entry == nullptr) break;
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        // atoi gives 0 for names that are no number, such as "self" or "meminfo", so this skips
        // what is not a process. The test's own process is left out so that the caller can never
        // kill itself.
        if (pid <= 0 || pid == getpid()) continue;
        // A process may end between the listing and this line; the stream then fails to open, the
        // line stays empty and nothing matches.
        std::ifstream in("/proc/" + std::string(entry->d_name) + "/cmdline", std::ios::binary);
        std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Arguments in cmdline are separated by NULs, which the string keeps, so text has to lie
        // within one argument. More than one process may match.
        if (line.find(text) != std::string::npos) found.push_back(pid);
    }
    if (proc != nullptr) closedir(proc);
    return found;
}

TEST(LifecycleE2E, AnUpgradeKilledPartWayIsTakenBackByTheUninstallerFirst) {
    e2e::CaseFolders folders("life_kill");
    MakeVersions(folders);
    // Enough to write that the kill lands while the new version's files go in; repetitive,
    // so that packing it takes little time.
    std::vector<uint8_t> big(96u << 20);
    // Each block of 4096 bytes holds one value, the next block one more, starting over after 256
    // blocks or 1 MiB: offset 8192 gives 2, offset 1048576 gives 0 again.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i / 4096);
    testfiles::WriteFileBytes(folders.unixDir + "/v2/big.bin", big);
    const Product product = {"{5A1E0005-0000-4000-8000-000000000005}", "Qel Life Kill", {}};
    ASSERT_EQ(0, Build(folders, product, "1.0.0.0", folders.unixDir + "/v1", "setup1.exe").exitCode);
    ASSERT_EQ(0, Build(folders, product, "2.0.0.0", folders.unixDir + "/v2", "setup2.exe").exitCode);
    const std::string app = folders.winDir + "app";
    const std::string appUnix = folders.unixDir + "/app";
    ASSERT_EQ(0, RunIn(folders, folders.winDir + "setup1.exe", "/S /DIR=" + app, "v1").exitCode);
    const std::map<std::string, std::string> installed = Contents(appUnix);

    // The upgrade, killed once its journal exists and the big file is being written.
    std::thread killer([&]() {
        for (int i = 0; i < 600; ++i) {
            std::error_code ignored;
            // big.bin is in 2.0 only, so its first bytes prove that the new version's files are
            // going in.
            if (fs::exists(appUnix + "/big.bin", ignored) && fs::file_size(appUnix + "/big.bin", ignored) > 0) {
                // The case's folder is part of the text, so setups of cases running at the same
                // time are not hit. SIGKILL cannot be caught: the setup gets no chance to undo
                // anything itself, which leaves the work to the uninstaller.
                for (pid_t pid : ProcessesWith("life_kill\\setup2.exe")) kill(pid, SIGKILL);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    const e2e::WineOutcome killed = RunIn(folders, folders.winDir + "setup2.exe", "/S /DIR=" + app, "v2");
    // Joined before the first ASSERT: a return from the test with the thread still joinable would
    // end the whole test program.
    killer.join();
    EXPECT_NE(0, killed.exitCode);
    ASSERT_TRUE(fs::exists(appUnix + "/.qel-state/journal")) << "the kill came too late to test anything";

    const e2e::WineOutcome removed =
        RunIn(folders, app + "\\uninstall.exe", "/S /LOG=" + folders.winDir + "uninstall.log", "uninstall");
    EXPECT_EQ(0, removed.exitCode) << removed.Describe();
    const std::string log = testfiles::ReadFileText(folders.unixDir + "/uninstall.log");
    EXPECT_NE(std::string::npos, log.find("taking back an interrupted setup in this folder")) << log;
    // old.txt is in 1.0 only, so a removal of it in this log shows that the uninstaller dealt with
    // the restored old version and not with the half-written new one.
    EXPECT_NE(std::string::npos, log.find("removed " + app + "\\old.txt")) << "the old version, put back, went";
    EXPECT_TRUE(WaitUntilGone(appUnix)) << (fs::exists(appUnix) ? "left: " + std::to_string(Contents(appUnix).size()) : "");
    EXPECT_EQ(installed.count("old.txt"), 1u);
}

// An upgrade that fails after it rewrote the entry and the Start-menu shortcut: the desktop
// shortcut, which it would rewrite next, is held open without delete sharing, so moving it
// aside fails (silent: 32). The old entry and the old shortcut are back. The desktop is
// shared by the cases that run side by side: this one's shortcut has a name of its own.
TEST(LifecycleE2E, AFailedUpgradePutsBackTheOldEntryAndShortcuts) {
    e2e::CaseFolders folders("life_entry_back");
    WriteText(folders.unixDir + "/v1/bin/tool.exe", "one");
    WriteText(folders.unixDir + "/v2/bin/tool2.exe", "two");
    const std::string id = "{5A1E0006-0000-4000-8000-000000000006}";
    // The two versions share id, name and shortcut names and differ in the shortcut's target, so
    // reading a link back tells which version wrote it last.
    const Product v1 = {id, "Qel Life Entry Back", {"--shortcut", "Qel Entry Back=bin\\tool.exe", "--desktop-shortcut", "Qel Entry Back"}};
    const Product v2 = {id, "Qel Life Entry Back", {"--shortcut", "Qel Entry Back=bin\\tool2.exe", "--desktop-shortcut", "Qel Entry Back"}};
    ASSERT_EQ(0, Build(folders, v1, "1.0.0.0", folders.unixDir + "/v1", "setup1.exe").exitCode);
    ASSERT_EQ(0, Build(folders, v2, "2.0.0.0", folders.unixDir + "/v2", "setup2.exe").exitCode);
    const std::string app = folders.winDir + "app";
    ASSERT_EQ(0, RunIn(folders, folders.winDir + "setup1.exe", "/S /DIR=" + app, "v1").exitCode);
    const std::string startMenu = DriveC() + "/ProgramData/Microsoft/Windows/Start Menu/Programs/Qel Life Entry Back";
    const std::string desktop = DriveC() + "/users/Public/Desktop/Qel Entry Back.lnk";
    ExpectLink(startMenu + "/Qel Entry Back.lnk", app + "\\bin\\tool.exe", app + "\\bin");

    e2e::Helper holder(folders, "holder", e2e::Win32File("qel-hold.exe"),
                       {"open", "C:\\users\\Public\\Desktop\\Qel Entry Back.lnk", "8000"});
    // The setup may start only when the link is really held; otherwise the move could succeed and
    // the upgrade would not fail at all. If this assertion ends the test, the helper's destructor
    // still joins its thread.
    ASSERT_TRUE(holder.Ready()) << "qel-hold did not hold the link: "
                                << testfiles::ReadFileText(folders.unixDir + "/holder.err");
    const e2e::WineOutcome failed =
        RunIn(folders, folders.winDir + "setup2.exe", "/S /DIR=" + app + " /LOG=" + folders.winDir + "v2.log", "v2");
    // The hold has to be over before the uninstaller at the end runs, since that has to delete
    // this same link.
    holder.Wait();
    // 32 is ERROR_SHARING_VIOLATION, the Windows error of touching a file that another process
    // holds open without sharing.
    EXPECT_EQ(32, failed.exitCode) << failed.Describe();
    const std::string log = testfiles::ReadFileText(folders.unixDir + "/v2.log");
    // Proves that the failure came after the entry had been rewritten. Without it, the old version
    // number below could also mean that the entry was never touched.
    EXPECT_NE(std::string::npos, log.find("wrote the programs-list entry")) << "the entry was rewritten first\n" << log;
    const std::string entry = QueryKey(folders, "HKLM\\" + std::string(UNINSTALL_KEY) + id);
    EXPECT_NE(std::string::npos, entry.find("DisplayVersion    REG_SZ    1.0.0.0")) << entry;
    ExpectLink(startMenu + "/Qel Entry Back.lnk", app + "\\bin\\tool.exe", app + "\\bin");
    ExpectLink(desktop, app + "\\bin\\tool.exe", app + "\\bin");
    EXPECT_EQ("one", testfiles::ReadFileText(folders.unixDir + "/app/bin/tool.exe"));
    // The folder in which the killed upgrade above leaves its journal; after a failure that the
    // setup took back itself, it must be gone.
    EXPECT_FALSE(fs::exists(folders.unixDir + "/app/.qel-state"));

    // The uninstaller ends the product's life, so that the prefix keeps nothing of it.
    EXPECT_EQ(0, RunIn(folders, app + "\\uninstall.exe", "/S", "uninstall").exitCode);
    EXPECT_TRUE(WaitUntilGone(folders.unixDir + "/app"));
    EXPECT_FALSE(fs::exists(desktop));
}

}  // namespace
