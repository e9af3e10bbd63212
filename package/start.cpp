// The package-start check: a pure function over the bytes, shared by the reader session
// and by the tools that examine installers, so both judge a package's start alike.
#include "package/start.h"

#include "base/bytes.h"

// Splits the leading bytes of a package into zero-filled records and judges each record that lies
// wholly within count. The size tests build on one another, so a caller can pass a growing prefix
// and get a verdict on what has arrived so far. The return value keeps the first failure, while
// faults collects them all.
DWORD CheckPackageStart(const BYTE* bytes, DWORD count, PackageStart* split) {
    if (bytes == nullptr || split == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    BYTE* record = reinterpret_cast<BYTE*>(split);
    // The checks below only OR bits into faults, so it has to start at zero.
    for (DWORD i = 0; i < sizeof(PackageStart); ++i) {
        record[i] = 0;
    }
    DWORD result = 0;
    if (count >= PACKAGE_HEADER_SIZE) {
        CopyBytes(reinterpret_cast<BYTE*>(&split->header), bytes, PACKAGE_HEADER_SIZE);
        if (split->header.magic != PACKAGE_MAGIC) {
            split->faults |= PACKAGE_START_WRONG_MAGIC;
        }
        if (split->header.formatVersion != PACKAGE_FORMAT_VERSION) {
            split->faults |= PACKAGE_START_WRONG_VERSION;
        }
        if (split->faults != 0) {
            result = ERROR_INVALID_DATA;
        }
    }
    if (count >= PACKAGE_HEADER_SIZE + CHECK_PAIR_SIZE) {
        CopyBytes(reinterpret_cast<BYTE*>(&split->check), bytes + PACKAGE_HEADER_SIZE, CHECK_PAIR_SIZE);
        if ((split->check.check0 ^ split->check.check1) != PLAIN_PACKAGE_MARK) {
            split->faults |= PACKAGE_START_CHECK_FAILS;
            // A header failure keeps its code: wrong magic plus a failing pair returns 13 with
            // faults 0x5.
            if (result == 0) {
                result = (split->header.flags & PACKAGE_FLAG_ENCRYPTED) != 0 ? ERROR_DECRYPTION_FAILED
                                                                             : ERROR_INVALID_DATA;
            }
        }
    }
    if (count >= PACKAGE_STREAM_OFFSET) {
        CopyBytes(split->properties, bytes + PACKAGE_HEADER_SIZE + CHECK_PAIR_SIZE, PROPERTIES_SIZE);
    }
    return result;
}
