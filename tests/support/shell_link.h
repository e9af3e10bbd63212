// A reader of shell link (.lnk) files in the published binary format, for tests that check
// the shortcuts a run made: the header, the target's item list (skipped), the link
// information (the target's local path), the strings (name, relative path, working folder,
// arguments, icon) and the extra data blocks, every size and offset checked against the
// bytes there are.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace shelllink {

struct ShellLink {
    uint32_t flags = 0;            // LinkFlags of the header
    uint32_t fileAttributes = 0;   // of the target when the link was made
    std::string target;            // UTF-8: the local base path and the common path suffix
    std::string name;              // the description
    std::string relativePath;
    std::string workingFolder;
    std::string arguments;
    std::string iconLocation;
};

// The link in bytes; false with the reason in *error when any part is out of form.
bool ParseShellLink(const std::vector<uint8_t>& bytes, ShellLink* link, std::string* error);

}  // namespace shelllink
