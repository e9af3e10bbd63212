// Installer writer: turns a loader image into an installer. It packs the runtime library
// into `.qelstub` and the archive entries into `.qelarch`, appends both as sections after
// the loader's own, fills the Arguments and PackageCode strings of the loader's version
// resource, optionally appends a tail block, and recomputes the PE checksum. Host only;
// failures are thrown as InstallerError naming the input at fault.
#pragma once

#include "package/format.h"
#include "writer/package_writer.h"
#include "writer/tail_writer.h"
#include "host/ids.h"
#include "host/text.h"

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace writer {

static const uint32_t INSTALLER_SECTION_CHARACTERISTICS = 0x42000040;  // data, discardable, readable
// The largest dictionaries chosen by default; a smaller package gets one that just holds it.
static const uint32_t DEFAULT_STUB_DICTIONARY = 64u << 20;
static const uint32_t DEFAULT_ARCHIVE_DICTIONARY = 16u << 20;
static const DWORD RESERVED_ENTRY_ATTRIBUTES = 5;  // read-only | system
// The loader reads a tail block only within the last 64 KiB window of its file.
static const size_t TAIL_BLOCK_LIMIT = 65535;

// Which input a failure is about, so that the tool can name the file. Options: a value the
// user gave (the --args and --tail texts); Encoder: the encoder refused its settings or failed;
// Icon: the --icon file.
enum class InstallerInput { Loader, Runtime, Archive, Options, Encoder, Icon };

class InstallerError : public std::runtime_error {
public:
    InstallerError(InstallerInput input, const std::string& message)
        : std::runtime_error(message), input(input) {}
    InstallerInput input;
};

// A file as the writer takes it: its bytes and its times.
struct InputFile {
    std::vector<uint8_t> data;
    FILETIME creationTime = {0, 0};
    FILETIME lastWriteTime = {0, 0};
};

struct InstallerOptions {
    bool hasPackageCode = false;   // else one is drawn from the generator
    PackageGuid packageCode = {};
    bool hasSeed = false;          // else the generator is seeded at random
    uint64_t seed = 0;
    // 0: fitted to the package's decoded stream, at most the default above.
    uint32_t stubDictionarySize = 0;
    uint32_t archiveDictionarySize = 0;
    unsigned lc = 3;
    unsigned lp = 0;
    unsigned pb = 2;
    std::string arguments;         // UTF-8; at most 63 UTF-16 units
    bool hasTail = false;
    std::string tail;              // UTF-8
    TailEncoding tailEncoding = TailEncoding::Ansi;
    // Called as both packages are compressed: bytes of their decoded streams taken so far,
    // of the total of both.
    std::function<void(uint64_t done, uint64_t total)> progress;
};

// Where things went, for the tool's report and for tests.
struct InstallerLayout {
    PackageGuid packageCode = {};
    uint64_t stubOffset = 0;
    uint64_t stubSize = 0;
    uint64_t archiveOffset = 0;
    uint64_t archiveSize = 0;
    uint64_t tailOffset = 0;       // 0 without a tail block
};

// An archive entry of a file: reserved ids get attributes 5, others 0; the versions come
// from the file's version resource when it is a PE image with one.
Entry MakeArchiveEntry(EntryId id, const InputFile& file);

// The whole installer. Throws InstallerError.
std::vector<uint8_t> WriteInstaller(const std::vector<uint8_t>& loader, const InputFile& runtime,
                                    const std::vector<Entry>& archive, const InstallerOptions& options,
                                    InstallerLayout* layout = nullptr);

// The same, written to sink as it is made: the loader's bytes, each package as its stream
// comes out of the encoder, then the header fields that depend on the packages' sizes and
// the checksum patched. Throws InstallerError; sink's own failures pass through.
void WriteInstallerTo(ByteSink& sink, const std::vector<uint8_t>& loader, const InputFile& runtime,
                      const std::vector<Entry>& archive, const InstallerOptions& options,
                      InstallerLayout* layout = nullptr);

// The tail block bytes for text in an encoding. Throws InstallerError (Options).
std::vector<uint8_t> EncodeTailBlock(const std::string& text, TailEncoding encoding);


}  // namespace writer
