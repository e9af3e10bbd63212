// Files and folders for every test program (unit, Wine suite, benchmarks): whole files read
// and written in one call, fresh temporary folders, and one scratch folder per process.
// Failures to write or to make a folder throw std::runtime_error: the test harness reports
// the exception, and no test goes on over a file that is not there.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testfiles {

// The file's bytes; empty when it cannot be read (a file that a test expects to be absent).
std::vector<uint8_t> ReadFileBytes(const std::string& path);
std::string ReadFileText(const std::string& path);
// The file's bytes; throws when it cannot be read (an input the test cannot do without).
std::vector<uint8_t> RequireFileBytes(const std::string& path);

// Creates or truncates the file; throws when it cannot be written in full.
void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);
void WriteFileText(const std::string& path, const std::string& text);

bool FileExists(const std::string& path);

// Bytes that do not compress (a linear congruential sequence from seed): a package of them
// is as long as the data, and writing them takes as long as their size says.
std::vector<uint8_t> NoiseData(size_t size, uint32_t seed = 7);

// A new empty folder under $TMPDIR (or /tmp) whose name starts with prefix; the caller
// removes it.
std::string MakeTempDirectory(const std::string& prefix);

// A folder of this process, made on first use and removed when the process that made it
// exits, and a path in it.
std::string ScratchDirectory();
std::string ScratchPath(const std::string& name);

}  // namespace testfiles
