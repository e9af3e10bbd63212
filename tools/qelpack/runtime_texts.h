// The build-time texts that the standard runtime reads, checked when they are written into
// an installer: the default folder must be a full path once its known folder variables are
// expanded, and the --args and --tail texts must be options the runtime takes, since a
// text the runtime refuses would make every run of the installer fail.
#pragma once

#include <string>

namespace qelpack {

// "" when the runtime takes text (build-time options, before the user's); else why not,
// with the fix where there is one (an unquoted blank in /DIR=C:\My Dir).
std::string RuntimeOptionsFault(const std::string& text);

// "" when installDir is a full path after the expansion of the known folder variables;
// else why not.
std::string InstallDirFault(const std::string& installDir);

}  // namespace qelpack
