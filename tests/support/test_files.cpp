// Files and folders for every test program (see test_files.h).
#include "test_files.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace testfiles {

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string ReadFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> RequireFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

namespace {

void WriteWhole(const std::string& path, const void* data, size_t size) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        throw std::runtime_error("cannot write " + path);
    }
    const size_t written = size == 0 ? 0 : std::fwrite(data, 1, size, file);
    const bool closed = std::fclose(file) == 0;
    if (written != size || !closed) {
        throw std::runtime_error("short write " + path);
    }
}

std::string TempBase() {
    const char* base = std::getenv("TMPDIR");
    return base != nullptr && *base != 0 ? base : "/tmp";
}

}  // namespace

void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    WriteWhole(path, bytes.data(), bytes.size());
}

void WriteFileText(const std::string& path, const std::string& text) {
    WriteWhole(path, text.data(), text.size());
}

bool FileExists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

std::string MakeTempDirectory(const std::string& prefix) {
    std::string pattern = TempBase() + "/" + prefix + "XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) {
        throw std::runtime_error("cannot make a folder like " + pattern);
    }
    return pattern;
}

std::string ScratchDirectory() {
    static const std::string directory = [] {
        const std::string made = MakeTempDirectory("qel-pe-");
        static const pid_t owner = getpid();
        static std::string removal;
        removal = made;
        // Removed at exit by the process that made it, never by a child that exits.
        std::atexit([] {
            if (getpid() == owner) {
                nftw(removal.c_str(), [](const char* path, const struct stat*, int, struct FTW*) { return remove(path); },
                     16, FTW_DEPTH | FTW_PHYS);
            }
        });
        return made;
    }();
    return directory;
}

std::string ScratchPath(const std::string& name) {
    return ScratchDirectory() + "/" + name;
}

std::vector<uint8_t> NoiseData(size_t size, uint32_t seed) {
    std::vector<uint8_t> data(size);
    uint32_t state = seed * 2246822519u + 3;
    for (uint8_t& byte : data) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<uint8_t>(state >> 24);
    }
    return data;
}

}  // namespace testfiles
