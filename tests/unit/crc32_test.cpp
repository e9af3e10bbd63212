// The four-bytes-per-step CRC-32 against the plain bitwise definition, on every split of a
// buffer that runs through the four-byte steps and the leftover bytes at odd offsets.
#include "base/crc32.h"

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

TEST(Crc32Slicing, EqualsTheBitwiseCrcForEveryLengthAndSplit) {
    std::vector<BYTE> bytes;
    DWORD state = 12345;
    for (int i = 0; i < 67; ++i) {
        state = state * 1103515245u + 12345u;
        bytes.push_back(static_cast<BYTE>(state >> 23));
    }
    for (size_t length = 0; length <= bytes.size(); ++length) {
        const std::vector<BYTE> part(bytes.begin(), bytes.begin() + static_cast<long>(length));
        const DWORD expected = BitwiseCrc(part);
        EXPECT_EQ(expected, UpdateCrc32(CRC32_INITIAL, part.data(), static_cast<DWORD>(length))) << length;
        for (size_t split = 1; split < length; split += 3) {
            const DWORD first = UpdateCrc32(CRC32_INITIAL, part.data(), static_cast<DWORD>(split));
            EXPECT_EQ(expected, UpdateCrc32(first, part.data() + split, static_cast<DWORD>(length - split)))
                << length << " split at " << split;
        }
    }
}

}  // namespace
