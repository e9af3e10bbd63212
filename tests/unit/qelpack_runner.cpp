// The child-process runner, per-test scratch folder and folder listing shared by the tests
// of the built qelpack.
#include "qelpack_runner.h"

#include "installer_fixture.h"
#include "tests/support/test_files.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>

// Starts the built tool with posix_spawn, waits for it to end, and then reads what it printed back
// from files, so no pipe can fill up and stall the child. The scratch folder, the input images and
// the sorted listing frame such a run: a test makes the folder, fills it, runs the tool in it and
// compares the names left there. The output files lie beside the folder, so they stay out of that
// listing.
extern char** environ;

namespace qelpackrunner {

namespace {

// This process's environment with the given entries in front, each replacing the variable
// of its name.
std::vector<std::string> Environment(const std::vector<std::string>& given) {
    std::vector<std::string> variables = given;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        const std::string entry = *variable;
        bool replaced = false;
        for (const std::string& item : given) {
            // The '=' is part of the compared prefix, so TMP=x replaces TMP (nameLength 4) and
            // leaves TMPDIR alone; a given entry therefore needs its '='.
            const size_t nameLength = item.find('=') + 1;
            replaced = replaced || entry.compare(0, nameLength, item, 0, nameLength) == 0;
        }
        if (!replaced) variables.push_back(entry);
    }
    return variables;
}

}  // namespace

ToolRun RunQelpack(const std::vector<std::string>& args, const std::string& folder, const RunOptions& options) {
    std::vector<std::string> all = {QEL_QELPACK};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of all, which must not change from here on.
    for (std::string& arg : all) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    std::vector<std::string> variables = Environment(options.environment);
    std::vector<char*> envp;
    for (std::string& variable : variables) envp.push_back(&variable[0]);
    envp.push_back(nullptr);

    const bool ownStdout = options.stdoutDescriptor < 0 && options.stdoutPath.empty();
    const std::string outPath = options.stdoutPath.empty() ? folder + ".stdout" : options.stdoutPath;
    const std::string errPath = folder + ".stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.stdoutDescriptor >= 0) {
        posix_spawn_file_actions_adddup2(&actions, options.stdoutDescriptor, 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in the order they were added: with the folder change last, relative output
    // paths still count from this process's folder.
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    // posix_spawn has no umask attribute: the child inherits this process's for the moment.
    const mode_t saved = options.umask ? umask(*options.umask) : 0;
    pid_t pid;
    ToolRun run;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        // A child ended by signal 11 gives 139, as a shell reports it.
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (options.umask) umask(saved);
    posix_spawn_file_actions_destroy(&actions);
    if (ownStdout) run.out = testfiles::ReadFileText(outPath);
    run.err = testfiles::ReadFileText(errPath);
    return run;
}

// Needs a running test, since outside one current_test_info() is null. A suite
// Cases/QelpackBadInput becomes Cases_QelpackBadInput, one folder instead of nested ones.
std::string MakeTestFolder(const std::string& prefix) {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->test_suite_name()) + "." + test->name();
    for (char& c : name) if (c == '/') c = '_';
    const std::string folder = testfiles::ScratchPath(prefix + name);
    mkdir(folder.c_str(), 0777);
    return folder;
}

std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    // A folder that is missing or cannot be opened gives an empty list, the same as an empty
    // folder.
    if (DIR* dir = opendir(folder.c_str())) {
        while (struct dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

void WriteBuildInputs(const std::string& folder, uint64_t productVersion, uint64_t fileVersion) {
    testfiles::WriteFileBytes(folder + "/loader.exe", installerfixture::LoaderImage());
    testfiles::WriteFileBytes(folder + "/runtime.dll", installerfixture::RuntimeImage(productVersion, fileVersion));
}

}  // namespace qelpackrunner
