/* Decodes the LZMA stream of one package and discards the output, as fast as the linked
 * liblzma can: the measure of the decoder alone, for the benchmarks under Wine.
 *   qel-decode-VARIANT FILE OFFSET   OFFSET: the package's first byte in FILE (decimal)
 * Prints the number of bytes decoded; exits 0 only when the stream ended cleanly. */
#include <lzma.h>

#include <stdio.h>
#include <stdlib.h>

#define PACKAGE_START 77
#define PROPERTIES_AT 72
#define CHUNK (1u << 20)

int main(int argc, char** argv) {
    if (argc != 3) {
        fputs("usage: qel-decode FILE OFFSET\n", stderr);
        return 2;
    }
    FILE* file = fopen(argv[1], "rb");
    unsigned char start[PACKAGE_START];
    if (file == NULL || fseek(file, atol(argv[2]), SEEK_SET) != 0 || fread(start, 1, sizeof start, file) != sizeof start) {
        fputs("qel-decode: cannot read the package start\n", stderr);
        return 1;
    }
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, NULL}, {LZMA_VLI_UNKNOWN, NULL}};
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_properties_decode(&filters[0], NULL, start + PROPERTIES_AT, 5) != LZMA_OK ||
        lzma_raw_decoder(&stream, filters) != LZMA_OK) {
        fputs("qel-decode: bad properties\n", stderr);
        return 1;
    }
    /* 64 KiB of output per call, as the reader asks for. */
    static unsigned char in[CHUNK], out[1u << 16];
    unsigned long long total = 0;
    lzma_ret ret = LZMA_OK;
    while (ret == LZMA_OK) {
        if (stream.avail_in == 0) {
            stream.next_in = in;
            stream.avail_in = fread(in, 1, CHUNK, file);
            if (stream.avail_in == 0) break;
        }
        stream.next_out = out;
        stream.avail_out = sizeof out;
        ret = lzma_code(&stream, LZMA_RUN);
        total += sizeof out - stream.avail_out;
    }
    printf("%llu\n", total);
    lzma_end(&stream);
    free(filters[0].options);
    fclose(file);
    return ret == LZMA_STREAM_END ? 0 : 1;
}
