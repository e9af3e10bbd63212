// Where an installer's two package sections go in the file: each package's first byte at a
// file offset that is a multiple of 4096, so that the image loader can map the section
// from the file instead of reading it into memory, and every byte of padding inside the
// raw data of the section before it, so that a signature's hash covers the whole file.
#pragma once

#include <cstdint>

namespace writer {

struct SectionPlacement {
    uint64_t previousRawSize = 0;  // the loader's last section, grown to reach .qelstub
    uint64_t stubPointer = 0;
    uint64_t stubRawSize = 0;      // grown to reach .qelarch
    uint64_t archivePointer = 0;
    uint64_t archiveRawSize = 0;   // the package rounded up to the file alignment
};

// Places .qelstub and .qelarch after the loader's last raw section (at previousPointer,
// previousRawSize bytes long). fileAlignment is the image's, a power of two of at most 4096.
SectionPlacement PlacePackageSections(uint64_t previousPointer, uint64_t previousRawSize, uint64_t stubSize,
                                      uint64_t archiveSize, uint64_t fileAlignment);

}  // namespace writer
