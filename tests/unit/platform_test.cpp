// The host stand-in's Windows behaviour that the core and its tests rely on: the fault
// seam, transfers, attributes as Windows keeps and enforces them, mappings, libraries with
// their reference counts, the process calls and the counters of what is left open.
#include "standin/host_seam.h"
#include "result_name.h"
#include "tests/support/test_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>

namespace {

std::u16string W(const std::string& path) {
    return host::ToWide(path);
}

using testfiles::FileExists;
using testfiles::ReadFileText;
using testfiles::WriteFileText;

class StandIn : public testing::Test {
protected:
    void SetUp() override {
        host::Reset();
        dir = testfiles::MakeTempDirectory("qel-standin-");
        handles = host::OpenHandleCount();
        views = host::MappedViewCount();
        blocks = host::LiveHeapBlocks();
        libraries = host::LoadedLibraryCount();
    }

    // Every test gives back what it took.
    void TearDown() override {
        EXPECT_EQ(handles, host::OpenHandleCount());
        EXPECT_EQ(views, host::MappedViewCount());
        EXPECT_EQ(blocks, host::LiveHeapBlocks());
        EXPECT_EQ(libraries, host::LoadedLibraryCount());
        ASSERT_EQ(0, system(("rm -rf " + dir).c_str()));
    }

    std::string Path(const std::string& name) const {
        return dir + "/" + name;
    }

    static HANDLE Open(const std::string& path, DWORD access, DWORD disposition,
                       DWORD attributes = FILE_ATTRIBUTE_NORMAL, DWORD share = 0) {
        return CreateFileW(W(path).c_str(), access, share, nullptr, disposition, attributes, nullptr);
    }

    std::string dir;
    unsigned handles = 0, views = 0, blocks = 0, libraries = 0;
};

// ---- The fault seam ----------------------------------------------------------------

TEST_F(StandIn, FailCallNumbersCallsFromNowAndFailsOnlyThatOne) {
    std::u16string path = W(dir);
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(path.c_str()));
    host::FailCall(host::Op::GetFileAttributes, 2, ERROR_SHARING_VIOLATION);
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(path.c_str()));
    SetLastError(0);
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(path.c_str()));
    EXPECT_RESULT(ERROR_SHARING_VIOLATION, GetLastError());
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(path.c_str()));
    EXPECT_EQ(4u, host::CallCount(host::Op::GetFileAttributes));

    host::FailCallsFrom(host::Op::GetFileAttributes, 2, ERROR_ACCESS_DENIED);
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(path.c_str()));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(path.c_str()));
        EXPECT_RESULT(ERROR_ACCESS_DENIED, GetLastError());
    }

    host::Reset();
    EXPECT_EQ(0u, host::CallCount(host::Op::GetFileAttributes));
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(path.c_str()));
}

TEST_F(StandIn, AFailedAllocationGivesNullAndLeavesLastError) {
    host::FailCall(host::Op::HeapAlloc, 2, ERROR_NOT_ENOUGH_MEMORY);
    HANDLE heap = GetProcessHeap();
    void* first = HeapAlloc(heap, HEAP_ZERO_MEMORY, 16);
    ASSERT_NE(nullptr, first);
    SetLastError(77);
    EXPECT_EQ(nullptr, HeapAlloc(heap, HEAP_ZERO_MEMORY, 16));
    EXPECT_RESULT(77u, GetLastError());
    EXPECT_EQ(blocks + 1, host::LiveHeapBlocks());
    EXPECT_TRUE(HeapFree(heap, 0, first));
    EXPECT_EQ(2u, host::CallCount(host::Op::HeapAlloc));
}

TEST_F(StandIn, HeapBlocksAboveTheLimitAreNotGiven) {
    host::LimitHeapBlock(4096);
    HANDLE heap = GetProcessHeap();
    void* atLimit = HeapAlloc(heap, HEAP_ZERO_MEMORY, 4096);
    EXPECT_NE(nullptr, atLimit);
    EXPECT_EQ(nullptr, HeapAlloc(heap, HEAP_ZERO_MEMORY, 4097));
    EXPECT_EQ(blocks + 1, host::LiveHeapBlocks());
    EXPECT_TRUE(HeapFree(heap, 0, atLimit));
    host::Reset();
    void* large = HeapAlloc(heap, 0, 4097);
    EXPECT_NE(nullptr, large) << "Reset() lifts the limit";
    EXPECT_TRUE(HeapFree(heap, 0, large));
}

// One injected failure per operation: its failure value and the chosen code, and the next
// call of the same kind works again.
struct InjectedCase {
    const char* label;
    host::Op op;
    // Makes the call and says whether it failed; undoes what a success took.
    std::function<bool(const std::string& file)> call;
};

class InjectedFailure : public StandIn, public testing::WithParamInterface<InjectedCase> {};

TEST_P(InjectedFailure, ReturnsTheFailureValueWithTheChosenCode) {
    const InjectedCase& c = GetParam();
    std::string file = Path("data.bin");
    host::SetSystemDirectory(W(dir));
    host::FailCall(c.op, 1, 4321);
    WriteFileText(file, std::string(70000, 'x'));
    SetLastError(0);
    EXPECT_TRUE(c.call(file));
    EXPECT_RESULT(4321u, GetLastError());
    WriteFileText(file, std::string(70000, 'x'));
    EXPECT_FALSE(c.call(file)) << "error " << GetLastError();
}

HANDLE OpenForTest(const std::string& file, DWORD access = GENERIC_READ | GENERIC_WRITE) {
    return CreateFileW(W(file).c_str(), access, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
}

// Runs call on an open handle of file and closes it afterwards.
bool WithHandle(const std::string& file, const std::function<bool(HANDLE)>& call) {
    HANDLE h = OpenForTest(file);
    bool failed = call(h);
    CloseHandle(h);
    return failed;
}

bool WithMapping(const std::string& file, const std::function<bool(HANDLE)>& call) {
    return WithHandle(file, [&](HANDLE h) {
        HANDLE m = CreateFileMappingW(h, nullptr, PAGE_READONLY, 0, 0, nullptr);
        bool failed = call(m);
        CloseHandle(m);
        return failed;
    });
}

const InjectedCase INJECTED_CASES[] = {
    {"CreateFile", host::Op::CreateFile,
     [](const std::string& f) {
         HANDLE h = OpenForTest(f);
         return h == INVALID_HANDLE_VALUE || !CloseHandle(h);
     }},
    {"ReadFile", host::Op::ReadFile,
     [](const std::string& f) {
         return WithHandle(f, [](HANDLE h) {
             char buffer[4];
             DWORD read = 99;
             return !ReadFile(h, buffer, 4, &read, nullptr) && read == 0;
         });
     }},
    {"WriteFile", host::Op::WriteFile,
     [](const std::string& f) {
         return WithHandle(f, [](HANDLE h) {
             DWORD written = 99;
             return !WriteFile(h, "abc", 3, &written, nullptr) && written == 0;
         });
     }},
    {"SetFilePointer", host::Op::SetFilePointer,
     [](const std::string& f) {
         return WithHandle(f, [](HANDLE h) { return SetFilePointer(h, 5, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER; });
     }},
    {"GetFileSize", host::Op::GetFileSize,
     [](const std::string& f) {
         return WithHandle(f, [](HANDLE h) { return GetFileSize(h, nullptr) == INVALID_FILE_SIZE; });
     }},
    {"SetFileTime", host::Op::SetFileTime,
     [](const std::string& f) {
         return WithHandle(f, [](HANDLE h) {
             FILETIME t = {1, 2};
             return !SetFileTime(h, nullptr, nullptr, &t);
         });
     }},
    {"CloseHandle", host::Op::CloseHandle,
     [](const std::string& f) {
         HANDLE h = OpenForTest(f);
         if (CloseHandle(h)) {
             return false;
         }
         DWORD error = GetLastError();
         CloseHandle(h);
         SetLastError(error);
         return true;
     }},
    {"GetFileAttributes", host::Op::GetFileAttributes,
     [](const std::string& f) { return GetFileAttributesW(W(f).c_str()) == INVALID_FILE_ATTRIBUTES; }},
    {"SetFileAttributes", host::Op::SetFileAttributes,
     [](const std::string& f) { return !SetFileAttributesW(W(f).c_str(), FILE_ATTRIBUTE_HIDDEN); }},
    {"DeleteFile", host::Op::DeleteFile, [](const std::string& f) { return !DeleteFileW(W(f).c_str()); }},
    {"CreateFileMapping", host::Op::CreateFileMapping,
     [](const std::string& f) {
         return WithHandle(f, [](HANDLE h) {
             HANDLE m = CreateFileMappingW(h, nullptr, PAGE_READONLY, 0, 0, nullptr);
             return m == nullptr || !CloseHandle(m);
         });
     }},
    {"MapViewOfFile", host::Op::MapViewOfFile,
     [](const std::string& f) {
         return WithMapping(f, [](HANDLE m) {
             void* view = MapViewOfFile(m, FILE_MAP_READ, 0, 0, 0);
             return view == nullptr || !UnmapViewOfFile(view);
         });
     }},
    {"GetTempPath", host::Op::GetTempPath,
     [](const std::string&) {
         WCHAR buffer[MAX_PATH];
         return GetTempPathW(MAX_PATH, buffer) == 0;
     }},
    {"GetSystemDirectory", host::Op::GetSystemDirectory,
     [](const std::string&) {
         WCHAR buffer[MAX_PATH];
         return GetSystemDirectoryW(buffer, MAX_PATH) == 0;
     }},
    {"SetCurrentDirectory", host::Op::SetCurrentDirectory,
     [](const std::string& f) { return !SetCurrentDirectoryW(W(f.substr(0, f.rfind('/'))).c_str()); }},
    {"GetModuleFileName", host::Op::GetModuleFileName,
     [](const std::string&) {
         WCHAR buffer[MAX_PATH];
         return GetModuleFileNameW(nullptr, buffer, MAX_PATH) == 0;
     }},
    {"LoadLibrary", host::Op::LoadLibrary,
     [](const std::string&) {
         HMODULE m = LoadLibraryExW(W(QEL_STAND_IN_PROBE).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
         return m == nullptr || !FreeLibrary(m);
     }},
    {"CreateDirectory", host::Op::CreateDirectory,
     [](const std::string& f) {
         const bool failed = !CreateDirectoryW(W(f + ".d").c_str(), nullptr);
         const DWORD error = GetLastError();
         if (!failed) RemoveDirectoryW(W(f + ".d").c_str());
         SetLastError(error);
         return failed;
     }},
    {"RemoveDirectory", host::Op::RemoveDirectory,
     [](const std::string& f) {
         CreateDirectoryW(W(f + ".r").c_str(), nullptr);
         const bool failed = !RemoveDirectoryW(W(f + ".r").c_str());
         if (failed) rmdir((f + ".r").c_str());
         return failed;
     }},
    {"MoveFile", host::Op::MoveFile,
     [](const std::string& f) {
         const bool failed = !MoveFileExW(W(f).c_str(), W(f + ".m").c_str(), 0);
         if (!failed) MoveFileExW(W(f + ".m").c_str(), W(f).c_str(), 0);
         return failed;
     }},
    {"ExpandEnvironmentStrings", host::Op::ExpandEnvironmentStrings,
     [](const std::string&) { return ExpandEnvironmentStringsW(W("%A%").c_str(), nullptr, 0) == 0; }},
    {"GetProcAddress", host::Op::GetProcAddress,
     [](const std::string&) {
         HMODULE m = LoadLibraryExW(W(QEL_STAND_IN_PROBE).c_str(), nullptr, 0);
         bool failed = GetProcAddress(m, "_QelProbeW@8") == nullptr;
         DWORD error = GetLastError();
         FreeLibrary(m);
         SetLastError(error);
         return failed;
     }},
};

INSTANTIATE_TEST_SUITE_P(Ops, InjectedFailure, testing::ValuesIn(INJECTED_CASES),
                         [](const testing::TestParamInfo<InjectedCase>& info) { return std::string(info.param.label); });

// ---- Transfers ---------------------------------------------------------------------

TEST_F(StandIn, TransfersAreCutToTheLimitAndEndOfFileReadsZero) {
    std::string file = Path("t.bin");
    WriteFileText(file, "0123456789");
    HANDLE h = Open(file, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    host::LimitTransfer(host::Op::ReadFile, 3);
    char buffer[16] = {};
    DWORD moved = 0;
    ASSERT_TRUE(ReadFile(h, buffer, 10, &moved, nullptr));
    EXPECT_EQ(3u, moved);
    EXPECT_EQ("012", std::string(buffer, moved));
    host::LimitTransfer(host::Op::ReadFile, 0);
    ASSERT_TRUE(ReadFile(h, buffer, 16, &moved, nullptr));
    EXPECT_EQ("3456789", std::string(buffer, moved));
    ASSERT_TRUE(ReadFile(h, buffer, 16, &moved, nullptr));
    EXPECT_EQ(0u, moved);

    host::LimitTransfer(host::Op::WriteFile, 4);
    ASSERT_TRUE(WriteFile(h, "abcdefgh", 8, &moved, nullptr));
    EXPECT_EQ(4u, moved);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ("0123456789abcd", ReadFileText(file));
}

TEST_F(StandIn, TheChosenWriteSucceedsWithNothingWritten) {
    std::string file = Path("w.bin");
    HANDLE h = Open(file, GENERIC_WRITE, CREATE_ALWAYS);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    host::WriteNothingOnCall(2);
    DWORD written = 0;
    const char* parts[] = {"one", "two", "three"};
    DWORD expected[] = {3, 0, 5};
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(WriteFile(h, parts[i], (DWORD)std::strlen(parts[i]), &written, nullptr));
        EXPECT_EQ(expected[i], written);
    }
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ("onethree", ReadFileText(file));
}

TEST_F(StandIn, AccessModesOfAHandleAreEnforced) {
    std::string file = Path("a.bin");
    WriteFileText(file, "abc");
    HANDLE reading = Open(file, GENERIC_READ, OPEN_EXISTING, 0, FILE_SHARE_READ | FILE_SHARE_WRITE);
    HANDLE writing = Open(file, GENERIC_WRITE, OPEN_EXISTING, 0, FILE_SHARE_READ | FILE_SHARE_WRITE);
    char buffer[4];
    DWORD n = 0;
    EXPECT_FALSE(WriteFile(reading, "x", 1, &n, nullptr));
    EXPECT_RESULT(ERROR_ACCESS_DENIED, GetLastError());
    EXPECT_FALSE(ReadFile(writing, buffer, 1, &n, nullptr));
    EXPECT_RESULT(ERROR_ACCESS_DENIED, GetLastError());
    FILETIME t = {1, 1};
    EXPECT_FALSE(SetFileTime(reading, nullptr, nullptr, &t));
    EXPECT_TRUE(CloseHandle(reading));
    EXPECT_TRUE(CloseHandle(writing));
    EXPECT_FALSE(CloseHandle(writing));
    EXPECT_RESULT(ERROR_INVALID_HANDLE, GetLastError());
    EXPECT_FALSE(ReadFile(reading, buffer, 1, &n, nullptr));
    EXPECT_RESULT(ERROR_INVALID_HANDLE, GetLastError());
}

TEST_F(StandIn, SharingModesAreRespected) {
    std::string file = Path("s.bin");
    WriteFileText(file, "abc");
    HANDLE exclusive = Open(file, GENERIC_READ, OPEN_EXISTING, 0, 0);
    ASSERT_NE(INVALID_HANDLE_VALUE, exclusive);
    EXPECT_EQ(INVALID_HANDLE_VALUE, Open(file, GENERIC_READ, OPEN_EXISTING, 0, FILE_SHARE_READ));
    EXPECT_RESULT(ERROR_SHARING_VIOLATION, GetLastError());
    EXPECT_FALSE(DeleteFileW(W(file).c_str()));
    EXPECT_RESULT(ERROR_SHARING_VIOLATION, GetLastError());
    EXPECT_TRUE(CloseHandle(exclusive));

    HANDLE first = Open(file, GENERIC_READ, OPEN_EXISTING, 0, FILE_SHARE_READ | FILE_SHARE_WRITE);
    HANDLE second = Open(file, GENERIC_READ, OPEN_EXISTING, 0, FILE_SHARE_READ);
    EXPECT_NE(INVALID_HANDLE_VALUE, second);
    EXPECT_EQ(INVALID_HANDLE_VALUE, Open(file, GENERIC_WRITE, OPEN_EXISTING, 0, FILE_SHARE_READ));
    EXPECT_TRUE(CloseHandle(first));
    EXPECT_TRUE(CloseHandle(second));
    EXPECT_TRUE(DeleteFileW(W(file).c_str()));
}

// ---- Opening, creating and the attribute table -------------------------------------

struct OpenCase {
    const char* label;
    DWORD existing;  // INVALID_FILE_ATTRIBUTES: no file; else the file's attributes
    DWORD access;
    DWORD disposition;
    DWORD requested;
    DWORD error;      // 0: the open succeeds
    DWORD afterward;  // the file's attributes after a successful open
};

class Opening : public StandIn, public testing::WithParamInterface<OpenCase> {};

TEST_P(Opening, FollowsWindowsRules) {
    const OpenCase& c = GetParam();
    std::string file = Path("f.bin");
    if (c.existing != INVALID_FILE_ATTRIBUTES) {
        WriteFileText(file, "old");
        host::SetAttributes(file, c.existing);
    }
    HANDLE h = Open(file, c.access, c.disposition, c.requested);
    if (c.error != 0) {
        EXPECT_EQ(INVALID_HANDLE_VALUE, h);
        EXPECT_RESULT(c.error, GetLastError());
        EXPECT_EQ(c.existing == INVALID_FILE_ATTRIBUTES ? std::string() : std::string("old"), ReadFileText(file));
        return;
    }
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    EXPECT_EQ(c.existing != INVALID_FILE_ATTRIBUTES && (c.disposition == CREATE_ALWAYS || c.disposition == OPEN_ALWAYS)
                  ? (DWORD)ERROR_ALREADY_EXISTS
                  : 0u,
              GetLastError());
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(c.afterward, GetFileAttributesW(W(file).c_str()));
    EXPECT_EQ(c.afterward, host::Attributes(file));
}

const DWORD NONE = INVALID_FILE_ATTRIBUTES;
const DWORD RO = FILE_ATTRIBUTE_READONLY, HID = FILE_ATTRIBUTE_HIDDEN, SYS = FILE_ATTRIBUTE_SYSTEM,
            ARC = FILE_ATTRIBUTE_ARCHIVE, NORM = FILE_ATTRIBUTE_NORMAL;
const DWORD RW = GENERIC_READ | GENERIC_WRITE;

const OpenCase OPEN_CASES[] = {
    {"new_file_gets_archive", NONE, GENERIC_WRITE, CREATE_ALWAYS, NORM, 0, ARC},
    {"new_file_gets_requested_bits", NONE, GENERIC_WRITE, CREATE_ALWAYS, RO | SYS, 0, RO | SYS | ARC},
    {"create_new_makes_a_file", NONE, GENERIC_WRITE, CREATE_NEW, NORM, 0, ARC},
    {"open_always_makes_a_file", NONE, RW, OPEN_ALWAYS, HID, 0, HID | ARC},
    {"missing_file", NONE, GENERIC_READ, OPEN_EXISTING, 0, ERROR_FILE_NOT_FOUND, 0},
    {"create_new_on_existing", ARC, GENERIC_WRITE, CREATE_NEW, NORM, ERROR_FILE_EXISTS, 0},
    {"replace_plain_file", ARC, GENERIC_WRITE, CREATE_ALWAYS, NORM, 0, ARC},
    {"replace_file_with_no_attributes", NORM, GENERIC_WRITE, CREATE_ALWAYS, SYS, 0, SYS | ARC},
    {"read_only_read", RO, GENERIC_READ, OPEN_EXISTING, 0, 0, RO},
    {"read_only_write", RO, GENERIC_WRITE, OPEN_EXISTING, 0, ERROR_ACCESS_DENIED, 0},
    {"read_only_replace", RO, GENERIC_WRITE, CREATE_ALWAYS, NORM, ERROR_ACCESS_DENIED, 0},
    {"read_only_truncate", RO | ARC, GENERIC_WRITE, TRUNCATE_EXISTING, 0, ERROR_ACCESS_DENIED, 0},
    {"hidden_replaced_without_hidden", HID | ARC, GENERIC_WRITE, CREATE_ALWAYS, NORM, ERROR_ACCESS_DENIED, 0},
    {"system_replaced_without_system", SYS, GENERIC_WRITE, CREATE_ALWAYS, HID, ERROR_ACCESS_DENIED, 0},
    {"hidden_replaced_with_hidden", HID, GENERIC_WRITE, CREATE_ALWAYS, HID, 0, HID | ARC},
    {"hidden_opened_for_writing", HID, GENERIC_WRITE, OPEN_EXISTING, 0, 0, HID},
    {"truncate_keeps_attributes", HID | SYS, GENERIC_WRITE, TRUNCATE_EXISTING, 0, 0, HID | SYS},
};

INSTANTIATE_TEST_SUITE_P(Cases, Opening, testing::ValuesIn(OPEN_CASES),
                         [](const testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.label); });

TEST_F(StandIn, MissingFilesAndDirectoriesGiveTheirOwnCodes) {
    struct {
        std::string path;
        DWORD error;
    } cases[] = {
        {Path("missing.bin"), ERROR_FILE_NOT_FOUND},
        {Path("no-dir/missing.bin"), ERROR_PATH_NOT_FOUND},
        {"C:\\Temp\\missing.bin", ERROR_PATH_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::u16string path = W(c.path);
        EXPECT_EQ(INVALID_HANDLE_VALUE, Open(c.path, GENERIC_READ, OPEN_EXISTING));
        EXPECT_RESULT(c.error, GetLastError());
        EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(path.c_str()));
        EXPECT_RESULT(c.error, GetLastError());
        EXPECT_FALSE(SetFileAttributesW(path.c_str(), 0));
        EXPECT_RESULT(c.error, GetLastError());
        EXPECT_FALSE(DeleteFileW(path.c_str()));
        EXPECT_RESULT(c.error, GetLastError());
        EXPECT_EQ(INVALID_FILE_ATTRIBUTES, host::Attributes(c.path));
    }
    EXPECT_EQ(INVALID_HANDLE_VALUE, Open(Path("no-dir/new.bin"), GENERIC_WRITE, CREATE_ALWAYS));
    EXPECT_RESULT(ERROR_PATH_NOT_FOUND, GetLastError());
    EXPECT_EQ(INVALID_HANDLE_VALUE, Open(dir, GENERIC_READ, OPEN_EXISTING));
    EXPECT_RESULT(ERROR_ACCESS_DENIED, GetLastError());
}

TEST_F(StandIn, AttributesRoundTripAndBelongToTheFileNotItsName) {
    std::string file = Path("r.bin");
    std::u16string path = W(file);
    WriteFileText(file, "x");
    EXPECT_EQ(ARC, GetFileAttributesW(path.c_str()));  // never seen: what Windows gives a copied file
    EXPECT_EQ(FILE_ATTRIBUTE_DIRECTORY, GetFileAttributesW(W(dir).c_str()));
    for (DWORD attributes : {RO | SYS, HID | ARC, RO | HID | SYS | ARC}) {
        EXPECT_TRUE(SetFileAttributesW(path.c_str(), attributes));
        EXPECT_EQ(attributes, GetFileAttributesW(path.c_str()));
    }
    EXPECT_TRUE(SetFileAttributesW(path.c_str(), NORM));
    EXPECT_EQ(NORM, GetFileAttributesW(path.c_str()));
    EXPECT_TRUE(SetFileAttributesW(path.c_str(), RO));
    // A backslash spelling of the same path reaches the same entry.
    std::u16string backslashed = path;
    backslashed[backslashed.rfind(u'/')] = u'\\';
    EXPECT_EQ(RO, GetFileAttributesW(backslashed.c_str()));

    // Another file put under the same name does not inherit them.
    WriteFileText(file + ".new", "y");
    ASSERT_EQ(0, rename((file + ".new").c_str(), file.c_str()));
    EXPECT_EQ(ARC, GetFileAttributesW(path.c_str()));

    host::SetAttributes(file, RO);
    host::Reset();
    EXPECT_EQ(ARC, host::Attributes(file));
}

TEST_F(StandIn, DeletionIsRecordedAndRefusedForReadOnlyFiles) {
    std::string file = Path("d.bin");
    std::u16string path = W(file);
    WriteFileText(file, "x");
    EXPECT_TRUE(SetFileAttributesW(path.c_str(), RO | SYS));
    EXPECT_FALSE(DeleteFileW(path.c_str()));
    EXPECT_RESULT(ERROR_ACCESS_DENIED, GetLastError());
    EXPECT_TRUE(FileExists(file));
    EXPECT_TRUE(SetFileAttributesW(path.c_str(), SYS));

    host::FailDeleteOf(".bin", ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(DeleteFileW(path.c_str()));
    EXPECT_RESULT(ERROR_SHARING_VIOLATION, GetLastError());
    host::FailDeleteOf("", 0);

    EXPECT_TRUE(DeleteFileW(path.c_str()));
    EXPECT_FALSE(FileExists(file));
    EXPECT_FALSE(DeleteFileW(path.c_str()));
    EXPECT_RESULT(ERROR_FILE_NOT_FOUND, GetLastError());
    EXPECT_EQ(std::vector<std::string>(4, file), host::GetRecords().deleteAttempts);

    // The entry went with the file: a new one starts plain.
    WriteFileText(file, "z");
    EXPECT_EQ(ARC, GetFileAttributesW(path.c_str()));
}

// ---- Positions, sizes and times ----------------------------------------------------

TEST_F(StandIn, FilePointerMovesFromEachOriginAndMayPassTheEnd) {
    std::string file = Path("p.bin");
    WriteFileText(file, "0123456789");
    HANDLE h = Open(file, RW, OPEN_EXISTING);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    EXPECT_EQ(4u, SetFilePointer(h, 4, nullptr, FILE_BEGIN));
    EXPECT_EQ(6u, SetFilePointer(h, 2, nullptr, FILE_CURRENT));
    EXPECT_EQ(7u, SetFilePointer(h, -3, nullptr, FILE_END));
    char c = 0;
    DWORD n = 0;
    ASSERT_TRUE(ReadFile(h, &c, 1, &n, nullptr));
    EXPECT_EQ('7', c);
    EXPECT_EQ(INVALID_SET_FILE_POINTER, SetFilePointer(h, -20, nullptr, FILE_CURRENT));
    EXPECT_RESULT(ERROR_NEGATIVE_SEEK, GetLastError());
    EXPECT_EQ(8u, SetFilePointer(h, 0, nullptr, FILE_CURRENT));  // a failed move leaves the position

    EXPECT_EQ(20u, SetFilePointer(h, 20, nullptr, FILE_BEGIN));
    ASSERT_TRUE(ReadFile(h, &c, 1, &n, nullptr));
    EXPECT_EQ(0u, n);
    ASSERT_TRUE(WriteFile(h, "!", 1, &n, nullptr));
    DWORD high = 7;
    EXPECT_EQ(21u, GetFileSize(h, &high));
    EXPECT_EQ(0u, high);

    LONG moveHigh = 1;
    EXPECT_EQ(5u, SetFilePointer(h, 5, &moveHigh, FILE_BEGIN));
    EXPECT_EQ(1, moveHigh);
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(StandIn, FileSizeGivesItsHighWord) {
    std::string file = Path("big.bin");
    WriteFileText(file, "");
    ASSERT_EQ(0, truncate(file.c_str(), 0x100000010ll));  // sparse
    HANDLE h = Open(file, GENERIC_READ, OPEN_EXISTING);
    DWORD high = 0;
    EXPECT_EQ(0x10u, GetFileSize(h, &high));
    EXPECT_EQ(1u, high);
    LONG moveHigh = -1;
    EXPECT_EQ(0xFFFFFFF0u, SetFilePointer(h, -0x20, &moveHigh, FILE_END));
    EXPECT_EQ(0, moveHigh);
    EXPECT_EQ(INVALID_SET_FILE_POINTER, SetFilePointer(h, 0, nullptr, FILE_END));  // beyond 32 bits
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(StandIn, LastWriteTimeIsKeptAsSet) {
    std::string file = Path("time.bin");
    HANDLE h = Open(file, GENERIC_WRITE, CREATE_ALWAYS);
    FILETIME t = {0x89ABCDEF, 0x01D2FF00};
    EXPECT_TRUE(SetFileTime(h, nullptr, nullptr, &t));
    EXPECT_TRUE(CloseHandle(h));
    FILETIME kept = host::LastWriteTime(file);
    EXPECT_EQ(t.dwLowDateTime, kept.dwLowDateTime);
    EXPECT_EQ(t.dwHighDateTime, kept.dwHighDateTime);
    struct stat info;
    ASSERT_EQ(0, stat(file.c_str(), &info));
    uint64_t units = ((uint64_t)t.dwHighDateTime << 32 | t.dwLowDateTime) - 116444736000000000ull;
    EXPECT_EQ((time_t)(units / 10000000), info.st_mtim.tv_sec);

    // A file never given a time reports its own modification time.
    std::string other = Path("other.bin");
    WriteFileText(other, "x");
    ASSERT_EQ(0, stat(other.c_str(), &info));
    kept = host::LastWriteTime(other);
    uint64_t value = (uint64_t)kept.dwHighDateTime << 32 | kept.dwLowDateTime;
    EXPECT_EQ((uint64_t)info.st_mtim.tv_sec, (value - 116444736000000000ull) / 10000000);
}

// Windows refuses a file time of 2^63 or more; nothing of the file's times changes then.
TEST_F(StandIn, FileTimesFrom2To63OnAreRefused) {
    std::string file = Path("far-time.bin");
    HANDLE h = Open(file, GENERIC_WRITE, CREATE_ALWAYS);
    FILETIME good = {0x89ABCDEF, 0x01D2FF00};
    ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &good));
    for (FILETIME bad : {FILETIME{0, 0x80000000u}, FILETIME{0xFFFFFFFFu, 0xFFFFFFFFu}}) {
        SCOPED_TRACE(bad.dwHighDateTime);
        SetLastError(0);
        EXPECT_FALSE(SetFileTime(h, nullptr, nullptr, &bad));
        EXPECT_RESULT(ERROR_INVALID_PARAMETER, GetLastError());
        EXPECT_FALSE(SetFileTime(h, &bad, nullptr, &good));
        EXPECT_FALSE(SetFileTime(h, nullptr, &bad, &good));
    }
    EXPECT_TRUE(CloseHandle(h));
    FILETIME kept = host::LastWriteTime(file);
    EXPECT_EQ(good.dwLowDateTime, kept.dwLowDateTime);
    EXPECT_EQ(good.dwHighDateTime, kept.dwHighDateTime);
}

// ---- Mappings ----------------------------------------------------------------------

class Mapping : public StandIn {
protected:
    // A mapping of a file of size bytes, its file handle already closed.
    HANDLE MapFile(size_t size) {
        std::string file = Path("m.bin");
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i) {
            bytes[i] = (char)(i * 7 + i / 65536);
        }
        WriteFileText(file, bytes);
        contents = bytes;
        HANDLE h = Open(file, GENERIC_READ, OPEN_EXISTING, 0, FILE_SHARE_READ | FILE_SHARE_WRITE);
        HANDLE m = CreateFileMappingW(h, nullptr, PAGE_READONLY, 0, 0, nullptr);
        CloseHandle(h);
        return m;
    }
    std::string contents;
};

TEST_F(Mapping, AViewOutlivesItsFileAndMappingHandles) {
    HANDLE m = MapFile(70000);
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(handles + 1, host::OpenHandleCount());
    EXPECT_EQ(1u, host::OpenMappingCount());
    const char* view = (const char*)MapViewOfFile(m, FILE_MAP_READ, 0, 65536, 70000 - 65536);
    ASSERT_NE(nullptr, view);
    EXPECT_TRUE(CloseHandle(m));
    EXPECT_EQ(0u, host::OpenMappingCount());
    EXPECT_EQ(contents.substr(65536), std::string(view, 70000 - 65536));
    EXPECT_EQ(views + 1, host::MappedViewCount());
    EXPECT_TRUE(UnmapViewOfFile(view));
    EXPECT_FALSE(UnmapViewOfFile(view));
    EXPECT_RESULT(ERROR_INVALID_ADDRESS, GetLastError());
}

struct ViewCase {
    const char* label;
    size_t fileSize;
    DWORD offsetHigh, offsetLow;
    size_t bytes;
    DWORD error;  // 0: the view is given
};

class MappedView : public Mapping, public testing::WithParamInterface<ViewCase> {};

// Mapped, and as the heap copies that fuzzing asks for: the same checks and contents.
TEST_P(MappedView, ChecksAlignmentAndBounds) {
    const ViewCase& c = GetParam();
    for (bool copies : {false, true}) {
        SCOPED_TRACE(copies ? "heap copies" : "mappings");
        host::CopyViewsToHeap(copies);
        HANDLE m = MapFile(c.fileSize);
        ASSERT_NE(nullptr, m);
        const char* view = (const char*)MapViewOfFile(m, FILE_MAP_READ, c.offsetHigh, c.offsetLow, c.bytes);
        CloseHandle(m);
        if (c.error != 0) {
            EXPECT_EQ(nullptr, view);
            EXPECT_RESULT(c.error, GetLastError());
            continue;
        }
        ASSERT_NE(nullptr, view);
        size_t length = c.bytes != 0 ? c.bytes : c.fileSize - c.offsetLow;
        EXPECT_EQ(contents.substr(c.offsetLow, length), std::string(view, length));
        EXPECT_EQ(views + 1, host::MappedViewCount());
        EXPECT_TRUE(UnmapViewOfFile(view));
        EXPECT_EQ(views, host::MappedViewCount());
    }
}

const ViewCase VIEW_CASES[] = {
    {"whole_file", 1000, 0, 0, 0, 0},
    {"second_granule_to_the_end", 200000, 0, 131072, 0, 0},
    {"window_to_the_last_byte", 70000, 0, 65536, 70000 - 65536, 0},
    {"page_but_not_granule", 70000, 0, 4096, 100, ERROR_MAPPED_ALIGNMENT},
    {"past_the_end", 70000, 0, 65536, 70000 - 65535, ERROR_ACCESS_DENIED},
    {"offset_at_the_end", 65536, 0, 65536, 0, ERROR_ACCESS_DENIED},
    // The tail reader's window start of a file below 64 KiB wraps below zero.
    {"window_before_a_small_file", 1000, 0xFFFFFFFF, 0xFFFF0000, 66536, ERROR_ACCESS_DENIED},
};

INSTANTIATE_TEST_SUITE_P(Cases, MappedView, testing::ValuesIn(VIEW_CASES),
                         [](const testing::TestParamInfo<ViewCase>& info) { return std::string(info.param.label); });

TEST_F(Mapping, AnEmptyFileCannotBeMapped) {
    std::string file = Path("empty.bin");
    WriteFileText(file, "");
    HANDLE h = Open(file, GENERIC_READ, OPEN_EXISTING);
    EXPECT_EQ(nullptr, CreateFileMappingW(h, nullptr, PAGE_READONLY, 0, 0, nullptr));
    EXPECT_RESULT(ERROR_FILE_INVALID, GetLastError());
    EXPECT_EQ(nullptr, CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READONLY, 0, 0, nullptr));
    EXPECT_RESULT(ERROR_INVALID_HANDLE, GetLastError());
    EXPECT_TRUE(CloseHandle(h));
}

// ---- Libraries ---------------------------------------------------------------------

class Library : public StandIn {
protected:
    // A copy of the probe library in the test's directory, so that it can be deleted.
    std::string CopyProbe(const std::string& name = "probe.dll") {
        std::string path = Path(name);
        WriteFileText(path, ReadFileText(QEL_STAND_IN_PROBE));
        return path;
    }
};

TEST_F(Library, ReferenceCountsAreExactAndIncludeTheLibrarysOwn) {
    std::string file = CopyProbe();
    std::u16string path = W(file);
    HMODULE first = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(nullptr, first) << GetLastError();
    // Another spelling of the same file is the same module.
    HMODULE second = LoadLibraryExW(W(dir + "/./probe.dll").c_str(), nullptr, 0);
    EXPECT_EQ(first, second);
    EXPECT_EQ(libraries + 1, host::LoadedLibraryCount());

    typedef HMODULE (*SelfReference)(LPCWSTR);
    SelfReference take = reinterpret_cast<SelfReference>(reinterpret_cast<void*>(GetProcAddress(first, "TakeSelfReference")));
    ASSERT_NE(nullptr, take);
    EXPECT_EQ(first, take(path.c_str()));

    EXPECT_FALSE(DeleteFileW(path.c_str()));  // mapped while loaded
    EXPECT_RESULT(ERROR_ACCESS_DENIED, GetLastError());

    unsigned freed = 0;
    while (FreeLibrary(first)) {
        ++freed;
    }
    EXPECT_EQ(3u, freed);
    EXPECT_RESULT(ERROR_INVALID_HANDLE, GetLastError());
    EXPECT_EQ(4u, host::GetRecords().freeLibraryCalls);
    EXPECT_EQ(libraries, host::LoadedLibraryCount());
    EXPECT_EQ(nullptr, GetProcAddress(first, "TakeSelfReference"));
    EXPECT_TRUE(DeleteFileW(path.c_str()));
}

TEST_F(Library, DecoratedNamesReachTheirHostSpelling) {
    HMODULE module = LoadLibraryExW(W(QEL_STAND_IN_PROBE).c_str(), nullptr, 0);
    ASSERT_NE(nullptr, module);
    typedef uint32_t (*Probe)(uint32_t, uint32_t);
    Probe probe = reinterpret_cast<Probe>(reinterpret_cast<void*>(GetProcAddress(module, "_QelProbeW@8")));
    ASSERT_NE(nullptr, probe);
    EXPECT_EQ(42u, probe(4, 2));
    for (const char* missing : {"QelProbeW@8", "_QelProbeW@4", "_QelProbeW", "Nothing"}) {
        SCOPED_TRACE(missing);
        SetLastError(0);
        EXPECT_EQ(nullptr, GetProcAddress(module, missing));
        EXPECT_RESULT(ERROR_PROC_NOT_FOUND, GetLastError());
    }
    EXPECT_TRUE(FreeLibrary(module));
}

TEST(HostSymbolName, MapsOnlyTheStandardCallDecoration) {
    struct {
        const char* name;
        const char* host;
    } cases[] = {
        {"_QelMainW@8", "QelMainW_8"}, {"_a@12", "a_12"},        {"QelMainW@8", "QelMainW@8"},
        {"_plain", "_plain"},          {"_x@", "_x@"},           {"_x@1a", "_x@1a"},
        {"_@8", "_@8"},                {"GetFileVersionInfoW", "GetFileVersionInfoW"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.host, host::HostSymbolName(c.name)) << c.name;
    }
}

TEST_F(Library, FilesThatAreNoLibraryOrMissingGiveWindowsCodes) {
    std::string junk = Path("junk.dll");
    WriteFileText(junk, std::string(5000, 'Z'));
    EXPECT_EQ(nullptr, LoadLibraryExW(W(junk).c_str(), nullptr, 0));
    EXPECT_RESULT(ERROR_BAD_EXE_FORMAT, GetLastError());
    EXPECT_EQ(nullptr, LoadLibraryExW(W(Path("missing.dll")).c_str(), nullptr, 0));
    EXPECT_RESULT(ERROR_MOD_NOT_FOUND, GetLastError());
    EXPECT_FALSE(FreeLibrary(nullptr));
    EXPECT_RESULT(ERROR_INVALID_HANDLE, GetLastError());
    EXPECT_TRUE(DeleteFileW(W(junk).c_str()));
}

TEST_F(Library, VersionDllOfTheSystemDirectoryIsBuiltIn) {
    host::SetSystemDirectory(u"C:\\Windows\\system32");
    HMODULE module = LoadLibraryExW(u"C:\\Windows\\system32\\VERSION.dll", nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(nullptr, module);
    EXPECT_EQ(module, LoadLibraryExW(u"C:\\Windows\\system32\\version.dll", nullptr, 0));
    EXPECT_EQ(reinterpret_cast<void*>(&GetFileVersionInfoSizeW),
              reinterpret_cast<void*>(GetProcAddress(module, "GetFileVersionInfoSizeW")));
    EXPECT_EQ(reinterpret_cast<void*>(&GetFileVersionInfoW),
              reinterpret_cast<void*>(GetProcAddress(module, "GetFileVersionInfoW")));
    EXPECT_EQ(reinterpret_cast<void*>(&VerQueryValueW),
              reinterpret_cast<void*>(GetProcAddress(module, "VerQueryValueW")));
    EXPECT_EQ(nullptr, GetProcAddress(module, "GetFileVersionInfoExW"));
    EXPECT_EQ(libraries + 1, host::LoadedLibraryCount());
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_FALSE(FreeLibrary(module));

    // Elsewhere it is just a missing file.
    EXPECT_EQ(nullptr, LoadLibraryExW(u"C:\\Other\\version.dll", nullptr, 0));
    EXPECT_RESULT(ERROR_MOD_NOT_FOUND, GetLastError());
}

// ---- The process -------------------------------------------------------------------

TEST_F(StandIn, DirectoryCallsFollowTheBufferConventions) {
    std::u16string system = u"C:\\WINDOWS\\system32";
    host::SetSystemDirectory(system);
    host::SetTempPath(u"C:\\Temp\\");
    WCHAR buffer[64];
    UINT length = (UINT)system.size();
    EXPECT_EQ(length, GetSystemDirectoryW(buffer, length + 1));
    EXPECT_EQ(system, std::u16string(buffer));
    buffer[0] = u'#';
    EXPECT_EQ(length + 1, GetSystemDirectoryW(buffer, length));
    EXPECT_EQ(u'#', buffer[0]);
    EXPECT_EQ(8u, GetTempPathW(64, buffer));
    EXPECT_EQ(u"C:\\Temp\\", std::u16string(buffer));
    EXPECT_EQ(9u, GetTempPathW(8, buffer));
    EXPECT_EQ(9u, GetTempPathW(0, nullptr));

    host::Reset();
    ASSERT_NE(0u, GetTempPathW(64, buffer));
    std::string temp = host::ToUtf8(buffer);
    EXPECT_EQ('/', temp.back());
    struct stat info;
    EXPECT_EQ(0, stat(temp.c_str(), &info));
}

TEST_F(StandIn, ModuleFileNameIsCutAsWindowsXpCutsIt) {
    host::SetModuleFileName(u"C:\\Setup\\setup.exe");
    WCHAR buffer[32];
    EXPECT_EQ(18u, GetModuleFileNameW(nullptr, buffer, 32));
    EXPECT_EQ(u"C:\\Setup\\setup.exe", std::u16string(buffer));
    EXPECT_EQ(18u, GetModuleFileNameW(nullptr, buffer, 19));
    SetLastError(0);
    EXPECT_EQ(18u, GetModuleFileNameW(nullptr, buffer, 18));
    EXPECT_RESULT(ERROR_INSUFFICIENT_BUFFER, GetLastError());
    EXPECT_EQ(u"C:\\Setup\\setup.ex", std::u16string(buffer));
    EXPECT_EQ(4u, GetModuleFileNameW(nullptr, buffer, 4));
    EXPECT_EQ(u"C:\\", std::u16string(buffer));
}

TEST_F(StandIn, ProcessValuesAreDeterministicAfterResetAndSettable) {
    EXPECT_EQ(0x1234u, GetCurrentProcessId());
    EXPECT_EQ(0x5678u, GetCurrentThreadId());
    EXPECT_EQ(1000u, GetTickCount());
    EXPECT_EQ(nullptr, GetModuleHandleW(nullptr));
    host::SetProcessIds(0x10, 0x20);
    host::SetTickCount(7);
    host::SetSystemTime({0xAA, 0xBB});
    host::SetCommandLine(u"\"setup.exe\" /S");
    std::vector<BYTE> image = {'M', 'Z', 1, 2, 3};
    host::SetImage(image);
    FILETIME now = {};
    GetSystemTimeAsFileTime(&now);
    EXPECT_EQ(0x10u, GetCurrentProcessId());
    EXPECT_EQ(0x20u, GetCurrentThreadId());
    EXPECT_EQ(7u, GetTickCount());
    EXPECT_EQ(0xAAu, now.dwLowDateTime);
    EXPECT_EQ(0xBBu, now.dwHighDateTime);
    EXPECT_EQ(u"\"setup.exe\" /S", std::u16string(GetCommandLineW()));
    const BYTE* base = static_cast<const BYTE*>(GetModuleHandleW(nullptr));
    ASSERT_NE(nullptr, base);
    EXPECT_EQ(image, std::vector<BYTE>(base, base + image.size()));
}

TEST_F(StandIn, CurrentDirectoryIsRecordedOnlyWhenItExists) {
    EXPECT_EQ(u"", host::CurrentDirectory());
    EXPECT_FALSE(SetCurrentDirectoryW(W(Path("missing")).c_str()));
    EXPECT_RESULT(ERROR_FILE_NOT_FOUND, GetLastError());
    EXPECT_FALSE(SetCurrentDirectoryW(W(Path("missing/deeper")).c_str()));
    EXPECT_RESULT(ERROR_PATH_NOT_FOUND, GetLastError());
    EXPECT_EQ(u"", host::CurrentDirectory());
    EXPECT_TRUE(SetCurrentDirectoryW(W(dir).c_str()));
    EXPECT_EQ(W(dir), host::CurrentDirectory());
}

TEST_F(StandIn, UserFacingCallsAreRecorded) {
    EXPECT_EQ(1, MessageBoxA(nullptr, "text\n", "Loader", 0x00200010));
    EXPECT_TRUE(PostMessageW(reinterpret_cast<HWND>(0x40), WM_USER + 0x1000, 0, 5));
    Sleep(500);
    OutputDebugStringA("debug\n");
    const host::Records& r = host::GetRecords();
    ASSERT_EQ(1u, r.boxes.size());
    EXPECT_EQ("text\n", r.boxes[0].text);
    EXPECT_EQ("Loader", r.boxes[0].caption);
    EXPECT_EQ(0x00200010u, r.boxes[0].style);
    ASSERT_EQ(1u, r.posted.size());
    EXPECT_EQ(reinterpret_cast<HWND>(0x40), r.posted[0].window);
    EXPECT_EQ((UINT)0x1400, r.posted[0].message);
    EXPECT_EQ(5, r.posted[0].lParam);
    EXPECT_EQ(std::vector<DWORD>{500}, r.sleeps);
    EXPECT_EQ(std::vector<std::string>{"debug\n"}, r.debugOutput);
    host::Reset();
    EXPECT_TRUE(host::GetRecords().boxes.empty());
}

TEST_F(StandIn, HeapBlocksAreZeroedAndCounted) {
    HANDLE heap = GetProcessHeap();
    ASSERT_NE(nullptr, heap);
    unsigned char* block = static_cast<unsigned char*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, 100));
    ASSERT_NE(nullptr, block);
    EXPECT_EQ(std::vector<unsigned char>(100, 0), std::vector<unsigned char>(block, block + 100));
    EXPECT_EQ(blocks + 1, host::LiveHeapBlocks());
    int other = 0;
    EXPECT_FALSE(HeapFree(heap, 0, &other));
    EXPECT_RESULT(ERROR_INVALID_PARAMETER, GetLastError());
    EXPECT_TRUE(HeapFree(heap, 0, block));
    EXPECT_TRUE(HeapFree(heap, 0, nullptr));
}

UINT hookCode = 0;
int hookPipe = -1;

void ExitHookForTest(UINT code) {
    hookCode = code;
    ssize_t ignored = write(hookPipe, &hookCode, sizeof hookCode);
    (void)ignored;
}

TEST_F(StandIn, ExitProcessRunsTheHookAndEndsWithTheCode) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        hookPipe = fds[1];
        host::SetExitHook(ExitHookForTest);
        ExitProcess(249);
    }
    close(fds[1]);
    UINT reported = 0;
    EXPECT_EQ((ssize_t)sizeof reported, read(fds[0], &reported, sizeof reported));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(249, WEXITSTATUS(status));
    EXPECT_EQ(249u, reported);
}

TEST(HostText, Utf8AndUtf16ConvertBothWaysAndPathsUseSlashes) {
    std::string utf8 = "C:\\d\xC3\xA9j\xC3\xA0\\\xF0\x9F\x98\x80.txt";
    std::u16string wide = host::ToWide(utf8);
    EXPECT_EQ(std::u16string(u"C:\\d\u00E9j\u00E0\\\U0001F600.txt"), wide);
    EXPECT_EQ(utf8, host::ToUtf8(wide));
    EXPECT_EQ("C:/d\xC3\xA9j\xC3\xA0/\xF0\x9F\x98\x80.txt", host::detail::HostPath(wide.c_str()));
    EXPECT_EQ(u"a\uFFFDb", host::ToWide("a\xFF" "b"));
}

}  // namespace
