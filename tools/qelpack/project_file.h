// qelpack build's project file: every build option in a TOML file, keys named as the long
// options without their dashes (product-name = "Acme", exclude = ["**/*.pyc"] for a
// repeatable one, quiet = true for a flag), paths relative to the file's folder.
#pragma once

#include "tools/qelpack/commands.h"

#include <set>
#include <string>

namespace qelpack {

// What the command takes, to judge the file's keys.
struct OptionSet {
    std::set<std::string> valued;      // "--name" of options with a value
    std::set<std::string> flags;       // "--name" of options without one
    std::set<std::string> repeatable;  // valued ones that may come several times
    std::set<std::string> paths;       // valued ones that name a file or folder
};

// Adds the options of the project file at path to args, below those args has already (the
// command line wins: an option given there keeps its values). Throws FileError naming the
// line: a file that is not TOML, an unknown key, a value of the wrong kind.
void MergeProjectFile(const std::string& path, const OptionSet& options, Arguments& args);

}  // namespace qelpack
