/* The large test runtime's data block: BLOCK_WORDS words of xorshift32 output from
 * BLOCK_SEED. qelrt_block.cpp has the compiler make it into read-only data; qelrt.c makes
 * the same sequence again at run time to check the block it was loaded with. */
#ifndef QELRT_BLOCK_H
#define QELRT_BLOCK_H

#include <stddef.h>
#include <stdint.h>

/* 300 KiB: well above 64 KiB both packed (random words do not compress) and unpacked. */
#define QELRT_BLOCK_WORDS ((size_t)300 * 1024 / 4)
#define QELRT_BLOCK_SEED 2463534242u

#ifdef __cplusplus
#define QELRT_CONSTEXPR constexpr
extern "C" {
#else
#define QELRT_CONSTEXPR
#endif

/* The word after state in the sequence. */
static inline QELRT_CONSTEXPR uint32_t QelrtNextBlockWord(uint32_t state) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

extern const uint32_t* const qelrtBlock;

#ifdef __cplusplus
}
#endif

#endif
