// The CRC-32 against the plain bitwise definition, on every length and many splits of a
// buffer long enough for the fast forms' blocks and their leftover bytes at odd offsets.
#include "package/crc32.h"
#include "tests/support/test_files.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

DWORD BitwiseCrc(const std::vector<BYTE>& bytes) {
    DWORD crc = 0xFFFFFFFFu;
    for (BYTE b : bytes) {
        crc ^= b;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) ? 0xEDB88320u : 0u);
    }
    return ~crc;
}

TEST(Crc32, EqualsTheBitwiseCrcForEveryLengthAndSplit) {
    const std::vector<BYTE> bytes = testfiles::NoiseData(200, 12345);
    for (size_t length = 0; length <= bytes.size(); ++length) {
        const std::vector<BYTE> part(bytes.begin(), bytes.begin() + static_cast<long>(length));
        const DWORD expected = BitwiseCrc(part);
        EXPECT_EQ(expected, UpdateCrc32(CRC32_INITIAL, part.data(), static_cast<DWORD>(length))) << length;
        for (size_t split = 1; split < length; split += 7) {
            const DWORD first = UpdateCrc32(CRC32_INITIAL, part.data(), static_cast<DWORD>(split));
            EXPECT_EQ(expected, UpdateCrc32(first, part.data() + split, static_cast<DWORD>(length - split)))
                << length << " split at " << split;
        }
    }
}

}  // namespace
