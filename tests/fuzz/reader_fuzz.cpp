// Fuzzing target: the loader's reader session over a package file. The input's first byte
// says what the rest is:
//   bit 0 clear: the package file as it is (the package starts at its first byte)
//   bit 0 set:   the package in its plain form, the 77-byte start and the entry stream,
//                which the target compresses (fuzz_support.h); bit 1 then sets packageSize
// Every entry is read in order, the even ones extracted and the odd ones skipped, with
// progress messages; then the last entry seen is looked up again by id through
// ExtractEntryToFile, as the loader finds its runtime library.
#include "fuzz_support.h"
#include "package/reader.h"

namespace {

LONG KeepGoing() {
    return 1;
}

// Extracted entries may be read-only; the attribute goes first so that the file can go.
void RemoveOutput(LPCWSTR path) {
    SetFileAttributesW(path, FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(path);
}

// Entries walked per input: enough for every seed, few enough that a stream of empty
// entries cannot make one input slow.
const unsigned ENTRY_LIMIT = 256;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return -1;
    }
    fuzzsupport::ResetStandIn();
    const fuzzsupport::Counters counters;
    static const std::u16string package = host::ToWide(testfiles::ScratchPath("package.bin"));
    static const std::u16string output = host::ToWide(testfiles::ScratchPath("entry.out"));
    testfiles::WriteFileBytes(host::ToUtf8(package), (data[0] & 1)
                                                         ? fuzzsupport::EncodePlainPackage(data + 1, size - 1, data[0] & 2)
                                                         : pefixture::Bytes(data + 1, data + size));

    EntryId last = ENTRY_ID_RUNTIME_LIBRARY;
    PackageReader* reader = CreatePackageReader();
    if (reader != nullptr) {
        reader->progress.window = reinterpret_cast<HWND>(static_cast<uintptr_t>(0x1000));
        reader->progress.callback = KeepGoing;
        if (OpenPackage(reader, package.c_str(), 0) == 0) {
            EntryHeader header;
            for (unsigned n = 0; n < ENTRY_LIMIT && ReadEntryHeader(reader, &header) == 0; ++n) {
                last = {header.idLow, header.idHigh};
                const DWORD result = n % 2 == 0 ? ExtractEntryData(reader, &header, output.c_str())
                                                : SkipEntryData(reader, &header);
                RemoveOutput(output.c_str());
                if (result != 0) {
                    break;
                }
                host::TakePosted();
            }
        }
        ClosePackageReader(reader);
        DestroyPackageReader(reader);
    }
    ExtractEntryToFile(package.c_str(), 0, last.idLow, last.idHigh, output.c_str());
    RemoveOutput(output.c_str());
    counters.Check();
    return 0;
}
