// File handling of qelpack: whole-file reads with the file's times, the atomic write of an
// output (a temporary file in the output's folder, renamed when complete), directory
// walks in a fixed order, and the conversion between Unix and Windows file times.
#pragma once

#include "writer/installer_writer.h"

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qelpack {

// A failure about one file: the tool prints "qelpack: PATH: MESSAGE".
class FileError : public std::runtime_error {
public:
    FileError(const std::string& path, const std::string& message) : std::runtime_error(message), path(path) {}
    std::string path;
};

// The file's bytes and times (creation: the birth time where the file system keeps one,
// else the modification time). Throws FileError.
writer::InputFile ReadInputFile(const std::string& path);
std::vector<uint8_t> ReadWholeFile(const std::string& path);

// Writes bytes to path through a temporary file in the same folder and a rename; on any
// failure the temporary file is removed and path is left as it was. beforeRename, when
// given, runs once the bytes are safely in the temporary file; what it throws cancels the
// write the same way. Throws FileError.
void WriteFileAtomically(const std::string& path, const std::vector<uint8_t>& bytes, bool executable,
                         const std::function<void()>& beforeRename = nullptr);

// Several failures found in one pass, each about its own file, so that one run names them
// all: the tool prints one line per failure.
class FileErrors : public std::runtime_error {
public:
    explicit FileErrors(std::vector<FileError> errors)
        : std::runtime_error(errors.empty() ? "" : errors[0].what()), errors(std::move(errors)) {}
    std::vector<FileError> errors;
};

// What a walk of a folder found.
struct TreeListing {
    std::vector<std::string> files;         // relative, '/' separators, sorted bytewise
    std::vector<std::string> emptyFolders;  // the deepest folders with no file in them, sorted
    std::vector<FileError> refusals;        // every entry that cannot be packed
};

// The regular files under directory, as paths relative to it with '/' separators, sorted
// bytewise. A symbolic link counts as what it leads to when that is a file or folder
// inside directory (or anywhere, with followExternalLinks); a link leading outside, a
// dangling link, a loop of links or folders, and a FIFO, device or socket are each refused
// with a FileError naming the path, and the walk goes on. A path that matches one of
// excludes (GlobMatches) is left out, a folder with all it holds. Throws FileError when
// directory itself cannot be read.
TreeListing ListTree(const std::string& directory, bool followExternalLinks = false,
                     const std::vector<std::string>& excludes = {});

// True when the relative path (with '/') matches pattern as a whole: '*' any run of
// characters but '/', '?' one such character, "**" any run of whole folders (also none),
// so that "**/*.pyc" matches "a.pyc" and "x/y/a.pyc", and "build/**" all under build.
bool GlobMatches(const std::string& pattern, const std::string& path);

// True when both paths name one existing file (the same device and inode).
bool SameFile(const std::string& a, const std::string& b);

// Creates directory and its parents. Throws FileError.
void MakeDirectories(const std::string& directory);

FILETIME FileTimeFromUnix(int64_t seconds, long nanoseconds);
// Sets the modification time; false on failure.
bool SetModificationTime(const std::string& path, FILETIME time);

std::string ErrnoText(int error);

}  // namespace qelpack
