// The CRC-32 against the plain bitwise definition, on every length and many splits of a
// buffer long enough for the fast forms' blocks and their leftover bytes at odd offsets.
#include "package/crc32.h"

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
    std::vector<BYTE> bytes;
    DWORD state = 12345;
    for (int i = 0; i < 200; ++i) {
        state = state * 1103515245u + 12345u;
        bytes.push_back(static_cast<BYTE>(state >> 23));
    }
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
