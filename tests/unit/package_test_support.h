// Shared pieces of the package tests: a fixture that resets the stand-in, gives each test
// its own directory and fails the test when it leaves a handle open or a heap block
// allocated; and deterministic data that compresses like real files.
#pragma once

#include "standin/host_seam.h"
#include "result_name.h"
#include "tests/support/test_files.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace packagetest {

// Text-like bytes with repeats near and far, so that the encoder makes literals, short and
// long matches and repeated distances; the same seed gives the same bytes.
inline std::vector<uint8_t> SampleData(size_t size, uint32_t seed = 1) {
    static const char* const WORDS[] = {"package ", "entry ",  "window ", "decoder ", "chunk ",
                                        "header ",  "stream ", "marker ", "\n",       "0123456789"};
    std::vector<uint8_t> data;
    data.reserve(size);
    uint32_t state = seed * 2654435761u + 1;
    auto next = [&state]() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    while (data.size() < size) {
        uint32_t pick = next();
        if (pick % 7 == 0 && data.size() > 1000) {
            // Copy an earlier run: a long match at a far distance.
            size_t from = next() % (data.size() - 500);
            size_t length = 20 + next() % 400;
            for (size_t i = 0; i < length && data.size() < size; ++i) {
                data.push_back(data[from + i]);
            }
        } else if (pick % 5 == 0) {
            data.push_back(static_cast<uint8_t>(next()));  // noise
        } else {
            for (const char* c = WORDS[pick % 10]; *c != '\0' && data.size() < size; ++c) {
                data.push_back(static_cast<uint8_t>(*c));
            }
        }
    }
    return data;
}

using testfiles::NoiseData;

class StandInTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::Reset();
        handlesBefore_ = host::OpenHandleCount();
        blocksBefore_ = host::LiveHeapBlocks();
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "." + info->name();
        for (char& c : name) {
            if (c == '/') {
                c = '_';
            }
        }
        directory_ = ::testing::TempDir() + "qel-" + std::to_string(getpid()) + "-" + name;
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
        ASSERT_TRUE(std::filesystem::create_directories(directory_));
    }

    void TearDown() override {
        EXPECT_EQ(handlesBefore_, host::OpenHandleCount()) << "a file handle was left open";
        EXPECT_EQ(blocksBefore_, host::LiveHeapBlocks()) << "a heap block was left allocated";
        host::Reset();
        if (!HasFailure()) {
            std::error_code ignored;
            std::filesystem::remove_all(directory_, ignored);
        }
    }

    std::string Path(const std::string& name) const { return directory_ + "/" + name; }
    std::u16string WidePath(const std::string& name) const { return host::ToWide(Path(name)); }

private:
    unsigned handlesBefore_ = 0;
    unsigned blocksBefore_ = 0;
    std::string directory_;
};

}  // namespace packagetest
