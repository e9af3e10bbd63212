// Package section placement: pad each section's raw data up to the next page boundary of
// the file, so that the section after it starts there.
#include "writer/section_layout.h"

namespace writer {

namespace {

uint64_t AlignUp(uint64_t value, uint64_t alignment) {
    return (value + alignment - 1) & ~(alignment - 1);
}

}  // namespace

SectionPlacement PlacePackageSections(uint64_t previousPointer, uint64_t previousRawSize, uint64_t stubSize,
                                      uint64_t archiveSize, uint64_t fileAlignment) {
    SectionPlacement placement;
    placement.stubPointer = AlignUp(previousPointer + previousRawSize, PACKAGE_RAW_ALIGNMENT);
    placement.previousRawSize = placement.stubPointer - previousPointer;
    placement.stubRawSize = AlignUp(stubSize, PACKAGE_RAW_ALIGNMENT);
    placement.archivePointer = placement.stubPointer + placement.stubRawSize;
    // Nothing follows .qelarch but the tail block, so the file alignment suffices there.
    placement.archiveRawSize = AlignUp(archiveSize, fileAlignment);
    return placement;
}

}  // namespace writer
