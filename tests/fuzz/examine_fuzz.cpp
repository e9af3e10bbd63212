// Fuzzing target: qelpack's examination of a file someone hands it. The input's first byte
// says what the rest is:
//   bit 0 clear: the file as it is (an installer, or anything else)
//   bit 0 set:   a bare package in its plain form, which the target compresses
//                (fuzz_support.h); bit 1 then sets packageSize
// The file is inspected in memory, then listed (as text and as JSON), verified and
// extracted by the commands themselves, as `qelpack list`, `verify` and `extract` run
// them. Their output goes nowhere; the extracted files are removed.
#include "fuzz_support.h"
#include "tools/qelpack/commands.h"
#include "tools/qelpack/examine.h"

#include <filesystem>
#include <vector>

namespace {

int Run(int (*command)(const qelpack::Arguments&), const std::string& path,
        const std::vector<std::pair<std::string, std::string>>& options = {}) {
    qelpack::Arguments arguments;
    arguments.positional.push_back(path);
    for (const auto& option : options) {
        arguments.values[option.first].push_back(option.second);
    }
    return command(arguments);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The commands print for every input; libFuzzer reports on stderr, which stays.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        return 1;
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return -1;
    }
    fuzzsupport::ResetStandIn();
    const fuzzsupport::Counters counters;
    const std::vector<uint8_t> file = (data[0] & 1) ? fuzzsupport::EncodePlainPackage(data + 1, size - 1, data[0] & 2)
                                                    : std::vector<uint8_t>(data + 1, data + size);
    static const std::string path = testfiles::ScratchPath("examined.exe");
    static const std::string output = testfiles::ScratchPath("extracted");
    testfiles::WriteFileBytes(path, file);
    qelpack::FileInfo info;
    std::string error;
    if (qelpack::InspectFile(path, file, info, error)) {
        for (const qelpack::PackageInfo& package : info.packages) {
            qelpack::PackageTitle(package);
        }
    }
    Run(qelpack::RunList, path);
    Run(qelpack::RunList, path, {{"--json", ""}});
    Run(qelpack::RunVerify, path);
    Run(qelpack::RunExtract, path, {{"--output", output}, {"--quiet", ""}});
    std::error_code ignored;
    std::filesystem::remove_all(output, ignored);
    counters.Check();
    return 0;
}
