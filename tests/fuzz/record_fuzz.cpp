// Fuzzing target: the standard runtime's reader of the install record. The input is the
// record file's bytes, in a block of exactly their length. When it parses, every path must
// be a safe relative one (a shortcut's ending in .lnk), and the record written again must
// be the input byte for byte: the form has one spelling of every record, so a reader that
// took something the writer would spell otherwise took something out of form.
#include "fuzz_support.h"
#include "base/heap.h"
#include "runtime/paths.h"
#include "runtime/record.h"

#include <cstring>
#include <vector>

namespace {

void Require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

bool IsSafe(LPCWSTR path) {
    return IsSafeRelativePath(path, static_cast<DWORD>(fuzzsupport::TextUnits(path)));
}

void CheckRecord(const Record& record, const uint8_t* data, size_t size) {
    Require(fuzzsupport::TextUnits(record.productId) == 38, "a product id out of form");
    Require(fuzzsupport::TextUnits(record.productName) > 0, "an empty product name");
    for (DWORD i = 0; i < record.fileCount; ++i) {
        Require(IsSafe(record.files[i].path), "an unsafe file path");
    }
    for (DWORD i = 0; i < record.folderCount; ++i) {
        Require(IsSafe(record.folders[i]), "an unsafe folder path");
    }
    for (DWORD i = 0; i < record.shortcutCount; ++i) {
        LPCWSTR path = record.shortcuts[i].path;
        const size_t units = fuzzsupport::TextUnits(path);
        Require(IsSafe(path) && units > 4 && path[units - 4] == '.', "a shortcut that is not a safe .lnk path");
    }
    BYTE* bytes = nullptr;
    DWORD written = 0;
    Require(FormatRecord(&record, &bytes, &written) == 0, "a parsed record that its writer refuses");
    Require(written == size && std::memcmp(bytes, data, size) == 0, "a parsed record written otherwise");
    FreeBlock(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > RECORD_SIZE_LIMIT) {
        return -1;
    }
    fuzzsupport::ResetStandIn();
    const fuzzsupport::Counters counters;
    const std::vector<BYTE> bytes(data, data + size);

    Record record;
    const DWORD result = ParseRecord(bytes.data(), static_cast<DWORD>(size), &record);
    if (result == 0) {
        CheckRecord(record, data, size);
    } else {
        Require(result == ERROR_INVALID_DATA || result == ERROR_NOT_ENOUGH_MEMORY, "an unknown result");
        Require(record.files == nullptr && record.text == nullptr, "a refused record keeps its blocks");
    }
    FreeRecord(&record);
    counters.Check();
    return 0;
}
