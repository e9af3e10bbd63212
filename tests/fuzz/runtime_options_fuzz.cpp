// Fuzzing target: the standard runtime's reader of its command line. The input is the line
// as UTF-16LE units (an odd last byte dropped), NUL-terminated in a block of exactly its
// length, so that a read past the NUL is a sanitizer report.
#include "fuzz_support.h"
#include "runtime/options.h"

#include <cstring>
#include <vector>

namespace {

// Every text the record holds ends in a NUL inside its block.
void ReadTexts(const RuntimeOptions& options) {
    const WCHAR* const texts[] = {options.folder, options.logPath, options.installerPath, options.faultToken};
    for (const WCHAR* text : texts) {
        if (text != nullptr) {
            fuzzsupport::TextUnits(text);
        }
    }
}

void Require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::ResetStandIn();
    const fuzzsupport::Counters counters;
    std::vector<WCHAR> line(size / 2 + 1);
    std::memcpy(line.data(), data, size / 2 * sizeof(WCHAR));
    line[size / 2] = 0;

    RuntimeOptions options;
    const DWORD result = ParseRuntimeOptions(line.data(), &options);
    ReadTexts(options);
    // What the runtime goes on with: a parsed line names the installer; a refused one says why.
    if (result == 0) {
        Require(options.fault == OPTIONS_OK && options.installerPath != nullptr, "a parsed line without its installer");
    } else {
        Require(result == ERROR_INVALID_PARAMETER || result == ERROR_NOT_ENOUGH_MEMORY, "an unknown result");
        Require(options.fault != OPTIONS_OK, "a refused line without its fault");
    }
    FreeRuntimeOptions(&options);
    FreeRuntimeOptions(&options);  // safe on a freed record, as the runtime's cleanup relies on
    counters.Check();
    return 0;
}
