// The installer's output file as the writer's byte sink: a temporary file in the output's
// folder, written as the writer goes and renamed over the output only once complete, so
// that the installer is never held whole in memory and a failed build leaves the output
// as it was. Throws FileError naming the output.
#pragma once

#include "writer/byte_sink.h"

#include <string>

namespace qelpack {

class OutputFile : public writer::ByteSink {
public:
    explicit OutputFile(const std::string& path);  // creates the temporary file
    ~OutputFile() override;                        // removes it unless committed
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void Append(const uint8_t* bytes, size_t count) override;
    void Patch(uint64_t offset, const uint8_t* bytes, size_t count) override;
    void Read(uint64_t offset, uint8_t* bytes, size_t count) override;
    uint64_t Size() const override { return size_; }

    // Sets the permissions (executable or not, less the umask), syncs and renames.
    void Commit(bool executable);

private:
    [[noreturn]] void ThrowWriteError(const std::string& what);
    std::string path_;
    std::string temp_;
    int fd_ = -1;
    uint64_t size_ = 0;
};

}  // namespace qelpack
