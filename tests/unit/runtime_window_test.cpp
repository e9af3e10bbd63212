// The setup window's logic: the page flow for each press, the stop answer the window gives
// the reader, the one bar's position over what the reader tells, the refresh pace, and the
// layout's scaling with the screen's resolution.
#include "package/reader.h"
#include "runtime/window_flow.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct FlowCase {
    const char* name;
    std::vector<SetupEvent> events;
    SetupPage page;
    bool installRequested;
    bool cancelled;
    bool closed;
};

class SetupFlowTest : public ::testing::TestWithParam<FlowCase> {};

TEST_P(SetupFlowTest, EndsOnTheExpectedPage) {
    const FlowCase& c = GetParam();
    SetupFlow flow;
    StartSetupFlow(&flow);
    for (SetupEvent event : c.events) {
        ApplySetupEvent(&flow, event);
    }
    EXPECT_EQ(c.page, flow.page);
    EXPECT_EQ(c.installRequested, flow.installRequested);
    EXPECT_EQ(c.cancelled, flow.cancelled);
    EXPECT_EQ(c.closed, flow.closed);
    EXPECT_EQ(c.cancelled ? 0 : 1, ProgressAnswer(&flow));
}

INSTANTIATE_TEST_SUITE_P(Presses, SetupFlowTest, ::testing::ValuesIn(std::vector<FlowCase>{
    {"nothingPressed", {}, PAGE_FOLDER, false, false, false},
    {"cancelFirst", {EVENT_CANCEL}, PAGE_FOLDER, false, true, true},
    {"acceptMovesOn", {EVENT_ACCEPT}, PAGE_PROGRESS, true, false, false},
    {"acceptTwiceIsOnce", {EVENT_ACCEPT, EVENT_ACCEPT}, PAGE_PROGRESS, true, false, false},
    {"refusedFolderGoesBack", {EVENT_ACCEPT, EVENT_REFUSED}, PAGE_FOLDER, false, false, false},
    {"refusedThenCancel", {EVENT_ACCEPT, EVENT_REFUSED, EVENT_CANCEL}, PAGE_FOLDER, false, true, true},
    {"cancelDuringInstallStays", {EVENT_ACCEPT, EVENT_CANCEL}, PAGE_PROGRESS, true, true, false},
    {"finished", {EVENT_ACCEPT, EVENT_FINISHED}, PAGE_DONE, true, false, false},
    {"cancelledThenFinished", {EVENT_ACCEPT, EVENT_CANCEL, EVENT_FINISHED}, PAGE_DONE, true, true, false},
    {"closeOnLastPage", {EVENT_ACCEPT, EVENT_FINISHED, EVENT_ACCEPT}, PAGE_DONE, true, false, true},
    {"escapeOnLastPage", {EVENT_ACCEPT, EVENT_FINISHED, EVENT_CANCEL}, PAGE_DONE, true, false, true},
    {"finishedOnFirstPageIsIgnored", {EVENT_FINISHED}, PAGE_FOLDER, false, false, false},
    {"nothingAfterClose", {EVENT_CANCEL, EVENT_ACCEPT}, PAGE_FOLDER, false, true, true},
}), [](const ::testing::TestParamInfo<FlowCase>& info) { return std::string(info.param.name); });

// What the reader tells of an installation as the window's follower counts it: a skipped
// entry, then a file in chunks; only the file's bytes move the bar.
TEST(ProgressTallyTest, CountsOnlyTheFilesWritten) {
    ProgressTally tally;
    StartTally(&tally, 100000);
    BeginTallyItem(&tally, false);
    AddTallyChunk(&tally, CHUNK_SIZE);
    EXPECT_EQ(0u, TallyPosition(&tally, 1000));
    BeginTallyItem(&tally, true);
    AddTallyChunk(&tally, CHUNK_SIZE);
    EXPECT_EQ(655u, TallyPosition(&tally, 1000));
    AddTallyChunk(&tally, 100000 - CHUNK_SIZE);
    EXPECT_EQ(1000u, TallyPosition(&tally, 1000));
    BeginTallyItem(&tally, false);
    AddTallyChunk(&tally, 10);
    EXPECT_EQ(100000u, tally.done);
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
    ProgressTally tally = {c.total, c.done, true};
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
