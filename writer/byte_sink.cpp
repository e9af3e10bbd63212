// Byte sinks: the memory one, the helpers every sink shares, and the checksum over one.
#include "writer/byte_sink.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace writer {

void ByteSink::AppendZeros(uint64_t count) {
    static const uint8_t ZEROS[4096] = {};
    while (count != 0) {
        const size_t step = static_cast<size_t>(std::min<uint64_t>(count, sizeof ZEROS));
        Append(ZEROS, step);
        count -= step;
    }
}

void ByteSink::PatchLe16(uint64_t offset, uint16_t value) {
    const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    Patch(offset, bytes, sizeof bytes);
}

void ByteSink::PatchLe32(uint64_t offset, uint32_t value) {
    uint8_t bytes[4];
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    Patch(offset, bytes, sizeof bytes);
}

void VectorSink::Append(const uint8_t* bytes, size_t count) {
    bytes_.insert(bytes_.end(), bytes, bytes + count);
}

void VectorSink::Patch(uint64_t offset, const uint8_t* bytes, size_t count) {
    if (offset > bytes_.size() || count > bytes_.size() - offset) {
        throw std::out_of_range("patch past the end of the output");
    }
    std::memcpy(bytes_.data() + offset, bytes, count);
}

void VectorSink::Read(uint64_t offset, uint8_t* bytes, size_t count) {
    if (offset > bytes_.size() || count > bytes_.size() - offset) {
        throw std::out_of_range("read past the end of the output");
    }
    std::memcpy(bytes, bytes_.data() + offset, count);
}

uint32_t SinkPeChecksum(ByteSink& sink, uint64_t checkSumOffset) {
    const uint64_t size = sink.Size();
    std::vector<uint8_t> chunk(1u << 20);  // even, so that every chunk starts on a word
    uint64_t sum = 0;
    for (uint64_t at = 0; at < size; at += chunk.size()) {
        const size_t count = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - at));
        sink.Read(at, chunk.data(), count);
        for (uint64_t i = checkSumOffset; i < checkSumOffset + 4; ++i) {
            if (i >= at && i < at + count) chunk[i - at] = 0;
        }
        for (size_t i = 0; i < count; i += 2) {
            const uint32_t low = chunk[i];
            const uint32_t high = i + 1 < count ? chunk[i + 1] : 0;
            sum += low | (high << 8);
            sum = (sum & 0xFFFF) + (sum >> 16);
        }
    }
    sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint32_t>(sum + size);
}

}  // namespace writer
