// The decoder adapter: the properties block, the memory taken up front, and decoding real
// streams (made by the xz command, and the .lzma files of the xz-utils test suite) in
// requests of any size with input arriving in blocks of any size.
#include "package/decoder.h"

#include "package/format.h"
#include "writer/package_writer.h"
#include "package_test_support.h"

#include <dirent.h>

#include <algorithm>
#include <cstring>

namespace {

using testfiles::ReadFileBytes;
using packagetest::SampleData;
using testfiles::WriteFileBytes;

// Compressed input from memory, handed out in blocks of at most `piece` bytes. It checks
// that it is asked only once the decoder has used up the previous block.
struct MemoryInput {
    DecoderInput base;  // first, so the callback finds the rest
    // Points at the caller's vector, which must outlive this object and must not be resized while
    // decoding.
    const std::vector<uint8_t>* stream = nullptr;
    size_t position = 0;
    size_t piece = 0;
    // Optional. While it is null, early requests are not counted.
    const DecoderState* state = nullptr;
    unsigned requests = 0;
    unsigned earlyRequests = 0;  // asked while the previous block still had bytes
    LONG failWith = 0;           // non-zero: every request returns it

    static LONG Read(DecoderInput* input, const BYTE** block, DWORD* count) {
        // Valid only because base is the first member, so both have the same address. Putting a
        // field before it would break every access through self.
        MemoryInput* self = reinterpret_cast<MemoryInput*>(input);
        ++self->requests;
        // avail_in is what the decoder has not yet consumed of the last block. Asking again before
        // it is zero would lose those bytes, because the new block replaces the old one.
        if (self->state != nullptr && self->state->stream.avail_in != 0) {
            ++self->earlyRequests;
        }
        // Returns before block, count and position are touched, so a failing request hands out
        // nothing.
        if (self->failWith != 0) {
            return self->failWith;
        }
        size_t left = self->stream->size() - self->position;
        // Once the stream is used up this is 0, and the callback still succeeds with an empty
        // block. That is how the end of input is signalled, and the decoder answers it with result
        // 1.
        size_t n = std::min(left, self->piece);
        *block = self->stream->data() + self->position;
        *count = static_cast<DWORD>(n);
        self->position += n;
        return 0;
    }

    MemoryInput(const std::vector<uint8_t>& bytes, size_t pieceSize) {
        base.read = Read;
        base.window = nullptr;
        stream = &bytes;
        piece = pieceSize;
    }
};

// The dictionary size is stored lowest byte first: 1 << 26 with 0x5D gives 5D 00 00 00 04.
std::vector<BYTE> PropertiesBlock(BYTE d, uint32_t dictionarySize) {
    return {d, static_cast<BYTE>(dictionarySize), static_cast<BYTE>(dictionarySize >> 8),
            static_cast<BYTE>(dictionarySize >> 16), static_cast<BYTE>(dictionarySize >> 24)};
}

// The outcome of decoding a stream to its end in requests of one size.
struct Decoded {
    LONG result = 0;              // of the last request
    bool finished = false;        // the end-of-stream marker was reached
    std::vector<uint8_t> output;  // every byte produced, the failing request's included
    unsigned requests = 0;
    unsigned earlyRequests = 0;
};

// Repeats requests of one size until one fails or comes back short. A short request with result 0
// means that the end marker was reached; if the data ends exactly on a request boundary, one more
// request producing 0 bytes finds the marker. The request size must not be 0, since 0 produced
// bytes would never count as short and the loop would not end.
Decoded DecodeStream(const std::vector<BYTE>& properties, const std::vector<uint8_t>& stream,
                     DWORD request, size_t piece) {
    Decoded decoded;
    DecoderState* state = nullptr;
    EXPECT_RESULT(0, PrepareDecoder(properties.data(), &state));
    // The function returns a value, so it cannot use a fatal assertion; a failed preparation gives
    // an unfinished, empty outcome instead.
    if (state == nullptr) {
        return decoded;
    }
    MemoryInput input(stream, piece);
    input.state = state;
    std::vector<BYTE> buffer(request);
    for (;;) {
        DWORD produced = 0xDEAD;
        decoded.result = DecodeBytes(state, &input.base, buffer.data(), request, &produced);
        // Done before the result is looked at, so the bytes of a failing request are kept. The
        // tests of streams without a marker compare exactly those.
        decoded.output.insert(decoded.output.end(), buffer.begin(), buffer.begin() + produced);
        if (decoded.result != 0) {
            break;
        }
        if (produced < request) {
            decoded.finished = true;
            EXPECT_EQ(DECODER_FINISHED, state->remainLength);
            // Every later call produces nothing and asks for no input.
            unsigned requestsBefore = input.requests;
            for (int i = 0; i < 2; ++i) {
                // A non-zero start value, so that the 0 expected below must have been written by
                // the call.
                produced = 0xDEAD;
                EXPECT_EQ(0, DecodeBytes(state, &input.base, buffer.data(), request, &produced));
                EXPECT_EQ(0u, produced);
            }
            EXPECT_EQ(requestsBefore, input.requests);
            break;
        }
    }
    decoded.requests = input.requests;
    decoded.earlyRequests = input.earlyRequests;
    ReleaseDecoder(state);
    return decoded;
}

class DecoderTest : public packagetest::StandInTest {};

// ParseDecoderProperties: the split of the properties byte and the dictionary size.
struct PropertiesCase {
    // One properties block with its expected split. In the refused cases the last four values are
    // not compared.
    const char* name;
    std::vector<BYTE> bytes;
    LONG count;
    LONG result;
    LONG lc, lp, pb;
    DWORD dictionarySize;
};

class ParsePropertiesTest : public ::testing::TestWithParam<PropertiesCase> {};

TEST_P(ParsePropertiesTest, SplitsOrRefuses) {
    const PropertiesCase& c = GetParam();
    DecoderState state;
    // A recognisable fill and a copy of it let a refusal be checked byte by byte: the parser must
    // validate everything before it writes the first field.
    std::memset(&state, 0xA5, sizeof state);
    DecoderState untouched = state;
    EXPECT_EQ(c.result, ParseDecoderProperties(&state, c.bytes.data(), c.count));
    if (c.result != 0) {
        EXPECT_EQ(0, std::memcmp(&state, &untouched, sizeof state)) << "a refusal wrote the state";
        return;
    }
    EXPECT_EQ(c.lc, state.lc);
    EXPECT_EQ(c.lp, state.lp);
    EXPECT_EQ(c.pb, state.pb);
    EXPECT_EQ(c.dictionarySize, state.dictionarySize);
}

// The properties byte is (pb * 5 + lp) * 9 + lc. So 0x5D, which is 93, splits into (2 * 5 + 0) * 9
// + 3, and 13 into lc 4, lp 1, pb 0. The largest valid byte is (4 * 5 + 4) * 9 + 8 = 224, which
// makes 225 the first one refused. A count below 5 is refused, a larger one is accepted and the
// surplus ignored, and a dictionary size of 0 is raised to 1.
INSTANTIATE_TEST_SUITE_P(
    Blocks, ParsePropertiesTest,
    ::testing::Values(
        PropertiesCase{"Stub", PropertiesBlock(0x5D, 1u << 26), 5, 0, 3, 0, 2, 1u << 26},
        PropertiesCase{"Zero", PropertiesBlock(0, 4096), 5, 0, 0, 0, 0, 4096},
        PropertiesCase{"Largest", PropertiesBlock(224, 1), 5, 0, 8, 4, 4, 1},
        PropertiesCase{"LcLpAboveFourIsStillTheFormats", PropertiesBlock(13, 1), 5, 0, 4, 1, 0, 1},
        PropertiesCase{"DictionaryZeroBecomesOne", PropertiesBlock(0x5D, 0), 5, 0, 3, 0, 2, 1},
        PropertiesCase{"NoUpperBoundOnTheDictionary", PropertiesBlock(0x5D, 0xFFFFFFFFu), 5, 0, 3, 0, 2, 0xFFFFFFFFu},
        PropertiesCase{"MoreBytesThanNeeded", {0x5D, 0, 0, 1, 0, 0x77}, 6, 0, 3, 0, 2, 65536},
        PropertiesCase{"Byte225", PropertiesBlock(225, 4096), 5, 1, 0, 0, 0, 0},
        PropertiesCase{"Byte255", PropertiesBlock(255, 4096), 5, 1, 0, 0, 0, 0},
        PropertiesCase{"FourBytes", PropertiesBlock(0x5D, 4096), 4, 1, 0, 0, 0, 0},
        PropertiesCase{"NegativeCount", PropertiesBlock(0x5D, 4096), -1, 1, 0, 0, 0, 0}),
    [](const ::testing::TestParamInfo<PropertiesCase>& info) { return std::string(info.param.name); });

// PrepareDecoder: what the decoder accepts, and what it does without memory.
struct PrepareCase {
    const char* name;
    BYTE d;
    uint32_t dictionarySize;
    DWORD result;
};

class PrepareTest : public DecoderTest, public ::testing::WithParamInterface<PrepareCase> {};

TEST_P(PrepareTest, PreparesOrRefusesAndReleasesEverything) {
    const PrepareCase& c = GetParam();
    std::vector<BYTE> block = PropertiesBlock(c.d, c.dictionarySize);
    // A non-null start value, so a refusal passes only if PrepareDecoder itself sets the pointer
    // to null.
    DecoderState* state = reinterpret_cast<DecoderState*>(&block);  // must be overwritten
    EXPECT_RESULT(c.result, PrepareDecoder(block.data(), &state));
    if (c.result != 0) {
        EXPECT_EQ(nullptr, state);
        return;
    }
    ASSERT_NE(nullptr, state);
    // Preparing reads no input: decoding has not started and both input pointers are still null.
    EXPECT_EQ(DECODER_NOT_STARTED, state->remainLength);
    EXPECT_EQ(nullptr, state->inputCursor);
    EXPECT_EQ(nullptr, state->inputLimit);
    ReleaseDecoder(state);
}

// liblzma takes only lc + lp up to 4, which is stricter than the format. Both cases with a sum of
// 4 pass, while lc 4 with lp 1 is refused here although ParseDecoderProperties accepts the same
// byte, 13. Byte 225 already fails in the parser, and both kinds of refusal give the same error.
INSTANTIATE_TEST_SUITE_P(
    Blocks, PrepareTest,
    ::testing::Values(
        PrepareCase{"Stub", 0x5D, 1u << 26, 0},
        PrepareCase{"DictionaryZero", 0x5D, 0, 0},
        PrepareCase{"Lc4Lp0", 4, 4096, 0},
        PrepareCase{"Lc0Lp4Pb4", (4 * 5 + 4) * 9 + 0, 4096, 0},
        PrepareCase{"Lc4Lp1", (0 * 5 + 1) * 9 + 4, 4096, ERROR_DLL_INIT_FAILED},
        PrepareCase{"Lc8Lp4Pb4", 224, 4096, ERROR_DLL_INIT_FAILED},
        PrepareCase{"Byte225", 225, 4096, ERROR_DLL_INIT_FAILED},
        // The whole dictionary is taken here; 4 GiB cannot be had.
        PrepareCase{"DictionaryTooLargeForTheHeap", 0x5D, 0xFFFFFFFFu, ERROR_NOT_ENOUGH_MEMORY}),
    [](const ::testing::TestParamInfo<PrepareCase>& info) { return std::string(info.param.name); });

TEST_F(DecoderTest, PrepareRefusesNullArguments) {
    DecoderState* state = nullptr;
    EXPECT_RESULT(ERROR_INVALID_PARAMETER, PrepareDecoder(nullptr, &state));
    std::vector<BYTE> block = PropertiesBlock(0x5D, 4096);
    EXPECT_RESULT(ERROR_INVALID_PARAMETER, PrepareDecoder(block.data(), nullptr));
}

TEST_F(DecoderTest, EveryFailedAllocationOfPrepareIsOutOfMemoryAndLeavesNothing) {
    std::vector<BYTE> block = PropertiesBlock(0x5D, 1u << 20);
    DecoderState* state = nullptr;
    ASSERT_RESULT(0, PrepareDecoder(block.data(), &state));
    // A successful run first gives the number of allocations, so the loop can fail each of them in
    // turn, however many liblzma makes.
    unsigned allocations = host::CallCount(host::Op::HeapAlloc);
    ReleaseDecoder(state);
    ASSERT_GE(allocations, 3u);  // the record, liblzma's coders, the dictionary
    for (unsigned nth = 1; nth <= allocations; ++nth) {
        SCOPED_TRACE("allocation " + std::to_string(nth));
        // Taken anew in each round, so a leak is reported for the allocation that caused it.
        unsigned blocksBefore = host::LiveHeapBlocks();
        // Restarts the call count and removes the previous round's failure; without it nth would
        // not count from the start of this PrepareDecoder call.
        host::Reset();
        host::FailCall(host::Op::HeapAlloc, nth, 0);
        state = reinterpret_cast<DecoderState*>(&block);
        EXPECT_RESULT(ERROR_NOT_ENOUGH_MEMORY, PrepareDecoder(block.data(), &state));
        EXPECT_EQ(nullptr, state);
        EXPECT_EQ(blocksBefore, host::LiveHeapBlocks());
    }
}

TEST_F(DecoderTest, DecodingAllocatesNothing) {
    std::vector<uint8_t> data = SampleData(300000);
    std::vector<uint8_t> stream;
    std::string error;
    ASSERT_TRUE(writer::EncodeRawLzma1(data, 3, 0, 2, 1u << 20, stream, error)) << error;
    std::vector<BYTE> block = PropertiesBlock(0x5D, 1u << 20);
    DecoderState* state = nullptr;
    ASSERT_RESULT(0, PrepareDecoder(block.data(), &state));
    // Set only after PrepareDecoder, which has to allocate. From here any allocation fails, so a
    // decoder that needed one could not deliver the data.
    host::FailCallsFrom(host::Op::HeapAlloc, 1, 0);
    MemoryInput input(stream, 65536);
    // One byte more than the data, so the request cannot be filled and the decoder has to go on to
    // the end marker within this single call.
    std::vector<BYTE> output(data.size() + 1);
    DWORD produced = 0;
    EXPECT_EQ(0, DecodeBytes(state, &input.base, output.data(), static_cast<DWORD>(output.size()), &produced));
    EXPECT_EQ(data.size(), produced);
    EXPECT_EQ(0, std::memcmp(output.data(), data.data(), data.size()));
    ReleaseDecoder(state);
    // Lifts the allocation failure again.
    host::Reset();
}

// A stream made by the xz command from generated data, decoded in requests of 1, 64 and
// 65,536 bytes, with input in blocks of 1 byte, an odd size, and the whole window.
class XzStreamTest : public packagetest::StandInTest,
                     public ::testing::WithParamInterface<std::tuple<DWORD, size_t>> {
protected:
    // Runs once for all the combinations, since generating and compressing the data is the slow
    // part; the tests only read the results.
    static void SetUpTestSuite() {
        data_ = new std::vector<uint8_t>(SampleData(400000, 3));
        stream_ = new std::vector<uint8_t>();
        std::string directory = testfiles::MakeTempDirectory("qel-xz-");
        std::string plain = directory + "/data";
        std::string packed = directory + "/data.raw";
        WriteFileBytes(plain, *data_);
        // A raw stream has no header, so nothing in it records these settings. The test has to
        // pass matching properties: 0x5D for lc 3, lp 0, pb 2, and the preset's dictionary size.
        std::string command = "xz --format=raw --lzma1=preset=6,lc=3,lp=0,pb=2 -c '" + plain +
                              "' > '" + packed + "'";
        // Only stored here and asserted in each test, so a missing or failing xz command shows up
        // as a clear message there.
        commandResult_ = std::system(command.c_str());
        *stream_ = ReadFileBytes(packed);
        // The overload with an error code does not throw, so a failed clean-up cannot fail the
        // suite.
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    }
    static void TearDownTestSuite() {
        delete data_;
        delete stream_;
    }

    // Pointers, because the data is created in SetUpTestSuite and deleted in TearDownTestSuite,
    // not at program start and exit.
    static std::vector<uint8_t>* data_;
    static std::vector<uint8_t>* stream_;
    static int commandResult_;
};
std::vector<uint8_t>* XzStreamTest::data_ = nullptr;
std::vector<uint8_t>* XzStreamTest::stream_ = nullptr;
// Stays non-zero until the command has run, so the tests cannot pass without it.
int XzStreamTest::commandResult_ = -1;

TEST_P(XzStreamTest, DecodesByteIdentically) {
    ASSERT_EQ(0, commandResult_) << "the xz command failed";
    // Guards against a nearly empty stream, with which the block sizes below would test nothing.
    ASSERT_GT(stream_->size(), 1000u);
    DWORD request = std::get<0>(GetParam());
    size_t piece = std::get<1>(GetParam());
    // preset 6 has an 8 MiB dictionary
    Decoded decoded = DecodeStream(PropertiesBlock(0x5D, 8u << 20), *stream_, request, piece);
    EXPECT_EQ(0, decoded.result);
    EXPECT_TRUE(decoded.finished);
    ASSERT_EQ(data_->size(), decoded.output.size());
    EXPECT_TRUE(decoded.output == *data_) << "decoded bytes differ";
    EXPECT_EQ(0u, decoded.earlyRequests);
    // The stream size divided by the block size, rounded up: 10,000 bytes in blocks of 4,093 are 3
    // requests. An extra request after the end marker would make it one more.
    EXPECT_EQ((stream_->size() + piece - 1) / piece, decoded.requests) << "each block asked for once";
}

// Three request sizes times three block sizes, nine tests in all, with names such as
// Request64Block4093.
INSTANTIATE_TEST_SUITE_P(
    RequestsAndBlocks, XzStreamTest,
    ::testing::Combine(::testing::Values(1u, 64u, 65536u), ::testing::Values(size_t{1}, size_t{4093}, size_t{65536})),
    [](const ::testing::TestParamInfo<std::tuple<DWORD, size_t>>& info) {
        // Test names may hold only letters, digits and underscores, so the two numbers are joined
        // with words.
        return "Request" + std::to_string(std::get<0>(info.param)) + "Block" +
               std::to_string(std::get<1>(info.param));
    });

// Zero produced bytes with result 0 is a proper end, not an error: the first request is already
// short.
TEST_F(DecoderTest, StreamOfOnlyTheEndMarkerProducesNothing) {
    std::vector<uint8_t> stream;
    std::string error;
    ASSERT_TRUE(writer::EncodeRawLzma1({}, 3, 0, 2, 4096, stream, error)) << error;
    Decoded decoded = DecodeStream(PropertiesBlock(0x5D, 4096), stream, 64, 65536);
    EXPECT_EQ(0, decoded.result);
    EXPECT_TRUE(decoded.finished);
    EXPECT_TRUE(decoded.output.empty());
}

TEST_F(DecoderTest, RequestThatEndsAtTheLastByteLeavesTheMarkerForTheNext) {
    std::vector<uint8_t> data = SampleData(128);
    std::vector<uint8_t> stream;
    std::string error;
    ASSERT_TRUE(writer::EncodeRawLzma1(data, 3, 0, 2, 4096, stream, error)) << error;
    // The 128 bytes fill exactly two requests of 64. Neither is short, so only the third, which
    // produces nothing, meets the marker and finishes.
    Decoded decoded = DecodeStream(PropertiesBlock(0x5D, 4096), stream, 64, 65536);
    EXPECT_EQ(0, decoded.result);
    EXPECT_TRUE(decoded.finished);
    EXPECT_TRUE(decoded.output == data);
}

TEST_F(DecoderTest, CountZeroProducesNothingAndReadsNothing) {
    std::vector<uint8_t> stream;
    std::string error;
    ASSERT_TRUE(writer::EncodeRawLzma1(SampleData(100), 3, 0, 2, 4096, stream, error)) << error;
    std::vector<BYTE> block = PropertiesBlock(0x5D, 4096);
    DecoderState* state = nullptr;
    ASSERT_RESULT(0, PrepareDecoder(block.data(), &state));
    MemoryInput input(stream, 65536);
    DWORD produced = 7;
    // With a count of 0 the output pointer may be null. The call must still set produced, here
    // from 7 to 0, and must return before it asks for input.
    EXPECT_EQ(0, DecodeBytes(state, &input.base, nullptr, 0, &produced));
    EXPECT_EQ(0u, produced);
    EXPECT_EQ(0u, input.requests);
    ReleaseDecoder(state);
}

// Streams that cannot be decoded to their end: the first request, or a later one, fails.
struct BrokenInputCase {
    const char* name;
    // 0 leaves an empty stream, -300 drops the last 300 bytes, and a number above the stream's
    // size leaves it whole.
    long keep;       // bytes of the encoded stream handed out; negative: all but that many
    LONG failWith;   // the input callback's result (0: it hands out bytes)
    LONG result;
};

class BrokenInputTest : public DecoderTest, public ::testing::WithParamInterface<BrokenInputCase> {};

// Makes a valid stream, cuts it as the case says and asks for everything in a single request.
TEST_P(BrokenInputTest, FailsWithTheExpectedResult) {
    const BrokenInputCase& c = GetParam();
    std::vector<uint8_t> data = SampleData(20000);
    std::vector<uint8_t> stream;
    std::string error;
    ASSERT_TRUE(writer::EncodeRawLzma1(data, 3, 0, 2, 4096, stream, error)) << error;
    ASSERT_GT(stream.size(), 1000u);
    if (c.keep >= 0 && static_cast<size_t>(c.keep) < stream.size()) {
        stream.resize(static_cast<size_t>(c.keep));
    } else if (c.keep < 0) {
        stream.resize(stream.size() - static_cast<size_t>(-c.keep));
    }
    std::vector<BYTE> block = PropertiesBlock(0x5D, 4096);
    DecoderState* state = nullptr;
    ASSERT_RESULT(0, PrepareDecoder(block.data(), &state));
    MemoryInput input(stream, 65536);
    input.failWith = c.failWith;
    // Larger than the data, so the decoder cannot stop once the output is full. It must look for
    // the end marker, which is why a stream short of just its last byte fails too.
    std::vector<BYTE> output(data.size() + 10);
    DWORD produced = 0;
    EXPECT_EQ(c.result, DecodeBytes(state, &input.base, output.data(), static_cast<DWORD>(output.size()), &produced));
    ReleaseDecoder(state);
}

// Result 1 stands for input that ends too soon, wherever that happens: with no bytes at all,
// within the five bytes that start the range decoder, in the middle, or one byte before the end.
// The last case keeps the stream whole and lets the callback return 7, which must come back as 7
// and not be turned into 1.
INSTANTIATE_TEST_SUITE_P(
    Streams, BrokenInputTest,
    ::testing::Values(BrokenInputCase{"NoInputAtAll", 0, 0, 1},
                      BrokenInputCase{"EndsBeforeItsFirstFiveBytes", 3, 0, 1},
                      BrokenInputCase{"EndsInTheMiddle", -300, 0, 1},
                      BrokenInputCase{"EndsJustBeforeTheMarkerIsComplete", -1, 0, 1},
                      BrokenInputCase{"CallbackFailureIsPassedOnUnchanged", 1L << 30, 7, 7}),
    [](const ::testing::TestParamInfo<BrokenInputCase>& info) { return std::string(info.param.name); });

TEST_F(DecoderTest, StreamCutBeforeItsMarkerStillGivesEveryByteBeforeIt) {
    std::vector<uint8_t> data = SampleData(5000);
    std::vector<uint8_t> stream;
    std::string error;
    ASSERT_TRUE(writer::EncodeRawLzma1(data, 3, 0, 2, 4096, stream, error)) << error;
    stream.pop_back();
    // Requests and blocks of a single byte let each decoded byte be delivered by its own
    // successful call before the one that runs out of input.
    Decoded decoded = DecodeStream(PropertiesBlock(0x5D, 4096), stream, 1, 1);
    EXPECT_EQ(1, decoded.result);
    EXPECT_FALSE(decoded.finished);
    ASSERT_LE(decoded.output.size(), data.size());
    EXPECT_TRUE(std::equal(decoded.output.begin(), decoded.output.end(), data.begin()));
}

// The .lzma files of the xz-utils test suite: 1 properties byte, 4 bytes of dictionary
// size, 8 bytes of uncompressed size (all FF: unknown), then the raw stream.
#ifndef QEL_XZ_TEST_FILES
#define QEL_XZ_TEST_FILES ""
#endif

// Returns the names without the directory. A directory that cannot be opened gives an empty list,
// which the caller's minimum count then reports.
std::vector<std::string> LzmaFiles(const std::string& directory) {
    std::vector<std::string> names;
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) {
        return names;
    }
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        // The length check comes first, so the start position of the suffix cannot wrap below
        // zero; it also leaves out a file named just ".lzma".
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".lzma") == 0) {
            names.push_back(name);
        }
    }
    closedir(dir);
    // readdir gives no fixed order; sorting makes the runs and their traces repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

class LzmaFilesTest : public DecoderTest {};

TEST_F(LzmaFilesTest, GoodFilesDecodeAsXzDoesAndBadFilesFailOrStopShort) {
    const std::string directory = QEL_XZ_TEST_FILES;
    ASSERT_FALSE(directory.empty()) << "no xz-utils test files were found at configure time; run script/bootstrap";
    std::vector<std::string> files = LzmaFiles(directory);
    ASSERT_GE(files.size(), 5u) << "no .lzma files in " << directory;
    unsigned good = 0;
    unsigned bad = 0;
    for (const std::string& name : files) {
        SCOPED_TRACE(name);
        std::vector<uint8_t> file = ReadFileBytes(directory + "/" + name);
        // The header's 1 + 4 + 8 bytes, which the slices and the size loop below read without
        // further checks.
        ASSERT_GE(file.size(), 13u);
        std::vector<BYTE> properties(file.begin(), file.begin() + 5);
        uint64_t size = 0;
        // The size is stored lowest byte first, so the loop starts at file[12] and ends at
        // file[5]. The bytes E8 03 followed by six zeros give 0x3E8, which is 1,000.
        for (int i = 7; i >= 0; --i) {
            size = (size << 8) | file[5 + i];
        }
        const bool sizeKnown = size != UINT64_MAX;
        std::vector<uint8_t> stream(file.begin() + 13, file.end());
        // The file name decides what is expected: "good-" must decode, and any other name counts
        // as bad.
        const bool isGood = name.compare(0, 5, "good-") == 0;
        std::vector<uint8_t> expected;
        if (isGood) {
            std::string out = Path("expected");
            // The xz command provides the reference output, so the expected data is not produced
            // by the decoder under test.
            std::string command = "xz --format=lzma -dc '" + directory + "/" + name + "' > '" + out + "'";
            ASSERT_EQ(0, std::system(command.c_str()));
            expected = ReadFileBytes(out);
            ++good;
        } else {
            ++bad;
        }
        for (DWORD request : {1u, 64u, 65536u}) {
            SCOPED_TRACE("requests of " + std::to_string(request));
            // The decoder receives only the first five header bytes and the raw stream. It never
            // learns the uncompressed size, so that has to be judged here.
            Decoded decoded = DecodeStream(properties, stream, request, 65536);
            if (isGood) {
                if (decoded.finished) {
                    EXPECT_EQ(0, decoded.result);
                    EXPECT_TRUE(decoded.output == expected);
                } else {
                    // A known size without the end marker: the data is there, then the
                    // decoder asks for input that does not come.
                    EXPECT_TRUE(sizeKnown);
                    EXPECT_EQ(1, decoded.result);
                    // More bytes than expected are allowed, because a decoder that does not know
                    // the size may go on past it; the expected data must still come first.
                    ASSERT_GE(decoded.output.size(), expected.size());
                    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), decoded.output.begin()));
                    EXPECT_EQ(size, expected.size());
                }
            } else {
                bool failed = decoded.result != 0;
                // Some damage lies only in the header: the stream ends properly, but with less
                // data than the header promises. The decoder reports success there, and the caller
                // can tell only by comparing sizes.
                bool stoppedShort = decoded.finished && sizeKnown && decoded.output.size() < size;
                EXPECT_TRUE(failed || stoppedShort)
                    << "result " << decoded.result << ", " << decoded.output.size() << " bytes";
            }
        }
    }
    // Both kinds must really occur, otherwise a changed naming scheme could leave one branch
    // untested while the test still passes.
    EXPECT_GE(good, 3u);
    EXPECT_GE(bad, 3u);
}

}  // namespace
