// The built qelpack in a child process, as its users run it: arguments, a working folder,
// stdout and stderr caught in files beside that folder, and the exit status; plus the
// scratch folder of the running test that such runs work in, the loader and runtime that
// a build takes, and what a folder holds.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include <optional>
#include <string>
#include <vector>

namespace qelpackrunner {

struct ToolRun {
    int status = -1;  // -1 when the child could not be started; 128 + n after signal n
    std::string out;
    std::string err;
};

struct RunOptions {
    // "NAME=VALUE" entries that replace or add to this process's environment.
    std::vector<std::string> environment;
    // The umask the child starts under; none keeps this process's.
    std::optional<mode_t> umask;
    // Where stdout goes instead of folder + ".stdout"; out stays empty then.
    std::string stdoutPath;
    // When set, the child's stdout is this descriptor (stdoutPath is then unused).
    int stdoutDescriptor = -1;
};

// Runs QEL_QELPACK with args in folder; stderr lands in folder + ".stderr".
ToolRun RunQelpack(const std::vector<std::string>& args, const std::string& folder, const RunOptions& options = {});

// A fresh scratch folder named prefix + "<suite>.<test>" ('/' of parameterised names as '_').
std::string MakeTestFolder(const std::string& prefix);

// loader.exe (the test loader image) and runtime.dll (a runtime image of these versions) in
// folder: the inputs every qelpack build of these tests starts from.
void WriteBuildInputs(const std::string& folder, uint64_t productVersion, uint64_t fileVersion);

// The names in folder, sorted, without "." and "..": what a run left there.
std::vector<std::string> Names(const std::string& folder);

}  // namespace qelpackrunner
