// The layer between the reader session and the raw LZMA1 decoder of liblzma. It turns a
// package's 5-byte properties block into decoder parameters, reserves all the decoder's
// memory (the whole dictionary) when the package is opened, and produces the decoded
// stream in requests of the caller's size, pulling compressed input through DecoderInput
// only when the decoder has used up what it was given.
#pragma once

#include "package/input_window.h"
#include "platform/win32.h"

#include <lzma.h>

static const LONG DECODER_NOT_STARTED = -2;
static const LONG DECODER_FINISHED = -1;

struct DecoderState {
    LONG lc;                 // literal context bits, 0 to 8
    LONG lp;                 // literal position bits, 0 to 4
    LONG pb;                 // position bits, 0 to 4
    DWORD dictionarySize;    // from the properties block; never 0
    const BYTE* inputCursor; // next compressed byte, inside the reader's window
    const BYTE* inputLimit;  // one past the latest block handed out
    LONG remainLength;       // DECODER_NOT_STARTED, DECODER_FINISHED, or 0 while decoding
    lzma_stream stream;      // liblzma's state: the model, the dictionary and the range coder
};

// liblzma's LZMA1 decoder takes lc + lp up to this; the format allows more.
static const LONG DECODER_LCLP_LIMIT = 4;

// The three numbers of a properties byte: pb = byte / 45, lp = (byte % 45) / 9 and
// lc = byte % 9. Any byte is split; ParseDecoderProperties refuses those that give pb > 4.
void SplitPropertiesByte(BYTE byte, LONG* lc, LONG* lp, LONG* pb);
// Splits the properties: 0 accepted (lc, lp, pb and dictionarySize set; size 0 becomes 1),
// 1 refused (count below 5 or first byte 225 or more; the state is not written).
LONG ParseDecoderProperties(DecoderState* state, const BYTE* bytes, LONG count);
// A new state ready for its first DecodeBytes in *state: 0; ERROR_DLL_INIT_FAILED when the
// properties are refused (lc + lp above 4 included); ERROR_NOT_ENOUGH_MEMORY when the
// decoder's memory cannot be had.
DWORD PrepareDecoder(const BYTE* properties, DecoderState** state);
// Produces the next count bytes of the decoded stream into destination: 0 with produced ==
// count, or fewer only at the end-of-stream marker (then every later call gives 0 bytes);
// 1 for a data error or no more input; another non-zero value from input->read.
LONG DecodeBytes(DecoderState* state, DecoderInput* input, BYTE* destination, DWORD count,
                 DWORD* produced);
// Frees the decoder's memory and the record; null does nothing.
void ReleaseDecoder(DecoderState* state);
