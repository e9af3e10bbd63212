// The input window over real files through the stand-in: refills that go on after short
// reads and stop at the end of the file, exact reads across refills, the decoder's input
// handed out in place, and a close that is safe on any window.
#include "base/bytes.h"
#include "package/input_window.h"

#include "package/decoder.h"
#include "package_test_support.h"

#include <cstring>

namespace {

using packagetest::SampleData;
using testfiles::WriteFileBytes;

// Checks a buffer of 65536 bytes that RefillInputWindow fills from a file and that ReadExact and
// SupplyDecoderInput drain from cursor to fill. Tests that need a file call OpenOver, which writes
// known bytes to disk and keeps the same bytes in data_, so whatever comes out can be compared
// with its place in the file. Short and failing reads are arranged through the host functions
// before the call under test, and differences in the ReadFile count show what that call cost. A
// window must be opened before use, and it may be closed more than once.
const DWORD ERROR_INJECTED = ERROR_SHARING_VIOLATION;

class InputWindowTest : public packagetest::StandInTest {
protected:
    // The window is closed before the base class tears down. A test may have closed it already: a
    // closed window holds null pointers and INVALID_HANDLE_VALUE, so a second close has nothing to
    // release.
    void TearDown() override {
        CloseInputWindow(&window_);
        StandInTest::TearDown();
    }

    // A window over a new file of size bytes, opened at offset.
    void OpenOver(size_t size, DWORD offset = 0) {
        data_ = SampleData(size);
        WriteFileBytes(Path("input"), data_);
        ASSERT_RESULT(0, OpenInputWindow(&window_));
        // OpenInputWindow gives a buffer but no file, so the handle is put in by hand afterwards.
        // From then on the window owns it, and CloseInputWindow closes it.
        window_.handle = CreateFileW(WidePath("input").c_str(), GENERIC_READ, FILE_SHARE_READ,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, window_.handle);
        if (offset != 0) {
            // SetFilePointer returns the new position, so success gives back the offset itself.
            // The first refill then starts there and not at byte 0.
            ASSERT_EQ(offset, SetFilePointer(window_.handle, static_cast<LONG>(offset), nullptr, FILE_BEGIN));
        }
    }

    // Bytes still to be taken. Right after a refill the cursor is back at start, so this equals
    // Filled().
    size_t Unread() const { return static_cast<size_t>(window_.fill - window_.cursor); }
    // Bytes the last refill brought in, including those already taken through the cursor.
    size_t Filled() const { return static_cast<size_t>(window_.fill - window_.start); }

    // Starts in the closed state, so TearDown can close it even if a test stops before opening it.
    InputWindow window_ = {INVALID_HANDLE_VALUE, nullptr, nullptr, nullptr, nullptr};
    std::vector<uint8_t> data_;
};

TEST_F(InputWindowTest, OpenSetsUpAnEmptyWindowWithoutAFile) {
    ASSERT_RESULT(0, OpenInputWindow(&window_));
    EXPECT_EQ(INVALID_HANDLE_VALUE, window_.handle);
    ASSERT_NE(nullptr, window_.start);
    EXPECT_EQ(window_.start, window_.cursor);
    EXPECT_EQ(window_.start, window_.fill);
    EXPECT_EQ(window_.start + WINDOW_SIZE, window_.end);
}

TEST_F(InputWindowTest, OpenWithoutMemoryGivesAClosedWindow) {
    // The first heap allocation fails, and every field must still come back in the closed state,
    // because TearDown closes this window too.
    host::FailCall(host::Op::HeapAlloc, 1, 0);
    EXPECT_RESULT(ERROR_NOT_ENOUGH_MEMORY, OpenInputWindow(&window_));
    EXPECT_EQ(INVALID_HANDLE_VALUE, window_.handle);
    EXPECT_EQ(nullptr, window_.start);
    EXPECT_EQ(nullptr, window_.cursor);
    EXPECT_EQ(nullptr, window_.fill);
    EXPECT_EQ(nullptr, window_.end);
}

// Each refill of a file read to its end: what it returns, how many bytes it holds after,
// and how many ReadFile calls it made.
struct RefillStep {
    DWORD result;
    size_t filled;
    unsigned reads;
};
struct RefillCase {
    const char* name;
    size_t fileSize;
    DWORD offset;
    DWORD transferLimit;  // 0: none
    std::vector<RefillStep> steps;
};

class RefillTest : public InputWindowTest, public ::testing::WithParamInterface<RefillCase> {};

// Runs the steps one after another on the same window without taking any bytes between them, so
// each refill replaces the content of the one before.
TEST_P(RefillTest, RefillsUntilFullOrEndOfFile) {
    const RefillCase& c = GetParam();
    OpenOver(c.fileSize, c.offset);
    host::LimitTransfer(host::Op::ReadFile, c.transferLimit);
    // The place in data_ of the first byte the next refill should bring; it advances by what each
    // refill held.
    size_t position = c.offset;
    for (size_t i = 0; i < c.steps.size(); ++i) {
        SCOPED_TRACE("refill " + std::to_string(i + 1));
        unsigned readsBefore = host::CallCount(host::Op::ReadFile);
        EXPECT_RESULT(c.steps[i].result, RefillInputWindow(&window_));
        EXPECT_EQ(c.steps[i].filled, Filled());
        EXPECT_EQ(c.steps[i].reads, host::CallCount(host::Op::ReadFile) - readsBefore);
        EXPECT_EQ(window_.start, window_.cursor);
        // Stops before the comparison below could read past the end of data_.
        ASSERT_LE(position + Filled(), data_.size());
        // An empty file leaves data_ without storage, and memcmp must not be given a null pointer
        // even for zero bytes.
        if (Filled() > 0) {
            EXPECT_EQ(0, std::memcmp(window_.start, data_.data() + position, Filled()));
        }
        position += Filled();
    }
}

// A refill ends when the window is full or a read returns nothing, which explains the read counts.
// Ten bytes take two reads, the second finding the end, while exactly 65536 bytes fill the window
// in one. With reads cut to 1000 bytes, 65 full reads and one of 536 make 65536; the remaining
// 4464 bytes need five reads and a sixth that finds the end. ERROR_HANDLE_EOF is returned only
// when a refill got no bytes at all.
INSTANTIATE_TEST_SUITE_P(
    Files, RefillTest,
    ::testing::Values(
        RefillCase{"Empty", 0, 0, 0, {{ERROR_HANDLE_EOF, 0, 1}, {ERROR_HANDLE_EOF, 0, 1}}},
        RefillCase{"ShorterThanTheWindow", 10, 0, 0, {{0, 10, 2}, {ERROR_HANDLE_EOF, 0, 1}}},
        RefillCase{"ExactlyOneWindow", 65536, 0, 0, {{0, 65536, 1}, {ERROR_HANDLE_EOF, 0, 1}}},
        RefillCase{"OneByteMore", 65537, 0, 0, {{0, 65536, 1}, {0, 1, 2}, {ERROR_HANDLE_EOF, 0, 1}}},
        RefillCase{"FromAnOffset", 65546, 10, 0, {{0, 65536, 1}, {ERROR_HANDLE_EOF, 0, 1}}},
        RefillCase{"ShortReadsAreRepeated", 70000, 0, 1000, {{0, 65536, 66}, {0, 4464, 6}, {ERROR_HANDLE_EOF, 0, 1}}}),
    [](const ::testing::TestParamInfo<RefillCase>& info) { return std::string(info.param.name); });

// Two reads of 1000 bytes succeed and the third fails. The refill returns the error but leaves the
// 2000 bytes readable, so a caller must look at the window as well as the result.
TEST_F(InputWindowTest, FailedReadIsReportedAndKeepsWhatCameBefore) {
    OpenOver(5000);
    host::LimitTransfer(host::Op::ReadFile, 1000);
    host::FailCall(host::Op::ReadFile, 3, ERROR_INJECTED);
    EXPECT_RESULT(ERROR_INJECTED, RefillInputWindow(&window_));
    EXPECT_EQ(2000u, Unread());
    EXPECT_EQ(0, std::memcmp(window_.start, data_.data(), 2000));
}

// An error is not remembered in the window: a later refill simply reads again from the file
// position, which the failed call did not move.
TEST_F(InputWindowTest, FailedFirstReadLeavesTheWindowEmpty) {
    OpenOver(5000);
    host::FailCall(host::Op::ReadFile, 1, ERROR_INJECTED);
    EXPECT_RESULT(ERROR_INJECTED, RefillInputWindow(&window_));
    EXPECT_EQ(0u, Filled());
    // The file is asked again by the next refill.
    EXPECT_RESULT(0, RefillInputWindow(&window_));
    EXPECT_EQ(5000u, Filled());
}

TEST_F(InputWindowTest, ReadExactTakesTheRestOfTheWindowThenRefills) {
    OpenOver(65536 + 54);
    // 65526 is ten less than the window, so the next read must join the last ten bytes of one fill
    // to the first 54 of the next.
    std::vector<BYTE> first(65526);
    ASSERT_RESULT(0, ReadExact(&window_, static_cast<DWORD>(first.size()), first.data()));
    EXPECT_EQ(10u, Unread());
    unsigned readsBefore = host::CallCount(host::Op::ReadFile);
    BYTE header[64];
    ASSERT_RESULT(0, ReadExact(&window_, 64, header));
    EXPECT_EQ(0, std::memcmp(header, data_.data() + 65526, 64));
    EXPECT_EQ(2u, host::CallCount(host::Op::ReadFile) - readsBefore);  // 54 bytes, then the end
    EXPECT_EQ(0u, Unread());
}

// The result says the count was not reached, yet the 30 bytes that exist are already copied and
// taken from the window. The 0xEE pattern shows that nothing is written after them.
TEST_F(InputWindowTest, ReadExactAtTheEndOfTheFileKeepsWhatCame) {
    OpenOver(30);
    BYTE destination[64];
    std::memset(destination, 0xEE, sizeof destination);
    EXPECT_RESULT(ERROR_HANDLE_EOF, ReadExact(&window_, 64, destination));
    EXPECT_EQ(0, std::memcmp(destination, data_.data(), 30));
    EXPECT_EQ(0xEE, destination[30]);
    EXPECT_EQ(window_.cursor, window_.fill);
}

// The refill gets ten bytes and then fails on its second read. Those ten satisfy the request, so
// ReadExact returns 0 and the error is not passed on.
TEST_F(InputWindowTest, ReadExactUsesBytesOfARefillThatFailedLater) {
    OpenOver(5000);
    host::LimitTransfer(host::Op::ReadFile, 10);
    host::FailCall(host::Op::ReadFile, 2, ERROR_INJECTED);
    BYTE destination[10];
    EXPECT_RESULT(0, ReadExact(&window_, 10, destination));
    EXPECT_EQ(0, std::memcmp(destination, data_.data(), 10));
}

TEST_F(InputWindowTest, ReadExactReportsTheFailedRefillThatGotNothing) {
    OpenOver(5000);
    host::FailCall(host::Op::ReadFile, 1, ERROR_INJECTED);
    BYTE destination[10];
    EXPECT_RESULT(ERROR_INJECTED, ReadExact(&window_, 10, destination));
}

// A count of zero succeeds before the file is asked, so an empty file gives no ERROR_HANDLE_EOF
// here.
TEST_F(InputWindowTest, ReadExactOfNothingReadsNothingEvenAtTheEnd) {
    OpenOver(0);
    BYTE destination[1] = {0x5A};
    EXPECT_RESULT(0, ReadExact(&window_, 0, destination));
    EXPECT_EQ(0u, host::CallCount(host::Op::ReadFile));
    EXPECT_EQ(0x5A, destination[0]);
}

// The null destination is checked before the count, so even a count of 0 is refused, and no refill
// takes place.
TEST_F(InputWindowTest, ReadExactIntoNothingIsRefusedWithoutTouchingTheWindow) {
    OpenOver(100);
    for (DWORD count : {0u, 1u, 64u}) {
        EXPECT_RESULT(ERROR_INVALID_PARAMETER, ReadExact(&window_, count, nullptr));
    }
    EXPECT_EQ(0u, host::CallCount(host::Op::ReadFile));
    EXPECT_EQ(window_.start, window_.fill);
}

class SupplyTest : public InputWindowTest {
protected:
    void OpenSupplyOver(size_t size) {
        OpenOver(size);
        // The decoder's callback gets only a DecoderInput, so the window travels in it as the
        // context pointer.
        input_ = {SupplyDecoderInput, &window_};
    }

    DecoderInput input_ = {nullptr, nullptr};
};

TEST_F(SupplyTest, HandsOutUnreadBytesInPlaceBeforeReadingAgain) {
    OpenSupplyOver(70000);
    BYTE skipped[100];
    ASSERT_RESULT(0, ReadExact(&window_, 100, skipped));
    unsigned readsBefore = host::CallCount(host::Op::ReadFile);

    const BYTE* block = nullptr;
    DWORD count = 0;
    // The window holds 65536 bytes and 100 are taken, so 65436 are handed out as a pointer into
    // the buffer. They count as taken at once.
    ASSERT_EQ(0, SupplyDecoderInput(&input_, &block, &count));
    EXPECT_EQ(window_.start + 100, block);
    EXPECT_EQ(65436u, count);
    EXPECT_EQ(readsBefore, host::CallCount(host::Op::ReadFile));
    EXPECT_EQ(window_.fill, window_.cursor);

    // Nothing is unread now, so this call refills from the start of the same buffer and overwrites
    // the earlier block. A block is therefore good only until the next request.
    ASSERT_EQ(0, SupplyDecoderInput(&input_, &block, &count));
    EXPECT_EQ(window_.start, block);
    EXPECT_EQ(70000u - 65536u, count);
    EXPECT_EQ(0, std::memcmp(block, data_.data() + 65536, count));
}

TEST_F(SupplyTest, EndOfTheFileLeavesTheOutValuesAlone) {
    OpenSupplyOver(10);
    const BYTE* block = nullptr;
    DWORD count = 0;
    ASSERT_EQ(0, SupplyDecoderInput(&input_, &block, &count));
    EXPECT_EQ(10u, count);
    // Recognizable values that a call without input must leave as they are.
    const BYTE marker = 0;
    block = &marker;
    count = 12345;
    EXPECT_EQ(1, SupplyDecoderInput(&input_, &block, &count));
    EXPECT_EQ(&marker, block);
    EXPECT_EQ(12345u, count);
}

// The callback answers 1 both for the end of the file and for a failed read, so its caller cannot
// tell the two apart from the result.
TEST_F(SupplyTest, FailedReadIsNoMoreInput) {
    OpenSupplyOver(1000);
    host::FailCall(host::Op::ReadFile, 1, ERROR_INJECTED);
    const BYTE* block = nullptr;
    DWORD count = 0;
    EXPECT_EQ(1, SupplyDecoderInput(&input_, &block, &count));
    EXPECT_EQ(nullptr, block);
    // The file is asked again on the next request.
    EXPECT_EQ(0, SupplyDecoderInput(&input_, &block, &count));
    EXPECT_EQ(1000u, count);
}

TEST_F(InputWindowTest, CloseOfAWindowWithoutAFileFreesOnlyTheBuffer) {
    ASSERT_RESULT(0, OpenInputWindow(&window_));
    EXPECT_RESULT(0, CloseInputWindow(&window_));
    EXPECT_EQ(0u, host::CallCount(host::Op::CloseHandle));
    EXPECT_EQ(nullptr, window_.start);
    EXPECT_EQ(nullptr, window_.end);
    // The second close finds no buffer and no file and still returns 0.
    EXPECT_RESULT(0, CloseInputWindow(&window_));
    EXPECT_EQ(0u, host::CallCount(host::Op::CloseHandle));
}

TEST_F(InputWindowTest, CloseClosesTheFileOnceAndIgnoresItsFailure) {
    OpenOver(10);
    EXPECT_RESULT(0, CloseInputWindow(&window_));
    EXPECT_EQ(1u, host::CallCount(host::Op::CloseHandle));
    EXPECT_EQ(INVALID_HANDLE_VALUE, window_.handle);
    EXPECT_EQ(nullptr, window_.start);
    EXPECT_EQ(nullptr, window_.cursor);
    EXPECT_EQ(nullptr, window_.fill);
    EXPECT_EQ(nullptr, window_.end);
    EXPECT_RESULT(0, CloseInputWindow(&window_));
    EXPECT_EQ(1u, host::CallCount(host::Op::CloseHandle));
}

// CloseHandle's failure is dropped: the result is 0 and the window forgets the handle, so no later
// close tries it again.
TEST_F(InputWindowTest, FailedCloseStillClosesTheWindow) {
    OpenOver(10);
    HANDLE file = window_.handle;
    // Taken before the close, to tell afterwards whether the failing call really released the
    // handle.
    unsigned openBefore = host::OpenHandleCount();
    host::FailCall(host::Op::CloseHandle, 1, ERROR_INVALID_HANDLE);
    EXPECT_RESULT(0, CloseInputWindow(&window_));
    EXPECT_EQ(INVALID_HANDLE_VALUE, window_.handle);
    EXPECT_EQ(nullptr, window_.start);
    if (host::OpenHandleCount() == openBefore) {
        CloseHandle(file);  // the injected failure left the stand-in's handle open
    }
}

// The fifth destination byte lies just past the four copied and must keep its 9.
TEST(CopyBytes, CopiesCountBytesAndNothingForZero) {
    BYTE source[4] = {1, 2, 3, 4};
    BYTE destination[5] = {9, 9, 9, 9, 9};
    CopyBytes(destination, source, 0);
    EXPECT_EQ(9, destination[0]);
    CopyBytes(destination, source, 4);
    EXPECT_EQ(0, std::memcmp(destination, source, 4));
    EXPECT_EQ(9, destination[4]);
}

}  // namespace
