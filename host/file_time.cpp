// File-time conversions, in 64-bit arithmetic that cannot overflow for any accepted value.
#include "host/file_time.h"

#include <stdint.h>

namespace {

// Converts between the two clocks by moving the origin a constant number of 100-nanosecond units
// and splitting or joining seconds and nanoseconds.
const int64_t UNITS_PER_SECOND = 10000000;
const int64_t UNIX_EPOCH_AS_FILETIME = 116444736000000000ll;

}  // namespace

bool FileTimeToUnix(FILETIME time, struct timespec* out) {
    const uint64_t value = (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    if (value >= (1ull << 63)) {
        return false;
    }
    const int64_t units = static_cast<int64_t>(value) - UNIX_EPOCH_AS_FILETIME;
    int64_t seconds = units / UNITS_PER_SECOND;
    int64_t rest = units % UNITS_PER_SECOND;
    // Division truncates toward zero, so times before 1970 can leave a negative rest: -1 unit
    // gives 0 seconds, rest -1, corrected to -1 second and 999999900 ns.
    if (rest < 0) {
        rest += UNITS_PER_SECOND;
        --seconds;
    }
    out->tv_sec = static_cast<time_t>(seconds);
    out->tv_nsec = static_cast<long>(rest * 100);
    return true;
}

FILETIME UnixToFileTime(const struct timespec& time) {
    // Anything finer than 100 nanoseconds is dropped by the division.
    const int64_t units = static_cast<int64_t>(time.tv_sec) * UNITS_PER_SECOND + time.tv_nsec / 100 +
                          UNIX_EPOCH_AS_FILETIME;
    const uint64_t value = static_cast<uint64_t>(units);
    return {static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
}
