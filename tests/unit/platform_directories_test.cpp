// The stand-in's folders, renames and environment, which the standard runtime installs
// with: the codes Windows gives, attributes and times carried along a rename, and
// ExpandEnvironmentStringsW's sizes and unknown names. Also the CRC-32 the runtime checks.
#include "package/crc32.h"
#include "package_test_support.h"
#include "tests/support/test_files.h"

#include <sys/stat.h>

namespace {

std::u16string W(const std::string& path) {
    return host::ToWide(path);
}

// The pointer belongs to the string passed in. P(W(...)) works inside a call because the temporary
// lives until the full expression ends; keeping the pointer in a variable would leave it dangling.
LPCWSTR P(const std::u16string& text) {
    return reinterpret_cast<LPCWSTR>(text.c_str());
}

class StandInFolders : public packagetest::StandInTest {
protected:
    void Write(const std::string& path, const std::string& text) {
        testfiles::WriteFileBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
    }
};

TEST_F(StandInFolders, CreateAndRemoveGiveWindowsCodes) {
    const std::u16string folder = W(Path("a"));
    EXPECT_TRUE(CreateDirectoryW(P(folder), nullptr));
    EXPECT_FALSE(CreateDirectoryW(P(folder), nullptr));
    EXPECT_RESULT(ERROR_ALREADY_EXISTS, GetLastError());
    // Here the parent is missing, which gives ERROR_PATH_NOT_FOUND; below, removing a folder whose
    // parent exists but which is itself missing gives ERROR_FILE_NOT_FOUND.
    EXPECT_FALSE(CreateDirectoryW(P(W(Path("missing/b"))), nullptr));
    EXPECT_RESULT(ERROR_PATH_NOT_FOUND, GetLastError());
    Write(Path("a/file"), "x");
    EXPECT_FALSE(RemoveDirectoryW(P(folder)));
    EXPECT_RESULT(ERROR_DIR_NOT_EMPTY, GetLastError());
    EXPECT_FALSE(RemoveDirectoryW(P(W(Path("a/file")))));
    EXPECT_RESULT(ERROR_DIRECTORY, GetLastError());
    EXPECT_FALSE(RemoveDirectoryW(P(W(Path("nothing")))));
    EXPECT_RESULT(ERROR_FILE_NOT_FOUND, GetLastError());
    // The folder must be empty before the last removal can succeed, so the file goes first.
    ASSERT_TRUE(DeleteFileW(P(W(Path("a/file")))));
    EXPECT_TRUE(RemoveDirectoryW(P(folder)));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, host::Attributes(Path("a")));
}

TEST_F(StandInFolders, ARenameCarriesAttributesAndTimeAndReplacesOnlyWhenAsked) {
    Write(Path("old"), "old");
    host::SetAttributes(Path("old"), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
    HANDLE handle = CreateFileW(P(W(Path("new"))), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                nullptr);
    const FILETIME time = {0x12345678u, 0x01D00000u};
    // The null pointers leave the creation and access times alone. This write time marks the file,
    // so that it can be recognised after it has replaced another.
    SetFileTime(handle, nullptr, nullptr, &time);
    CloseHandle(handle);

    ASSERT_TRUE(MoveFileExW(P(W(Path("old"))), P(W(Path("aside"))), 0));
    EXPECT_EQ(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN, host::Attributes(Path("aside")));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, host::Attributes(Path("old")));

    // Both names exist now and aside is still read-only: without the replace flag the existing
    // name decides the code, with it the read-only attribute does.
    EXPECT_FALSE(MoveFileExW(P(W(Path("new"))), P(W(Path("aside"))), 0));
    EXPECT_RESULT(ERROR_ALREADY_EXISTS, GetLastError());
    EXPECT_FALSE(MoveFileExW(P(W(Path("new"))), P(W(Path("aside"))), MOVEFILE_REPLACE_EXISTING))
        << "a read-only target is not replaced";
    EXPECT_RESULT(ERROR_ACCESS_DENIED, GetLastError());
    ASSERT_TRUE(MoveFileExW(P(W(Path("aside"))), P(W(Path("old"))), 0)) << "a read-only source moves";
    // Replaces the attributes that came back with the rename, read-only among them, so that the
    // next move may overwrite this file.
    host::SetAttributes(Path("old"), FILE_ATTRIBUTE_ARCHIVE);
    ASSERT_TRUE(MoveFileExW(P(W(Path("new"))), P(W(Path("old"))), MOVEFILE_REPLACE_EXISTING));
    // The time set on new is now found under old, which shows that the moved file took the place
    // of the target and kept its own time.
    const FILETIME moved = host::LastWriteTime(Path("old"));
    EXPECT_EQ(time.dwLowDateTime, moved.dwLowDateTime);
    EXPECT_EQ(time.dwHighDateTime, moved.dwHighDateTime);

    EXPECT_FALSE(MoveFileExW(P(W(Path("gone"))), P(W(Path("x"))), 0));
    EXPECT_RESULT(ERROR_FILE_NOT_FOUND, GetLastError());
    // A rename needs delete access to the source, which a handle opened with FILE_SHARE_READ alone
    // denies to others.
    handle = CreateFileW(P(W(Path("old"))), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_FALSE(MoveFileExW(P(W(Path("old"))), P(W(Path("x"))), 0)) << "open without delete sharing";
    EXPECT_RESULT(ERROR_SHARING_VIOLATION, GetLastError());
    // Must be closed before the test ends, because the fixture's TearDown compares the count of
    // open handles with the one from SetUp.
    CloseHandle(handle);
}

struct ExpandCase {
    const char* name;
    const char* text;
    const char* expanded;
};

class StandInExpand : public ::testing::TestWithParam<ExpandCase> {};

TEST_P(StandInExpand, ReplacesKnownNamesAndKeepsTheRest) {
    // This fixture doesn't derive from StandInTest, so the test resets the shared environment
    // itself, before and after, to keep its values from reaching other tests.
    host::Reset();
    host::SetEnvironmentValue(u"ProgramFiles", u"C:\\Program Files");
    host::SetEnvironmentValue(u"EMPTY", u"");
    const std::u16string text = W(GetParam().text);
    // A null buffer of size 0 asks for the length in characters, terminator included: for C:\x
    // that is 5.
    const DWORD needed = ExpandEnvironmentStringsW(P(text), nullptr, 0);
    // Filled with # so that a terminator which was never written shows in the last check.
    std::u16string out(needed, u'#');
    EXPECT_EQ(needed, ExpandEnvironmentStringsW(P(text), reinterpret_cast<LPWSTR>(&out[0]), needed));
    EXPECT_EQ(GetParam().expanded, host::ToUtf8(out.substr(0, needed - 1)));
    EXPECT_EQ(u'\0', out[needed - 1]);
    host::Reset();
}

// An unknown name keeps its opening percent, and its closing one may open the next name: in
// %NOPE%ProgramFiles% the second percent starts %ProgramFiles%, leaving %NOPE before the value. In
// the last case " of " is an unknown name, and the percent after it has no partner, so the text
// stays whole.
INSTANTIATE_TEST_SUITE_P(Cases, StandInExpand, ::testing::ValuesIn(std::vector<ExpandCase>{
    {"plain", "C:\\x", "C:\\x"},
    {"known", "%ProgramFiles%\\P", "C:\\Program Files\\P"},
    {"anyCase", "%PROGRAMFILES%\\P", "C:\\Program Files\\P"},
    {"unknownStays", "%NOPE%\\P", "%NOPE%\\P"},
    {"unknownThenKnown", "%NOPE%ProgramFiles%", "%NOPEC:\\Program Files"},
    {"empty", "a%EMPTY%b", "ab"},
    {"lonePercent", "50% of %ProgramFiles", "50% of %ProgramFiles"},
}), [](const ::testing::TestParamInfo<ExpandCase>& info) { return std::string(info.param.name); });

TEST(StandInExpandSize, AShortBufferGetsTheSizeAndNoText) {
    host::Reset();
    host::SetEnvironmentValue(u"A", u"abcdef");
    WCHAR buffer[4] = {'x', 'x', 'x', 'x'};
    // The value's 6 characters and the terminator make 7, more than the 4 that fit, so the return
    // value exceeds the size passed in; that is how a caller tells failure from success.
    EXPECT_EQ(7u, ExpandEnvironmentStringsW(reinterpret_cast<LPCWSTR>(u"%A%"), buffer, 4));
    EXPECT_EQ(u'x', buffer[0]);
    host::Reset();
}

TEST(Crc32, GivesTheCheckValueInOnePieceOrMany) {
    const char* text = "123456789";
    EXPECT_EQ(0xCBF43926u, UpdateCrc32(CRC32_INITIAL, reinterpret_cast<const BYTE*>(text), 9));
    DWORD crc = CRC32_INITIAL;
    // Each result is passed in as the next start value, so what UpdateCrc32 returns is both the
    // finished checksum and the state to go on from; callers need no closing step.
    for (int i = 0; i < 9; ++i) crc = UpdateCrc32(crc, reinterpret_cast<const BYTE*>(text + i), 1);
    EXPECT_EQ(0xCBF43926u, crc);
    // A null pointer is allowed with a length of 0, and the checksum of no bytes is 0.
    EXPECT_EQ(0u, UpdateCrc32(CRC32_INITIAL, nullptr, 0));
}

}  // namespace
