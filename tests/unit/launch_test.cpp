// The launch sequence over the stand-in, for what a real system cannot be made to do on
// demand. It ends in ExitProcess, so each case runs it in a child process whose exit hook
// sends the stand-in's records home through a pipe.
#include "loader/launch.h"
#include "loader/library_search.h"
#include "loader/private_folder.h"
#include "host/file_time.h"
#include "package/format.h"
#include "writer/package_writer.h"
#include "standin/host_seam.h"
#include "tests/support/pe_fixture.h"
#include "tests/support/test_files.h"
#include "tests/runtime_report.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>

namespace {

using pefixture::ImageSection;
using pefixture::MakeSectionImage;
using testfiles::ReadFileBytes;
using testfiles::WriteFileBytes;

// The same constant goes into the .qelstub section entry and into the MakeSectionImage call in
// MakeInstaller, which then appends the package to the end of the image. Keep both uses on this
// one value, so that the section and the place of the package change together.
const DWORD STUB_OFFSET = 0x400;

// What a child's run left behind, as its exit hook reported it.
struct Outcome {
    int exitCode = -1;
    std::vector<host::MessageBoxRecord> boxes;
    std::vector<std::string> debugOutput;
    std::vector<DWORD> sleeps;
    unsigned freeLibraryCalls = 0;
    std::vector<std::string> deleteAttempts;
    std::vector<host::LibraryLoad> loads;
    std::vector<std::string> directoriesCreated;
    std::vector<std::string> directoriesRemoved;
    std::vector<host::SearchPathCall> searchPath;
    unsigned loadedLibraries = 0;
    unsigned openTokens = 0;
    unsigned openHandles = 0;
    unsigned mappedViews = 0;
    std::map<std::string, std::string> report;  // what the runtime library wrote
};

// Set only in the forked child, before the launch starts. The exit hook takes no context of its
// own, so it finds the write end of the pipe here; in the parent the value stays -1.
int reportPipe = -1;

// Writes the byte length, a colon and then the raw bytes, so "abc" becomes "3:abc". The length
// makes quoting needless: messages hold spaces, quotes and a final newline, and pass through
// unchanged.
void PutString(std::string& out, const std::string& text) {
    out += std::to_string(text.size()) + ":" + text;
}

// The inverse of PutString. Extracting the length skips leading blanks, but the text itself is
// taken with read, which keeps blanks and newlines. On a stream that has already failed, length
// stays 0 and the result is an empty string.
std::string TakeString(std::istream& in) {
    size_t length = 0;
    char colon = 0;
    in >> length >> colon;
    std::string text(length, '\0');
    in.read(&text[0], (std::streamsize)length);
    return text;
}

// Runs inside the child as it exits and flattens the records into one text. The order of the
// fields is a contract with ParseOutcome: a field added here has to be added there at the same
// place. The exit code argument is unused because the parent takes the code from waitpid.
void SendOutcome(UINT) {
    const host::Records& r = host::GetRecords();
    std::string out;
    out += std::to_string(r.boxes.size()) + " ";
    for (const host::MessageBoxRecord& box : r.boxes) {
        PutString(out, box.text);
        PutString(out, box.caption);
        // Blanks are needed only where two numbers would otherwise touch. Strings carry their
        // length, so a count or another string may follow one directly.
        out += " " + std::to_string(box.style) + " ";
    }
    out += std::to_string(r.debugOutput.size()) + " ";
    for (const std::string& text : r.debugOutput) {
        PutString(out, text);
    }
    out += " " + std::to_string(r.sleeps.size());
    for (DWORD pause : r.sleeps) {
        out += " " + std::to_string(pause);
    }
    out += " " + std::to_string(r.freeLibraryCalls) + " " + std::to_string(r.deleteAttempts.size()) + " ";
    for (const std::string& path : r.deleteAttempts) {
        PutString(out, path);
    }
    out += " " + std::to_string(r.loads.size()) + " ";
    for (const host::LibraryLoad& load : r.loads) {
        PutString(out, load.path);
        out += " " + std::to_string(load.flags) + " ";
    }
    // Both folder lists are written in the same form, created first, then removed. ParseOutcome
    // walks its own pair of lists in that order.
    for (const std::vector<std::string>* paths : {&r.directoriesCreated, &r.directoriesRemoved}) {
        out += " " + std::to_string(paths->size()) + " ";
        for (const std::string& path : *paths) {
            PutString(out, path);
        }
    }
    out += " " + std::to_string(r.searchPath.size()) + " ";
    for (const host::SearchPathCall& call : r.searchPath) {
        PutString(out, call.function);
        PutString(out, call.path);
        out += " " + std::to_string(call.flags) + " " + std::to_string(call.loadsBefore) + " ";
    }
    // These four are counts taken at the moment of exit, not histories: whatever is still loaded,
    // open or mapped now was never released by the launch.
    out += " " + std::to_string(host::LoadedLibraryCount()) + " " + std::to_string(host::OpenHandleCount()) +
           " " + std::to_string(host::MappedViewCount()) + " " + std::to_string(host::OpenTokenCount());
    ssize_t ignored = write(reportPipe, out.data(), out.size());
    (void)ignored;
}

// Reads the fields in the order SendOutcome wrote them. If the child died before its hook ran, the
// text is empty, each extraction fails, count stays 0 and the result is a default Outcome. The
// exit code and the runtime's report do not travel through the pipe; Run adds them afterwards.
Outcome ParseOutcome(const std::string& text) {
    Outcome o;
    std::istringstream in(text);
    size_t count = 0;
    in >> count;
    for (size_t i = 0; i < count; ++i) {
        host::MessageBoxRecord box;
        box.text = TakeString(in);
        box.caption = TakeString(in);
        in >> box.style;
        o.boxes.push_back(box);
    }
    in >> count;
    for (size_t i = 0; i < count; ++i) {
        o.debugOutput.push_back(TakeString(in));
    }
    in >> count;
    // The sleeps are plain numbers without a length prefix, so the list is sized first and then
    // filled in place.
    o.sleeps.resize(count);
    for (DWORD& pause : o.sleeps) {
        in >> pause;
    }
    in >> o.freeLibraryCalls >> count;
    for (size_t i = 0; i < count; ++i) {
        o.deleteAttempts.push_back(TakeString(in));
    }
    in >> count;
    for (size_t i = 0; i < count; ++i) {
        host::LibraryLoad load;
        load.path = TakeString(in);
        in >> load.flags;
        o.loads.push_back(load);
    }
    for (std::vector<std::string>* paths : {&o.directoriesCreated, &o.directoriesRemoved}) {
        in >> count;
        for (size_t i = 0; i < count; ++i) {
            paths->push_back(TakeString(in));
        }
    }
    in >> count;
    for (size_t i = 0; i < count; ++i) {
        host::SearchPathCall call;
        call.function = TakeString(in);
        call.path = TakeString(in);
        in >> call.flags >> call.loadsBefore;
        o.searchPath.push_back(call);
    }
    in >> o.loadedLibraries >> o.openHandles >> o.mappedViews >> o.openTokens;
    return o;
}

std::map<std::string, std::string> ReadReport(const std::string& path) {
    return ParseRuntimeReport(testfiles::ReadFileText(path));
}

class Launch : public testing::Test {
protected:
    void SetUp() override {
        root = testfiles::MakeTempDirectory("qel-launch-");
        // The trailing slash matters: names are appended directly to tempDir throughout, and the
        // same string is handed over as the system's temporary path. systemDir has none, so its
        // users add the separator.
        tempDir = root + "/temp/";
        systemDir = root + "/system";
        installer = root + "/setup.exe";
        reportPath = root + "/report.txt";
        ASSERT_EQ(0, system(("mkdir -p " + tempDir + " " + systemDir).c_str()));
        runtime = ReadFileBytes(QEL_HOST_RUNTIME);
        ASSERT_FALSE(runtime.empty());
    }

    void TearDown() override {
        ASSERT_EQ(0, system(("rm -rf " + root).c_str()));
    }

    // The installer: a bare image whose .qelstub section holds a package with data as
    // the runtime library's entry.
    void MakeInstaller(const std::vector<BYTE>& data, const std::vector<ImageSection>& sections = {
                                                           {".text", 0x200}, {".qelstub", STUB_OFFSET}}) {
        writer::Entry entry;
        entry.id = ENTRY_ID_RUNTIME_LIBRARY;
        entry.data = data;
        // The attributes and the time are deliberately recognisable values, not defaults. The
        // runtime reports what it finds on its own file, and the first launch test compares that
        // with these.
        entry.attributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM;
        // The low half comes first, so this is the 64-bit time 0x01D2FF0089ABCDEF.
        entry.lastWriteTime = {0x89ABCDEF, 0x01D2FF00};
        writer::PackageOptions options;
        options.dictionarySize = 1 << 20;
        std::vector<uint8_t> package;
        std::string error;
        ASSERT_TRUE(writer::WritePackage({entry}, options, package, error)) << error;
        image = MakeSectionImage(sections, STUB_OFFSET);
        image.insert(image.end(), package.begin(), package.end());
        WriteFileBytes(installer, image);
    }

    // Runs the launch in a child with the installer as its own file; setup, run in the
    // child after the defaults, shapes the process and injects faults.
    Outcome Run(const std::function<void()>& setup = [] {}) {
        int fds[2];
        EXPECT_EQ(0, pipe(fds));
        pid_t child = fork();
        if (child == 0) {
            close(fds[0]);
            reportPipe = fds[1];
            // The reset comes first, then the defaults, then setup, so that a case can override
            // any default. A reset placed later would wipe the faults that setup injected.
            host::Reset();
            host::SetImage(image);
            host::SetModuleFileName(host::ToWide(installer));
            host::SetCommandLine(u"\"setup.exe\" /S");
            host::SetTempPath(host::ToWide(tempDir));
            host::SetSystemDirectory(host::ToWide(systemDir));
            setenv("QEL_HOST_REPORT", reportPath.c_str(), 1);
            setup();
            host::SetExitHook(SendOutcome);
            // Does not return: the launch ends in ExitProcess, which calls the hook. That is what
            // keeps the child from falling through into the parent's half of this function.
            RunLaunchSequence();
        }
        // The parent has to give up its own copy of the write end. While it stayed open, read
        // would never report the end of the data and the loop below would hang.
        close(fds[1]);
        std::string text;
        char buffer[4096];
        ssize_t n;
        // The pipe is drained before waitpid. In the other order a child with more to write than
        // the pipe holds would block in write while the parent waited for it to exit.
        while ((n = read(fds[0], buffer, sizeof buffer)) > 0) {
            text.append(buffer, (size_t)n);
        }
        close(fds[0]);
        int status = 0;
        waitpid(child, &status, 0);
        Outcome o = ParseOutcome(text);
        // An exit status carries only eight bits, which is enough for the codes used here, up to
        // 255. A child ended by a signal has no code and gives -1, which matches no expected
        // result.
        o.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        o.report = ReadReport(reportPath);
        return o;
    }

    std::vector<std::string> TempFiles() { return FolderFiles(""); }

    std::vector<std::string> FolderFiles(const std::string& folder) {
        std::vector<std::string> names;
        // With -A the listing includes hidden names but not "." and "..". A folder that does not
        // exist gives an empty list. The order is the one ls chooses, so tests that expect several
        // names sort the result before comparing.
        FILE* list = popen(("ls -A '" + tempDir + folder + "'").c_str(), "r");
        char line[512];
        while (list != nullptr && fgets(line, sizeof line, list) != nullptr) {
            names.push_back(std::string(line, strcspn(line, "\n")));
        }
        if (list != nullptr) {
            pclose(list);
        }
        return names;
    }

    // Checks that the failure was told exactly once and with the same text in both places, the
    // message box and the debug output. A failed ASSERT leaves only this helper, so the caller's
    // remaining checks still run.
    static void ExpectOneBox(const Outcome& o, const std::string& text) {
        ASSERT_EQ(1u, o.boxes.size());
        EXPECT_EQ(text, o.boxes[0].text);
        EXPECT_EQ("Loader", o.boxes[0].caption);
        EXPECT_EQ(0x00200010u, o.boxes[0].style);
        ASSERT_EQ(1u, o.debugOutput.size());
        EXPECT_EQ(text, o.debugOutput[0]);
    }

    // The runtime's path in its private folder, named from value, as the loader spells it
    // (folder and file joined by a backslash) and as a host path.
    std::string RuntimeWinPath(DWORD value) const {
        return tempDir + Name(value, ".tmp") + "\\" + Name(value, ".dll");
    }
    std::string RuntimeHostPath(DWORD value) const {
        return tempDir + Name(value, ".tmp") + "/" + Name(value, ".dll");
    }
    static std::string Name(DWORD value, const char* suffix) {
        char name[32];
        // Eight digits, padded with zeros: 0xABCD with ".tmp" gives Qel0000ABCD.tmp. The folder
        // and the file in it share the value and differ only in the suffix.
        snprintf(name, sizeof name, "Qel%08X%s", (unsigned)value, suffix);
        return name;
    }

    // Process id 0x10, thread id 0x20, no ticks and no time: the name QelFFFFFFCF.dll.
    static void FixNameValue() {
        host::SetProcessIds(0x10, 0x20);
        host::SetTickCount(0);
        host::SetSystemTime({0, 0});
    }

    std::string root, tempDir, systemDir, installer, reportPath;
    std::vector<BYTE> runtime, image;
};

TEST(TempName, IsTheComplementOfTheXorOfItsFiveValues) {
    EXPECT_EQ(0xFFFFFFCFu, TempNameValue(0x10, 0x20, 0, {0, 0}));
    EXPECT_EQ(0xFFFFFFFFu, TempNameValue(0, 0, 0, {0, 0}));
    // 0xFFFFFFFF ^ 0xAB00 ^ 0xCD is 0xFFFF5432, whose complement is 0x0000ABCD.
    EXPECT_EQ(0x0000ABCDu, TempNameValue(0, 0xFFFFFFFF, 0xAB00, {0xCD, 0}));
    // Each argument has a different single bit, so one left out or used twice would show. Together
    // they make 0x1F, and the result is 0xFFFFFFE0.
    EXPECT_EQ(~0x1u ^ 0x2 ^ 0x4 ^ 0x8 ^ 0x10, TempNameValue(0x2, 0x1, 0x4, {0x10, 0x8}));
}

TEST_F(Launch, RunsTheRuntimeWithTheComposedLineAndReturnsItsResult) {
    MakeInstaller(runtime);
    // All three results fit in the eight bits of an exit status, so the runtime's value can be
    // compared unshortened.
    for (const char* result : {"0", "77", "254"}) {
        SCOPED_TRACE(result);
        Outcome o = Run([&] {
            setenv("QEL_HOST_RESULT", result, 1);
            FixNameValue();
        });
        EXPECT_EQ(atoi(result), o.exitCode);
        EXPECT_TRUE(o.boxes.empty());
        // The program name and the arguments of the original line are kept, and the installer's
        // own path is added in quotes as a /d: argument.
        EXPECT_EQ("\"setup.exe\"    /S /d:\"" + installer + "\"", o.report["cmdline"]);
        EXPECT_EQ("0", o.report["reserved"]);
        EXPECT_EQ(systemDir, o.report["cwd"]);
        EXPECT_EQ(RuntimeHostPath(0xFFFFFFCF), o.report["self"]);
        EXPECT_EQ(std::to_string(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM), o.report["attributes"]);
        // The report has the time as one decimal number, so the expected value joins the two
        // halves given in MakeInstaller.
        EXPECT_EQ(std::to_string(0x01D2FF0089ABCDEFull), o.report["lastwrite"]);
        // advapi32's and version.dll's one release each, then the runtime's: the second,
        // failing, ends the loop.
        EXPECT_EQ(2u + 2u, o.freeLibraryCalls);
        // Only the system directory is searched from the start; the runtime's imports are
        // looked for beside it, in its private folder, then there. The two system libraries
        // are loaded by full path.
        ASSERT_EQ(1u, o.searchPath.size());
        EXPECT_EQ("SetDefaultDllDirectories", o.searchPath[0].function);
        EXPECT_EQ(LOAD_LIBRARY_SEARCH_SYSTEM32, o.searchPath[0].flags);
        EXPECT_EQ(0u, o.searchPath[0].loadsBefore);
        ASSERT_EQ(3u, o.loads.size());
        EXPECT_EQ(systemDir + "/advapi32.dll", o.loads[0].path);
        EXPECT_EQ(LOAD_WITH_ALTERED_SEARCH_PATH, o.loads[0].flags);
        EXPECT_EQ(RuntimeHostPath(0xFFFFFFCF), o.loads[1].path);
        EXPECT_EQ(LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32, o.loads[1].flags);
        EXPECT_EQ(systemDir + "/version.dll", o.loads[2].path);
        EXPECT_EQ(LOAD_WITH_ALTERED_SEARCH_PATH, o.loads[2].flags);
        EXPECT_EQ(std::vector<std::string>{tempDir + "QelFFFFFFCF.tmp"}, o.directoriesCreated);
        EXPECT_EQ(std::vector<std::string>{tempDir + "QelFFFFFFCF.tmp"}, o.directoriesRemoved);
        // Nothing may be left open at exit, although the launch has by then read the package,
        // created a folder and written a file.
        EXPECT_EQ(0u, o.openTokens);
        EXPECT_EQ(0u, o.openHandles);
        EXPECT_EQ(0u, o.mappedViews);
        // The deletion succeeds at the first attempt, so the pause between attempts is never
        // reached.
        EXPECT_TRUE(o.sleeps.empty());
        EXPECT_TRUE(TempFiles().empty());
    }
}

TEST_F(Launch, UnloadLoopReleasesTheReferencesTheRuntimeTookOnItself) {
    MakeInstaller(runtime);
    Outcome o = Run([] { setenv("QEL_HOST_SELFREF", "1", 1); });
    EXPECT_EQ(0, o.exitCode);
    EXPECT_EQ("1", o.report["selfref"]);
    // Two releases for the system libraries as before, then three for the runtime: the loader's
    // own reference, the one the runtime took on itself, and the failing call that ends the loop.
    EXPECT_EQ(2u + 3u, o.freeLibraryCalls);
    EXPECT_EQ(0u, o.loadedLibraries);
    EXPECT_EQ(1u, o.deleteAttempts.size());
    EXPECT_TRUE(TempFiles().empty());
}

// One way for the launch to fail and what must be seen of it. The label becomes part of the test's
// name, so it has to be unique in the suite and made of letters, digits and underscores only.
struct FailureCase {
    const char* label;
    std::function<void()> setup;
    std::string message;  // "%T" stands for the temporary path
    int exitCode;
    bool cleanUp;         // a deletion of the temporary file is attempted
};

// Adds the parameter through WithParamInterface because Launch already derives from testing::Test;
// TestWithParam would bring in a second Test base.
class LaunchFailure : public Launch, public testing::WithParamInterface<FailureCase> {};

TEST_P(LaunchFailure, ReportsOnceAndEndsWithItsCode) {
    const FailureCase& c = GetParam();
    MakeInstaller(runtime);
    // The name is fixed before the case's own setup runs, so the path in the message is known in
    // advance and the case still has the last word on every setting.
    Outcome o = Run([&] {
        FixNameValue();
        c.setup();
    });
    std::string message = c.message;
    // Whether the message holds %T also serves as a flag further down: a message that names the
    // path can only come from a step after the folder was made.
    size_t at = message.find("%T");
    if (at != std::string::npos) {
        message.replace(at, 2, RuntimeWinPath(0xFFFFFFCF));
    }
    ExpectOneBox(o, message);
    EXPECT_EQ(c.exitCode, o.exitCode);
    EXPECT_EQ(c.cleanUp ? 1u : 0u, o.deleteAttempts.size());
    // The folder goes whenever it was made, which the path in the message shows.
    EXPECT_EQ(at != std::string::npos ? 1u : 0u, o.directoriesRemoved.size());
    // No runtime to release: only advapi32's one release, once the folder step has run.
    EXPECT_EQ(o.directoriesCreated.empty() ? 0u : 1u, o.freeLibraryCalls);
    // The runtime writes the report from its entry, which none of these cases reaches.
    EXPECT_TRUE(o.report.empty());
    EXPECT_TRUE(TempFiles().empty());
    EXPECT_EQ(0u, o.openHandles);
}

// The cases follow the launch from its first step to the loading of the runtime. FailCall takes
// the operation, which of its calls fails, and the error: load_fails picks the second LoadLibrary
// because advapi32 is the first. The cases that name an error constant expect its number in the
// message, such as ERROR_DISK_FULL as 112. Only the last two have a file to delete, hence their
// cleanUp.
INSTANTIATE_TEST_SUITE_P(
    Cases, LaunchFailure,
    testing::Values(
        FailureCase{"no_wide_calls", [] { host::FailCall(host::Op::GetModuleFileName, 1, 120); },
                    "This installer is for Windows 2000 and later\n", 253, false},
        FailureCase{"own_path_fails", [] { host::FailCall(host::Op::GetModuleFileName, 1, 5); },
                    "GetModuleFileName() failed => 5\n", 255, false},
        FailureCase{"own_path_too_long", [] { host::SetModuleFileName(std::u16string(300, u'a')); },
                    "GetModuleFileName() failed => 122\n", 255, false},
        FailureCase{"temp_path_fails", [] { host::FailCall(host::Op::GetTempPath, 1, 3); },
                    "GetTempPath() failed => 3\n", 255, false},
        FailureCase{"temp_path_too_long", [] { host::SetTempPath(u"/" + std::u16string(504, u't') + u"/"); },
                    "GetTempPath() failed => 122\n", 255, false},
        FailureCase{"temp_dir_missing", [] { host::SetTempPath(u"/nonexistent-qel-temp/"); },
                    "CreateDirectory() failed => 3\n", 255, false},
        FailureCase{"folder_not_allowed", [] { host::FailCall(host::Op::CreateDirectory, 1, ERROR_ACCESS_DENIED); },
                    "CreateDirectory() failed => 5\n", 255, false},
        FailureCase{"folder_on_full_disk", [] { host::FailCall(host::Op::CreateDirectory, 1, ERROR_DISK_FULL); },
                    "CreateDirectory() failed => 112\n", 255, false},
        FailureCase{"reader_record_not_allocated", [] { host::FailCall(host::Op::HeapAlloc, 1, 8); },
                    "Error 8 while extracting QEL.DLL to %T\n", 249, false},
        FailureCase{"write_fails_midway", [] { host::FailCall(host::Op::WriteFile, 1, ERROR_DISK_FULL); },
                    "Error 112 while extracting QEL.DLL to %T\n", 249, true},
        FailureCase{"load_fails", [] { host::FailCall(host::Op::LoadLibrary, 2, ERROR_BAD_EXE_FORMAT); },
                    "Error 193 while loading QEL.DLL %T\n", 249, true}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.label); });

// The descriptor the private folder was made with, as the runtime found it, for each kind of
// process and each way its calls can be missing or fail: the launch goes on in every case,
// the default descriptor standing in for one that could not be built.
struct SecurityCase {
    std::string label;
    std::function<void()> setup;
    // Compared with the folder_security entry of the runtime's report.
    std::string security;
};

const char USER_SID[] = "S-1-5-21-7-8-9-1234";
// In the security descriptor language: the owner is the Administrators group, and a protected
// access list, which takes nothing from the parent folder, gives full access to the system and to
// Administrators. OICI passes both entries on to the files and folders inside.
const char ELEVATED_DESCRIPTOR[] = "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
// Sets no owner and grants the user, by the SID in USER_SID, what the other descriptor grants
// Administrators. The SID is spelled out here again, so both constants must change together.
const char USER_DESCRIPTOR[] = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;S-1-5-21-7-8-9-1234)";

std::vector<SecurityCase> SecurityCases() {
    auto notElevated = [] {
        host::SetElevated(false);
        host::SetUserSid(USER_SID);
    };
    // The lambdas that call notElevated capture it by copy, since they run long after this
    // function has returned. The call numbers depend on the loader's order: advapi32 is its first
    // LoadLibrary, and the owner is the third of the SetSecurityDescriptor calls.
    std::vector<SecurityCase> cases = {
        {"elevated", [] { host::SetElevated(true); }, ELEVATED_DESCRIPTOR},
        {"not_elevated", notElevated, USER_DESCRIPTOR},
        {"membership_unknown_counts_as_not_elevated",
         [] {
             host::SetUserSid(USER_SID);
             // A check that fails is treated like the answer no, so the descriptor for the plain
             // user is built. That one needs the user's SID, which is why it is set here too.
             host::FailCall(host::Op::CheckTokenMembership, 1, ERROR_INVALID_PARAMETER);
         },
         USER_DESCRIPTOR},
        {"token_not_opened",
         [=] {
             notElevated();
             host::FailCall(host::Op::OpenProcessToken, 1, ERROR_ACCESS_DENIED);
         },
         ""},
        {"token_user_unreadable",
         [=] {
             notElevated();
             host::FailCall(host::Op::GetTokenInformation, 1, ERROR_INSUFFICIENT_BUFFER);
         },
         ""},
        {"no_advapi32", [] { host::FailCall(host::Op::LoadLibrary, 1, ERROR_MOD_NOT_FOUND); }, ""},
        {"acl_fails", [] { host::FailCall(host::Op::InitializeAcl, 1, ERROR_INVALID_PARAMETER); }, ""},
        {"second_entry_fails", [] { host::FailCall(host::Op::AddAccessAllowedAce, 2, ERROR_INVALID_SID); }, ""},
        {"descriptor_fails",
         [] { host::FailCall(host::Op::InitializeSecurityDescriptor, 1, ERROR_INVALID_PARAMETER); }, ""},
        {"owner_fails", [] { host::FailCall(host::Op::SetSecurityDescriptor, 3, ERROR_INVALID_OWNER); }, ""},
    };
    // Each function is hidden in turn, and one missing is enough to give up the built descriptor.
    // Note the difference for CheckTokenMembership: a call that fails still leads to the user's
    // descriptor, while a missing export does not.
    for (const char* name : {"CheckTokenMembership", "OpenProcessToken", "GetTokenInformation", "InitializeAcl",
                             "AddAccessAllowedAceEx", "InitializeSecurityDescriptor", "SetSecurityDescriptorDacl",
                             "SetSecurityDescriptorOwner", "SetSecurityDescriptorControl"}) {
        cases.push_back({std::string("without_") + name, [name] { host::HideSecurityExport(name); }, ""});
    }
    return cases;
}

class FolderSecurity : public Launch, public testing::WithParamInterface<SecurityCase> {};

TEST_P(FolderSecurity, IsSetAtCreationOrLeftToTheDefault) {
    MakeInstaller(runtime);
    Outcome o = Run([] {
        FixNameValue();
        GetParam().setup();
    });
    EXPECT_EQ(0, o.exitCode);
    EXPECT_TRUE(o.boxes.empty());
    // operator[] returns an empty string for a key that was never written, so this line alone
    // cannot tell whether the runtime ran. The check of self below can.
    EXPECT_EQ(GetParam().security, o.report["folder_security"]);
    EXPECT_EQ(RuntimeHostPath(0xFFFFFFCF), o.report["self"]);
    // Also holds for token_user_unreadable, where the token was opened before the failure and has
    // to be closed on that path too.
    EXPECT_EQ(0u, o.openTokens);
    EXPECT_EQ(0u, o.loadedLibraries);
    EXPECT_TRUE(TempFiles().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, FolderSecurity, testing::ValuesIn(SecurityCases()),
                         [](const testing::TestParamInfo<SecurityCase>& info) { return info.param.label; });

// The search path is set before any library is loaded, in the best way the system has; the
// runtime library is loaded with the flags that go with it (a system without
// SetDefaultDllDirectories refuses LOAD_LIBRARY_SEARCH_*) and runs on every kind of system.
// Where the path cannot be set, the libraries loaded ahead come from the system directory
// first and stay loaded to the end.
struct SearchCase {
    const char* label;
    std::function<void()> setup;
    std::vector<std::string> calls;  // the search path calls, in order
    // True in each case where SetDefaultDllDirectories is missing or refuses. The flags expected
    // for the runtime's own load depend on it as well.
    bool loadsAhead;
};

class LibrarySearch : public Launch, public testing::WithParamInterface<SearchCase> {};

TEST_P(LibrarySearch, IsRestrictedBeforeAnyLoadAndTheRuntimeStillRuns) {
    const SearchCase& c = GetParam();
    MakeInstaller(runtime);
    std::vector<std::string> ahead;
    for (DWORD i = 0; i < LIBRARIES_LOADED_AHEAD_COUNT; ++i) {
        // Each name comes with its leading backslash.
        ahead.push_back(systemDir + "/" + host::ToUtf8(LIBRARIES_LOADED_AHEAD[i] + 1));
        // A loadable file is put under each name in the test's system directory, so that the early
        // loads succeed and can be counted as still loaded at the end.
        testfiles::WriteFileBytes(ahead.back(), ReadFileBytes(QEL_STAND_IN_PROBE));
    }
    Outcome o = Run([&] {
        FixNameValue();
        setenv("QEL_HOST_RESULT", "77", 1);
        c.setup();
    });
    EXPECT_EQ(77, o.exitCode);
    EXPECT_TRUE(o.boxes.empty());
    EXPECT_EQ(RuntimeHostPath(0xFFFFFFCF), o.report["self"]);

    ASSERT_EQ(c.calls.size(), o.searchPath.size());
    for (size_t i = 0; i < c.calls.size(); ++i) {
        EXPECT_EQ(c.calls[i], o.searchPath[i].function);
        // The count of loads made before the call has to be zero, since a library loaded earlier
        // would have been searched for in the old way.
        EXPECT_EQ(0u, o.searchPath[i].loadsBefore) << c.calls[i];
        if (c.calls[i] == "SetDllDirectoryW") {
            EXPECT_EQ("", o.searchPath[i].path);
        } else {
            EXPECT_EQ(LOAD_LIBRARY_SEARCH_SYSTEM32, o.searchPath[i].flags);
        }
    }
    const size_t aheadCount = c.loadsAhead ? ahead.size() : 0;
    // The three loads of an ordinary run, advapi32, the runtime and version.dll, come after those
    // made ahead. The runtime is therefore at aheadCount + 1.
    ASSERT_EQ(aheadCount + 3, o.loads.size());
    for (size_t i = 0; i < aheadCount; ++i) {
        EXPECT_EQ(ahead[i], o.loads[i].path);
        EXPECT_EQ(LOAD_WITH_ALTERED_SEARCH_PATH, o.loads[i].flags) << o.loads[i].path;
    }
    const host::LibraryLoad& runtimeLoad = o.loads[aheadCount + 1];
    EXPECT_EQ(RuntimeHostPath(0xFFFFFFCF), runtimeLoad.path);
    EXPECT_EQ(c.loadsAhead ? LOAD_WITH_ALTERED_SEARCH_PATH : LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32,
              runtimeLoad.flags);
    // The launch releases the other three itself, so only those loaded ahead may remain.
    EXPECT_EQ(aheadCount, o.loadedLibraries);
    EXPECT_TRUE(TempFiles().empty());
}

// A call that is refused is still recorded, so default_directories_refused lists both functions.
// With neither function available there is no call to list, but the libraries are loaded ahead all
// the same.
INSTANTIATE_TEST_SUITE_P(
    Cases, LibrarySearch,
    testing::Values(
        SearchCase{"default_directories", [] {}, {"SetDefaultDllDirectories"}, false},
        SearchCase{"no_default_directories", [] { host::HideKernelExport("SetDefaultDllDirectories"); },
                   {"SetDllDirectoryW"}, true},
        SearchCase{"default_directories_refused",
                   [] { host::FailCall(host::Op::SetDllDirectories, 1, ERROR_INVALID_PARAMETER); },
                   {"SetDefaultDllDirectories", "SetDllDirectoryW"}, true},
        SearchCase{"neither_call",
                   [] {
                       host::HideKernelExport("SetDefaultDllDirectories");
                       host::HideKernelExport("SetDllDirectoryW");
                   },
                   {}, true}),
    [](const testing::TestParamInfo<SearchCase>& info) { return std::string(info.param.label); });

// After its own folder is gone, the loader removes the folder that an earlier run left two
// hours ago; a folder made a minute ago stays. The result is the runtime's as before.
TEST_F(Launch, AFolderThatAnEarlierRunLeftIsSweptAfterTheOwnCleanUp) {
    MakeInstaller(runtime);
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    now.tv_nsec = 0;
    const FILETIME clock = UnixToFileTime(now);
    // The run's own name depends on the clock as well, so it is computed from the same ids, ticks
    // and time that the child is given below.
    const DWORD own = TempNameValue(0x10, 0x20, 0, clock);
    const DWORD earlier = 0x0BADF00D, young = 0x0BADF00E;
    for (const auto& [value, age] : {std::make_pair(earlier, 7200), std::make_pair(young, 60)}) {
        const std::string folder = tempDir + Name(value, ".tmp");
        ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
        WriteFileBytes(folder + "/" + Name(value, ".dll"), {'M', 'Z'});
        // The times are set only after the file has been written, because creating a file in a
        // folder renews the folder's modification time and would make the old one look new.
        struct timespec times[2] = {{now.tv_sec - age, 0}, {now.tv_sec - age, 0}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, folder.c_str(), times, 0));
    }

    Outcome o = Run([&] {
        host::SetProcessIds(0x10, 0x20);
        host::SetTickCount(0);
        // The child's clock stands at the instant the ages were counted from, so they are exactly
        // 7200 and 60 seconds however slowly the test runs.
        host::SetSystemTime(clock);
        setenv("QEL_HOST_RESULT", "77", 1);
    });
    EXPECT_EQ(77, o.exitCode);
    EXPECT_TRUE(o.boxes.empty());
    EXPECT_EQ(RuntimeHostPath(own), o.report["self"]);
    // The order counts: the run's own folder goes first, then the one left behind. The latter
    // still had a file in it, which had to be deleted before the folder could go.
    EXPECT_EQ((std::vector<std::string>{tempDir + Name(own, ".tmp"), tempDir + Name(earlier, ".tmp")}),
              o.directoriesRemoved);
    EXPECT_EQ(std::vector<std::string>{Name(young, ".tmp")}, TempFiles());
}

// A folder or file of the first name, made by someone else, is left as it is: the runtime
// goes into a folder of a new name, and only that folder is removed afterwards.
TEST_F(Launch, AFolderNameThatExistsIsNeverUsed) {
    MakeInstaller(runtime);
    const DWORD first = 0xFFFFFFCF;
    const DWORD second = NextTempNameValue(first);
    const DWORD third = NextTempNameValue(second);
    ASSERT_EQ(0, system(("mkdir " + tempDir + Name(first, ".tmp")).c_str()));
    WriteFileBytes(tempDir + Name(first, ".tmp") + "/version.dll", {1, 2, 3});
    // The second name is taken by a plain file, the first by a folder, so both kinds of occupant
    // make the loader move on to the next name.
    WriteFileBytes(tempDir + Name(second, ".tmp"), {4});

    Outcome o = Run(FixNameValue);
    EXPECT_EQ(0, o.exitCode);
    EXPECT_TRUE(o.boxes.empty());
    EXPECT_EQ(RuntimeHostPath(third), o.report["self"]);
    // All three attempts are recorded, although only the last one created a folder.
    EXPECT_EQ((std::vector<std::string>{tempDir + Name(first, ".tmp"), tempDir + Name(second, ".tmp"),
                                        tempDir + Name(third, ".tmp")}),
              o.directoriesCreated);
    EXPECT_EQ(std::vector<std::string>{tempDir + Name(third, ".tmp")}, o.directoriesRemoved);
    std::vector<std::string> left = TempFiles();
    std::sort(left.begin(), left.end());
    // Written in sorted order, in which the second name comes before the first. If
    // NextTempNameValue changes, the two may have to be swapped.
    EXPECT_EQ((std::vector<std::string>{Name(second, ".tmp"), Name(first, ".tmp")}), left);
    EXPECT_EQ((std::vector<BYTE>{1, 2, 3}), ReadFileBytes(tempDir + Name(first, ".tmp") + "/version.dll"));
}

TEST_F(Launch, FolderCreationFailsOnceEveryNameTriedExists) {
    MakeInstaller(runtime);
    std::vector<std::string> names;
    // Follows the same chain of names as the loader, starting from the value FixNameValue gives,
    // and occupies each one the loader will try.
    for (DWORD value = 0xFFFFFFCF; names.size() < PRIVATE_FOLDER_ATTEMPTS; value = NextTempNameValue(value)) {
        names.push_back(Name(value, ".tmp"));
        ASSERT_EQ(0, system(("mkdir " + tempDir + names.back()).c_str()));
    }
    std::sort(names.begin(), names.end());

    Outcome o = Run(FixNameValue);
    // 183 is the system's code for a name that already exists, here the error of the attempts that
    // found each name taken.
    ExpectOneBox(o, "CreateDirectory() failed => 183\n");
    EXPECT_EQ(255, o.exitCode);
    EXPECT_EQ(PRIVATE_FOLDER_ATTEMPTS, o.directoriesCreated.size());
    EXPECT_TRUE(o.directoriesRemoved.empty());
    EXPECT_TRUE(o.deleteAttempts.empty());
    EXPECT_TRUE(o.report.empty());
    EXPECT_EQ(0u, o.loadedLibraries);
    std::vector<std::string> left = TempFiles();
    std::sort(left.begin(), left.end());
    EXPECT_EQ(names, left);
}

TEST_F(Launch, NamesTheMissingSectionAndTouchesNoTemporaryFile) {
    // Only the section's name differs from the usual installer; its offset and the package behind
    // it are the same.
    MakeInstaller(runtime, {{".text", 0x200}, {".qelarch", STUB_OFFSET}});
    Outcome o = Run();
    ExpectOneBox(o, "Executable has no .qelstub section\n");
    EXPECT_EQ(254, o.exitCode);
    EXPECT_TRUE(o.deleteAttempts.empty());
    EXPECT_TRUE(TempFiles().empty());

    // The patched image still has no .qelstub section, so the new message also shows that the
    // signatures are checked before the sections are searched. The text speaks of MZ for a damaged
    // NT signature as well.
    image[0x80] = 'X';  // the NT signature
    o = Run();
    ExpectOneBox(o, "Executable has no valid MZ signature\n");
    EXPECT_EQ(254, o.exitCode);
}

TEST_F(Launch, TemporaryPathHasCapitalHexDigitsAndLeadingZeros) {
    MakeInstaller(runtime);
    Outcome o = Run([] {
        host::SetTempPath(u"C:\\Temp\\");
        host::SetProcessIds(0, 0xFFFFFFFF);
        host::SetTickCount(0xABCD);
        host::SetSystemTime({0, 0});
    });
    ExpectOneBox(o, "CreateDirectory() failed => 3\n");
    EXPECT_EQ(255, o.exitCode);
    EXPECT_EQ(std::vector<std::string>{"C:/Temp/Qel0000ABCD.tmp"}, o.directoriesCreated);
}

// 488 units of directory, the 16-unit folder name, the 15-unit file name and the NUL fill
// the 520-unit buffer exactly; one unit more is refused before anything is written behind
// the buffer.
TEST_F(Launch, TemporaryDirectoryOf488UnitsIsTheLongestThatFits) {
    MakeInstaller(runtime);
    std::u16string directory = host::ToWide(tempDir);
    // Each round adds two units: from a length of 30 it takes 229 rounds to reach 488. A path of
    // odd length would stop at 487, which the assertion below catches.
    while (directory.size() + 2 <= 488) {
        directory += u"./";  // components stay short; the path still names tempDir
    }
    ASSERT_EQ(488u, directory.size());

    Outcome o = Run([&] { host::SetTempPath(directory); });
    EXPECT_TRUE(o.boxes.empty());
    EXPECT_EQ(0, o.exitCode);
    EXPECT_EQ(1u, o.deleteAttempts.size());
    EXPECT_TRUE(TempFiles().empty());

    // One more slash makes 489 units and still names the same folder, so only the length can be
    // the reason for the refusal.
    o = Run([&] { host::SetTempPath(directory + u"/"); });
    ExpectOneBox(o, "GetTempPath() failed => 122\n");
    EXPECT_EQ(255, o.exitCode);
    EXPECT_TRUE(o.deleteAttempts.empty());
    EXPECT_TRUE(TempFiles().empty());
}

TEST_F(Launch, ARuntimeThatIsNoLibraryOrLacksTheEntryIsUnloadedAndDeleted) {
    // 5000 equal bytes pass through the package like any other entry; it is the load of the
    // extracted file that fails.
    MakeInstaller(std::vector<BYTE>(5000, 0x5A));
    Outcome o = Run(FixNameValue);
    ExpectOneBox(o, "Error 193 while loading QEL.DLL " + RuntimeWinPath(0xFFFFFFCF) + "\n");
    EXPECT_EQ(249, o.exitCode);
    EXPECT_EQ(1u, o.freeLibraryCalls);  // advapi32's
    EXPECT_TRUE(TempFiles().empty());

    MakeInstaller(ReadFileBytes(QEL_HOST_RUNTIME_NOEXPORT));
    o = Run(FixNameValue);
    ExpectOneBox(o, "Error 127 while retrieving entry point from " + RuntimeWinPath(0xFFFFFFCF) + "\n");
    EXPECT_EQ(249, o.exitCode);
    // One release for advapi32 and two for the runtime, of which the second fails and ends the
    // loop. version.dll adds none, as the launch stops before loading it.
    EXPECT_EQ(1u + 2u, o.freeLibraryCalls);
    EXPECT_EQ(0u, o.loadedLibraries);
    EXPECT_TRUE(TempFiles().empty());
}

TEST_F(Launch, SystemDirectoryFailuresAreSilent) {
    MakeInstaller(runtime);
    // The first and third cases stop before a directory can be set; in the second the call is made
    // and fails. In each of them the launch goes on and returns the runtime's result.
    struct {
        std::function<void()> setup;
        bool directoryNeverSet;
    } cases[] = {
        {[] { host::FailCall(host::Op::GetSystemDirectory, 1, 5); }, true},
        {[] { host::FailCall(host::Op::SetCurrentDirectory, 1, 5); }, false},
        {[] { host::SetSystemDirectory(u"/" + std::u16string(259, u's')); }, true},
    };
    for (const auto& c : cases) {
        Outcome o = Run(c.setup);
        EXPECT_TRUE(o.boxes.empty());
        EXPECT_EQ(0, o.exitCode);
        EXPECT_NE(systemDir, o.report["cwd"]);
        if (c.directoryNeverSet) {
            EXPECT_EQ("", o.report["cwd"]);
        }
        EXPECT_TRUE(TempFiles().empty());
    }
}

TEST_F(Launch, DeletionRetriesOnlyWhileAccessIsDenied) {
    MakeInstaller(runtime);
    Outcome o = Run([] {
        FixNameValue();
        host::FailDeleteOf(".dll", ERROR_ACCESS_DENIED);
    });
    EXPECT_EQ(0, o.exitCode);
    EXPECT_TRUE(o.boxes.empty());
    // Ten attempts and ten pauses: the loader waits 500 milliseconds after each refused deletion,
    // the last one included, and then gives up without a message.
    EXPECT_EQ(10u, o.deleteAttempts.size());
    EXPECT_EQ(std::vector<DWORD>(10, 500), o.sleeps);
    // The folder's removal is tried once and fails while the file is still in it.
    EXPECT_EQ(1u, o.directoriesRemoved.size());
    ASSERT_EQ(std::vector<std::string>{"QelFFFFFFCF.tmp"}, TempFiles());
    EXPECT_EQ(std::vector<std::string>{"QelFFFFFFCF.dll"}, FolderFiles("QelFFFFFFCF.tmp"));

    // Clears what the first run had to leave behind before the second one starts.
    ASSERT_EQ(0, system(("rm -rf " + tempDir + "QelFFFFFFCF.tmp").c_str()));

    o = Run([] {
        setenv("QEL_HOST_RESULT", "77", 1);
        // Any error other than access denied ends the attempts at once, so there is one attempt
        // and no pause.
        host::FailDeleteOf(".dll", ERROR_SHARING_VIOLATION);
    });
    EXPECT_EQ(77, o.exitCode);
    EXPECT_EQ(1u, o.deleteAttempts.size());
    EXPECT_TRUE(o.sleeps.empty());
}

TEST_F(Launch, AFolderThatCannotBeRemovedIsSilentAndKeepsTheResult) {
    MakeInstaller(runtime);
    Outcome o = Run([] {
        FixNameValue();
        setenv("QEL_HOST_RESULT", "77", 1);
        host::FailCall(host::Op::RemoveDirectory, 1, ERROR_SHARING_VIOLATION);
    });
    EXPECT_EQ(77, o.exitCode);
    EXPECT_TRUE(o.boxes.empty());
    // The file itself is deleted as usual; only the empty folder remains.
    EXPECT_EQ(1u, o.deleteAttempts.size());
    EXPECT_EQ(std::vector<std::string>{tempDir + "QelFFFFFFCF.tmp"}, o.directoriesRemoved);
    EXPECT_EQ(std::vector<std::string>{"QelFFFFFFCF.tmp"}, TempFiles());
    EXPECT_TRUE(FolderFiles("QelFFFFFFCF.tmp").empty());
}

TEST_F(Launch, CommandLineThatCannotBeAllocatedIsReportedAndCleanedUp) {
    MakeInstaller(runtime);
    // The command line is the last block taken before the runtime's entry runs.
    Outcome counting = Run();
    // Stops the test here if the runtime reported no count, since stoul throws on text without a
    // number.
    ASSERT_NE("", counting.report["allocations"]);
    unsigned last = (unsigned)std::stoul(counting.report["allocations"]);
    Outcome o = Run([last] { host::FailCall(host::Op::HeapAlloc, last, ERROR_NOT_ENOUGH_MEMORY); });
    ExpectOneBox(o, "Error 8 while building the command line\n");
    EXPECT_EQ(249, o.exitCode);
    // The same count as in a successful run, because all three libraries are already loaded when
    // the command line is built.
    EXPECT_EQ(2u + 2u, o.freeLibraryCalls);
    EXPECT_EQ(0u, o.loadedLibraries);
    EXPECT_TRUE(TempFiles().empty());
}

}  // namespace
