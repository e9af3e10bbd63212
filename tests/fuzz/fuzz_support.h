// What the fuzzing targets share: the stand-in made ready for one input, the check that an
// input left no handle, view, heap block or library behind (a leak the sanitizers cannot
// see, since the stand-in keeps them counted), and the scratch files the inputs become.
#pragma once

#include "platform/host_seam.h"
#include "tests/unit/pe_fixture.h"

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
    host::SetSystemDirectory(host::ToWide(pefixture::ScratchDirectory()));
}

inline void WriteInput(const std::string& path, const uint8_t* data, size_t size) {
    pefixture::WriteFileBytes(path, pefixture::Bytes(data, data + size));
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
