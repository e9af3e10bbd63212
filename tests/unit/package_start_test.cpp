// The package-start check over bytes: which checks are made for how many bytes, the code of
// the first failure, and every failed check recorded, which is what a tool shows.
#include "package/start.h"

#include "result_name.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace {

// A sound start: magic, version, no flags, a holding check pair, properties 5D 00 00 01 00.
std::vector<BYTE> SoundStart() {
    std::vector<BYTE> bytes(PACKAGE_STREAM_OFFSET, 0);
    // Copies the four bytes in the host's byte order to any offset, aligned or not; at + 4 must
    // stay within the vector, as nothing here checks it.
    auto put = [&bytes](size_t at, DWORD value) { std::memcpy(&bytes[at], &value, 4); };
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<BYTE>(0xA0 + i);
    put(16, PACKAGE_MAGIC);
    put(20, PACKAGE_FORMAT_VERSION);
    put(64, 0x12345678u);
    // The pair holds when the second value equals the first XOR the mark, so flipping one bit in
    // either half, as the cases do at 64 and 71, breaks it.
    put(68, 0x12345678u ^ PLAIN_PACKAGE_MARK);
    const BYTE properties[] = {0x5D, 0x00, 0x00, 0x01, 0x00};
    std::memcpy(&bytes[72], properties, sizeof properties);
    return bytes;
}

struct StartCase {
    const char* name;
    // Left empty for an undamaged start; the test looks before calling, since calling an empty
    // std::function throws.
    std::function<void(std::vector<BYTE>&)> damage;
    // How many bytes the check is given, at most the 77 that SoundStart builds, because the test
    // copies this many out of that vector.
    DWORD count;
    DWORD result;
    DWORD faults;
};

class PackageStartTest : public ::testing::TestWithParam<StartCase> {};

TEST_P(PackageStartTest, GivesTheFirstFaultsCodeAndRecordsEveryFault) {
    const StartCase& c = GetParam();
    std::vector<BYTE> bytes = SoundStart();
    if (c.damage) c.damage(bytes);
    // A block of exactly count bytes, so that a read past it shows under the sanitizers.
    std::unique_ptr<BYTE[]> exact(new BYTE[c.count]);
    // With a count of 0 nothing is copied, yet new BYTE[0] still gives a non-null pointer, so
    // NoBytes tests an empty input and not a null argument.
    std::memcpy(exact.get(), bytes.data(), c.count);
    PackageStart split;
    // Filled with a nonzero pattern so that the zeros expected below can only come from
    // CheckPackageStart itself; a field it left untouched would read 0xEE.
    std::memset(&split, 0xEE, sizeof split);
    EXPECT_RESULT(c.result, CheckPackageStart(exact.get(), c.count, &split));
    EXPECT_EQ(c.faults, split.faults);
    const PackageStart zero = {};
    // The comparison is with the damaged bytes, so a record must be copied out even when its check
    // fails. With a count of 72 the header and the pair are compared and the properties must be
    // zero.
    if (c.count >= PACKAGE_HEADER_SIZE) {
        EXPECT_EQ(0, std::memcmp(&split.header, bytes.data(), PACKAGE_HEADER_SIZE));
    } else {
        EXPECT_EQ(0, std::memcmp(&split.header, &zero.header, sizeof zero.header)) << "a record not there stays zero";
    }
    if (c.count >= PACKAGE_HEADER_SIZE + CHECK_PAIR_SIZE) {
        EXPECT_EQ(0, std::memcmp(&split.check, &bytes[PACKAGE_HEADER_SIZE], CHECK_PAIR_SIZE));
    } else {
        // The OR is zero only when both halves are zero.
        EXPECT_EQ(0u, split.check.check0 | split.check.check1);
    }
    if (c.count >= PACKAGE_STREAM_OFFSET) {
        EXPECT_EQ(0, std::memcmp(split.properties, &bytes[72], PROPERTIES_SIZE));
    } else {
        EXPECT_EQ(0, std::memcmp(split.properties, zero.properties, PROPERTIES_SIZE));
    }
}

// The XOR changes the byte whatever its value, so the damage can't be lost by chance; flipping the
// same byte twice would restore it.
void Flip(std::vector<BYTE>& bytes, size_t at) { bytes[at] ^= 0x01; }

// Counts sit on the edges where a check begins: 63 bytes check nothing, 64 check magic and
// version, 72 add the pair and 77 add the properties, which are copied but not checked. Bit 0 of
// byte 24 turns a failing pair's code into ERROR_DECRYPTION_FAILED; 0xFE leaves that bit clear and
// keeps ERROR_INVALID_DATA.
INSTANTIATE_TEST_SUITE_P(
    Starts, PackageStartTest,
    ::testing::Values(
        StartCase{"Sound", nullptr, 77, 0, 0},
        StartCase{"WrongMagic", [](std::vector<BYTE>& b) { Flip(b, 19); }, 77, ERROR_INVALID_DATA, PACKAGE_START_WRONG_MAGIC},
        StartCase{"WrongVersion", [](std::vector<BYTE>& b) { Flip(b, 22); }, 77, ERROR_INVALID_DATA, PACKAGE_START_WRONG_VERSION},
        StartCase{"FailingPair", [](std::vector<BYTE>& b) { Flip(b, 64); }, 77, ERROR_INVALID_DATA, PACKAGE_START_CHECK_FAILS},
        StartCase{"FailingPairMarkedEnciphered", [](std::vector<BYTE>& b) { b[24] = 1; Flip(b, 71); }, 77,
                  ERROR_DECRYPTION_FAILED, PACKAGE_START_CHECK_FAILS},
        StartCase{"OtherFlagBitsKeepInvalidData", [](std::vector<BYTE>& b) { b[24] = 0xFE; Flip(b, 64); }, 77,
                  ERROR_INVALID_DATA, PACKAGE_START_CHECK_FAILS},
        StartCase{"EncipheredFlagWithAHoldingPair", [](std::vector<BYTE>& b) { b[24] = 1; }, 77, 0, 0},
        // The magic's code comes first, and the later checks are still made.
        StartCase{"AllThreeFail", [](std::vector<BYTE>& b) { b[24] = 1; Flip(b, 16); Flip(b, 20); Flip(b, 64); }, 77,
                  ERROR_INVALID_DATA, PACKAGE_START_WRONG_MAGIC | PACKAGE_START_WRONG_VERSION | PACKAGE_START_CHECK_FAILS},
        StartCase{"PropertiesAreNotJudged", [](std::vector<BYTE>& b) { b[72] = 0xFF; }, 77, 0, 0},
        // The reader checks each piece as it arrives.
        StartCase{"HeaderOnlyLeavesThePairUnchecked", [](std::vector<BYTE>& b) { Flip(b, 64); }, 64, 0, 0},
        StartCase{"HeaderOnlyWithWrongMagic", [](std::vector<BYTE>& b) { Flip(b, 16); }, 64, ERROR_INVALID_DATA,
                  PACKAGE_START_WRONG_MAGIC},
        StartCase{"PairWithoutProperties", [](std::vector<BYTE>& b) { Flip(b, 64); }, 72, ERROR_INVALID_DATA,
                  PACKAGE_START_CHECK_FAILS},
        StartCase{"ShortOfAHeaderChecksNothing", [](std::vector<BYTE>& b) { Flip(b, 16); }, 63, 0, 0},
        StartCase{"NoBytes", nullptr, 0, 0, 0}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

// Each call passes one null with the full count, so neither the size nor the other argument can be
// the cause of the refusal.
TEST(PackageStart, NullArgumentsAreRefused) {
    std::vector<BYTE> bytes = SoundStart();
    PackageStart split;
    EXPECT_RESULT(ERROR_INVALID_PARAMETER, CheckPackageStart(nullptr, PACKAGE_STREAM_OFFSET, &split));
    EXPECT_RESULT(ERROR_INVALID_PARAMETER, CheckPackageStart(bytes.data(), PACKAGE_STREAM_OFFSET, nullptr));
}

}  // namespace
