// The writer's streaming paths: entries read from their files in chunks give the package
// that the same bytes in memory give, a file that shrinks fails the write, and the
// checksum read back from a sink in chunks is the one over the whole file.
#include "writer/byte_sink.h"
#include "writer/package_writer.h"
#include "host/bytes.h"
#include "host/pe_resource.h"
#include "host/version_info.h"

#include "tests/support/test_files.h"

#include <gtest/gtest.h>

namespace {

std::vector<uint8_t> Pattern(size_t size, unsigned seed) {
    std::vector<uint8_t> data(size);
    uint32_t state = seed;
    for (size_t i = 0; i < size; ++i) {
        state = state * 1103515245u + 12345u;
        data[i] = static_cast<uint8_t>(i % 251 < 200 ? i * 3 : state >> 24);
    }
    return data;
}

writer::Entry InMemory(EntryId id, const std::vector<uint8_t>& data) {
    writer::Entry entry;
    entry.id = id;
    entry.data = data;
    entry.lastWriteTime = {0x12345678, 0x01D00000};
    return entry;
}

writer::Entry FromFile(EntryId id, const std::string& path, uint64_t size) {
    writer::Entry entry = InMemory(id, {});
    entry.dataFile = path;
    entry.dataFileSize = size;
    return entry;
}

TEST(PackageStreaming, EntriesReadFromFilesGiveTheSamePackageAsInMemory) {
    // Sizes around the encoder's 1 MiB slices, and an empty file.
    const std::vector<size_t> sizes = {0, 1, (1u << 20) - 1, (1u << 20) + 1, 2u << 20};
    std::vector<writer::Entry> memory;
    std::vector<writer::Entry> files;
    for (size_t i = 0; i < sizes.size(); ++i) {
        const std::vector<uint8_t> data = Pattern(sizes[i], static_cast<unsigned>(i + 1));
        const std::string path = testfiles::ScratchPath("stream-" + std::to_string(i) + ".bin");
        testfiles::WriteFileBytes(path, data);
        const EntryId id = {static_cast<DWORD>(i + 1), 7};
        memory.push_back(InMemory(id, data));
        files.push_back(FromFile(id, path, data.size()));
    }
    writer::PackageOptions options;
    options.dictionarySize = 1u << 22;
    std::vector<uint8_t> fromMemory;
    std::vector<uint8_t> fromFiles;
    std::string error;
    ASSERT_TRUE(writer::WritePackage(memory, options, fromMemory, error)) << error;
    ASSERT_TRUE(writer::WritePackage(files, options, fromFiles, error)) << error;
    EXPECT_TRUE(fromMemory == fromFiles);
    EXPECT_EQ(writer::DecodedStreamSize(memory), writer::DecodedStreamSize(files));
}

TEST(PackageStreaming, AFileThatShrankOrVanishedFailsTheWrite) {
    const std::string path = testfiles::ScratchPath("shrunk.bin");
    testfiles::WriteFileBytes(path, Pattern(1000, 3));
    std::vector<uint8_t> out;
    std::string error;
    EXPECT_FALSE(writer::WritePackage({FromFile({1, 1}, path, 1001)}, writer::PackageOptions(), out, error));
    EXPECT_NE(std::string::npos, error.find("became shorter")) << error;
    error.clear();
    EXPECT_FALSE(writer::WritePackage({FromFile({1, 1}, path + ".gone", 10)}, writer::PackageOptions(), out, error));
    EXPECT_NE(std::string::npos, error.find("cannot read")) << error;
}

TEST(SinkChecksum, TheSameAsOverTheWholeFile) {
    // Odd and even lengths, beyond one read-back chunk, the field inside and across a chunk's end.
    const size_t chunk = 1u << 20;
    const std::vector<std::pair<size_t, size_t>> cases = {
        {200, 0x98}, {201, 0x98}, {chunk + 3, 0x98}, {chunk + 10, chunk - 2}, {2 * chunk + 1, chunk + 4}};
    for (const auto& c : cases) {
        std::vector<uint8_t> file = Pattern(c.first, 9);
        std::vector<uint8_t> copy;
        writer::VectorSink sink(copy);
        sink.Append(file.data(), file.size());
        EXPECT_EQ(pe::ComputePeChecksum(file, c.second), writer::SinkPeChecksum(sink, c.second))
            << c.first << " " << c.second;
    }
}

}  // namespace
