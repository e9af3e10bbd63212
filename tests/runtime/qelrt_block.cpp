/* The large test runtime's data block, made at compile time (see qelrt_block.h). */
#include "qelrt_block.h"

namespace {

struct Block {
    uint32_t words[QELRT_BLOCK_WORDS];
};

constexpr Block Generate() {
    Block block{};
    uint32_t state = QELRT_BLOCK_SEED;
    for (size_t i = 0; i < QELRT_BLOCK_WORDS; ++i) {
        state = QelrtNextBlockWord(state);
        block.words[i] = state;
    }
    return block;
}

// constexpr: the block is constant-initialised, no code runs for it when the library loads.
constexpr Block BLOCK = Generate();

}  // namespace

extern "C" const uint32_t* const qelrtBlock = BLOCK.words;
