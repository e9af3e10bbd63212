/* Decodes the LZMA stream of one package as fast as the linked liblzma can: the measure of
 * the decoder alone, for the benchmarks under Wine. With a plan it also writes the files,
 * as bare as Windows allows (no checks, no journal, no progress): the limit that an
 * installation of the same stream is held against.
 *   qel-decode-VARIANT FILE OFFSET [PLAN ROOT]
 * OFFSET: the package's first byte in FILE (decimal). PLAN: lines "S N" (decode N bytes and
 * drop them), "D PATH" (create the folder ROOT\PATH), "F N PATH" (decode N bytes into the
 * new file ROOT\PATH). Prints the number of bytes decoded; exits 0 only when the stream
 * ended cleanly (and, with a plan, every file was written). */
#include <lzma.h>
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define PACKAGE_START 77
#define PROPERTIES_AT 72
#define CHUNK (1u << 20)

static lzma_stream stream = LZMA_STREAM_INIT;
static FILE* file;
static unsigned char in[CHUNK], out[1u << 16];
static unsigned long long total;

/* Decodes count bytes (all that is left when count is ~0) in pieces of 64 KiB, as the
 * reader asks for them, writing them to target unless it is INVALID_HANDLE_VALUE. */
static lzma_ret Decode(unsigned long long count, HANDLE target) {
    lzma_ret ret = LZMA_OK;
    while (ret == LZMA_OK && count != 0) {
        if (stream.avail_in == 0) {
            stream.next_in = in;
            stream.avail_in = fread(in, 1, CHUNK, file);
            if (stream.avail_in == 0) break;
        }
        size_t want = count < sizeof out ? (size_t)count : sizeof out;
        stream.next_out = out;
        stream.avail_out = want;
        ret = lzma_code(&stream, LZMA_RUN);
        size_t got = want - stream.avail_out;
        DWORD written = 0;
        if (target != INVALID_HANDLE_VALUE && got != 0 && (!WriteFile(target, out, (DWORD)got, &written, NULL) ||
                                                            written != got)) {
            return LZMA_PROG_ERROR;
        }
        total += got;
        if (count != ~0ull) count -= got;
    }
    return ret;
}

static int FollowPlan(const char* planPath, const char* root) {
    FILE* plan = fopen(planPath, "r");
    if (plan == NULL) return 0;
    char line[4096], path[4096 + MAX_PATH];
    while (fgets(line, sizeof line, plan) != NULL) {
        line[strcspn(line, "\r\n")] = 0;
        char* rest = NULL;
        unsigned long long count = line[0] != 'D' ? strtoull(line + 2, &rest, 10) : 0;
        if (line[0] == 'S') {
            if (Decode(count, INVALID_HANDLE_VALUE) != LZMA_OK) return 0;
        } else if (line[0] == 'D') {
            snprintf(path, sizeof path, "%s\\%s", root, line + 2);
            if (!CreateDirectoryA(path, NULL) && GetLastError() != ERROR_ALREADY_EXISTS) return 0;
        } else if (line[0] == 'F' && rest != NULL && *rest == ' ') {
            snprintf(path, sizeof path, "%s\\%s", root, rest + 1);
            HANDLE target = CreateFileA(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
            if (target == INVALID_HANDLE_VALUE) return 0;
            lzma_ret ret = Decode(count, target);
            CloseHandle(target);
            if (ret != LZMA_OK && ret != LZMA_STREAM_END) return 0;
        }
    }
    fclose(plan);
    return 1;
}

int main(int argc, char** argv) {
    if (argc != 3 && argc != 5) {
        fputs("usage: qel-decode FILE OFFSET [PLAN ROOT]\n", stderr);
        return 2;
    }
    file = fopen(argv[1], "rb");
    unsigned char start[PACKAGE_START];
    if (file == NULL || fseek(file, atol(argv[2]), SEEK_SET) != 0 || fread(start, 1, sizeof start, file) != sizeof start) {
        fputs("qel-decode: cannot read the package start\n", stderr);
        return 1;
    }
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, NULL}, {LZMA_VLI_UNKNOWN, NULL}};
    if (lzma_properties_decode(&filters[0], NULL, start + PROPERTIES_AT, 5) != LZMA_OK ||
        lzma_raw_decoder(&stream, filters) != LZMA_OK) {
        fputs("qel-decode: bad properties\n", stderr);
        return 1;
    }
    int planned = argc == 5 ? FollowPlan(argv[3], argv[4]) : 1;
    lzma_ret ret = planned ? Decode(~0ull, INVALID_HANDLE_VALUE) : LZMA_PROG_ERROR;
    printf("%llu\n", total);
    lzma_end(&stream);
    free(filters[0].options);
    fclose(file);
    return ret == LZMA_STREAM_END && planned ? 0 : 1;
}
