// Placing a tail block at the end of an installer's bytes (see tail_writer.h).
#include "writer/tail_writer.h"

namespace writer {

uint64_t AppendTailBlock(std::vector<uint8_t>& file, const std::vector<uint8_t>& block, TailEncoding encoding) {
    if (file.size() + block.size() < TAIL_MIN_FILE_SIZE) {
        file.resize(TAIL_MIN_FILE_SIZE - block.size(), 0);
    }
    // The loader reads an 8-bit block behind EF BB BF as UTF-8, which an ANSI text is not.
    const size_t n = file.size();
    if (encoding == TailEncoding::Ansi && n >= 3 && file[n - 3] == 0xEF && file[n - 2] == 0xBB &&
        file[n - 1] == 0xBF) {
        file.push_back(0);
    }
    const uint64_t offset = file.size();
    file.insert(file.end(), block.begin(), block.end());
    return offset;
}

}  // namespace writer
