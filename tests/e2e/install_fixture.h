// Fixtures of the installation cases under Wine: a folder read back with its bytes, times
// and links (never followed), and installers made by the writer with a manifest as given.
#pragma once

#include "wine_harness.h"
#include "writer/package_writer.h"

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

struct Item {
    bool folder = false;
    std::string link;  // a symbolic link: its target (then nothing else is read)
    std::vector<uint8_t> bytes;
    int64_t seconds = 0;
    long hundreds = 0;  // of nanoseconds: what a FILETIME keeps
    bool operator==(const Item& other) const {
        return folder == other.folder && link == other.link && bytes == other.bytes &&
               (folder || !link.empty() || (seconds == other.seconds && hundreds == other.hundreds));
    }
};
// Paths relative to the root, with a leading '/'.
using Tree = std::map<std::string, Item>;

// Everything under root; a link is recorded as a link and never followed. Empty when root
// is missing.
Tree Snapshot(const std::string& root);
// One line per item, for failure messages.
std::string Describe(const Tree& tree);
void SetTime(const std::string& path, int64_t seconds, long nanoseconds);

// An archive entry of the text.
writer::Entry FileEntry(uint32_t idLow, const std::string& text);
// The manifest of files installed at paths (UTF-8, '\' between parts), folder its default.
std::string ManifestOf(const std::vector<writer::Entry>& files, const std::vector<std::string>& paths,
                       const std::string& folder);
// An installer of the real loader and standard runtime written at path, with the manifest as
// given ahead of files.
void WriteCustomInstaller(const std::string& path, const std::string& manifest, std::vector<writer::Entry> files);

// The Unix process of the Wine program whose arguments hold every one of texts (0: none):
// Wine gives each Windows process its command line as its Unix arguments, each ended by a NUL.
pid_t ProcessWith(const std::vector<std::string>& texts);
// The environment of the helper programs: the suite's prefix, quiet.
const Environment& HelperEnvironment();

// qel-hold.exe (or a copy of it, program) run with arguments in a thread of its own, until
// it ends; Ready waits for it to say that it holds the file or runs.
struct Helper {
    Helper(const CaseFolders& folders, const std::string& name, const std::string& program,
           const std::vector<std::string>& arguments);
    ~Helper() { Wait(); }
    void Wait() {
        if (thread.joinable()) thread.join();
    }
    // Ends the program now (its process found by its arguments) rather than when it would.
    void Stop(const std::vector<std::string>& marks);
    bool Ready();
    std::string output;
    std::atomic<int> exitCode{-1};
    std::thread thread;
};

}  // namespace e2e
