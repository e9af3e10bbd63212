// The manifest is read by the runtime's own parser, which refuses the paths the runtime
// refuses (absolute, drive or UNC prefix, "..", forbidden characters, device names,
// trailing dots or blanks, duplicates, a file that is another's folder); the files are put
// in package order so that extract writes them in one forward pass.
#include "tools/qelpack/manifest_layout.h"

#include "tools/qelpack/files.h"
#include "tools/qelpack/manifest_paths.h"

#include "runtime/manifest.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <map>

namespace qelpack {

bool ReadManifestLayout(const std::string& path, const PackageInfo& package, ManifestLayout& layout,
                        std::string& problem) {
    layout = ManifestLayout();
    if (package.entries.empty() || package.entries[0].idLow != ENTRY_ID_MANIFEST.idLow ||
        package.entries[0].idHigh != ENTRY_ID_MANIFEST.idHigh) {
        return true;
    }
    layout.present = true;
    std::vector<uint8_t> bytes;
    if (!ReadManifestEntry(path, package.offset, bytes)) {
        problem = "its manifest cannot be read (--raw extracts the entries by id)";
        return false;
    }
    const std::string refusal = ManifestRefusal(bytes);
    Manifest manifest;
    if (!refusal.empty() || ParseManifest(bytes.data(), static_cast<DWORD>(bytes.size()), &manifest) != 0) {
        problem = "the runtime would refuse its manifest: " + refusal + " (--raw extracts the entries by id)";
        return false;
    }
    std::map<std::pair<DWORD, DWORD>, ManifestTarget> listed;
    for (DWORD i = 0; i < manifest.fileCount; ++i) {
        const ManifestFile& file = manifest.files[i];
        ManifestTarget target;
        target.id = {file.idLow, file.idHigh};
        target.path = Utf8Of(file.path);
        for (char& c : target.path) {
            if (c == '\\') c = '/';
        }
        target.size = file.size;
        target.crc = file.crc;
        listed[{file.idLow, file.idHigh}] = target;
    }
    FreeManifest(&manifest);
    for (const EntryHeader& entry : package.entries) {
        auto found = listed.find({entry.idLow, entry.idHigh});
        if (found == listed.end()) continue;
        if (found->second.size != entry.size) {
            problem = "its manifest gives " + found->second.path + " another size than its entry has";
            return false;
        }
        layout.files.push_back(found->second);
        listed.erase(found);
    }
    if (!listed.empty()) {
        problem = "its manifest lists " + listed.begin()->second.path + ", which has no entry";
        return false;
    }
    return true;
}

}  // namespace qelpack

namespace qelpack {

bool MakeParentFolders(const std::string& root, const std::string& relative, std::vector<std::string>& created,
                       std::string& problem) {
    for (size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1)) {
        const std::string folder = root + "/" + relative.substr(0, slash);
        if (mkdir(folder.c_str(), 0777) == 0) {
            created.push_back(folder);
            continue;
        }
        const int error = errno;
        struct stat info;
        if (error == EEXIST && stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
        problem = folder + ": " + (error == EEXIST ? std::string("a file is in the way of the folder") : ErrnoText(error));
        return false;
    }
    return true;
}

}  // namespace qelpack
