// Fixtures of the installation cases (see install_fixture.h).
#include "install_fixture.h"

#include "tests/support/test_files.h"
#include "wine_harness.h"
#include "writer/installer_writer.h"
#include "writer/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>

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

}  // namespace e2e
