// What the fuzzing targets share: the stand-in made ready for one input, the check that an
// input left no handle, view, heap block or library behind (a leak the sanitizers cannot
// see, since the stand-in keeps them counted), and the scratch files the inputs become.
#pragma once

#include "package/format.h"
#include "standin/host_seam.h"
#include "tests/support/pe_fixture.h"
#include "tests/support/test_files.h"
#include "writer/package_writer.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzzsupport {

// Taken before an input is tried; Check() aborts, so libFuzzer keeps the input, when a
// count is higher after it.
class Counters {
public:
    Counters()
        : handles_(host::OpenHandleCount()),
          views_(host::MappedViewCount()),
          blocks_(host::LiveHeapBlocks()),
          libraries_(host::LoadedLibraryCount()) {}

    void Check() const {
        Expect("file handles", handles_, host::OpenHandleCount());
        Expect("mapped views", views_, host::MappedViewCount());
        Expect("heap blocks", blocks_, host::LiveHeapBlocks());
        Expect("loaded libraries", libraries_, host::LoadedLibraryCount());
    }

private:
    static void Expect(const char* what, unsigned before, unsigned after) {
        if (after != before) {
            std::fprintf(stderr, "left behind: %s %u before, %u after\n", what, before, after);
            std::abort();
        }
    }
    unsigned handles_, views_, blocks_, libraries_;
};

// The largest heap block an input gets: room for the writer's largest default dictionary
// (64 MiB) and the decoder's tables, far less than what a package may ask for.
const size_t HEAP_BLOCK_LIMIT = 80u << 20;

// The stand-in as each input finds it: nothing injected, views as exact heap copies so that
// the address sanitizer sees a read past a view's end, heap blocks limited, and the system
// directory an empty scratch folder, so that version.dll there is the stand-in's built-in
// module.
inline void ResetStandIn() {
    host::Reset();
    host::CopyViewsToHeap(true);
    host::LimitHeapBlock(HEAP_BLOCK_LIMIT);
    host::SetSystemDirectory(host::ToWide(testfiles::ScratchDirectory()));
}

// A package from its plain form, so that mutations reach the entry headers and data that
// the LZMA stream otherwise hides: the 77-byte start as given, then the entry stream that
// follows it compressed with the start's lc, lp and pb (3, 0, 2 when its properties byte
// names none that the encoder takes; the decoder then reads garbage, as it would). With
// fixSize, packageSize is set to the package's real length. Shorter inputs stay as they are.
inline pefixture::Bytes EncodePlainPackage(const uint8_t* data, size_t size, bool fixSize) {
    pefixture::Bytes plain(data, data + size);
    if (size < PACKAGE_STREAM_OFFSET) {
        return plain;
    }
    const size_t propertiesAt = PACKAGE_HEADER_SIZE + CHECK_PAIR_SIZE;
    const unsigned d = data[propertiesAt];
    unsigned lc = d % 9, lp = (d % 45) / 9, pb = d / 45;
    if (d >= PROPERTIES_BYTE_LIMIT || lc + lp > 4) {
        lc = 3;
        lp = 0;
        pb = 2;
    }
    const uint32_t dictionary = static_cast<uint32_t>(data[propertiesAt + 1]) | (data[propertiesAt + 2] << 8) |
                                (data[propertiesAt + 3] << 16) | (static_cast<uint32_t>(data[propertiesAt + 4]) << 24);
    const std::vector<uint8_t> stream(data + PACKAGE_STREAM_OFFSET, data + size);
    std::vector<uint8_t> encoded;
    std::string error;
    if (!writer::EncodeRawLzma1(stream, lc, lp, pb, dictionary, encoded, error)) {
        return plain;
    }
    pefixture::Bytes package(data, data + PACKAGE_STREAM_OFFSET);
    package.insert(package.end(), encoded.begin(), encoded.end());
    if (fixSize) {
        const uint64_t length = package.size();
        for (size_t i = 0; i < 8; ++i) {
            package[offsetof(PackageHeader, packageSize) + i] = static_cast<uint8_t>(length >> (8 * i));
        }
    }
    return package;
}

// Reads a NUL-terminated text the core handed out, unit by unit, so that a missing NUL is
// a read past its block.
inline size_t TextUnits(const WCHAR* text) {
    size_t units = 0;
    while (text[units] != 0) {
        ++units;
    }
    return units;
}

}  // namespace fuzzsupport
