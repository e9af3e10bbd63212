// Writes packages: a list of entries becomes the 77-byte package start and one raw LZMA1
// stream closed by its end-of-stream marker. Host only; the tests build their fixtures
// with it, and the installer writer builds an installer's two packages with it. It can
// also write the damaged packages that the tests need.
#pragma once

#include "package/format.h"
#include "writer/byte_sink.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace writer {

struct Entry {
    EntryId id = {0, 0};
    std::vector<uint8_t> data;
    FILETIME creationTime = {0, 0};
    FILETIME lastWriteTime = {0, 0};
    DWORD attributes = 0;
    uint64_t productVersion = 0;  // (major << 48) | (minor << 32) | (build << 16) | revision
    uint64_t fileVersion = 0;
    // For damaged packages: a header magic other than ENTRY_MAGIC, and a header size that
    // differs from data.size() (the data written stays data).
    DWORD magic = ENTRY_MAGIC;
    std::optional<uint64_t> declaredSize;
    // Instead of data: a file of dataFileSize bytes, read in chunks as the encoder takes
    // them, so that no entry is held in memory. A file that no longer has that many bytes
    // fails the write.
    std::string dataFile;
    uint64_t dataFileSize = 0;
    uint64_t DataSize() const { return dataFile.empty() ? data.size() : dataFileSize; }
};

struct PackageOptions {
    unsigned lc = 3;
    unsigned lp = 0;
    unsigned pb = 2;
    uint32_t dictionarySize = 1u << 24;  // written to the properties block as given
    uint8_t packageTag[16] = {};
    uint32_t check0 = 0;                 // check1 is check0 XOR PLAIN_PACKAGE_MARK
    PackageGuid packageCode = {};
    uint32_t flags = 0;
    // Called as the encoder takes in the decoded stream, with the bytes taken so far.
    std::function<void(uint64_t)> progress;
};

// Deliberate damage, applied after the package has been written correctly.
enum class Damage {
    None,
    WrongMagic,          // package magic changed
    WrongVersion,        // formatVersion one minor higher
    FailingCheckPair,    // check1 no longer matches; flags as in the options
    PropertiesByte225,   // properties byte set to 225
    CutInStart,          // cut to 40 bytes, inside the 77-byte start
    CutInStream,         // the last 8 bytes of the LZMA stream cut off: no end marker
    FlippedStreamByte,   // one byte in the middle of the LZMA stream inverted
};

// Writes the package into out. Returns false with a message in error when the encoder
// refuses the parameters (liblzma's raw encoder takes lc + lp up to 4).
bool WritePackage(const std::vector<Entry>& entries, const PackageOptions& options,
                  std::vector<uint8_t>& out, std::string& error, Damage damage = Damage::None);

// Appends the package to out, its LZMA stream written as it is made; returns its length.
// Returns false with a message in error as WritePackage does; out's own failures are thrown.
bool WritePackageTo(const std::vector<Entry>& entries, const PackageOptions& options, ByteSink& out,
                    uint64_t& packageSize, std::string& error);

// The raw LZMA1 stream of data alone, closed by the end-of-stream marker.
bool EncodeRawLzma1(const std::vector<uint8_t>& data, unsigned lc, unsigned lp, unsigned pb,
                    uint32_t dictionarySize, std::vector<uint8_t>& out, std::string& error,
                    const std::function<void(uint64_t)>& progress = {});

// The dictionary a stream of decodedSize bytes needs: the smallest power of two of at least
// 4096 bytes that holds it, at most cap. A larger one compresses no better and only makes
// the decoder reserve more memory.
uint32_t FittingDictionarySize(uint64_t decodedSize, uint32_t cap);

// The properties byte of lc, lp and pb: (pb * 5 + lp) * 9 + lc.
uint8_t PropertiesByte(unsigned lc, unsigned lp, unsigned pb);

// The decoded stream of entries: each EntryHeader followed by its data (entries with a
// dataFile contribute their header only).
std::vector<uint8_t> DecodedStream(const std::vector<Entry>& entries);
// Its length, without building it.
uint64_t DecodedStreamSize(const std::vector<Entry>& entries);

}  // namespace writer
