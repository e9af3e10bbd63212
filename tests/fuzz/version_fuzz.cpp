// Fuzzing target: the reader of the Arguments value in the version resource, together with
// the stand-in's version.dll under it. The input's first byte says what the rest is:
//   bit 0 clear: the version resource itself, placed in a minimal PE32 file's .rsrc
//   bit 0 set:   the whole file
//   bits 1-7:    how much of the resource a second, smaller copy receives (in 128ths)
// Then ReadVersionArguments reads the file as the loader does, and the three version calls
// are made directly, on blocks exactly as large as asked for, so that a read outside them
// shows; every value found must lie inside its block.
#include "fuzz_support.h"
#include "base/heap.h"
#include "cmdline/stored_args.h"

#include <vector>

namespace {

volatile uint8_t sink;

// Touches every byte of the value found, which must lie within the block.
void TouchValue(const std::vector<uint8_t>& block, const void* value, UINT length) {
    const uint8_t* at = static_cast<const uint8_t*>(value);
    if (at < block.data() || at > block.data() + block.size() ||
        length > static_cast<size_t>(block.data() + block.size() - at)) {
        std::fprintf(stderr, "value outside its block: offset %td, length %u, block %zu\n", at - block.data(),
                     length, block.size());
        std::abort();
    }
    for (UINT i = 0; i < length; ++i) {
        sink = at[i];
    }
}

void Query(const std::vector<uint8_t>& block, const char16_t* subBlock) {
    LPVOID value = nullptr;
    UINT length = 0;
    if (VerQueryValueW(block.data(), subBlock, &value, &length)) {
        TouchValue(block, value, length);
    }
}

// The queries the loader and the tools make, the translation's own string table included.
void QueryAll(const std::vector<uint8_t>& block) {
    Query(block, u"\\");
    Query(block, u"\\StringFileInfo\\000004b0\\Arguments");
    Query(block, u"\\StringFileInfo\\040904b0\\PackageCode");
    LPVOID value = nullptr;
    UINT length = 0;
    if (VerQueryValueW(block.data(), u"\\VarFileInfo\\Translation", &value, &length)) {
        TouchValue(block, value, length);
        if (length >= 4) {
            const uint8_t* pair = static_cast<const uint8_t*>(value);
            char16_t path[64];
            const char16_t format[] = u"\\StringFileInfo\\%04x%04x\\Arguments";
            wsprintfW(path, format, static_cast<unsigned>(pair[0] | (pair[1] << 8)),
                      static_cast<unsigned>(pair[2] | (pair[3] << 8)));
            Query(block, path);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return -1;
    }
    fuzzsupport::ResetStandIn();
    const fuzzsupport::Counters counters;
    static const std::string path = testfiles::ScratchPath("version.exe");
    static const std::u16string widePath = host::ToWide(path);
    const pefixture::Bytes rest(data + 1, data + size);
    testfiles::WriteFileBytes(path, (data[0] & 1) ? rest : pefixture::BuildPe32(rest));

    LPWSTR arguments = ReadVersionArguments(widePath.c_str());
    if (arguments != nullptr) {
        fuzzsupport::TextUnits(arguments);
        FreeBlock(arguments);
    }

    DWORD handle = 0;
    const DWORD bytes = GetFileVersionInfoSizeW(widePath.c_str(), &handle);
    if (bytes != 0) {
        std::vector<uint8_t> block(bytes);
        if (GetFileVersionInfoW(widePath.c_str(), handle, bytes, block.data())) {
            QueryAll(block);
        }
        // A caller's buffer shorter than a node header is the caller's fault, as on Windows.
        const size_t cut = static_cast<size_t>(bytes) * (data[0] >> 1) / 128;
        if (cut >= 6) {
            std::vector<uint8_t> part(cut);
            if (GetFileVersionInfoW(widePath.c_str(), handle, static_cast<DWORD>(cut), part.data())) {
                QueryAll(part);
            }
        }
    }
    counters.Check();
    return 0;
}
