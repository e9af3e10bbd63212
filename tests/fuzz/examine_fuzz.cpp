// Fuzzing target: qelpack's examination of a file someone hands it. The input is the file;
// it is inspected in memory, then listed (as text and as JSON) and verified by the commands
// themselves, as `qelpack list` and `qelpack verify` run them. Their output goes nowhere.
#include "fuzz_support.h"
#include "tools/qelpack/commands.h"
#include "tools/qelpack/examine.h"

#include <vector>

namespace {

int Run(int (*command)(const qelpack::Arguments&), const std::string& path, bool json) {
    qelpack::Arguments arguments;
    arguments.positional.push_back(path);
    if (json) {
        arguments.values["--json"].push_back("");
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
    fuzzsupport::ResetStandIn();
    const fuzzsupport::Counters counters;
    const std::vector<uint8_t> file(data, data + size);
    qelpack::FileInfo info;
    std::string error;
    if (qelpack::InspectFile(file, info, error)) {
        for (const qelpack::PackageInfo& package : info.packages) {
            qelpack::PackageTitle(package);
        }
    }

    static const std::string path = pefixture::ScratchPath("examined.exe");
    fuzzsupport::WriteInput(path, data, size);
    Run(qelpack::RunList, path, false);
    Run(qelpack::RunList, path, true);
    Run(qelpack::RunVerify, path, false);
    counters.Check();
    return 0;
}
