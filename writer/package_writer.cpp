// Package writer: entries become the decoded stream (each EntryHeader followed by its
// data), which liblzma's raw LZMA1 encoder turns into a stream closed by the end-of-stream
// marker; the 64-byte header, the check pair and the properties block go in front of it.
#include "writer/package_writer.h"

#include <lzma.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace writer {

namespace {

// Turns a list of entries into a package, or a byte buffer into a bare LZMA1 stream.
// WritePackageTo builds every entry header first, describes headers and data as pieces that point
// into memory or name a file, and has EncodePieces compress them straight into the sink. The
// package length is known only afterwards, so it is patched into the header at the end.
// WritePackage runs the same path into a vector and then applies the requested damage. Both
// packages and bare streams go through EncodePieces.
void AppendBytes(std::vector<uint8_t>& out, const void* bytes, size_t count) {
    const uint8_t* first = static_cast<const uint8_t*>(bytes);
    out.insert(out.end(), first, first + count);
}

// Stores a 32-bit value little-endian over bytes that are already there; the vector does not grow,
// so offset + 4 must lie within it.
void PutWord(std::vector<uint8_t>& out, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

std::string LzmaResultText(lzma_ret ret) {
    switch (ret) {
    case LZMA_MEM_ERROR: return "LZMA_MEM_ERROR";
    case LZMA_OPTIONS_ERROR: return "LZMA_OPTIONS_ERROR";
    case LZMA_PROG_ERROR: return "LZMA_PROG_ERROR";
    case LZMA_BUF_ERROR: return "LZMA_BUF_ERROR";
    case LZMA_DATA_ERROR: return "LZMA_DATA_ERROR";
    default: return "liblzma result " + std::to_string(static_cast<int>(ret));
    }
}

}  // namespace

// Doubles from 4096 until the data fits or the cap is reached. 5000 bytes under a cap of 1 << 24
// give 8192. The cap need not be a power of two: with a cap of 10000 and large data the loop stops
// at 16384 and the result is 10000. A cap below 4096 is returned as it is.
uint32_t FittingDictionarySize(uint64_t decodedSize, uint32_t cap) {
    uint64_t size = LZMA_DICT_SIZE_MIN;
    while (size < decodedSize && size < cap) {
        size <<= 1;
    }
    return static_cast<uint32_t>(std::min<uint64_t>(size, cap));
}

uint64_t DecodedStreamSize(const std::vector<Entry>& entries) {
    uint64_t total = 0;
    for (const Entry& entry : entries) {
        total += ENTRY_HEADER_SIZE + entry.DataSize();
    }
    return total;
}

// With lc 3, lp 0 and pb 2 this gives (2 * 5 + 0) * 9 + 3 = 93, or 0x5D. The format's largest
// values, lc 8, lp 4 and pb 4, give 224, so 225 is the first byte that stands for no valid
// combination. Ranges are not checked here.
uint8_t PropertiesByte(unsigned lc, unsigned lp, unsigned pb) {
    return static_cast<uint8_t>((pb * 5 + lp) * 9 + lc);
}

namespace {

// One piece of the decoded stream: bytes fed to the encoder in place, or a file read in
// chunks.
struct Piece {
    const uint8_t* bytes;
    uint64_t count;
    // When set, the encoder reads count bytes from this file and bytes is not used. The string is
    // borrowed from the entry and must outlive the encoding.
    const std::string* file = nullptr;
};

// Reads a piece's file in chunks for the encoder.
class PieceFile {
public:
    ~PieceFile() { Close(); }
    bool Open(const std::string& path, std::string& error) {
        // Only the address is kept, for messages from Read, so the caller's string must stay alive
        // until the file is closed.
        path_ = &path;
        file_ = std::fopen(path.c_str(), "rb");
        if (file_ == nullptr) {
            error = "cannot read " + path + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }
    // Up to count bytes; false at a failure or when the file ends first.
    bool Read(uint8_t* bytes, size_t count, std::string& error) {
        // A short read is either an I/O error, which ferror reports, or a file that shrank after
        // its size was recorded. Both must stop the write, because the entry header already
        // promises the recorded size.
        if (std::fread(bytes, 1, count, file_) != count) {
            error = std::ferror(file_) ? "cannot read " + *path_ + ": " + std::strerror(errno)
                                       : *path_ + " became shorter while it was being packed";
            return false;
        }
        return true;
    }
    void Close() {
        if (file_ != nullptr) std::fclose(file_);
        // Clearing the pointer lets Close be called again, by EncodePieces before each piece and
        // by the destructor on each way out.
        file_ = nullptr;
    }

private:
    const std::string* path_ = nullptr;
    std::FILE* file_ = nullptr;
};

EntryHeader HeaderOf(const Entry& entry) {
    EntryHeader header = {};
    header.magic = entry.magic;
    header.idLow = entry.id.idLow;
    header.idHigh = entry.id.idHigh;
    // A declared size overrides the true one in the header alone; the data that follows keeps its
    // own length, which is how a mismatching entry is made.
    header.size = entry.declaredSize ? *entry.declaredSize : entry.DataSize();
    header.creationTime = entry.creationTime;
    header.lastWriteTime = entry.lastWriteTime;
    header.attributes = entry.attributes;
    header.productVersion = entry.productVersion;
    header.fileVersion = entry.fileVersion;
    return header;
}

// The raw LZMA1 stream of the pieces one after the other. The encoder reads each piece
// where it lies, so no copy of the whole decoded stream is made.
bool EncodePieces(const std::vector<Piece>& pieces, unsigned lc, unsigned lp, unsigned pb,
                  uint32_t dictionarySize, ByteSink& out, std::string& error,
                  const std::function<void(uint64_t)>& progress) {
    lzma_options_lzma options;
    // The preset fills in the match finder and the other encoder settings; the dictionary size and
    // lc, lp and pb are replaced below. A true result means failure here.
    if (lzma_lzma_preset(&options, 6)) {
        error = "liblzma has no preset 6";
        return false;
    }
    uint64_t total = 0;
    for (const Piece& piece : pieces) {
        total += piece.count;
    }
    // A dictionary larger than the data changes nothing in the output but costs the
    // encoder about ten times its size, so the encoder takes only what the data can use.
    // The decoder gets the declared size, which is never smaller than this.
    uint64_t useful = std::max<uint64_t>(total, LZMA_DICT_SIZE_MIN);
    options.dict_size = static_cast<uint32_t>(
        std::max<uint64_t>(LZMA_DICT_SIZE_MIN, std::min<uint64_t>(dictionarySize, useful)));
    options.lc = lc;
    options.lp = lp;
    options.pb = pb;

    // liblzma finds the end of the filter chain by the LZMA_VLI_UNKNOWN entry.
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream stream = LZMA_STREAM_INIT;
    lzma_ret ret = lzma_raw_encoder(&stream, filters);
    if (ret != LZMA_OK) {
        error = "the raw LZMA1 encoder refuses lc " + std::to_string(lc) + ", lp " +
                std::to_string(lp) + ", pb " + std::to_string(pb) + ": " + LzmaResultText(ret);
        return false;
    }

    const size_t SLICE = 1u << 20;  // input handed over per call, so that progress comes often
    std::vector<uint8_t> buffer(65536);
    std::vector<uint8_t> fileChunk;
    PieceFile file;
    uint64_t left = 0;  // bytes of the current piece not yet handed over
    uint64_t taken = 0;
    size_t next = 0;
    const uint8_t* memory = nullptr;
    bool failed = false;
    ret = LZMA_OK;
    while (ret == LZMA_OK) {
        // New input is set only when the encoder has used up the old. Until then it still points
        // into fileChunk or the current piece, and refilling fileChunk would overwrite bytes it
        // has not read.
        if (stream.avail_in == 0) {
            // Moves on past pieces with no bytes, such as the data of an empty entry. Afterwards
            // either left is above zero or the pieces have run out. A file of size zero is still
            // opened, so a missing one is reported.
            while (left == 0 && next < pieces.size()) {
                file.Close();
                const Piece& piece = pieces[next++];
                left = piece.count;
                memory = piece.file == nullptr ? piece.bytes : nullptr;  // nullptr: read from file
                if (piece.file != nullptr && !file.Open(*piece.file, error)) {
                    failed = true;
                    break;
                }
            }
            if (failed) break;
            // A piece of 2.5 MiB is handed over as 1 MiB, 1 MiB and 0.5 MiB.
            const size_t slice = static_cast<size_t>(std::min<uint64_t>(left, SLICE));
            if (slice != 0 && memory == nullptr) {
                fileChunk.resize(SLICE);
                if (!file.Read(fileChunk.data(), slice, error)) {
                    failed = true;
                    break;
                }
                stream.next_in = fileChunk.data();
            } else {
                stream.next_in = memory;
                // The address is moved on at once although the encoder has not read the slice yet;
                // next_in keeps the slice's own start.
                if (memory != nullptr) memory += slice;
            }
            stream.avail_in = slice;
            left -= slice;
        }
        stream.next_out = buffer.data();
        stream.avail_out = buffer.size();
        const size_t before = stream.avail_in;
        // True as soon as the final slice has been handed over, even while the encoder still holds
        // part of it. From then on it stays true, as liblzma requires: after the first LZMA_FINISH
        // the action must not go back to LZMA_RUN.
        const bool last = left == 0 && next == pieces.size();
        ret = lzma_code(&stream, last ? LZMA_FINISH : LZMA_RUN);
        // Counts what the encoder really consumed in this call, not what was offered. Several
        // calls can report the same total while finished output is being drained.
        taken += before - stream.avail_in;
        out.Append(buffer.data(), buffer.size() - stream.avail_out);
        if (progress) {
            progress(taken);
        }
    }
    if (failed) {
        lzma_end(&stream);
        return false;
    }
    lzma_end(&stream);
    // LZMA_STREAM_END is the one good way out of the loop; it means that the end marker has been
    // written too.
    if (ret != LZMA_STREAM_END) {
        error = "the raw LZMA1 encoder failed: " + LzmaResultText(ret);
        return false;
    }
    return true;
}

}  // namespace

bool EncodeRawLzma1(const std::vector<uint8_t>& data, unsigned lc, unsigned lp, unsigned pb,
                    uint32_t dictionarySize, std::vector<uint8_t>& out, std::string& error,
                    const std::function<void(uint64_t)>& progress) {
    // Earlier contents of out are dropped before data is read, so the two must not be the same
    // vector.
    out.clear();
    VectorSink sink(out);
    return EncodePieces({{data.data(), data.size()}}, lc, lp, pb, dictionarySize, sink, error, progress);
}

std::vector<uint8_t> DecodedStream(const std::vector<Entry>& entries) {
    std::vector<uint8_t> stream;
    stream.reserve(DecodedStreamSize(entries));
    for (const Entry& entry : entries) {
        // Appends the header's bytes as they lie in memory, the same form in which WritePackageTo
        // hands them to the encoder.
        const EntryHeader header = HeaderOf(entry);
        AppendBytes(stream, &header, sizeof header);
        AppendBytes(stream, entry.data.data(), entry.data.size());
    }
    return stream;
}

bool WritePackageTo(const std::vector<Entry>& entries, const PackageOptions& options, ByteSink& out,
                    uint64_t& packageSize, std::string& error) {
    std::vector<EntryHeader> headers;
    // The pieces below hold pointers to these elements, so the vector must be complete and must
    // not reallocate once the first piece is made. Hence the separate loop that fills it.
    headers.reserve(entries.size());
    std::vector<Piece> pieces;
    for (const Entry& entry : entries) {
        headers.push_back(HeaderOf(entry));
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        pieces.push_back({reinterpret_cast<const uint8_t*>(&headers[i]), sizeof headers[i]});
        if (entries[i].dataFile.empty()) {
            pieces.push_back({entries[i].data.data(), entries[i].data.size()});
        } else {
            pieces.push_back({nullptr, entries[i].dataFileSize, &entries[i].dataFile});
        }
    }

    PackageHeader header = {};
    std::memcpy(header.packageTag, options.packageTag, sizeof header.packageTag);
    header.magic = PACKAGE_MAGIC;
    header.formatVersion = PACKAGE_FORMAT_VERSION;
    header.flags = options.flags;
    header.packageSize = 0;  // known once the stream is written
    header.packageCode = options.packageCode;
    // The second word is derived from the first, so that the two XORed give PLAIN_PACKAGE_MARK.
    CheckPair check = {options.check0, options.check0 ^ PLAIN_PACKAGE_MARK};
    // The properties byte comes first, then the dictionary size in little-endian order. The
    // default options give 5D 00 00 00 01.
    uint8_t properties[PROPERTIES_SIZE] = {PropertiesByte(options.lc, options.lp, options.pb)};
    for (int i = 0; i < 4; ++i) {
        properties[1 + i] = static_cast<uint8_t>(options.dictionarySize >> (8 * i));
    }

    // The sink may already hold other data, so the length and the patch position are counted from
    // here.
    const uint64_t start = out.Size();
    out.Append(reinterpret_cast<const uint8_t*>(&header), sizeof header);
    out.Append(reinterpret_cast<const uint8_t*>(&check), sizeof check);
    out.Append(properties, sizeof properties);
    // At a failure the sink keeps what was appended so far, and packageSize is left unset.
    if (!EncodePieces(pieces, options.lc, options.lp, options.pb, options.dictionarySize, out, error,
                      options.progress)) {
        return false;
    }
    // Covers everything from the header to the end of the stream.
    packageSize = out.Size() - start;
    uint8_t size[8];
    for (int i = 0; i < 8; ++i) size[i] = static_cast<uint8_t>(packageSize >> (8 * i));
    out.Patch(start + offsetof(PackageHeader, packageSize), size, sizeof size);
    return true;
}

bool WritePackage(const std::vector<Entry>& entries, const PackageOptions& options,
                  std::vector<uint8_t>& out, std::string& error, Damage damage) {
    out.clear();
    VectorSink sink(out);
    uint64_t packageSize = 0;
    if (!WritePackageTo(entries, options, sink, packageSize, error)) {
        return false;
    }
    const size_t streamSize = out.size() - PACKAGE_STREAM_OFFSET;
    const CheckPair check = {options.check0, options.check0 ^ PLAIN_PACKAGE_MARK};

    // Damage is done to the finished bytes, so the packageSize field keeps the undamaged length
    // even when the package is cut.
    switch (damage) {
    case Damage::None:
        break;
    case Damage::WrongMagic:
        out[offsetof(PackageHeader, magic)] ^= 0x20;  // 'o' becomes 'O'
        break;
    case Damage::WrongVersion:
        PutWord(out, offsetof(PackageHeader, formatVersion), PACKAGE_FORMAT_VERSION + 1);
        break;
    case Damage::FailingCheckPair:
        // Flips the lowest bit of the second check word and leaves the first alone.
        PutWord(out, PACKAGE_HEADER_SIZE + 4, check.check1 ^ 1u);
        break;
    case Damage::PropertiesByte225:
        out[PACKAGE_HEADER_SIZE + CHECK_PAIR_SIZE] = 225;
        break;
    case Damage::CutInStart:
        out.resize(40);
        break;
    case Damage::CutInStream:
        // The min keeps the cut inside the stream, so the package start survives even if the
        // stream has fewer than 8 bytes.
        out.resize(out.size() - std::min<size_t>(8, streamSize));
        break;
    case Damage::FlippedStreamByte:
        // XOR with 0xFF changes the byte whatever its value. For a stream of 100 bytes it is byte
        // 50, at offset 127 of the package.
        out[PACKAGE_STREAM_OFFSET + streamSize / 2] ^= 0xFF;
        break;
    }
    return true;
}

}  // namespace writer
