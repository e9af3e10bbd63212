// Fuzzing target: the standard runtime's reader of the archive's manifest. The input is the
// manifest entry's bytes, in a block of exactly their length. When it parses, the record
// must hold what the installation relies on without checking again: non-empty texts, every
// path a safe relative one, the files' sizes adding up to the total, no two ids alike.
#include "fuzz_support.h"
#include "runtime/manifest.h"
#include "runtime/paths.h"

#include <set>
#include <utility>
#include <vector>

namespace {

void Require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

void CheckRecord(const Manifest& manifest) {
    Require(fuzzsupport::TextUnits(manifest.productName) > 0, "an empty product name");
    Require(fuzzsupport::TextUnits(manifest.installDir) > 0, "an empty installation folder");
    Require(manifest.files != nullptr, "no file table");
    ULONGLONG total = 0;
    std::set<std::pair<DWORD, DWORD>> ids;
    for (DWORD i = 0; i < manifest.fileCount; ++i) {
        const ManifestFile& file = manifest.files[i];
        const size_t units = fuzzsupport::TextUnits(file.path);
        Require(IsSafeRelativePath(file.path, static_cast<DWORD>(units)), "an unsafe path");
        Require(ids.insert({file.idHigh, file.idLow}).second, "two files with one id");
        Require(total + file.size >= total, "the sizes overflow");
        total += file.size;
    }
    Require(total == manifest.totalSize, "the sizes do not add up to the total");
    bool listed = manifest.runAfter == nullptr;
    for (DWORD i = 0; i < manifest.fileCount && !listed; ++i) {
        listed = manifest.files[i].path == manifest.runAfter;
    }
    Require(listed, "a program to start that is not one of the files");
    Require(manifest.licenceSize <= LICENCE_SIZE_LIMIT, "a licence past the limit");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > MANIFEST_SIZE_LIMIT) {
        return -1;
    }
    fuzzsupport::ResetStandIn();
    const fuzzsupport::Counters counters;
    const std::vector<BYTE> bytes(data, data + size);

    Manifest manifest;
    const DWORD result = ParseManifest(bytes.data(), static_cast<DWORD>(size), &manifest);
    if (result == 0) {
        CheckRecord(manifest);
    } else {
        Require(result == ERROR_INVALID_DATA || result == ERROR_NOT_ENOUGH_MEMORY, "an unknown result");
        Require(manifest.files == nullptr && manifest.text == nullptr, "a refused manifest keeps its blocks");
    }
    FreeManifest(&manifest);
    counters.Check();
    return 0;
}
