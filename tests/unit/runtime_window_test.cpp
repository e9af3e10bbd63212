// The setup window's logic: the page flow for each press, the stop answer the window gives
// the reader, the one bar's position over what the reader tells, the refresh pace, and the
// layout's scaling with the screen's resolution.
#include "package/reader.h"
#include "runtime/report.h"
#include "runtime/window_flow.h"

#include "base/heap.h"
#include "standin/host_seam.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Among the presses: "I accept" ticked.
const int TICK_ACCEPT = -1;

struct FlowCase {
    const char* name;
    bool licence;
    std::vector<int> events;  // SetupEvent values, and TICK_ACCEPT
    SetupPage page;
    bool installRequested;
    bool cancelled;
    bool closed;
};

class SetupFlowTest : public ::testing::TestWithParam<FlowCase> {};

TEST_P(SetupFlowTest, EndsOnTheExpectedPage) {
    const FlowCase& c = GetParam();
    SetupFlow flow;
    StartSetupFlow(&flow, c.licence);
    for (int event : c.events) {
        if (event == TICK_ACCEPT) {
            SetLicenceAccepted(&flow, true);
        } else {
            ApplySetupEvent(&flow, static_cast<SetupEvent>(event));
        }
    }
    EXPECT_EQ(c.page, flow.page);
    EXPECT_EQ(c.installRequested, flow.installRequested);
    EXPECT_EQ(c.cancelled, flow.cancelled);
    EXPECT_EQ(c.closed, flow.closed);
    EXPECT_EQ(c.cancelled ? 0 : 1, ProgressAnswer(&flow));
}

INSTANTIATE_TEST_SUITE_P(Presses, SetupFlowTest, ::testing::ValuesIn(std::vector<FlowCase>{
    {"nothingPressed", false, {}, PAGE_FOLDER, false, false, false},
    {"cancelFirst", false, {EVENT_CANCEL}, PAGE_FOLDER, false, true, true},
    {"acceptMovesOn", false, {EVENT_ACCEPT}, PAGE_PROGRESS, true, false, false},
    {"acceptTwiceIsOnce", false, {EVENT_ACCEPT, EVENT_ACCEPT}, PAGE_PROGRESS, true, false, false},
    {"refusedFolderGoesBack", false, {EVENT_ACCEPT, EVENT_REFUSED}, PAGE_FOLDER, false, false, false},
    {"refusedThenCancel", false, {EVENT_ACCEPT, EVENT_REFUSED, EVENT_CANCEL}, PAGE_FOLDER, false, true, true},
    // Cancel during the installation only asks; the answer decides.
    {"cancelDuringInstallAsks", false, {EVENT_ACCEPT, EVENT_CANCEL}, PAGE_PROGRESS, true, false, false},
    {"cancelConfirmed", false, {EVENT_ACCEPT, EVENT_CANCEL, EVENT_CANCEL_CONFIRMED}, PAGE_PROGRESS, true, true, false},
    {"cancelDeclined", false, {EVENT_ACCEPT, EVENT_CANCEL, EVENT_CANCEL_DECLINED, EVENT_CANCEL_CONFIRMED},
     PAGE_PROGRESS, true, false, false},
    {"confirmedWithoutAQuestion", false, {EVENT_ACCEPT, EVENT_CANCEL_CONFIRMED}, PAGE_PROGRESS, true, false, false},
    {"finished", false, {EVENT_ACCEPT, EVENT_FINISHED}, PAGE_DONE, true, false, false},
    {"cancelledThenFinished", false, {EVENT_ACCEPT, EVENT_CANCEL, EVENT_CANCEL_CONFIRMED, EVENT_FINISHED},
     PAGE_DONE, true, true, false},
    {"closeOnLastPage", false, {EVENT_ACCEPT, EVENT_FINISHED, EVENT_ACCEPT}, PAGE_DONE, true, false, true},
    {"escapeOnLastPage", false, {EVENT_ACCEPT, EVENT_FINISHED, EVENT_CANCEL}, PAGE_DONE, true, false, true},
    {"finishedOnFirstPageIsIgnored", false, {EVENT_FINISHED}, PAGE_FOLDER, false, false, false},
    {"nothingAfterClose", false, {EVENT_CANCEL, EVENT_ACCEPT}, PAGE_FOLDER, false, true, true},
    // The licence page: Next only once "I accept" is ticked; Cancel there ends the run.
    {"licenceFirst", true, {}, PAGE_LICENCE, false, false, false},
    {"licenceNotTicked", true, {EVENT_ACCEPT, EVENT_ACCEPT}, PAGE_LICENCE, false, false, false},
    {"licenceAccepted", true, {TICK_ACCEPT, EVENT_ACCEPT}, PAGE_FOLDER, false, false, false},
    {"licenceThenInstall", true, {TICK_ACCEPT, EVENT_ACCEPT, EVENT_ACCEPT}, PAGE_PROGRESS, true, false, false},
    {"licenceRefused", true, {EVENT_CANCEL}, PAGE_LICENCE, false, true, true},
    {"refusedFolderKeepsTheLicence", true, {TICK_ACCEPT, EVENT_ACCEPT, EVENT_ACCEPT, EVENT_REFUSED}, PAGE_FOLDER,
     false, false, false},
}), [](const ::testing::TestParamInfo<FlowCase>& info) { return std::string(info.param.name); });

// What the reader tells of an installation as the window's follower counts it: a skipped
// entry, then a file in chunks; only the file's bytes move the bar.
TEST(ProgressTallyTest, CountsOnlyTheFilesWritten) {
    ProgressTally tally;
    StartTally(&tally, 100000, 1);
    BeginTallyItem(&tally, false);
    AddTallyChunk(&tally, CHUNK_SIZE);
    EndTallyItem(&tally);
    EXPECT_EQ(0u, TallyPosition(&tally, 1000));
    EXPECT_EQ(0u, tally.filesDone);
    BeginTallyItem(&tally, true);
    AddTallyChunk(&tally, CHUNK_SIZE);
    EXPECT_EQ(655u, TallyPosition(&tally, 1000));
    AddTallyChunk(&tally, 100000 - CHUNK_SIZE);
    EXPECT_EQ(0u, tally.filesDone) << "the file is done once its entry ends";
    EndTallyItem(&tally);
    EXPECT_EQ(1000u, TallyPosition(&tally, 1000));
    EXPECT_EQ(1u, tally.filesDone);
    BeginTallyItem(&tally, false);
    AddTallyChunk(&tally, 10);
    EndTallyItem(&tally);
    EXPECT_EQ(100000u, tally.done);
    EXPECT_EQ(1u, tally.filesDone);
}

struct PositionCase {
    ULONGLONG total;
    ULONGLONG done;
    DWORD range;
    DWORD position;
};

class TallyPositionTest : public ::testing::TestWithParam<PositionCase> {};

TEST_P(TallyPositionTest, IsDoneOfTotalWithinTheRange) {
    const PositionCase& c = GetParam();
    ProgressTally tally = {c.total, c.done, 0, 0, true};
    EXPECT_EQ(c.position, TallyPosition(&tally, c.range));
}

INSTANTIATE_TEST_SUITE_P(Sizes, TallyPositionTest, ::testing::ValuesIn(std::vector<PositionCase>{
    {0, 0, 1000, 1000},                              // nothing to install is all done
    {10, 0, 1000, 0},
    {3, 1, 1000, 333},
    {3, 2, 1000, 666},                               // rounded down: full only when done
    {1000, 999, 1000, 999},
    {10, 20, 1000, 1000},                            // more than announced stays full
    {1ull << 40, 1ull << 39, 1000, 500},             // past 32 bits
    {~0ull, ~0ull / 4, 1000, 249},                   // the product would overflow 64 bits
    {~0ull, ~0ull - 1, 0xFFFFFFFFu, 0xFFFFFFFEu},
}));

// The window refreshes at most once an interval, also across GetTickCount's wrap.
TEST(RefreshDueTest, OnceAnIntervalAcrossTheWrap) {
    const struct {
        DWORD last, now;
        bool due;
    } cases[] = {{1000, 1049, false}, {1000, 1050, true}, {0xFFFFFFF0u, 0x10u, false}, {0xFFFFFFF0u, 0x22u, true}};
    for (const auto& c : cases) {
        DWORD last = c.last;
        EXPECT_EQ(c.due, RefreshDue(&last, c.now, 50)) << c.last << " to " << c.now;
        EXPECT_EQ(c.due ? c.now : c.last, last);
    }
}

std::string Utf8(LPCWSTR text) {
    return host::ToUtf8(reinterpret_cast<const char16_t*>(text));
}

// Browse puts the chosen folder in the field with the product's folder added, unless the
// chosen one ends with it already.
TEST(WithProductFolderTest, AddsTheProductsFolderOnce) {
    const struct {
        const char* chosen;
        const char* field;
    } cases[] = {
        {"C:\\Program Files", "C:\\Program Files\\Qel Run"},
        {"C:\\", "C:\\Qel Run"},
        {"C:\\Apps\\", "C:\\Apps\\Qel Run"},
        {"C:\\Program Files\\Qel Run", "C:\\Program Files\\Qel Run"},
        {"C:\\Program Files\\QEL RUN", "C:\\Program Files\\QEL RUN"},  // letters without case
        {"C:\\Program Files\\Qel Runner", "C:\\Program Files\\Qel Runner\\Qel Run"},
        {"\\\\server\\share", "\\\\server\\share\\Qel Run"},
    };
    for (const auto& c : cases) {
        const std::u16string chosen = host::ToWide(c.chosen);
        LPWSTR field = WithProductFolder(reinterpret_cast<LPCWSTR>(chosen.c_str()), WIDE("Qel Run"));
        ASSERT_NE(nullptr, field);
        EXPECT_EQ(c.field, Utf8(field)) << c.chosen;
        FreeBlock(field);
    }
    EXPECT_EQ("Qel Run", Utf8(LastPathPart(WIDE("%ProgramFiles%\\Qel Run"))));
    EXPECT_EQ("Here", Utf8(LastPathPart(WIDE("Here"))));
}

// Counts and sizes as people read them: thousands separated, sizes in KB, MB and GB with
// three digits, cut rather than rounded up.
TEST(ReportForPeopleTest, CountsAndSizes) {
    const struct {
        ULONGLONG value;
        const char* count;
        const char* size;
    } cases[] = {
        {0, "0", "0 bytes"},
        {1, "1", "1 byte"},
        {999, "999", "999 bytes"},
        {1023, "1,023", "1,023 bytes"},
        {1024, "1,024", "1.00 KB"},
        {6080, "6,080", "5.93 KB"},
        {300010, "300,010", "292 KB"},
        {(1ull << 20) - 1, "1,048,575", "1,023 KB"},
        {1ull << 20, "1,048,576", "1.00 MB"},
        {447741952, "447,741,952", "427 MB"},
        {12900000, "12,900,000", "12.3 MB"},
        {5ull << 30, "5,368,709,120", "5.00 GB"},
        {~0ull, "18,446,744,073,709,551,615", "17,179,869,183 GB"},
    };
    for (const auto& c : cases) {
        ReportLine line;
        ClearLine(&line);
        AddCount(&line, c.value);
        EXPECT_EQ(c.count, Utf8(line.text)) << c.value;
        ClearLine(&line);
        AddSize(&line, c.value);
        EXPECT_EQ(c.size, Utf8(line.text)) << c.value;
    }
    ReportLine line;
    ClearLine(&line);
    AddText(&line, TEXT_PROGRESS_COUNTS, WIDE("42"), WIDE("1,234"), WIDE("4,784"));
    EXPECT_EQ("42 %    1,234 of 4,784 files", Utf8(line.text));
    ClearLine(&line);
    AddError(&line, 112);
    EXPECT_EQ("the disk is full (error 112)", Utf8(line.text));
}

TEST(ScaleForDpiTest, FollowsTheScreensResolution) {
    const struct {
        int length, dpi, scaled;
    } cases[] = {
        {480, 96, 480}, {480, 120, 600}, {480, 144, 720}, {480, 192, 960},
        {26, 120, 33},  // 32.5 rounds up
        {7, 72, 5},     // 5.25 rounds down
        {0, 144, 0},    {-10, 144, -15},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.scaled, ScaleForDpi(c.length, c.dpi)) << c.length << " at " << c.dpi;
    }
}

}  // namespace
