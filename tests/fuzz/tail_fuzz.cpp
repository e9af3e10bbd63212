// Fuzzing target: the search for the tail block at the end of the loader's file, over a
// file made from the input. The input's first five bytes lay the file out, the rest is its
// last bytes:
//   [0] bit 0: the search window starts at 64 KiB (a file of at least 128 KiB), else at 0
//       bit 1: the data is also copied to the window's first bytes, which the search's
//              lower bounds are about
//       bit 2: the file is the data alone (mostly shorter than the 64 KiB minimum)
//   [1], [2] the two filler bytes repeated in front of the data
//   [3], [4] how far the file reaches past the window's 64 KiB (little-endian)
#include "fuzz_support.h"
#include "base/heap.h"
#include "cmdline/stored_args.h"

#include <algorithm>

namespace {

const size_t LAYOUT_BYTES = 5;
const size_t GRANULE = 65536;

pefixture::Bytes LayOut(const uint8_t* data, size_t size) {
    const uint8_t mode = data[0];
    const pefixture::Bytes text(data + LAYOUT_BYTES, data + size);
    if (mode & 4) {
        return text;
    }
    const size_t windowStart = (mode & 1) ? GRANULE : 0;
    const size_t beyond = static_cast<size_t>(data[3] | (data[4] << 8));
    const size_t fileSize = windowStart + GRANULE + beyond;
    pefixture::Bytes file(fileSize);
    for (size_t i = 0; i < fileSize; ++i) {
        file[i] = data[1 + i % 2];
    }
    std::copy(text.begin(), text.end(), file.end() - static_cast<ptrdiff_t>(text.size()));
    if (mode & 2) {
        std::copy(text.begin(), text.end(), file.begin() + static_cast<ptrdiff_t>(windowStart));
        std::copy(text.begin(), text.end(), file.end() - static_cast<ptrdiff_t>(text.size()));
    }
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < LAYOUT_BYTES || size - LAYOUT_BYTES > GRANULE) {
        return -1;  // not a layout; kept out of the corpus
    }
    fuzzsupport::ResetStandIn();
    const fuzzsupport::Counters counters;
    static const std::string path = testfiles::ScratchPath("tail.exe");
    static const std::u16string widePath = host::ToWide(path);
    testfiles::WriteFileBytes(path, LayOut(data, size));

    LPWSTR text = ReadTailArguments(widePath.c_str());
    if (text != nullptr) {
        fuzzsupport::TextUnits(text);
        FreeBlock(text);
    }
    counters.Check();
    return 0;
}
