// The output file: positioned writes and reads on the temporary file, then a rename.
#include "tools/qelpack/output_file.h"

#include "tools/qelpack/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace qelpack {

OutputFile::OutputFile(const std::string& path) : path_(path) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) {
        throw FileError(path, "names a folder, not an output file");
    }
    temp_ = folder + "/." + name + ".XXXXXX";
    fd_ = mkstemp(&temp_[0]);
    if (fd_ < 0) {
        throw FileError(path, "cannot create a temporary file in " + folder + ": " + ErrnoText(errno));
    }
}

OutputFile::~OutputFile() {
    if (fd_ >= 0) {
        close(fd_);
        unlink(temp_.c_str());
    }
}

void OutputFile::ThrowWriteError(const std::string& what) {
    throw FileError(path_, what + ": " + ErrnoText(errno));
}

void OutputFile::Append(const uint8_t* bytes, size_t count) {
    Patch(size_, bytes, count);
}

void OutputFile::Patch(uint64_t offset, const uint8_t* bytes, size_t count) {
    size_t done = 0;
    while (done < count) {
        const ssize_t put = pwrite(fd_, bytes + done, count - done, static_cast<off_t>(offset + done));
        if (put < 0) {
            if (errno == EINTR) continue;
            ThrowWriteError("cannot write");
        }
        done += static_cast<size_t>(put);
    }
    if (offset + count > size_) size_ = offset + count;
}

void OutputFile::Read(uint64_t offset, uint8_t* bytes, size_t count) {
    size_t done = 0;
    while (done < count) {
        const ssize_t got = pread(fd_, bytes + done, count - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (got == 0) errno = EIO;
            ThrowWriteError("cannot read back what was written");
        }
        done += static_cast<size_t>(got);
    }
}

void OutputFile::Commit(bool executable) {
    const mode_t mask = umask(0);
    umask(mask);
    if (fchmod(fd_, (executable ? 0777 : 0666) & ~mask) != 0 || fsync(fd_) != 0) {
        ThrowWriteError("cannot write");
    }
    const int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0) {
        const int error = errno;
        unlink(temp_.c_str());
        errno = error;
        ThrowWriteError("cannot write");
    }
    if (rename(temp_.c_str(), path_.c_str()) != 0) {
        const int error = errno;
        unlink(temp_.c_str());
        errno = error;
        ThrowWriteError("cannot write");
    }
}

}  // namespace qelpack
