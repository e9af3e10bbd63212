// Fixtures of the installation cases (see install_fixture.h).
#include "install_fixture.h"

#include "tests/support/test_files.h"
#include "wine_harness.h"
#include "writer/installer_writer.h"
#include "writer/manifest.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

namespace e2e {

namespace fs = std::filesystem;

Tree Snapshot(const std::string& root) {
    Tree tree;
    std::error_code ignored;
    if (!fs::exists(fs::symlink_status(root, ignored))) return tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string path = entry.path().string();
        // The product's own record and uninstaller: the life-cycle cases check those.
        if (path == root + "/install.qelrec" || path == root + "/uninstall.exe") continue;
        Item item;
        if (entry.is_symlink()) {
            item.link = fs::read_symlink(entry.path()).string();
        } else {
            struct stat info;
            lstat(path.c_str(), &info);
            item.folder = entry.is_directory();
            if (!item.folder) item.bytes = testfiles::ReadFileBytes(path);
            item.seconds = static_cast<int64_t>(info.st_mtim.tv_sec);
            item.hundreds = info.st_mtim.tv_nsec / 100;
        }
        tree[path.substr(root.size())] = item;
    }
    return tree;
}

std::string Describe(const Tree& tree) {
    std::string out;
    for (const auto& item : tree) {
        out += item.first;
        if (!item.second.link.empty()) {
            out += " -> " + item.second.link;
        } else {
            out += item.second.folder ? "/" : " " + std::to_string(item.second.bytes.size());
        }
        out += "\n";
    }
    return out;
}

void SetTime(const std::string& path, int64_t seconds, long nanoseconds) {
    struct timespec times[2] = {{static_cast<time_t>(seconds), nanoseconds}, {static_cast<time_t>(seconds), nanoseconds}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

writer::Entry FileEntry(uint32_t idLow, const std::string& text) {
    writer::Entry entry;
    entry.id = {idLow, 1};
    entry.data.assign(text.begin(), text.end());
    return entry;
}

std::string ManifestOf(const std::vector<writer::Entry>& files, const std::vector<std::string>& paths,
                       const std::string& folder) {
    std::vector<writer::ManifestFile> listed;
    for (size_t i = 0; i < files.size(); ++i) listed.push_back({&files[i], paths[i]});
    return writer::ManifestText({"P", "1.0.0.0", folder, {}}, listed);
}

void WriteCustomInstaller(const std::string& path, const std::string& manifest, std::vector<writer::Entry> files) {
    writer::Entry first;
    first.id = ENTRY_ID_MANIFEST;
    first.data.assign(manifest.begin(), manifest.end());
    files.insert(files.begin(), first);
    writer::InputFile runtime;
    runtime.data = testfiles::ReadFileBytes(Win32File("qelruntime.dll"));
    writer::InstallerOptions options;
    options.hasSeed = true;
    options.stubDictionarySize = 1u << 20;
    testfiles::WriteFileBytes(path, writer::WriteInstaller(testfiles::ReadFileBytes(Win32File("loader.exe")), runtime,
                                                           files, options));
}

pid_t ProcessWith(const std::vector<std::string>& texts) {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return 0;
    pid_t found = 0;
    while (dirent* entry = readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        // Read plainly: a process that ends meanwhile fails the read.
        std::string line;
        const int file = open((std::string("/proc/") + entry->d_name + "/cmdline").c_str(), O_RDONLY);
        if (file < 0) continue;
        char buffer[4096];
        for (ssize_t got; (got = read(file, buffer, sizeof buffer)) > 0;) line.append(buffer, static_cast<size_t>(got));
        close(file);
        bool all = true;
        for (const std::string& text : texts) all = all && line.find(text) != std::string::npos;
        if (all) {
            found = static_cast<pid_t>(std::atoi(entry->d_name));
            break;
        }
    }
    closedir(proc);
    return found;
}

const Environment& HelperEnvironment() {
    static const Environment environment = {{"WINEPREFIX", QEL_E2E_WINEPREFIX},
                                                 {"WINEDEBUG", "-all"},
                                                 {"WINEDLLOVERRIDES", "mscoree,mshtml="},
                                                 {"LC_ALL", "C.UTF-8"}};
    return environment;
}

Helper::Helper(const CaseFolders& folders, const std::string& name, const std::string& program,
               const std::vector<std::string>& arguments)
    : output(folders.unixDir + "/" + name + ".out") {
    std::vector<std::string> argv = {"wine", program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const std::string errors = folders.unixDir + "/" + name + ".err";
    thread = std::thread([this, argv, errors] { exitCode = RunProcess(argv, HelperEnvironment(), output, errors); });
}

void Helper::Stop(const std::vector<std::string>& marks) {
    for (int i = 0; i < 500 && exitCode < 0; ++i) {
        const pid_t pid = ProcessWith(marks);
        if (pid != 0) kill(pid, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Wait();
}

bool Helper::Ready() {
    for (int i = 0; i < 3000 && exitCode < 0; ++i) {
        if (testfiles::ReadFileText(output).find("ready") != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace e2e
