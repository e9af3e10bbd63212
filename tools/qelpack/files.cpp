// qelpack's file handling over POSIX calls.
#include "tools/qelpack/files.h"

#include "tools/qelpack/display.h"

#include "host/file_time.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qelpack {

std::string ErrnoText(int error) {
    return std::strerror(error);
}

FILETIME FileTimeFromUnix(int64_t seconds, long nanoseconds) {
    struct timespec time;
    time.tv_sec = static_cast<time_t>(seconds);
    time.tv_nsec = nanoseconds;
    return UnixToFileTime(time);
}

bool SetModificationTime(const std::string& path, FILETIME time) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    if (!FileTimeToUnix(time, &times[1])) {
        return false;
    }
    return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

std::vector<uint8_t> ReadWholeFile(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw FileError(path, "cannot open: " + ErrnoText(errno));
    }
    struct stat info;
    if (fstat(fd, &info) != 0) {
        const int error = errno;
        close(fd);
        throw FileError(path, "cannot read: " + ErrnoText(error));
    }
    if (!S_ISREG(info.st_mode)) {
        close(fd);
        throw FileError(path, S_ISDIR(info.st_mode) ? "is a folder, not a file" : "is not a regular file");
    }
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            close(fd);
            throw FileError(path, "cannot read: " + ErrnoText(error));
        }
        if (got == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    close(fd);
    return bytes;
}

writer::InputFile ReadInputFile(const std::string& path) {
    writer::InputFile file;
    file.data = ReadWholeFile(path);
    struct statx info;
    if (statx(AT_FDCWD, path.c_str(), 0, STATX_MTIME | STATX_BTIME, &info) == 0) {
        file.lastWriteTime = FileTimeFromUnix(info.stx_mtime.tv_sec, info.stx_mtime.tv_nsec);
        file.creationTime = (info.stx_mask & STATX_BTIME)
                                ? FileTimeFromUnix(info.stx_btime.tv_sec, info.stx_btime.tv_nsec)
                                : file.lastWriteTime;
    }
    return file;
}

void WriteFileAtomically(const std::string& path, const std::vector<uint8_t>& bytes, bool executable,
                         const std::function<void()>& beforeRename) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) {
        throw FileError(path, "names a folder, not an output file");
    }
    std::string temp = folder + "/." + name + ".XXXXXX";
    const int fd = mkstemp(&temp[0]);
    if (fd < 0) {
        throw FileError(path, "cannot create a temporary file in " + folder + ": " + ErrnoText(errno));
    }
    auto fail = [&](const std::string& what) {
        const int error = errno;
        close(fd);
        unlink(temp.c_str());
        throw FileError(path, what + ": " + ErrnoText(error));
    };
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
        if (put < 0) {
            if (errno == EINTR) continue;
            fail("cannot write");
        }
        done += static_cast<size_t>(put);
    }
    const mode_t mask = umask(0);
    umask(mask);
    if (fchmod(fd, (executable ? 0777 : 0666) & ~mask) != 0 || fsync(fd) != 0) {
        fail("cannot write");
    }
    if (close(fd) != 0) {
        const int error = errno;
        unlink(temp.c_str());
        throw FileError(path, "cannot write: " + ErrnoText(error));
    }
    if (beforeRename) {
        try {
            beforeRename();
        } catch (...) {
            unlink(temp.c_str());
            throw;
        }
    }
    if (rename(temp.c_str(), path.c_str()) != 0) {
        const int error = errno;
        unlink(temp.c_str());
        throw FileError(path, "cannot write: " + ErrnoText(error));
    }
}

namespace {

// What a directory entry that is neither a file, a folder nor a link is, for a message.
std::string SpecialKind(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// Whether path, a real path, is root or lies under it; "/a/app-secrets" is not under "/a/app".
bool IsInside(const std::string& path, const std::string& root) {
    if (root == "/") return true;
    return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                            path[root.size()] == '/');
}

// The walk of ListFilesUnder: the folder's real path bounds where links may lead, and the
// folders on the way down (device and inode) tell a loop.
struct FolderWalk {
    std::string directory;  // as given, for the paths in messages and in the result
    std::string root;       // its real path
    bool followExternalLinks;
    const std::vector<std::string>& excludes;
    TreeListing listing;
    std::vector<std::pair<dev_t, ino_t>> descent;

    void Refuse(const std::string& path, const std::string& message) {
        listing.refusals.push_back(FileError(EscapeForDisplay(path), message));
    }

    bool Excluded(const std::string& relative) const {
        for (const std::string& pattern : excludes) {
            if (GlobMatches(pattern, relative)) return true;
        }
        return false;
    }

    // Walks the folder; true when it holds something to pack (a file, or an empty folder).
    bool Walk(const std::string& relative, const struct stat& folder) {
        const std::string full = relative.empty() ? directory : directory + "/" + relative;
        for (const auto& above : descent) {
            if (above.first == folder.st_dev && above.second == folder.st_ino) {
                Refuse(full, "a symbolic link to a folder that holds it (a loop)");
                return true;
            }
        }
        DIR* dir = opendir(full.c_str());
        if (dir == nullptr) {
            Refuse(full, "cannot read the folder: " + ErrnoText(errno));
            return true;
        }
        std::vector<std::string> names;
        while (struct dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(dir);
        std::sort(names.begin(), names.end());
        descent.push_back({folder.st_dev, folder.st_ino});
        bool holdsFile = false;
        for (const std::string& name : names) {
            const std::string child = relative.empty() ? name : relative + "/" + name;
            if (Excluded(child)) continue;
            const std::string path = directory + "/" + child;
            struct stat info;
            if (lstat(path.c_str(), &info) != 0) {
                Refuse(path, "cannot read: " + ErrnoText(errno));
                continue;
            }
            if (S_ISLNK(info.st_mode) && !FollowLink(path, info)) {
                holdsFile = true;  // refused: no empty folder of it
                continue;
            }
            if (S_ISDIR(info.st_mode)) {
                // Only the deepest empty folders are listed: they imply the ones above.
                if (!Walk(child, info)) listing.emptyFolders.push_back(child);
                holdsFile = true;
            } else if (S_ISREG(info.st_mode)) {
                listing.files.push_back(child);
                holdsFile = true;
            } else {
                Refuse(path, SpecialKind(info.st_mode) + ", not a regular file; only files and folders are packed");
                holdsFile = true;
            }
        }
        descent.pop_back();
        return holdsFile;
    }

    // Checks where the link at path leads and replaces info with what is there; false
    // when it is refused.
    bool FollowLink(const std::string& path, struct stat& info) {
        char* resolved = realpath(path.c_str(), nullptr);
        if (resolved == nullptr) {
            const int error = errno;
            if (error == ELOOP) {
                Refuse(path, "a symbolic link in a loop of links");
            } else if (error == ENOENT) {
                char target[4096];
                const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
                const std::string text = length > 0 ? std::string(target, static_cast<size_t>(length)) : "?";
                Refuse(path, "a dangling symbolic link: " + EscapeForDisplay(text) + " does not exist");
            } else {
                Refuse(path, "cannot follow the symbolic link: " + ErrnoText(error));
            }
            return false;
        }
        const std::string target = resolved;
        std::free(resolved);
        if (!followExternalLinks && !IsInside(target, root)) {
            Refuse(path, "a symbolic link to " + EscapeForDisplay(target) + ", outside " +
                             EscapeForDisplay(directory) + " (--follow-external-links packs it)");
            return false;
        }
        if (stat(path.c_str(), &info) != 0) {
            Refuse(path, "cannot read: " + ErrnoText(errno));
            return false;
        }
        return true;
    }
};

// Matches pattern[p..] against path[s..]; "**" takes whole folders, so it stands alone
// between slashes or at an end.
bool MatchFrom(const std::string& pattern, size_t p, const std::string& path, size_t s) {
    while (p < pattern.size()) {
        if (pattern.compare(p, 2, "**") == 0) {
            size_t rest = p + 2;
            if (rest < pattern.size() && pattern[rest] == '/') {
                // "**/": none or any number of leading folders.
                for (size_t at = s;; ) {
                    if (MatchFrom(pattern, rest + 1, path, at)) return true;
                    const size_t slash = path.find('/', at);
                    if (slash == std::string::npos) return false;
                    at = slash + 1;
                }
            }
            // A trailing "**": everything left.
            for (size_t at = s; at <= path.size(); ++at) {
                if (MatchFrom(pattern, rest, path, at)) return true;
            }
            return false;
        }
        const char c = pattern[p];
        if (c == '*') {
            for (size_t at = s; at <= path.size(); ++at) {
                if (MatchFrom(pattern, p + 1, path, at)) return true;
                if (at < path.size() && path[at] == '/') return false;
            }
            return false;
        }
        if (s >= path.size() || (c == '?' ? path[s] == '/' : path[s] != c)) return false;
        ++p;
        ++s;
    }
    return s == path.size();
}

}  // namespace

bool GlobMatches(const std::string& pattern, const std::string& path) {
    // "build/**" leaves out the folder build itself too, not only what it holds.
    if (pattern.size() > 3 && pattern.compare(pattern.size() - 3, 3, "/**") == 0 &&
        MatchFrom(pattern.substr(0, pattern.size() - 3), 0, path, 0)) {
        return true;
    }
    return MatchFrom(pattern, 0, path, 0);
}

TreeListing ListTree(const std::string& directory, bool followExternalLinks, const std::vector<std::string>& excludes) {
    struct stat info;
    if (stat(directory.c_str(), &info) != 0) {
        throw FileError(EscapeForDisplay(directory), "cannot open: " + ErrnoText(errno));
    }
    if (!S_ISDIR(info.st_mode)) {
        throw FileError(EscapeForDisplay(directory), "is not a folder");
    }
    char* root = realpath(directory.c_str(), nullptr);
    if (root == nullptr) {
        throw FileError(EscapeForDisplay(directory), "cannot open: " + ErrnoText(errno));
    }
    FolderWalk walk{directory, root, followExternalLinks, excludes, {}, {}};
    std::free(root);
    walk.Walk("", info);
    std::sort(walk.listing.files.begin(), walk.listing.files.end());
    std::sort(walk.listing.emptyFolders.begin(), walk.listing.emptyFolders.end());
    return walk.listing;
}

bool SameFile(const std::string& a, const std::string& b) {
    struct stat first;
    struct stat second;
    return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

void MakeDirectories(const std::string& directory) {
    std::string path;
    size_t at = 0;
    while (at <= directory.size()) {
        size_t next = directory.find('/', at);
        if (next == std::string::npos) next = directory.size();
        path = directory.substr(0, next);
        if (!path.empty() && mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
            throw FileError(path, "cannot create the folder: " + ErrnoText(errno));
        }
        at = next + 1;
    }
    struct stat info;
    if (stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        throw FileError(directory, "is not a folder");
    }
}

}  // namespace qelpack
