// The stored form of the package records.
#include "package/format.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(Format, MagicWordsAreTheirBytesInFileOrder) {
    EXPECT_EQ(0, std::memcmp(&PACKAGE_MAGIC, "obx3", 4));
    EXPECT_EQ(0, std::memcmp(&ENTRY_MAGIC, "obf3", 4));
}
