// Where qelpack extract puts the files of an archive that has a manifest: under their
// installed paths, as the standard runtime would install them, after the runtime's own
// checks of the manifest and of every path in it.
#pragma once

#include "tools/qelpack/examine.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qelpack {

struct ManifestTarget {
    EntryId id;
    std::string path;  // relative, UTF-8, '/' between the parts
    uint64_t size = 0;
    uint32_t crc = 0;
};

struct ManifestLayout {
    bool present = false;                // the package starts with a manifest entry
    std::vector<ManifestTarget> files;   // the listed files, in package order
};

// Reads the manifest of package (a `.qelarch` of the file at path, already examined).
// False with a message when it is there but the runtime would refuse it; true with
// present false when the package has none.
bool ReadManifestLayout(const std::string& path, const PackageInfo& package, ManifestLayout& layout,
                        std::string& problem);

}  // namespace qelpack

namespace qelpack {

// Creates the folders of relative (a '/'-separated file path) under root, which exists;
// each folder made is appended to created, so that a failed run can take it back.
// False with a message when one cannot be made or a file is in the way.
bool MakeParentFolders(const std::string& root, const std::string& relative, std::vector<std::string>& created,
                       std::string& problem);


}  // namespace qelpack
