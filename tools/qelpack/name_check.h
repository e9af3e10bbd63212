// The archive's names under the standard runtime's own rules, checked when an installer is
// built: every name Windows cannot hold, every pair that meets once case is folded, every
// path too long for the runtime, each told with its file, all in one run; and the paths
// that would be longer than Windows allows under the default installation folder.
#pragma once

#include "tools/qelpack/files.h"

#include <string>
#include <vector>

namespace qelpack {

// One name the manifest will carry.
struct NamedItem {
    std::string file;   // the file a message is about (the host path, or the list file)
    std::string lead;   // what a message starts with ("line 3: 'a/b' ..." for a list)
    std::string shown;  // how another item's message names it
    std::string parts;  // the path under the installation folder, '/' between the parts
    bool folder;        // an empty folder of its own
};

// Every refusal of the names, in the order of items.
std::vector<FileError> NameRefusals(const std::vector<NamedItem>& items);

// The default folder as a typical system spells it: each known %NAME% replaced by its usual
// value; false with the unknown name when one is not known. The known names and values:
// KnownFolderVariables().
bool ExpandKnownFolders(const std::string& text, std::string& expanded, std::string& unknown);
const std::vector<std::pair<std::string, std::string>>& KnownFolderVariables();

// One line per path whose full path under installDir (expanded) would exceed MAX_PATH.
std::vector<std::string> LongPathWarnings(const std::vector<NamedItem>& items, const std::string& installDir);

}  // namespace qelpack
