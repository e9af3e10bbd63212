// Throughput of the package reader and the tail reader over the host stand-in: extraction
// of one large entry, decoding in requests of several sizes, skipping many entries, and
// the tail search in a large file. The heap figures come from the stand-in's counters.
#include "cmdline/stored_args.h"
#include "base/heap.h"
#include "package/decoder.h"
#include "package/reader.h"
#include "writer/package_writer.h"
#include "package_test_support.h"
#include "standin/host_seam.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

const size_t ENTRY_BYTES = 8u << 20;

std::string BenchDirectory() {
    static std::string directory = testfiles::MakeTempDirectory("qel-bench-");
    return directory;
}

// A package of the given entries in a file of its own; written once per process.
std::string PackageFile(const std::string& name, const std::vector<writer::Entry>& entries,
                        uint32_t dictionarySize) {
    std::string path = BenchDirectory() + "/" + name;
    if (!testfiles::FileExists(path)) {
        writer::PackageOptions options;
        options.dictionarySize = dictionarySize;
        std::vector<uint8_t> package;
        std::string error;
        if (!writer::WritePackage(entries, options, package, error)) {
            std::fprintf(stderr, "bench: %s\n", error.c_str());
            std::exit(1);
        }
        testfiles::WriteFileBytes(path, package);
    }
    return path;
}

writer::Entry MakeEntry(DWORD idLow, size_t bytes) {
    writer::Entry entry;
    entry.id = {idLow, 0x12345678};
    entry.data = packagetest::SampleData(bytes, idLow);
    return entry;
}

std::string LargeEntryPackage() {
    return PackageFile("large.pkg", {MakeEntry(1, ENTRY_BYTES)}, 1u << 24);
}

// The whole extraction as the loader runs it: open, find, decode into the output window
// and write, with the dictionary reserved at the declared 16 MiB.
void BM_ExtractEntryToFile(benchmark::State& state) {
    host::Reset();
    std::u16string package = host::ToWide(LargeEntryPackage());
    std::u16string output = host::ToWide(BenchDirectory() + "/extracted.bin");
    for (auto _ : state) {
        DWORD result = ExtractEntryToFile(package.c_str(), 0, 1, 0x12345678, output.c_str());
        if (result != 0) {
            state.SkipWithError("extraction failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * ENTRY_BYTES);
}
BENCHMARK(BM_ExtractEntryToFile)->Unit(benchmark::kMillisecond);

// DecodeBytes alone, in requests of the given size, through the reader's input window.
void BM_DecodeBytes(benchmark::State& state) {
    host::Reset();
    std::u16string package = host::ToWide(LargeEntryPackage());
    const DWORD request = static_cast<DWORD>(state.range(0));
    std::vector<BYTE> buffer(request);
    for (auto _ : state) {
        PackageReader* reader = CreatePackageReader();
        EntryHeader header;
        if (OpenPackage(reader, package.c_str(), 0) != 0 || ReadEntryHeader(reader, &header) != 0) {
            state.SkipWithError("open failed");
            DestroyPackageReader(reader);
            break;
        }
        DecoderInput input = {SupplyDecoderInput, &reader->input};
        ULONGLONG remaining = header.size;
        while (remaining != 0) {
            DWORD want = remaining < request ? static_cast<DWORD>(remaining) : request;
            DWORD produced = 0;
            if (DecodeBytes(reader->decoder, &input, buffer.data(), want, &produced) != 0 || produced != want) {
                state.SkipWithError("decoding failed");
                break;
            }
            remaining -= want;
        }
        DestroyPackageReader(reader);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * ENTRY_BYTES);
}
BENCHMARK(BM_DecodeBytes)->Arg(64)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond);

// FindEntry for the last of 256 entries of 32 KiB: every entry before it is skipped.
void BM_FindLastOfManyEntries(benchmark::State& state) {
    host::Reset();
    std::vector<writer::Entry> entries;
    for (DWORD i = 0; i < 256; ++i) {
        entries.push_back(MakeEntry(i + 1, 32u << 10));
    }
    std::u16string package = host::ToWide(PackageFile("many.pkg", entries, 1u << 24));
    for (auto _ : state) {
        PackageReader* reader = CreatePackageReader();
        EntryHeader header;
        DWORD result = OpenPackage(reader, package.c_str(), 0);
        if (result == 0) {
            result = FindEntry(reader, &header, 256, 0x12345678);
        }
        DestroyPackageReader(reader);
        if (result != 0) {
            state.SkipWithError("search failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 256 * (64 + (32 << 10)));
}
BENCHMARK(BM_FindLastOfManyEntries)->Unit(benchmark::kMillisecond);

// The tail search in a 3 MiB file ending in a 1000-byte block: at most the last window is mapped.
void BM_ReadTailArguments(benchmark::State& state) {
    host::Reset();
    std::string path = BenchDirectory() + "/tail.bin";
    if (!testfiles::FileExists(path)) {
        std::vector<uint8_t> file(3u << 20, 0x41);
        std::string block = "<|" + std::string(1000, 'x') + "|>";
        file.insert(file.end(), block.begin(), block.end());
        testfiles::WriteFileBytes(path, file);
    }
    std::u16string own = host::ToWide(path);
    for (auto _ : state) {
        LPWSTR text = ReadTailArguments(own.c_str());
        benchmark::DoNotOptimize(text);
        FreeBlock(text);
    }
}
BENCHMARK(BM_ReadTailArguments)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::string cleanup = "rm -rf " + BenchDirectory();
    return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
