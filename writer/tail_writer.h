// The forms of a tail block, and placing one at the end of an installer's bytes: the zero
// padding that lets the loader see a tail at all, and the zero that keeps an 8-bit ANSI block
// from being read as UTF-8 when the file happens to end with the mark EF BB BF. Host only.
#pragma once

#include "writer/byte_sink.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace writer {

enum class TailEncoding { Ansi, Utf8, Utf16 };

// The loader sees no tail in a file shorter than this.
static const size_t TAIL_MIN_FILE_SIZE = 65536;

// Appends block (as EncodeTailBlock made it for encoding) to file and returns the offset of
// its first byte. A file that would end up shorter than TAIL_MIN_FILE_SIZE is first padded
// with zeros to that length; an ANSI block behind EF BB BF gets one zero in between.
uint64_t AppendTailBlock(ByteSink& file, const std::vector<uint8_t>& block, TailEncoding encoding);
// The same for bytes in memory.
uint64_t AppendTailBlock(std::vector<uint8_t>& file, const std::vector<uint8_t>& block, TailEncoding encoding);

}  // namespace writer
