// Where the writer's output goes: appended in order, a few fields patched afterwards, and
// read back once for the checksum. A buffer in memory for the tests and the in-memory
// calls; qelpack gives a file, so that an installer is never held whole in memory.
// Failures are thrown (a file sink throws its own error naming the file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace writer {

class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual void Append(const uint8_t* bytes, size_t count) = 0;
    // Overwrites bytes already appended.
    virtual void Patch(uint64_t offset, const uint8_t* bytes, size_t count) = 0;
    // Reads bytes already appended.
    virtual void Read(uint64_t offset, uint8_t* bytes, size_t count) = 0;
    virtual uint64_t Size() const = 0;

    void AppendZeros(uint64_t count);
    void PatchLe16(uint64_t offset, uint16_t value);
    void PatchLe32(uint64_t offset, uint32_t value);
};

class VectorSink : public ByteSink {
public:
    explicit VectorSink(std::vector<uint8_t>& bytes) : bytes_(bytes) {}
    void Append(const uint8_t* bytes, size_t count) override;
    void Patch(uint64_t offset, const uint8_t* bytes, size_t count) override;
    void Read(uint64_t offset, uint8_t* bytes, size_t count) override;
    uint64_t Size() const override { return bytes_.size(); }

private:
    std::vector<uint8_t>& bytes_;
};

// The PE checksum of everything in the sink, the 4 bytes at checkSumOffset taken as 0;
// read back in chunks, so that it takes no memory of the file's size.
uint32_t SinkPeChecksum(ByteSink& sink, uint64_t checkSumOffset);

}  // namespace writer
