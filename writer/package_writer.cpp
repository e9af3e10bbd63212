// Package writer: entries become the decoded stream (each EntryHeader followed by its
// data), which liblzma's raw LZMA1 encoder turns into a stream closed by the end-of-stream
// marker; the 64-byte header, the check pair and the properties block go in front of it.
#include "writer/package_writer.h"

#include <lzma.h>

#include <algorithm>
#include <cstring>

namespace writer {

namespace {

void AppendBytes(std::vector<uint8_t>& out, const void* bytes, size_t count) {
    const uint8_t* first = static_cast<const uint8_t*>(bytes);
    out.insert(out.end(), first, first + count);
}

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
        total += ENTRY_HEADER_SIZE + entry.data.size();
    }
    return total;
}

uint8_t PropertiesByte(unsigned lc, unsigned lp, unsigned pb) {
    return static_cast<uint8_t>((pb * 5 + lp) * 9 + lc);
}

namespace {

// One piece of the decoded stream, fed to the encoder in place.
struct Piece {
    const uint8_t* bytes;
    size_t count;
};

EntryHeader HeaderOf(const Entry& entry) {
    EntryHeader header = {};
    header.magic = entry.magic;
    header.idLow = entry.id.idLow;
    header.idHigh = entry.id.idHigh;
    header.size = entry.declaredSize ? *entry.declaredSize : entry.data.size();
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
                  uint32_t dictionarySize, std::vector<uint8_t>& out, std::string& error,
                  const std::function<void(uint64_t)>& progress) {
    lzma_options_lzma options;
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

    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream stream = LZMA_STREAM_INIT;
    lzma_ret ret = lzma_raw_encoder(&stream, filters);
    if (ret != LZMA_OK) {
        error = "the raw LZMA1 encoder refuses lc " + std::to_string(lc) + ", lp " +
                std::to_string(lp) + ", pb " + std::to_string(pb) + ": " + LzmaResultText(ret);
        return false;
    }

    out.clear();
    uint8_t buffer[65536];
    uint64_t taken = 0;
    size_t next = 0;
    ret = LZMA_OK;
    while (ret == LZMA_OK) {
        while (stream.avail_in == 0 && next < pieces.size()) {
            stream.next_in = pieces[next].bytes;
            stream.avail_in = pieces[next].count;
            ++next;
        }
        // The input is handed over in slices of 1 MiB, so that progress comes often.
        const size_t slice = std::min<size_t>(stream.avail_in, 1u << 20);
        const size_t rest = stream.avail_in - slice;
        stream.avail_in = slice;
        stream.next_out = buffer;
        stream.avail_out = sizeof buffer;
        const bool last = rest == 0 && next == pieces.size();
        ret = lzma_code(&stream, last ? LZMA_FINISH : LZMA_RUN);
        taken += slice - stream.avail_in;
        stream.avail_in += rest;
        out.insert(out.end(), buffer, buffer + (sizeof buffer - stream.avail_out));
        if (progress) {
            progress(taken);
        }
    }
    lzma_end(&stream);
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
    return EncodePieces({{data.data(), data.size()}}, lc, lp, pb, dictionarySize, out, error, progress);
}

std::vector<uint8_t> DecodedStream(const std::vector<Entry>& entries) {
    std::vector<uint8_t> stream;
    stream.reserve(DecodedStreamSize(entries));
    for (const Entry& entry : entries) {
        const EntryHeader header = HeaderOf(entry);
        AppendBytes(stream, &header, sizeof header);
        AppendBytes(stream, entry.data.data(), entry.data.size());
    }
    return stream;
}

bool WritePackage(const std::vector<Entry>& entries, const PackageOptions& options,
                  std::vector<uint8_t>& out, std::string& error, Damage damage) {
    std::vector<EntryHeader> headers;
    headers.reserve(entries.size());
    std::vector<Piece> pieces;
    for (const Entry& entry : entries) {
        headers.push_back(HeaderOf(entry));
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        pieces.push_back({reinterpret_cast<const uint8_t*>(&headers[i]), sizeof headers[i]});
        pieces.push_back({entries[i].data.data(), entries[i].data.size()});
    }
    std::vector<uint8_t> stream;
    if (!EncodePieces(pieces, options.lc, options.lp, options.pb, options.dictionarySize, stream, error,
                      options.progress)) {
        return false;
    }

    PackageHeader header = {};
    std::memcpy(header.packageTag, options.packageTag, sizeof header.packageTag);
    header.magic = PACKAGE_MAGIC;
    header.formatVersion = PACKAGE_FORMAT_VERSION;
    header.flags = options.flags;
    header.packageSize = PACKAGE_STREAM_OFFSET + stream.size();
    header.packageCode = options.packageCode;

    CheckPair check = {options.check0, options.check0 ^ PLAIN_PACKAGE_MARK};

    uint8_t properties[PROPERTIES_SIZE] = {PropertiesByte(options.lc, options.lp, options.pb)};
    for (int i = 0; i < 4; ++i) {
        properties[1 + i] = static_cast<uint8_t>(options.dictionarySize >> (8 * i));
    }

    out.clear();
    out.reserve(PACKAGE_STREAM_OFFSET + stream.size());
    AppendBytes(out, &header, sizeof header);
    AppendBytes(out, &check, sizeof check);
    AppendBytes(out, properties, sizeof properties);
    AppendBytes(out, stream.data(), stream.size());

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
        PutWord(out, PACKAGE_HEADER_SIZE + 4, check.check1 ^ 1u);
        break;
    case Damage::PropertiesByte225:
        out[PACKAGE_HEADER_SIZE + CHECK_PAIR_SIZE] = 225;
        break;
    case Damage::CutInStart:
        out.resize(40);
        break;
    case Damage::CutInStream:
        out.resize(out.size() - std::min<size_t>(8, stream.size()));
        break;
    case Damage::FlippedStreamByte:
        out[PACKAGE_STREAM_OFFSET + stream.size() / 2] ^= 0xFF;
        break;
    }
    return true;
}

}  // namespace writer
