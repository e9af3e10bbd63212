// The reader session over packages made by the writer: validation of the package's start,
// the walk over entries, skipping and extracting in chunks, the progress messages in their
// order, what the follower is told and its stop, and every failure with what it leaves
// behind.
#include "package/reader.h"

#include "writer/package_writer.h"
#include "package_test_support.h"

#include <cstring>
#include <functional>

namespace {

using testfiles::FileExists;
using packagetest::NoiseData;
using testfiles::ReadFileBytes;
using packagetest::SampleData;
using testfiles::WriteFileBytes;

const DWORD ERROR_INJECTED = ERROR_SHARING_VIOLATION;

writer::Entry MakeEntry(DWORD idLow, DWORD idHigh, std::vector<uint8_t> data, DWORD attributes = 0) {
    writer::Entry entry;
    entry.id = {idLow, idHigh};
    entry.data = std::move(data);
    entry.lastWriteTime = {0x89ABCDEFu, 0x01D20000u + idLow % 256};
    entry.creationTime = {1, 2};
    entry.attributes = attributes;
    return entry;
}

// The progress callback's record: when it ran (as the number of messages posted by then)
// and what it answers, call by call (1 once the script is used up).
struct CallbackScript {
    std::vector<size_t> calledAt;
    std::vector<LONG> answers;
};
CallbackScript* script = nullptr;

LONG RecordingCallback() {
    size_t call = script->calledAt.size();
    script->calledAt.push_back(host::GetRecords().posted.size());
    return call < script->answers.size() ? script->answers[call] : 1;
}

HWND const TARGET_WINDOW = reinterpret_cast<HWND>(static_cast<uintptr_t>(0x4242));

struct Message {
    UINT message;
    LPARAM lParam;
};

class ReaderTest : public packagetest::StandInTest {
protected:
    void SetUp() override {
        StandInTest::SetUp();
        script = &script_;
    }
    void TearDown() override {
        if (reader_ != nullptr) {
            DestroyPackageReader(reader_);
            reader_ = nullptr;
        }
        script = nullptr;
        StandInTest::TearDown();
    }

    // Writes a package file, the package after `prefix` bytes of other content.
    std::u16string WritePackageFile(const std::vector<writer::Entry>& entries,
                                    const writer::PackageOptions& options = {},
                                    writer::Damage damage = writer::Damage::None,
                                    size_t prefix = 0, const std::string& name = "package") {
        std::vector<uint8_t> package;
        std::string error;
        EXPECT_TRUE(writer::WritePackage(entries, options, package, error, damage)) << error;
        std::vector<uint8_t> file(prefix, 0xCC);
        file.insert(file.end(), package.begin(), package.end());
        WriteFileBytes(Path(name), file);
        return WidePath(name);
    }

    void Open(const std::u16string& path, DWORD offset = 0) {
        reader_ = CreatePackageReader();
        ASSERT_NE(nullptr, reader_);
        ASSERT_RESULT(0, OpenPackage(reader_, path.c_str(), offset));
    }

    void WatchProgress(LONG (*callback)() = RecordingCallback) {
        reader_->progress.window = TARGET_WINDOW;
        reader_->progress.callback = callback;
    }

    static std::vector<Message> Posted() {
        std::vector<Message> messages;
        for (const host::PostedMessage& posted : host::GetRecords().posted) {
            EXPECT_EQ(TARGET_WINDOW, posted.window);
            EXPECT_EQ(0u, posted.wParam);
            messages.push_back({posted.message, posted.lParam});
        }
        return messages;
    }

    PackageReader* reader_ = nullptr;
    CallbackScript script_;
};

bool IsOpen(const PackageReader* reader) {
    return reader->decoder != nullptr && reader->input.handle != INVALID_HANDLE_VALUE;
}

bool IsClosed(const PackageReader* reader) {
    return reader->decoder == nullptr && reader->input.handle == INVALID_HANDLE_VALUE &&
           reader->input.start == nullptr && reader->input.cursor == nullptr &&
           reader->input.fill == nullptr && reader->input.end == nullptr;
}

TEST_F(ReaderTest, NewReaderIsEmptyWithoutAFile) {
    reader_ = CreatePackageReader();
    ASSERT_NE(nullptr, reader_);
    EXPECT_TRUE(IsClosed(reader_));
    EXPECT_EQ(nullptr, reader_->progress.window);
    EXPECT_EQ(nullptr, reader_->progress.callback);
    EXPECT_EQ(nullptr, reader_->follower.entryBegins);
    EXPECT_EQ(nullptr, reader_->follower.chunk);
    EXPECT_EQ(nullptr, reader_->follower.entryEnds);
}

TEST_F(ReaderTest, NoReaderWithoutMemory) {
    host::FailCall(host::Op::HeapAlloc, 1, 0);
    EXPECT_EQ(nullptr, CreatePackageReader());
}

// OpenPackage: the package's start, tested in order; each failure leaves the reader closed.
struct OpenCase {
    const char* name;
    writer::Damage damage;
    uint32_t flags;
    int propertiesByte;  // -1: as written
    size_t prefix;
    DWORD offset;
    DWORD result;
};

class OpenTest : public ReaderTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenTest, ValidatesTheStart) {
    const OpenCase& c = GetParam();
    writer::PackageOptions options;
    options.flags = c.flags;
    std::u16string path = WritePackageFile({MakeEntry(1, 2, SampleData(100))}, options, c.damage, c.prefix);
    if (c.propertiesByte >= 0) {
        std::vector<uint8_t> file = ReadFileBytes(Path("package"));
        file[c.prefix + PACKAGE_HEADER_SIZE + CHECK_PAIR_SIZE] = static_cast<uint8_t>(c.propertiesByte);
        WriteFileBytes(Path("package"), file);
    }
    reader_ = CreatePackageReader();
    ASSERT_NE(nullptr, reader_);
    EXPECT_RESULT(c.result, OpenPackage(reader_, path.c_str(), c.offset));
    if (c.result == 0) {
        EXPECT_TRUE(IsOpen(reader_));
        EXPECT_EQ(PACKAGE_MAGIC, reader_->header.magic);
        EXPECT_EQ(c.flags, reader_->header.flags);
        EXPECT_EQ(DECODER_NOT_STARTED, reader_->decoder->remainLength);
        EntryHeader header;
        EXPECT_RESULT(0, ReadEntryHeader(reader_, &header));
        EXPECT_EQ(1u, header.idLow);
    } else {
        EXPECT_TRUE(IsClosed(reader_));
    }
}

using writer::Damage;
INSTANTIATE_TEST_SUITE_P(
    Packages, OpenTest,
    ::testing::Values(
        OpenCase{"Plain", Damage::None, 0, -1, 0, 0, 0},
        OpenCase{"AtAnOffset", Damage::None, 0, -1, 0x400, 0x400, 0},
        OpenCase{"HoldingCheckPairIgnoresTheEncryptedFlag", Damage::None, PACKAGE_FLAG_ENCRYPTED, -1, 0, 0, 0},
        OpenCase{"OtherFlagBitsAreIgnored", Damage::None, 0xFFFFFFFEu, -1, 0, 0, 0},
        OpenCase{"WrongMagic", Damage::WrongMagic, 0, -1, 0, 0, ERROR_INVALID_DATA},
        OpenCase{"WrongVersion", Damage::WrongVersion, 0, -1, 0, 0, ERROR_INVALID_DATA},
        OpenCase{"FailingCheckPair", Damage::FailingCheckPair, 0, -1, 0, 0, ERROR_INVALID_DATA},
        OpenCase{"FailingCheckPairOfAnEncryptedPackage", Damage::FailingCheckPair, PACKAGE_FLAG_ENCRYPTED, -1, 0, 0, ERROR_DECRYPTION_FAILED},
        OpenCase{"FailingCheckPairWithOtherFlagBits", Damage::FailingCheckPair, 0xFFFFFFFEu, -1, 0, 0, ERROR_INVALID_DATA},
        OpenCase{"PropertiesByte225", Damage::PropertiesByte225, 0, -1, 0, 0, ERROR_DLL_INIT_FAILED},
        OpenCase{"PropertiesByte224", Damage::None, 0, 224, 0, 0, ERROR_DLL_INIT_FAILED},
        OpenCase{"LcPlusLpAboveFour", Damage::None, 0, (0 * 5 + 1) * 9 + 4, 0, 0, ERROR_DLL_INIT_FAILED},
        OpenCase{"CutInsideTheStart", Damage::CutInStart, 0, -1, 0, 0, ERROR_HANDLE_EOF},
        OpenCase{"OffsetBeyondTheEnd", Damage::None, 0, -1, 0, 0x100000, ERROR_HANDLE_EOF},
        OpenCase{"OffsetIntoOtherContent", Damage::None, 0, -1, 0x400, 0x200, ERROR_INVALID_DATA}),
    [](const ::testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.name); });

TEST_F(ReaderTest, OpenChecksTheVersionOnlyAfterTheMagic) {
    // Both halves of the version are compared; the magic comes first.
    std::vector<uint8_t> package;
    std::string error;
    ASSERT_TRUE(writer::WritePackage({}, {}, package, error));
    for (DWORD version : {0x0009003Eu, 0x0008003Du, 0x000A0000u, 0u}) {
        std::vector<uint8_t> changed = package;
        std::memcpy(&changed[offsetof(PackageHeader, formatVersion)], &version, 4);
        WriteFileBytes(Path("package"), changed);
        reader_ = CreatePackageReader();
        EXPECT_RESULT(ERROR_INVALID_DATA, OpenPackage(reader_, WidePath("package").c_str(), 0));
        DestroyPackageReader(reader_);
        reader_ = nullptr;
    }
}

TEST_F(ReaderTest, OffsetZeroMakesNoPositioningCall) {
    Open(WritePackageFile({MakeEntry(1, 2, {})}));
    EXPECT_EQ(0u, host::CallCount(host::Op::SetFilePointer));
}

TEST_F(ReaderTest, OpenSharesThePackageForReading) {
    // Another reader may hold the file open at the same time; a writer may not.
    std::u16string path = WritePackageFile({MakeEntry(1, 2, {})});
    Open(path);
    HANDLE second = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(INVALID_HANDLE_VALUE, second);
    if (second != INVALID_HANDLE_VALUE) {
        CloseHandle(second);
    }
}

// System calls that fail while the package is opened: their code is the result.
struct OpenFaultCase {
    const char* name;
    host::Op op;
    unsigned nth;
    DWORD offset;
};

class OpenFaultTest : public ReaderTest, public ::testing::WithParamInterface<OpenFaultCase> {};

TEST_P(OpenFaultTest, PassesTheSystemErrorOnAndClosesEverything) {
    const OpenFaultCase& c = GetParam();
    std::u16string path = WritePackageFile({MakeEntry(1, 2, {})}, {}, Damage::None, c.offset);
    reader_ = CreatePackageReader();
    host::FailCall(c.op, c.nth, ERROR_INJECTED);
    EXPECT_RESULT(ERROR_INJECTED, OpenPackage(reader_, path.c_str(), c.offset));
    EXPECT_TRUE(IsClosed(reader_));
}

INSTANTIATE_TEST_SUITE_P(
    Calls, OpenFaultTest,
    ::testing::Values(OpenFaultCase{"CreateFile", host::Op::CreateFile, 1, 0},
                      OpenFaultCase{"SetFilePointer", host::Op::SetFilePointer, 1, 0x200},
                      OpenFaultCase{"FirstRead", host::Op::ReadFile, 1, 0}),
    [](const ::testing::TestParamInfo<OpenFaultCase>& info) { return std::string(info.param.name); });

TEST_F(ReaderTest, MissingPackageFileIsTheSystemsError) {
    reader_ = CreatePackageReader();
    EXPECT_RESULT(ERROR_FILE_NOT_FOUND, OpenPackage(reader_, WidePath("nothing-here").c_str(), 0));
    EXPECT_TRUE(IsClosed(reader_));
}

TEST_F(ReaderTest, EveryFailedAllocationOfOpenIsOutOfMemoryAndClosesEverything) {
    std::u16string path = WritePackageFile({MakeEntry(1, 2, {})});
    reader_ = CreatePackageReader();
    unsigned before = host::CallCount(host::Op::HeapAlloc);
    ASSERT_RESULT(0, OpenPackage(reader_, path.c_str(), 0));
    unsigned allocations = host::CallCount(host::Op::HeapAlloc) - before;
    ASSERT_GE(allocations, 3u);  // window buffer, decoder record, liblzma's memory
    for (unsigned nth = 1; nth <= allocations; ++nth) {
        SCOPED_TRACE("allocation " + std::to_string(nth));
        ClosePackageReader(reader_);
        host::Reset();
        host::FailCall(host::Op::HeapAlloc, nth, 0);
        EXPECT_RESULT(ERROR_NOT_ENOUGH_MEMORY, OpenPackage(reader_, path.c_str(), 0));
        EXPECT_TRUE(IsClosed(reader_));
    }
}

TEST_F(ReaderTest, NullArgumentsAreRefused) {
    EXPECT_RESULT(ERROR_INVALID_PARAMETER, OpenPackage(nullptr, u"x", 0));
    EntryHeader header;
    std::memset(&header, 0xAB, sizeof header);
    EXPECT_RESULT(ERROR_INVALID_PARAMETER, ReadEntryHeader(nullptr, &header));
    EntryHeader zero = {};
    EXPECT_EQ(0, std::memcmp(&header, &zero, sizeof header)) << "the buffer is zero-filled";
    EXPECT_RESULT(ERROR_INVALID_PARAMETER, FindEntry(nullptr, &header, 1, 2));
    EXPECT_RESULT(ERROR_INVALID_PARAMETER, SkipEntryData(nullptr, &header));
    EXPECT_RESULT(ERROR_INVALID_PARAMETER, ExtractEntryData(nullptr, &header, u"x"));
    EXPECT_RESULT(ERROR_INVALID_PARAMETER, ClosePackageReader(nullptr));
    EXPECT_RESULT(ERROR_INVALID_PARAMETER, DestroyPackageReader(nullptr));

    reader_ = CreatePackageReader();
    WatchProgress();
    EXPECT_RESULT(ERROR_INVALID_PARAMETER, ReadEntryHeader(reader_, nullptr));
    EXPECT_RESULT(ERROR_INVALID_PARAMETER, ExtractEntryData(reader_, nullptr, u"x"));
    EXPECT_RESULT(ERROR_INVALID_PARAMETER, OpenPackage(reader_, nullptr, 0));
    EXPECT_TRUE(host::GetRecords().posted.empty());
    EXPECT_TRUE(script_.calledAt.empty());
}

TEST_F(ReaderTest, CloseIsSafeOnAClosedReader) {
    Open(WritePackageFile({MakeEntry(1, 2, {})}));
    EXPECT_RESULT(0, ClosePackageReader(reader_));
    EXPECT_TRUE(IsClosed(reader_));
    EXPECT_RESULT(0, ClosePackageReader(reader_));
    EXPECT_TRUE(IsClosed(reader_));
}

// The walk: headers in order, the first of equal ids, and the end of the stream.
class WalkTest : public ReaderTest {
protected:
    void SetUp() override {
        ReaderTest::SetUp();
        entries_ = {MakeEntry(10, 1, SampleData(10)),
                    MakeEntry(20, 1, SampleData(100000, 2)),
                    MakeEntry(30, 1, {}),
                    MakeEntry(20, 2, SampleData(65536, 3)),
                    MakeEntry(20, 1, SampleData(50, 4)),
                    MakeEntry(ENTRY_ID_RUNTIME_LIBRARY.idLow, ENTRY_ID_RUNTIME_LIBRARY.idHigh, SampleData(3000, 5), 5)};
        Open(WritePackageFile(entries_));
    }
    std::vector<writer::Entry> entries_;
};

TEST_F(WalkTest, ReadsEveryHeaderInOrderAndThenTheEnd) {
    for (const writer::Entry& entry : entries_) {
        EntryHeader header;
        ASSERT_RESULT(0, ReadEntryHeader(reader_, &header));
        EXPECT_EQ(ENTRY_MAGIC, header.magic);
        EXPECT_EQ(entry.id.idLow, header.idLow);
        EXPECT_EQ(entry.id.idHigh, header.idHigh);
        EXPECT_EQ(entry.data.size(), header.size);
        EXPECT_EQ(entry.lastWriteTime.dwLowDateTime, header.lastWriteTime.dwLowDateTime);
        EXPECT_EQ(entry.attributes, header.attributes);
        ASSERT_RESULT(0, SkipEntryData(reader_, &header));
    }
    for (int i = 0; i < 3; ++i) {
        EntryHeader header;
        EXPECT_RESULT(ERROR_READ_FAULT, ReadEntryHeader(reader_, &header));
    }
}

struct FindCase {
    const char* name;
    DWORD idLow, idHigh;
    DWORD result;
    size_t expectedIndex;  // into the walk's entries
};

class FindTest : public WalkTest, public ::testing::WithParamInterface<FindCase> {};

TEST_P(FindTest, FindsTheFirstEntryWithBothWordsEqual) {
    const FindCase& c = GetParam();
    EntryHeader header;
    ASSERT_RESULT(c.result, FindEntry(reader_, &header, c.idLow, c.idHigh));
    if (c.result != 0) {
        return;
    }
    const writer::Entry& entry = entries_[c.expectedIndex];
    EXPECT_EQ(entry.data.size(), header.size);
    ASSERT_RESULT(0, ExtractEntryData(reader_, &header, WidePath("out").c_str()));
    EXPECT_TRUE(ReadFileBytes(Path("out")) == entry.data);
}

INSTANTIATE_TEST_SUITE_P(
    Ids, FindTest,
    ::testing::Values(FindCase{"First", 10, 1, 0, 0},
                      FindCase{"FirstOfTwoEqualIds", 20, 1, 0, 1},
                      FindCase{"HighWordDecides", 20, 2, 0, 3},
                      FindCase{"EmptyEntry", 30, 1, 0, 2},
                      FindCase{"Last", 0xFFFF000Fu, 0xFFFFFFFFu, 0, 5},
                      FindCase{"LowWordMatchesOnly", 10, 2, ERROR_READ_FAULT, 0},
                      FindCase{"HighWordMatchesOnly", 11, 1, ERROR_READ_FAULT, 0},
                      FindCase{"Missing", 0, 0, ERROR_READ_FAULT, 0}),
    [](const ::testing::TestParamInfo<FindCase>& info) { return std::string(info.param.name); });

TEST_F(ReaderTest, PackageWithoutEntriesEndsAtOnce) {
    Open(WritePackageFile({}));
    EntryHeader header;
    EXPECT_RESULT(ERROR_READ_FAULT, ReadEntryHeader(reader_, &header));
}

TEST_F(ReaderTest, WrongEntryMagicIsInvalidData) {
    writer::Entry entry = MakeEntry(1, 2, SampleData(10));
    entry.magic = PACKAGE_MAGIC;
    Open(WritePackageFile({entry}));
    EntryHeader header;
    EXPECT_RESULT(ERROR_INVALID_DATA, ReadEntryHeader(reader_, &header));
}

// Extraction of entries of many sizes: the file's content, its time and attributes, and
// the messages, one PKM_PROGRESS per chunk.
struct ExtractCase {
    const char* name;
    size_t size;
    std::vector<LPARAM> chunks;
};

class ExtractTest : public ReaderTest, public ::testing::WithParamInterface<ExtractCase> {};

TEST_P(ExtractTest, WritesTheDataInChunksAndSetsTimeAndAttributes) {
    const ExtractCase& c = GetParam();
    writer::Entry entry = MakeEntry(7, 8, SampleData(c.size, 9), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM);
    Open(WritePackageFile({entry, MakeEntry(9, 9, SampleData(10))}));
    WatchProgress();
    EntryHeader header;
    ASSERT_RESULT(0, ReadEntryHeader(reader_, &header));
    std::u16string out = WidePath("out");
    ASSERT_RESULT(0, ExtractEntryData(reader_, &header, out.c_str()));

    EXPECT_TRUE(ReadFileBytes(Path("out")) == entry.data);
    EXPECT_EQ(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM, host::Attributes(Path("out")));
    FILETIME time = host::LastWriteTime(Path("out"));
    EXPECT_EQ(entry.lastWriteTime.dwLowDateTime, time.dwLowDateTime);
    EXPECT_EQ(entry.lastWriteTime.dwHighDateTime, time.dwHighDateTime);

    std::vector<Message> posted = Posted();
    ASSERT_EQ(3 + c.chunks.size(), posted.size());
    EXPECT_EQ(PKM_ITEM_NAME, posted[0].message);
    EXPECT_EQ(reinterpret_cast<LPARAM>(out.c_str()), posted[0].lParam);
    EXPECT_EQ(PKM_ITEM_SIZE, posted[1].message);
    EXPECT_EQ(reinterpret_cast<LPARAM>(&header.size), posted[1].lParam);
    for (size_t i = 0; i < c.chunks.size(); ++i) {
        EXPECT_EQ(PKM_PROGRESS, posted[2 + i].message);
        EXPECT_EQ(c.chunks[i], posted[2 + i].lParam);
    }
    EXPECT_EQ(PKM_DONE, posted.back().message);
    EXPECT_RESULT(0, posted.back().lParam);

    // The stream stands at the next entry.
    ASSERT_RESULT(0, ReadEntryHeader(reader_, &header));
    EXPECT_EQ(9u, header.idLow);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, ExtractTest,
    ::testing::Values(ExtractCase{"Empty", 0, {}},
                      ExtractCase{"OneByte", 1, {1}},
                      ExtractCase{"OneShortOfAChunk", 65535, {65535}},
                      ExtractCase{"OneChunk", 65536, {65536}},
                      ExtractCase{"OneMore", 65537, {65536, 1}},
                      ExtractCase{"TwoChunksExactly", 131072, {65536, 65536}},
                      ExtractCase{"Several", 200000, {65536, 65536, 65536, 3392}}),
    [](const ::testing::TestParamInfo<ExtractCase>& info) { return std::string(info.param.name); });

TEST_F(ReaderTest, SkipPostsTheSameMessagesWithDashes) {
    Open(WritePackageFile({MakeEntry(1, 1, SampleData(70000)), MakeEntry(2, 1, {})}));
    WatchProgress();
    EntryHeader header;
    ASSERT_RESULT(0, ReadEntryHeader(reader_, &header));
    ASSERT_RESULT(0, SkipEntryData(reader_, &header));
    ASSERT_RESULT(0, ReadEntryHeader(reader_, &header));
    ASSERT_RESULT(0, SkipEntryData(reader_, &header));
    std::vector<Message> posted = Posted();
    ASSERT_EQ(8u, posted.size());
    EXPECT_EQ(PKM_ITEM_NAME, posted[0].message);
    EXPECT_EQ(std::u16string(u"---"), reinterpret_cast<const char16_t*>(posted[0].lParam));
    EXPECT_EQ(PKM_ITEM_SIZE, posted[1].message);
    EXPECT_EQ(PKM_PROGRESS, posted[2].message);
    EXPECT_EQ(65536, posted[2].lParam);
    EXPECT_EQ(PKM_PROGRESS, posted[3].message);
    EXPECT_EQ(70000 - 65536, posted[3].lParam);
    EXPECT_EQ(PKM_DONE, posted[4].message);
    EXPECT_RESULT(0, posted[4].lParam);
    // The empty entry: name, size and done, no progress.
    EXPECT_EQ(PKM_ITEM_NAME, posted[5].message);
    EXPECT_EQ(std::u16string(u"---"), reinterpret_cast<const char16_t*>(posted[5].lParam));
    EXPECT_EQ(PKM_ITEM_SIZE, posted[6].message);
    EXPECT_EQ(PKM_DONE, posted[7].message);
    EXPECT_RESULT(0, posted[7].lParam);
}

TEST_F(ReaderTest, MessagesAndCallbacksComeInTheDocumentedOrder) {
    Open(WritePackageFile({MakeEntry(1, 1, SampleData(10)), MakeEntry(2, 1, SampleData(100000))}));
    WatchProgress();
    EntryHeader header;
    ASSERT_RESULT(0, FindEntry(reader_, &header, 2, 1));
    std::u16string out = WidePath("out");
    ASSERT_RESULT(0, ExtractEntryData(reader_, &header, out.c_str()));

    std::vector<Message> posted = Posted();
    const UINT expected[] = {PKM_ITEM_NAME, PKM_ITEM_SIZE, PKM_PROGRESS, PKM_DONE,
                             PKM_ITEM_NAME, PKM_ITEM_SIZE, PKM_PROGRESS, PKM_PROGRESS, PKM_DONE};
    ASSERT_EQ(sizeof expected / sizeof expected[0], posted.size());
    for (size_t i = 0; i < posted.size(); ++i) {
        EXPECT_EQ(expected[i], posted[i].message) << "message " << i;
    }
    EXPECT_EQ(std::u16string(u"---"), reinterpret_cast<const char16_t*>(posted[0].lParam));
    EXPECT_EQ(10, posted[2].lParam);
    EXPECT_RESULT(0, posted[3].lParam);
    EXPECT_EQ(reinterpret_cast<LPARAM>(out.c_str()), posted[4].lParam);
    EXPECT_EQ(reinterpret_cast<LPARAM>(&header.size), posted[5].lParam);
    EXPECT_EQ(65536, posted[6].lParam);
    EXPECT_EQ(34464, posted[7].lParam);
    EXPECT_RESULT(0, posted[8].lParam);
    // After the second message of each operation, after each PKM_PROGRESS and PKM_DONE.
    EXPECT_EQ((std::vector<size_t>{2, 3, 4, 6, 7, 8, 9}), script_.calledAt);
}

TEST_F(ReaderTest, CallbackWithoutAWindowIsNeverCalled) {
    Open(WritePackageFile({MakeEntry(1, 1, SampleData(10)), MakeEntry(2, 1, SampleData(100000))}));
    reader_->progress.callback = RecordingCallback;
    script_.answers = {0, 0, 0, 0, 0, 0, 0, 0};
    EntryHeader header;
    ASSERT_RESULT(0, FindEntry(reader_, &header, 2, 1));
    ASSERT_RESULT(0, ExtractEntryData(reader_, &header, WidePath("out").c_str()));
    EXPECT_TRUE(script_.calledAt.empty());
    EXPECT_TRUE(host::GetRecords().posted.empty());
}

TEST_F(ReaderTest, OnlyTheAnswerAfterAChunkCancels) {
    // Answers of 0 after the opening messages and after PKM_DONE are ignored.
    Open(WritePackageFile({MakeEntry(1, 1, SampleData(10)), MakeEntry(2, 1, SampleData(10))}));
    WatchProgress();
    script_.answers = {0, 1, 0};
    EntryHeader header;
    ASSERT_RESULT(0, ReadEntryHeader(reader_, &header));
    EXPECT_RESULT(0, SkipEntryData(reader_, &header));
    script_.answers = {0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_RESULT(0, ReadEntryHeader(reader_, &header));
    script_.calledAt.clear();
    EXPECT_RESULT(ERROR_CANCELLED, SkipEntryData(reader_, &header));
    EXPECT_EQ(3u, script_.calledAt.size());  // after the opening pair, the chunk, and done
    EXPECT_RESULT(ERROR_CANCELLED, Posted().back().lParam);
}

// The follower: what it is told of one data call, in order, with the bytes of each chunk.
struct FollowerRecord {
    std::vector<std::string> events;
    std::vector<uint8_t> seen;   // every chunk's bytes, joined
    int stopAtChunk = -1;        // 0: stop at entryBegins; n: stop after the nth chunk
    int chunks = 0;
};

bool RecordBegins(void* context, const EntryHeader* header, LPCWSTR path) {
    auto* record = static_cast<FollowerRecord*>(context);
    const std::string name = path == nullptr ? "skipped" : host::ToUtf8(reinterpret_cast<const char16_t*>(path));
    record->events.push_back("begins " + name.substr(name.rfind('/') + 1) + " " + std::to_string(header->size));
    return record->stopAtChunk != 0;
}

bool RecordChunk(void* context, const BYTE* bytes, DWORD count) {
    auto* record = static_cast<FollowerRecord*>(context);
    record->events.push_back("chunk " + std::to_string(count));
    record->seen.insert(record->seen.end(), bytes, bytes + count);
    return ++record->chunks != record->stopAtChunk;
}

void RecordEnds(void* context, DWORD result) {
    static_cast<FollowerRecord*>(context)->events.push_back("ends " + std::to_string(result));
}

struct FollowerCase {
    const char* name;
    size_t size;           // of the one entry
    bool extract;          // ExtractEntryData, else SkipEntryData
    int stopAtChunk;       // as in FollowerRecord
    std::vector<LONG> windowAnswers;  // a progress window too when not empty, its callback's answers
    DWORD result;
    std::vector<std::string> events;
    size_t written;        // bytes in the output file afterwards (SIZE_MAX: no file)
};

class FollowerTest : public ReaderTest, public ::testing::WithParamInterface<FollowerCase> {};

// The follower is told each entry's start with its path (null when skipped) and size, each
// chunk's bytes before they are written, and the result; a stop at the start touches no
// file, a stop after a chunk keeps that chunk; a progress window beside it is told the
// same call, and its cancel is the follower's end too.
TEST_P(FollowerTest, IsToldEveryStepAndCanStop) {
    const FollowerCase& c = GetParam();
    const writer::Entry entry = MakeEntry(1, 1, SampleData(c.size, 3));
    Open(WritePackageFile({entry, MakeEntry(2, 1, SampleData(10))}));
    FollowerRecord record;
    record.stopAtChunk = c.stopAtChunk;
    reader_->follower = {RecordBegins, RecordChunk, RecordEnds, &record};
    if (!c.windowAnswers.empty()) {
        WatchProgress();
        script_.answers = c.windowAnswers;
    }
    EntryHeader header;
    ASSERT_RESULT(0, ReadEntryHeader(reader_, &header));
    const std::u16string out = WidePath("out");
    EXPECT_RESULT(c.result, c.extract ? ExtractEntryData(reader_, &header, out.c_str()) : SkipEntryData(reader_, &header));

    EXPECT_EQ(c.events, record.events);
    EXPECT_TRUE(std::equal(record.seen.begin(), record.seen.end(), entry.data.begin()));
    if (c.written == SIZE_MAX) {
        EXPECT_FALSE(FileExists(Path("out")));
    } else {
        EXPECT_EQ(record.seen, ReadFileBytes(Path("out")));
        EXPECT_EQ(c.written, record.seen.size());
    }
    if (c.windowAnswers.empty()) {
        EXPECT_TRUE(host::GetRecords().posted.empty());
    } else {
        const std::vector<Message> posted = Posted();
        ASSERT_FALSE(posted.empty());
        EXPECT_EQ(PKM_DONE, posted.back().message);
        EXPECT_RESULT(c.result, posted.back().lParam);
    }
    if (c.result == 0) {
        // The next header is not part of what the follower saw.
        EXPECT_EQ(entry.data, record.seen);
        ASSERT_RESULT(0, ReadEntryHeader(reader_, &header));
        EXPECT_EQ(2u, header.idLow);
    }
}

const size_t NO_FILE = SIZE_MAX;

INSTANTIATE_TEST_SUITE_P(
    Calls, FollowerTest,
    ::testing::Values(
        FollowerCase{"Extract", 70000, true, -1, {}, 0, {"begins out 70000", "chunk 65536", "chunk 4464", "ends 0"}, 70000},
        FollowerCase{"Skip", 70000, false, -1, {}, 0, {"begins skipped 70000", "chunk 65536", "chunk 4464", "ends 0"}, NO_FILE},
        FollowerCase{"EmptyEntry", 0, true, -1, {}, 0, {"begins out 0", "ends 0"}, 0},
        FollowerCase{"StopAtTheStartTouchesNoFile", 70000, true, 0, {}, ERROR_CANCELLED, {"begins out 70000", "ends 1223"}, NO_FILE},
        FollowerCase{"StopAtTheStartOfAnEmptyEntry", 0, true, 0, {}, ERROR_CANCELLED, {"begins out 0", "ends 1223"}, NO_FILE},
        FollowerCase{"StopAtTheStartOfASkip", 70000, false, 0, {}, ERROR_CANCELLED, {"begins skipped 70000", "ends 1223"}, NO_FILE},
        FollowerCase{"StopAfterAChunkKeepsIt", 200000, true, 1, {}, ERROR_CANCELLED, {"begins out 200000", "chunk 65536", "ends 1223"}, 65536},
        FollowerCase{"StopWhileSkipping", 200000, false, 2, {}, ERROR_CANCELLED, {"begins skipped 200000", "chunk 65536", "chunk 65536", "ends 1223"}, NO_FILE},
        FollowerCase{"WithAProgressWindowToo", 70000, true, -1, {1, 1, 1, 1}, 0, {"begins out 70000", "chunk 65536", "chunk 4464", "ends 0"}, 70000},
        FollowerCase{"TheWindowsCancelEndsItToo", 70000, true, -1, {1, 0}, ERROR_CANCELLED, {"begins out 70000", "chunk 65536", "ends 1223"}, 65536}),
    [](const ::testing::TestParamInfo<FollowerCase>& info) { return std::string(info.param.name); });

// FindEntry tells the follower of each entry it skips on the way, and nothing of the one
// it finds.
TEST_F(ReaderTest, FindEntryTellsTheFollowerOfTheEntriesItSkips) {
    Open(WritePackageFile({MakeEntry(1, 1, SampleData(10)), MakeEntry(2, 1, {}), MakeEntry(3, 1, SampleData(5))}));
    FollowerRecord record;
    reader_->follower = {RecordBegins, RecordChunk, RecordEnds, &record};
    EntryHeader header;
    ASSERT_RESULT(0, FindEntry(reader_, &header, 3, 1));
    EXPECT_EQ((std::vector<std::string>{"begins skipped 10", "chunk 10", "ends 0", "begins skipped 0", "ends 0"}),
              record.events);
}

// Extraction to a new file writes where nothing is, as ExtractEntryData does, and never opens
// or changes what already has the name: a file (read-only or not), a folder, or a link to a
// file elsewhere. The follower is told the entry and its end with 80 before any data.
TEST_F(ReaderTest, ExtractionToANewFileLeavesWhatHasTheNameAsItIs) {
    struct Case {
        const char* there;  // what stands at the path first
        DWORD result;
    };
    for (const Case c : {Case{"nothing", 0}, Case{"file", ERROR_FILE_EXISTS}, Case{"read-only file", ERROR_FILE_EXISTS},
                         Case{"folder", ERROR_FILE_EXISTS}, Case{"link", ERROR_FILE_EXISTS}}) {
        SCOPED_TRACE(c.there);
        const writer::Entry entry = MakeEntry(1, 1, SampleData(70000), FILE_ATTRIBUTE_HIDDEN);
        Open(WritePackageFile({entry}));
        const std::string out = Path("out");
        const std::vector<uint8_t> before = {'u', 's', 'e', 'r'};
        const std::string there = c.there;
        if (there == "file" || there == "read-only file") {
            WriteFileBytes(out, before);
            host::SetAttributes(out, there == "file" ? 0 : FILE_ATTRIBUTE_READONLY);
        } else if (there == "folder") {
            std::filesystem::create_directory(out);
        } else if (there == "link") {
            WriteFileBytes(Path("elsewhere"), before);
            std::filesystem::create_symlink(Path("elsewhere"), out);
        }
        FollowerRecord record;
        reader_->follower = {RecordBegins, RecordChunk, RecordEnds, &record};
        EntryHeader header;
        ASSERT_RESULT(0, ReadEntryHeader(reader_, &header));
        EXPECT_RESULT(c.result, ExtractEntryToNewFile(reader_, &header, WidePath("out").c_str()));
        if (c.result == 0) {
            EXPECT_TRUE(ReadFileBytes(out) == entry.data);
            EXPECT_EQ(FILE_ATTRIBUTE_HIDDEN, host::Attributes(out));
            EXPECT_EQ(entry.lastWriteTime.dwLowDateTime, host::LastWriteTime(out).dwLowDateTime);
            EXPECT_EQ((std::vector<std::string>{"begins out 70000", "chunk 65536", "chunk 4464", "ends 0"}),
                      record.events);
        } else {
            EXPECT_EQ((std::vector<std::string>{"begins out 70000", "ends 80"}), record.events);
        }
        if (there == "folder") {
            EXPECT_TRUE(std::filesystem::is_directory(out));
        } else if (there != "nothing") {
            EXPECT_TRUE(ReadFileBytes(there == "link" ? Path("elsewhere") : out) == before);
        }
        if (there == "read-only file") {
            EXPECT_EQ(FILE_ATTRIBUTE_READONLY, host::Attributes(out) & FILE_ATTRIBUTE_READONLY);
        }
        DestroyPackageReader(reader_);
        reader_ = nullptr;
        std::filesystem::remove_all(out);
        host::Reset();
    }
}

TEST_F(ReaderTest, CancelAfterTheFirstChunkKeepsThatChunkInTheFile) {
    writer::Entry entry = MakeEntry(1, 1, SampleData(200000), 5);
    Open(WritePackageFile({entry}));
    WatchProgress();
    script_.answers = {1, 0};  // opening burst, then the first chunk
    EntryHeader header;
    ASSERT_RESULT(0, ReadEntryHeader(reader_, &header));
    EXPECT_RESULT(ERROR_CANCELLED, ExtractEntryData(reader_, &header, WidePath("out").c_str()));
    std::vector<uint8_t> written = ReadFileBytes(Path("out"));
    EXPECT_TRUE(written == std::vector<uint8_t>(entry.data.begin(), entry.data.begin() + 65536));
    std::vector<Message> posted = Posted();
    ASSERT_EQ(4u, posted.size());
    EXPECT_EQ(PKM_DONE, posted[3].message);
    EXPECT_RESULT(ERROR_CANCELLED, posted[3].lParam);
    EXPECT_EQ(3u, script_.calledAt.size());
    // Neither the time nor the attributes were given to the partial file.
    EXPECT_EQ(0u, host::Attributes(Path("out")) & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM));
}

// Failures while extracting: the result, and how much of the data reached the file.
struct ExtractFaultCase {
    const char* name;
    std::function<void()> inject;
    DWORD result;
    size_t written;  // bytes in the file afterwards (SIZE_MAX: no file)
};

class ExtractFaultTest : public ReaderTest, public ::testing::WithParamInterface<ExtractFaultCase> {};

TEST_P(ExtractFaultTest, FailsAndClosesTheFile) {
    const ExtractFaultCase& c = GetParam();
    // Noise: the compressed stream is larger than the input window.
    writer::Entry entry = MakeEntry(1, 1, NoiseData(200000), 5);
    Open(WritePackageFile({entry}));
    WatchProgress();
    EntryHeader header;
    ASSERT_RESULT(0, ReadEntryHeader(reader_, &header));
    c.inject();
    EXPECT_RESULT(c.result, ExtractEntryData(reader_, &header, WidePath("out").c_str()));
    if (c.written == SIZE_MAX) {
        EXPECT_FALSE(FileExists(Path("out")));
    } else {
        std::vector<uint8_t> written = ReadFileBytes(Path("out"));
        EXPECT_EQ(c.written, written.size());
        EXPECT_TRUE(std::equal(written.begin(), written.end(), entry.data.begin()));
        EXPECT_EQ(0u, host::Attributes(Path("out")) & FILE_ATTRIBUTE_READONLY);
    }
    std::vector<Message> posted = Posted();
    ASSERT_FALSE(posted.empty());
    EXPECT_EQ(PKM_DONE, posted.back().message);
    EXPECT_RESULT(c.result, posted.back().lParam);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ExtractFaultTest,
    ::testing::Values(
        ExtractFaultCase{"CreateFileFails", [] { host::FailCall(host::Op::CreateFile, 1, ERROR_ACCESS_DENIED); }, ERROR_ACCESS_DENIED, SIZE_MAX},
        ExtractFaultCase{"NoOutputBuffer", [] { host::FailCall(host::Op::HeapAlloc, 1, 0); }, ERROR_NOT_ENOUGH_MEMORY, SIZE_MAX},
        ExtractFaultCase{"FirstWriteFails", [] { host::FailCall(host::Op::WriteFile, 1, ERROR_DISK_FULL); }, ERROR_DISK_FULL, 0},
        ExtractFaultCase{"SecondWriteFails", [] { host::FailCall(host::Op::WriteFile, 2, ERROR_DISK_FULL); }, ERROR_DISK_FULL, 65536},
        ExtractFaultCase{"WriteOfNothing", [] { host::WriteNothingOnCall(1); }, ERROR_HANDLE_DISK_FULL, 0},
        ExtractFaultCase{"WriteOfNothingLater", [] { host::WriteNothingOnCall(3); }, ERROR_HANDLE_DISK_FULL, 131072},
        ExtractFaultCase{"PackageReadFailsWhileDecoding", [] { host::FailCallsFrom(host::Op::ReadFile, 1, ERROR_INJECTED); }, ERROR_READ_FAULT, 0}),
    [](const ::testing::TestParamInfo<ExtractFaultCase>& info) { return std::string(info.param.name); });

TEST_F(ReaderTest, PartialWritesAreFollowedByTheRest) {
    writer::Entry entry = MakeEntry(1, 1, SampleData(100000));
    Open(WritePackageFile({entry}));
    EntryHeader header;
    ASSERT_RESULT(0, ReadEntryHeader(reader_, &header));
    host::LimitTransfer(host::Op::WriteFile, 1000);
    EXPECT_RESULT(0, ExtractEntryData(reader_, &header, WidePath("out").c_str()));
    EXPECT_EQ(66u + 35u, host::CallCount(host::Op::WriteFile));  // chunks of 65,536 and 34,464
    EXPECT_TRUE(ReadFileBytes(Path("out")) == entry.data);
}

TEST_F(ReaderTest, ExistingReadOnlySystemFileIsReplacedKeepingItsOtherBitsForTheCreate) {
    std::vector<uint8_t> data = SampleData(1000);
    std::u16string package = WritePackageFile({MakeEntry(1, 1, data, 0)});
    WriteFileBytes(Path("out"), SampleData(5000, 4));
    const DWORD all = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE;
    host::SetAttributes(Path("out"), all);
    // The create fails here, so what the reader left on the file can be seen.
    Open(package);
    EntryHeader header;
    ASSERT_RESULT(0, ReadEntryHeader(reader_, &header));
    host::FailCall(host::Op::CreateFile, 1, ERROR_INJECTED);
    EXPECT_RESULT(ERROR_INJECTED, ExtractEntryData(reader_, &header, WidePath("out").c_str()));
    EXPECT_EQ(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE, host::Attributes(Path("out")));

    // Without hidden the create goes through and the file is replaced.
    host::SetAttributes(Path("out"), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_RESULT(0, ExtractEntryToFile(package.c_str(), 0, 1, 1, WidePath("out").c_str()));
    EXPECT_TRUE(ReadFileBytes(Path("out")) == data);
    EXPECT_EQ(0u, host::Attributes(Path("out")) & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM));

    // Hidden is left for the create, which refuses to replace a hidden file with a normal one.
    WriteFileBytes(Path("out"), SampleData(5000, 4));
    host::SetAttributes(Path("out"), all);
    EXPECT_RESULT(ERROR_ACCESS_DENIED, ExtractEntryToFile(package.c_str(), 0, 1, 1, WidePath("out").c_str()));
    EXPECT_EQ(5000u, ReadFileBytes(Path("out")).size());
}

TEST_F(ReaderTest, EmptyEntryEmptiesAnExistingFile) {
    std::u16string package = WritePackageFile({MakeEntry(1, 1, {}, FILE_ATTRIBUTE_HIDDEN)});
    WriteFileBytes(Path("out"), SampleData(5000));
    EXPECT_RESULT(0, ExtractEntryToFile(package.c_str(), 0, 1, 1, WidePath("out").c_str()));
    EXPECT_TRUE(ReadFileBytes(Path("out")).empty());
    EXPECT_EQ(FILE_ATTRIBUTE_HIDDEN, host::Attributes(Path("out")));
    EXPECT_EQ(0x89ABCDEFu, host::LastWriteTime(Path("out")).dwLowDateTime);
}

// Streams that end inside an entry's data, declared larger than what follows it.
struct ShortDataCase {
    const char* name;
    size_t dataSize;
    uint64_t declaredSize;
    size_t written;  // complete chunks before the end
};

class ShortDataTest : public ReaderTest, public ::testing::WithParamInterface<ShortDataCase> {};

TEST_P(ShortDataTest, EndInsideTheDataIsEndOfFile) {
    const ShortDataCase& c = GetParam();
    writer::Entry entry = MakeEntry(1, 1, SampleData(c.dataSize));
    entry.declaredSize = c.declaredSize;
    std::u16string package = WritePackageFile({entry});
    for (bool extract : {false, true}) {
        SCOPED_TRACE(extract ? "extract" : "skip");
        Open(package);
        EntryHeader header;
        ASSERT_RESULT(0, ReadEntryHeader(reader_, &header));
        EXPECT_EQ(c.declaredSize, header.size);
        if (extract) {
            EXPECT_RESULT(ERROR_HANDLE_EOF, ExtractEntryData(reader_, &header, WidePath("out").c_str()));
            EXPECT_EQ(c.written, ReadFileBytes(Path("out")).size());
        } else {
            EXPECT_RESULT(ERROR_HANDLE_EOF, SkipEntryData(reader_, &header));
        }
        DestroyPackageReader(reader_);
        reader_ = nullptr;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Entries, ShortDataTest,
    ::testing::Values(ShortDataCase{"InTheFirstChunk", 100, 101, 0},
                      ShortDataCase{"InALaterChunk", 65536 * 2 + 10, 65536 * 3, 131072},
                      // The high word of the size counts: 2^32 + 5 is walked in 64 KiB chunks.
                      ShortDataCase{"SizeAbove4GiB", 65536 * 2 + 5, (1ull << 32) + 5, 131072}),
    [](const ::testing::TestParamInfo<ShortDataCase>& info) { return std::string(info.param.name); });

// Damaged streams fail in the decoder: the search ends with ERROR_READ_FAULT.
TEST_F(ReaderTest, DamagedStreamsEndTheSearchWithReadFault) {
    for (Damage damage : {Damage::CutInStream, Damage::FlippedStreamByte}) {
        SCOPED_TRACE(static_cast<int>(damage));
        std::u16string package = WritePackageFile({MakeEntry(1, 1, NoiseData(20000))}, {}, damage);
        Open(package);
        EntryHeader header;
        DWORD result = FindEntry(reader_, &header, 9, 9);
        EXPECT_TRUE(result == ERROR_READ_FAULT || result == ERROR_INVALID_DATA || result == ERROR_HANDLE_EOF)
            << ResultName(result);
        DestroyPackageReader(reader_);
        reader_ = nullptr;
    }
}

TEST_F(ReaderTest, ExtractEntryToFileWritesTheRuntimeLibraryLikeTheLoaderDoes) {
    writer::PackageOptions options;
    options.dictionarySize = 1u << 26;  // 64 MiB, as in the loader's own package
    writer::Entry library = MakeEntry(ENTRY_ID_RUNTIME_LIBRARY.idLow, ENTRY_ID_RUNTIME_LIBRARY.idHigh,
                                      SampleData(330664, 11), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM);
    std::u16string package = WritePackageFile({library}, options, Damage::None, 0x600);
    EXPECT_RESULT(0, ExtractEntryToFile(package.c_str(), 0x600, ENTRY_ID_RUNTIME_LIBRARY.idLow,
                                        ENTRY_ID_RUNTIME_LIBRARY.idHigh, WidePath("Qel0000ABCD.dll").c_str()));
    EXPECT_TRUE(ReadFileBytes(Path("Qel0000ABCD.dll")) == library.data);
    EXPECT_EQ(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM, host::Attributes(Path("Qel0000ABCD.dll")));
    EXPECT_EQ(library.lastWriteTime.dwHighDateTime, host::LastWriteTime(Path("Qel0000ABCD.dll")).dwHighDateTime);
    EXPECT_TRUE(host::GetRecords().posted.empty());
}

struct BundleCase {
    const char* name;
    Damage damage;
    DWORD idLow;
    DWORD result;
};

class ExtractEntryToFileTest : public ReaderTest, public ::testing::WithParamInterface<BundleCase> {};

TEST_P(ExtractEntryToFileTest, FailsWithoutCreatingTheOutput) {
    const BundleCase& c = GetParam();
    std::u16string package = WritePackageFile({MakeEntry(1, 1, SampleData(1000)), MakeEntry(2, 1, SampleData(1000))}, {}, c.damage);
    EXPECT_RESULT(c.result, ExtractEntryToFile(package.c_str(), 0, c.idLow, 1, WidePath("out").c_str()));
    EXPECT_FALSE(FileExists(Path("out")));
}

INSTANTIATE_TEST_SUITE_P(
    Packages, ExtractEntryToFileTest,
    ::testing::Values(BundleCase{"MissingEntry", Damage::None, 3, ERROR_READ_FAULT},
                      BundleCase{"WrongMagic", Damage::WrongMagic, 1, ERROR_INVALID_DATA},
                      BundleCase{"FailingCheckPair", Damage::FailingCheckPair, 1, ERROR_INVALID_DATA},
                      BundleCase{"PropertiesByte225", Damage::PropertiesByte225, 1, ERROR_DLL_INIT_FAILED},
                      BundleCase{"CutInStart", Damage::CutInStart, 1, ERROR_HANDLE_EOF}),
    [](const ::testing::TestParamInfo<BundleCase>& info) { return std::string(info.param.name); });

TEST_F(ReaderTest, ExtractEntryToFileReportsEveryFailedAllocationAsOutOfMemory) {
    std::u16string package = WritePackageFile({MakeEntry(1, 1, SampleData(70000)), MakeEntry(2, 1, SampleData(1000))});
    ASSERT_RESULT(0, ExtractEntryToFile(package.c_str(), 0, 2, 1, WidePath("out").c_str()));
    unsigned allocations = host::CallCount(host::Op::HeapAlloc);
    ASSERT_GE(allocations, 6u);  // record, window, decoder, scratch, output window
    for (unsigned nth = 1; nth <= allocations; ++nth) {
        SCOPED_TRACE("allocation " + std::to_string(nth));
        unsigned blocks = host::LiveHeapBlocks();
        unsigned handles = host::OpenHandleCount();
        host::Reset();
        host::FailCall(host::Op::HeapAlloc, nth, 0);
        EXPECT_RESULT(ERROR_NOT_ENOUGH_MEMORY, ExtractEntryToFile(package.c_str(), 0, 2, 1, WidePath("out").c_str()));
        EXPECT_EQ(blocks, host::LiveHeapBlocks());
        EXPECT_EQ(handles, host::OpenHandleCount());
    }
}

}  // namespace
