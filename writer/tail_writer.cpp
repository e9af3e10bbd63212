// Placing a tail block at the end of an installer's bytes (see tail_writer.h).
#include "writer/tail_writer.h"

namespace writer {

uint64_t AppendTailBlock(ByteSink& file, const std::vector<uint8_t>& block, TailEncoding encoding) {
    if (file.Size() + block.size() < TAIL_MIN_FILE_SIZE) {
        file.AppendZeros(TAIL_MIN_FILE_SIZE - block.size() - file.Size());
    }
    // The loader reads an 8-bit block behind EF BB BF as UTF-8, which an ANSI text is not.
    const uint64_t n = file.Size();
    uint8_t last[3] = {};
    if (n >= 3) {
        file.Read(n - 3, last, 3);
    }
    if (encoding == TailEncoding::Ansi && n >= 3 && last[0] == 0xEF && last[1] == 0xBB && last[2] == 0xBF) {
        file.AppendZeros(1);
    }
    const uint64_t offset = file.Size();
    file.Append(block.data(), block.size());
    return offset;
}

uint64_t AppendTailBlock(std::vector<uint8_t>& file, const std::vector<uint8_t>& block, TailEncoding encoding) {
    VectorSink sink(file);
    return AppendTailBlock(sink, block, encoding);
}

}  // namespace writer
