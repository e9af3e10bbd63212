// Package section placement: pad each section's raw data up to the next page boundary of
// the file, so that the section after it starts there.
#include "writer/section_layout.h"

#include "host/bytes.h"
#include "package/format.h"

namespace writer {

namespace {


}  // namespace

SectionPlacement PlacePackageSections(uint64_t previousPointer, uint64_t previousRawSize, uint64_t stubSize,
                                      uint64_t archiveSize, uint64_t fileAlignment) {
    SectionPlacement placement;
    placement.stubPointer = pe::AlignUp(previousPointer + previousRawSize, PACKAGE_RAW_ALIGNMENT);
    placement.previousRawSize = placement.stubPointer - previousPointer;
    placement.stubRawSize = pe::AlignUp(stubSize, PACKAGE_RAW_ALIGNMENT);
    placement.archivePointer = placement.stubPointer + placement.stubRawSize;
    // Nothing follows .qelarch but the tail block, so the file alignment suffices there.
    placement.archiveRawSize = pe::AlignUp(archiveSize, fileAlignment);
    return placement;
}

}  // namespace writer
