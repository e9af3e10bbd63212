// The decoder adapter over liblzma's raw LZMA1 decoder. The stream has no size of its own
// and must end with the end-of-stream marker. All of liblzma's memory, the dictionary at
// the declared size included, comes from the process heap through one allocator and is
// taken when the decoder is prepared. Decoding writes straight into the caller's buffer
// and reads the input window's buffer in place.
#include "package/decoder.h"

#include "base/bytes.h"
#include "base/heap.h"
#include "package/format.h"

namespace {

void* LzmaAlloc(void* /*opaque*/, size_t nmemb, size_t size) {
    const size_t limit = 0xFFFFFFFFu;  // AllocZeroed takes a 32-bit count
    if (size != 0 && nmemb > limit / size) {
        return nullptr;
    }
    return AllocZeroed(static_cast<DWORD>(nmemb * size));
}

void LzmaFree(void* /*opaque*/, void* block) {
    FreeBlock(block);
}

const lzma_allocator HEAP_ALLOCATOR = {LzmaAlloc, LzmaFree, nullptr};

}  // namespace

void SplitPropertiesByte(BYTE byte, LONG* lc, LONG* lp, LONG* pb) {
    const DWORD d = byte;
    *pb = static_cast<LONG>(d / 45);
    *lp = static_cast<LONG>((d % 45) / 9);
    *lc = static_cast<LONG>(d % 9);
}

LONG ParseDecoderProperties(DecoderState* state, const BYTE* bytes, LONG count) {
    if (state == nullptr || bytes == nullptr || count < static_cast<LONG>(PROPERTIES_SIZE)) {
        return 1;
    }
    DWORD d = bytes[0];
    if (d >= PROPERTIES_BYTE_LIMIT) {
        return 1;
    }
    SplitPropertiesByte(bytes[0], &state->lc, &state->lp, &state->pb);
    DWORD size = ReadLe32(bytes + 1);
    state->dictionarySize = size != 0 ? size : 1;
    return 0;
}

DWORD PrepareDecoder(const BYTE* properties, DecoderState** state) {
    if (state == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    *state = nullptr;
    if (properties == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    DecoderState* prepared = static_cast<DecoderState*>(AllocZeroed(sizeof(DecoderState)));
    if (prepared == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (ParseDecoderProperties(prepared, properties, PROPERTIES_SIZE) != 0 ||
        prepared->lc + prepared->lp > DECODER_LCLP_LIMIT) {
        FreeBlock(prepared);
        return ERROR_DLL_INIT_FAILED;
    }

    lzma_options_lzma options = {};
    options.dict_size = prepared->dictionarySize;
    options.lc = static_cast<uint32_t>(prepared->lc);
    options.lp = static_cast<uint32_t>(prepared->lp);
    options.pb = static_cast<uint32_t>(prepared->pb);
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};

    // The zero-filled record holds a stream equal to LZMA_STREAM_INIT. liblzma allocates
    // the probability model and the whole dictionary here, in lzma_raw_decoder.
    prepared->stream.allocator = &HEAP_ALLOCATOR;
    lzma_ret ret = lzma_raw_decoder(&prepared->stream, filters);
    if (ret != LZMA_OK) {
        lzma_end(&prepared->stream);
        FreeBlock(prepared);
        return ret == LZMA_MEM_ERROR ? ERROR_NOT_ENOUGH_MEMORY : ERROR_DLL_INIT_FAILED;
    }
    prepared->remainLength = DECODER_NOT_STARTED;
    *state = prepared;
    return 0;
}

LONG DecodeBytes(DecoderState* state, DecoderInput* input, BYTE* destination, DWORD count,
                 DWORD* produced) {
    if (produced != nullptr) {
        *produced = 0;
    }
    if (state == nullptr || produced == nullptr || (destination == nullptr && count != 0)) {
        return 1;
    }
    if (state->remainLength == DECODER_FINISHED) {
        return 0;
    }
    if (state->remainLength == DECODER_NOT_STARTED) {
        state->inputCursor = nullptr;
        state->inputLimit = nullptr;
        state->remainLength = 0;
    }

    lzma_stream* stream = &state->stream;
    stream->next_out = destination;
    stream->avail_out = count;
    LONG result = 0;
    // The decoder may still hold output that needs no input (the rest of a match that
    // the previous request cut off), so it runs once on what it has before asking.
    bool wantsInput = false;
    while (stream->avail_out > 0) {
        if (wantsInput) {
            const BYTE* block = nullptr;
            DWORD size = 0;
            LONG read = input != nullptr && input->read != nullptr
                            ? input->read(input, &block, &size)
                            : 1;
            if (read != 0) {
                result = read;
                break;
            }
            if (size == 0 || block == nullptr) {
                result = 1;
                break;
            }
            stream->next_in = block;
            stream->avail_in = size;
            wantsInput = false;
        }
        lzma_ret ret = lzma_code(stream, LZMA_RUN);
        if (ret == LZMA_STREAM_END) {
            state->remainLength = DECODER_FINISHED;
            break;
        }
        if (ret != LZMA_OK) {
            result = 1;
            break;
        }
        wantsInput = stream->avail_in == 0 && stream->avail_out > 0;
    }
    state->inputCursor = stream->next_in;
    state->inputLimit = stream->next_in + stream->avail_in;
    *produced = count - static_cast<DWORD>(stream->avail_out);
    stream->next_out = nullptr;
    stream->avail_out = 0;
    return result;
}

void ReleaseDecoder(DecoderState* state) {
    if (state == nullptr) {
        return;
    }
    lzma_end(&state->stream);
    FreeBlock(state);
}
