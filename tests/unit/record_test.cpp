// Tests of the install record over the stand-in: its text as written (the form that
// docs/format.md documents), the reader's refusal of every kind of damage as a table, and
// the atomic write, whose every failing step leaves the old record whole and no new file.
#include "runtime/record.h"

#include "base/heap.h"
#include "standin/host_seam.h"
#include "result_name.h"
#include "tests/support/test_files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace {

using testfiles::FileExists;
using testfiles::ReadFileText;
using testfiles::WriteFileText;

std::string Utf8(LPCWSTR text) {
    return text == nullptr ? "(null)" : host::ToUtf8(std::u16string(text));
}

// A record of every kind of line, in the caller's own blocks, as the installation fills it.
struct SampleRecord {
    std::u16string id = u"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";
    std::u16string name = u"Exämple Product";
    std::u16string publisher = u"Example Maker";
    std::u16string paths[3] = {u"readme.txt", u"docs\\data files\\big.bin", u"bin\\app.exe"};
    std::u16string folders[3] = {u"docs", u"docs\\data files", u"bin"};
    std::u16string links[2] = {u"Exämple Product\\Exämple.lnk", u"Exämple.lnk"};
    std::u16string key = u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";
    std::u16string valueNames[3] = {u"DisplayName", u"DisplayVersion", u"UninstallString"};
    RecordFile files[3];
    LPCWSTR folderList[3];
    RecordShortcut shortcuts[2];
    LPCWSTR values[3];
    RecordRegistryKey keys[1];
    Record record = {};

    SampleRecord() {
        ULONGLONG sizes[3] = {6, 1099511627776ull, 0};
        DWORD crcs[3] = {0x363A3020u, 0x5B6C0E5Eu, 0x00000000u};
        for (int i = 0; i < 3; ++i) {
            files[i] = {sizes[i], crcs[i], W(paths[i])};
            folderList[i] = W(folders[i]);
            values[i] = W(valueNames[i]);
        }
        shortcuts[0] = {SHORTCUT_PROGRAMS, W(links[0])};
        shortcuts[1] = {SHORTCUT_DESKTOP, W(links[1])};
        keys[0] = {REGISTRY_MACHINE, W(key), 3, values};
        record.productId = W(id);
        record.productName = W(name);
        WORD version[4] = {1, 2, 0, 65535};
        std::memcpy(record.productVersion, version, sizeof(version));
        record.publisher = W(publisher);
        record.scope = SCOPE_MACHINE;
        record.fileCount = 3;
        record.files = files;
        record.folderCount = 3;
        record.folders = folderList;
        record.shortcutCount = 2;
        record.shortcuts = shortcuts;
        record.registryKeyCount = 1;
        record.registryKeys = keys;
    }
    static LPCWSTR W(const std::u16string& text) {
        return reinterpret_cast<LPCWSTR>(text.c_str());
    }
};

const char SAMPLE_TEXT[] =
    "QEL-RECORD 1\n"
    "product-id {0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}\n"
    "product-name Exämple Product\n"
    "product-version 1.2.0.65535\n"
    "publisher Example Maker\n"
    "scope machine\n"
    "file-count 3\n"
    "file 6 363A3020 readme.txt\n"
    "file 1099511627776 5B6C0E5E docs\\data files\\big.bin\n"
    "file 0 00000000 bin\\app.exe\n"
    "folder-count 3\n"
    "folder docs\n"
    "folder docs\\data files\n"
    "folder bin\n"
    "shortcut-count 2\n"
    "shortcut programs Exämple Product\\Exämple.lnk\n"
    "shortcut desktop Exämple.lnk\n"
    "registry-count 1\n"
    "registry HKLM 3 Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}\n"
    "value DisplayName\n"
    "value DisplayVersion\n"
    "value UninstallString\n";

std::u16string PathIn(const std::string& folder, const char* name) {
    return host::ToWide(folder + "/" + name);
}

DWORD Parse(const std::string& text, Record* record) {
    return ParseRecord(reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size()), record);
}

TEST(InstallRecord, WritesTheDocumentedTextAndReadsItBack) {
    host::Reset();
    const unsigned blocks = host::LiveHeapBlocks();
    const std::string folder = testfiles::MakeTempDirectory("record");
    const std::u16string path = PathIn(folder, "install.qelrec");
    SampleRecord sample;
    ASSERT_RESULT(0, WriteRecord(reinterpret_cast<LPCWSTR>(path.c_str()), &sample.record));
    EXPECT_EQ(SAMPLE_TEXT, ReadFileText(folder + "/install.qelrec"));
    EXPECT_FALSE(FileExists(folder + "/install.qelrec.new"));

    Record read;
    ASSERT_RESULT(0, ReadRecord(reinterpret_cast<LPCWSTR>(path.c_str()), &read));
    EXPECT_EQ("{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}", Utf8(read.productId));
    EXPECT_EQ("Exämple Product", Utf8(read.productName));
    EXPECT_EQ(65535, read.productVersion[3]);
    EXPECT_EQ("Example Maker", Utf8(read.publisher));
    EXPECT_EQ(SCOPE_MACHINE, read.scope);
    ASSERT_EQ(3u, read.fileCount);
    EXPECT_EQ(1099511627776ull, read.files[1].size);
    EXPECT_EQ(0x5B6C0E5Eu, read.files[1].crc);
    EXPECT_EQ("docs\\data files\\big.bin", Utf8(read.files[1].path));
    ASSERT_EQ(3u, read.folderCount);
    EXPECT_EQ("docs\\data files", Utf8(read.folders[1]));
    ASSERT_EQ(2u, read.shortcutCount);
    EXPECT_EQ(SHORTCUT_DESKTOP, read.shortcuts[1].place);
    EXPECT_EQ("Exämple.lnk", Utf8(read.shortcuts[1].path));
    ASSERT_EQ(1u, read.registryKeyCount);
    EXPECT_EQ(REGISTRY_MACHINE, read.registryKeys[0].root);
    ASSERT_EQ(3u, read.registryKeys[0].valueCount);
    EXPECT_EQ("UninstallString", Utf8(read.registryKeys[0].values[2]));
    FreeRecord(&read);
    EXPECT_EQ(blocks, host::LiveHeapBlocks());
    EXPECT_EQ(0u, host::OpenHandleCount());
    std::filesystem::remove_all(folder);
}

// The example that docs/format.md gives is a record the reader takes.
TEST(InstallRecord, ReadsTheDocumentedExample) {
    const std::string doc = ReadFileText(QEL_FORMAT_DOC);
    size_t section = doc.find("## The install record");
    ASSERT_NE(std::string::npos, section);
    size_t begin = doc.find("```\n", section);
    ASSERT_NE(std::string::npos, begin);
    begin += 4;
    size_t end = doc.find("```", begin);
    ASSERT_NE(std::string::npos, end);
    host::Reset();
    Record read;
    ASSERT_RESULT(0, Parse(doc.substr(begin, end - begin), &read));
    EXPECT_EQ("Example Product", Utf8(read.productName));
    EXPECT_EQ(2u, read.fileCount);
    EXPECT_EQ(2u, read.shortcutCount);
    EXPECT_EQ(3u, read.registryKeys[0].valueCount);
    FreeRecord(&read);
}

TEST(InstallRecord, ReadsAUserRecordWithoutPublisherOrLists) {
    host::Reset();
    Record read;
    ASSERT_RESULT(0, Parse("QEL-RECORD 1\nproduct-id {00000000-0000-0000-0000-000000000000}\nproduct-name P\n"
                           "product-version 0.0.0.0\npublisher\nscope user\nfile-count 0\nfolder-count 0\n"
                           "shortcut-count 0\nregistry-count 0\n",
                           &read));
    EXPECT_EQ("", Utf8(read.publisher));
    EXPECT_EQ(SCOPE_USER, read.scope);
    EXPECT_EQ(0u, read.fileCount + read.folderCount + read.shortcutCount + read.registryKeyCount);
    FreeRecord(&read);

    // The writer gives the same text for an empty publisher and for none.
    SampleRecord sample;
    sample.record.publisher = nullptr;
    BYTE* bytes = nullptr;
    DWORD size = 0;
    ASSERT_RESULT(0, FormatRecord(&sample.record, &bytes, &size));
    EXPECT_NE(std::string::npos, std::string(reinterpret_cast<char*>(bytes), size).find("\npublisher\nscope machine\n"));
    FreeBlock(bytes);
}

struct DamageCase {
    const char* name;
    const char* find;     // replaced in the sample text (first occurrence)
    const char* replace;
};

class RecordDamageTest : public ::testing::TestWithParam<DamageCase> {};

TEST_P(RecordDamageTest, IsRefusedWhole) {
    const DamageCase& c = GetParam();
    host::Reset();
    const unsigned blocks = host::LiveHeapBlocks();
    std::string text = SAMPLE_TEXT;
    size_t at = text.find(c.find);
    ASSERT_NE(std::string::npos, at) << c.find;
    text.replace(at, std::strlen(c.find), c.replace);
    Record read;
    EXPECT_RESULT(ERROR_INVALID_DATA, Parse(text, &read));
    EXPECT_EQ(nullptr, read.text);
    EXPECT_EQ(blocks, host::LiveHeapBlocks());
}

INSTANTIATE_TEST_SUITE_P(Lines, RecordDamageTest, ::testing::ValuesIn(std::vector<DamageCase>{
    {"otherFormat", "QEL-RECORD 1\n", "QEL-MANIFEST 1\n"},
    {"laterVersion", "QEL-RECORD 1\n", "QEL-RECORD 2\n"},
    {"byteOrderMark", "QEL-RECORD 1\n", "\xEF\xBB\xBFQEL-RECORD 1\n"},
    {"carriageReturns", "QEL-RECORD 1\n", "QEL-RECORD 1\r\n"},
    {"lowerCaseGuid", "{0F1E2D3C-", "{0f1e2d3c-"},
    {"guidWithoutBraces", "product-id {0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}", "product-id 0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"},
    {"nameWithTab", "Exämple Product\n", "Exämple\tProduct\n"},
    {"emptyName", "product-name Exämple Product\n", "product-name \n"},
    {"threePartVersion", "1.2.0.65535", "1.2.0"},
    {"versionPartTooLarge", "1.2.0.65535", "1.2.0.65536"},
    {"publisherBlankOnly", "publisher Example Maker\n", "publisher \n"},
    {"unknownScope", "scope machine", "scope everyone"},
    {"moreFilesCounted", "file-count 3", "file-count 4"},
    {"fewerFilesCounted", "file-count 3", "file-count 2"},
    {"fileCountLeadingZero", "file-count 3", "file-count 03"},
    {"sizeLeadingZero", "file 6 ", "file 06 "},
    {"sizeTooLarge", "1099511627776", "18446744073709551616"},
    {"lowerCaseCrc", "5B6C0E5E", "5b6c0e5e"},
    {"parentPath", "file 0 00000000 bin\\app.exe", "file 0 00000000 ..\\app.exe"},
    {"drivePath", "file 0 00000000 bin\\app.exe", "file 0 00000000 C:\\app.exe"},
    {"rootedPath", "file 0 00000000 bin\\app.exe", "file 0 00000000 \\app.exe"},
    {"doubledSeparator", "file 0 00000000 bin\\app.exe", "file 0 00000000 bin\\\\app.exe"},
    {"forwardSlash", "file 0 00000000 bin\\app.exe", "file 0 00000000 bin/app.exe"},
    {"deviceName", "file 0 00000000 bin\\app.exe", "file 0 00000000 bin\\aux.txt"},
    {"controlCharacterInPath", "file 0 00000000 bin\\app.exe", "file 0 00000000 bin\\app\x1F.exe"},
    {"sameFileTwiceInOtherCase", "file 0 00000000 bin\\app.exe", "file 0 00000000 README.TXT"},
    {"fileWhereAFolderIs", "file 0 00000000 bin\\app.exe", "file 0 00000000 docs"},
    {"fileAboveAFile", "file 0 00000000 bin\\app.exe", "file 0 00000000 readme.txt\\x"},
    {"folderTwice", "folder bin\n", "folder DOCS\n"},
    {"unsafeFolder", "folder bin\n", "folder bin\\..\n"},
    {"folderBelowAFile", "folder bin\n", "folder readme.txt\\sub\n"},
    {"shortcutNotALink", "shortcut desktop Exämple.lnk", "shortcut desktop Exämple.exe"},
    {"shortcutOnlySuffix", "shortcut desktop Exämple.lnk", "shortcut desktop .lnk"},
    {"shortcutElsewhere", "shortcut desktop Exämple.lnk", "shortcut startup Exämple.lnk"},
    {"shortcutOutOfItsFolder", "shortcut desktop Exämple.lnk", "shortcut desktop ..\\Exämple.lnk"},
    {"shortcutAbsolute", "shortcut desktop Exämple.lnk", "shortcut desktop C:\\Exämple.lnk"},
    {"shortcutTwice", "shortcut desktop Exämple.lnk", "shortcut programs exämple Product\\Exämple.LNK"},
    {"otherRoot", "registry HKLM", "registry HKCR"},
    {"moreValuesCounted", "registry HKLM 3", "registry HKLM 4"},
    {"fewerValuesCounted", "registry HKLM 3", "registry HKLM 2"},
    {"emptyKeyPart", "CurrentVersion\\Uninstall", "CurrentVersion\\\\Uninstall"},
    {"rootedKey", "registry HKLM 3 Software", "registry HKLM 3 \\Software"},
    {"valueTwice", "value DisplayVersion\n", "value displayname\n"},
    {"valueWithControlCharacter", "value DisplayVersion\n", "value Display\x7FVersion\n"},
    {"emptyValueName", "value DisplayVersion\n", "value \n"},
    {"lineAfterTheEnd", "value UninstallString\n", "value UninstallString\nvalue X\n"},
    {"noFinalLineBreak", "value UninstallString\n", "value UninstallString"},
    {"overlongUtf8", "Exämple Product\n", "Ex\xC0\xA1mple Product\n"},
    {"linesOutOfOrder", "publisher Example Maker\nscope machine\n", "scope machine\npublisher Example Maker\n"},
}), [](const ::testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });

TEST(InstallRecord, RefusesEmptyAndOversizedText) {
    host::Reset();
    Record read;
    EXPECT_RESULT(ERROR_INVALID_DATA, Parse("", &read));
    const std::string folder = testfiles::MakeTempDirectory("record");
    WriteFileText(folder + "/install.qelrec", std::string(RECORD_SIZE_LIMIT + 1, 'x'));
    const std::u16string path = PathIn(folder, "install.qelrec");
    EXPECT_RESULT(ERROR_INVALID_DATA, ReadRecord(reinterpret_cast<LPCWSTR>(path.c_str()), &read));
    const std::u16string missing = PathIn(folder, "none.qelrec");
    EXPECT_RESULT(ERROR_FILE_NOT_FOUND, ReadRecord(reinterpret_cast<LPCWSTR>(missing.c_str()), &read));
    EXPECT_EQ(0u, host::OpenHandleCount());
    std::filesystem::remove_all(folder);
}

TEST(InstallRecord, WriterRefusesWhatItsReaderWouldRefuse) {
    host::Reset();
    const std::string folder = testfiles::MakeTempDirectory("record");
    const std::u16string path = PathIn(folder, "install.qelrec");
    SampleRecord sample;
    // A line break in a name would otherwise add a line of its own.
    std::u16string name = u"Product\nfile-count 0";
    sample.record.productName = SampleRecord::W(name);
    EXPECT_RESULT(ERROR_INVALID_DATA, WriteRecord(reinterpret_cast<LPCWSTR>(path.c_str()), &sample.record));
    SampleRecord twice;
    twice.files[2].path = twice.files[0].path;
    EXPECT_RESULT(ERROR_INVALID_DATA, WriteRecord(reinterpret_cast<LPCWSTR>(path.c_str()), &twice.record));
    SampleRecord badScope;
    badScope.record.scope = static_cast<InstallScope>(7);
    EXPECT_RESULT(ERROR_INVALID_DATA, WriteRecord(reinterpret_cast<LPCWSTR>(path.c_str()), &badScope.record));
    EXPECT_FALSE(FileExists(folder + "/install.qelrec"));
    EXPECT_FALSE(FileExists(folder + "/install.qelrec.new"));
    std::filesystem::remove_all(folder);
}

struct WriteFault {
    const char* name;
    host::Op op;
    unsigned nth;
    DWORD error;
    bool writeNothing;  // the first WriteFile succeeds with nothing written
    DWORD expected;
};

class RecordWriteFaultTest : public ::testing::TestWithParam<WriteFault> {};

TEST_P(RecordWriteFaultTest, LeavesTheOldRecordWhole) {
    const WriteFault& c = GetParam();
    host::Reset();
    const std::string folder = testfiles::MakeTempDirectory("record");
    const std::string old = "QEL-RECORD 1\nthe old record, as it was\n";
    WriteFileText(folder + "/install.qelrec", old);
    const std::u16string path = PathIn(folder, "install.qelrec");
    SampleRecord sample;
    if (c.writeNothing) {
        host::WriteNothingOnCall(1);
    } else {
        host::FailCall(c.op, c.nth, c.error);
    }
    EXPECT_RESULT(c.expected, WriteRecord(reinterpret_cast<LPCWSTR>(path.c_str()), &sample.record));
    EXPECT_EQ(old, ReadFileText(folder + "/install.qelrec"));
    EXPECT_FALSE(FileExists(folder + "/install.qelrec.new"));
    EXPECT_EQ(0u, host::OpenHandleCount());
    std::filesystem::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(Steps, RecordWriteFaultTest, ::testing::ValuesIn(std::vector<WriteFault>{
    {"create", host::Op::CreateFile, 1, ERROR_ACCESS_DENIED, false, ERROR_ACCESS_DENIED},
    {"write", host::Op::WriteFile, 1, ERROR_WRITE_FAULT, false, ERROR_WRITE_FAULT},
    {"writeTakesNothing", host::Op::WriteFile, 0, 0, true, ERROR_DISK_FULL},
    {"diskFullAsEndOfDisk", host::Op::WriteFile, 1, ERROR_HANDLE_DISK_FULL, false, ERROR_DISK_FULL},
    {"flush", host::Op::FlushFileBuffers, 1, ERROR_WRITE_FAULT, false, ERROR_WRITE_FAULT},
    {"move", host::Op::MoveFile, 1, ERROR_SHARING_VIOLATION, false, ERROR_SHARING_VIOLATION},
}), [](const ::testing::TestParamInfo<WriteFault>& info) { return std::string(info.param.name); });

TEST(InstallRecord, WritesInShortPiecesAndOverAStaleNewFile) {
    host::Reset();
    const std::string folder = testfiles::MakeTempDirectory("record");
    WriteFileText(folder + "/install.qelrec", "old");
    WriteFileText(folder + "/install.qelrec.new", "left by a run that was killed");
    host::LimitTransfer(host::Op::WriteFile, 7);
    const std::u16string path = PathIn(folder, "install.qelrec");
    SampleRecord sample;
    ASSERT_RESULT(0, WriteRecord(reinterpret_cast<LPCWSTR>(path.c_str()), &sample.record));
    EXPECT_EQ(SAMPLE_TEXT, ReadFileText(folder + "/install.qelrec"));
    EXPECT_FALSE(FileExists(folder + "/install.qelrec.new"));
    std::filesystem::remove_all(folder);
}

}  // namespace
