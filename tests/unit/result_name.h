// Assertions on result codes that print both codes by name when they differ.
#pragma once

#include "host/result_name.h"

// Compares two result codes and prints both by name when they differ.
#define EXPECT_RESULT(expected, actual) \
    EXPECT_EQ(ResultName(static_cast<DWORD>(expected)), ResultName(static_cast<DWORD>(actual)))
#define ASSERT_RESULT(expected, actual) \
    ASSERT_EQ(ResultName(static_cast<DWORD>(expected)), ResultName(static_cast<DWORD>(actual)))
