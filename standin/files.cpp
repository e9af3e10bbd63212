// Files and file mappings of the host stand-in: handles are entries of a table over POSIX
// descriptors; the attributes that a host file system lacks (read-only as Windows enforces
// it, hidden, system, archive) and the last-write time set through SetFileTime live in a
// table beside the files, keyed by canonical path and bound to the file's inode.
#include "standin/stand_in_state.h"

#include "host/file_time.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <set>
#include <vector>

namespace host {
namespace {

// MapViewOfFile takes only offsets that are multiples of this. An offset of 65536 passes, while
// 4096 is refused although mmap may accept it on a host with 4 KiB pages.
const uint64_t ALLOCATION_GRANULARITY = 65536;
// 100 ns units between 1 January 1601 and 1 January 1970.
const DWORD KEPT_ATTRIBUTES = ~(FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_DIRECTORY);
const DWORD FILE_MAP_WRITE_ACCESS = 0x0002;
const DWORD FILE_MAP_COPY_ACCESS = 0x0001;

// One open handle, either a file or a mapping. A mapping starts as a copy of its file's object, so
// it carries the same path, access and share mode, and only the descriptor, the size and the kind
// differ.
struct Object {
    bool mapping;
    int fd;
    // The key for both the sharing checks and the Entry table, fixed when the file is opened.
    std::string canonical;
    DWORD access;    // GENERIC_READ / GENERIC_WRITE of the file (for a mapping: of its file)
    DWORD share;     // FILE_SHARE_* the file was opened with
    uint64_t size;   // a mapping's size
};

// What the table knows about one file beyond what stat tells. Attributes and time are independent:
// each counts only when its own flag is set, and otherwise the answer is derived from the host
// file.
struct Entry {
    bool bound = false;  // dev and ino say which file the entry belongs to
    dev_t dev = 0;
    ino_t ino = 0;
    bool hasAttributes = false;
    DWORD attributes = 0;
    bool hasTime = false;
    FILETIME lastWrite = {0, 0};
};

// What Reset() forgets.
struct Table {
    std::map<std::string, Entry> entries;
    // While this is empty, DeleteFileW forces no failure.
    std::string failDeleteSuffix;
    DWORD failDeleteError = 0;
    bool viewCopies = false;
};

// What Reset() keeps: open handles and views stay counted until closed.
struct Open {
    std::map<uintptr_t, Object> objects;
    // Handles run 0x100, 0x104, 0x108 and so on. Closing one does not give its number back, so a
    // stale handle misses the table instead of reaching a newer object.
    uintptr_t nextHandle = 0x100;
    // Start address to length; munmap needs the length, which UnmapViewOfFile is not given.
    std::map<uintptr_t, size_t> views;
    std::set<uintptr_t> copiedViews;  // heap copies, freed rather than unmapped
};

Table& T() {
    static Table table;
    return table;
}

Open& O() {
    static Open open;
    return open;
}

// The kind must match too: a mapping handle given to ReadFile fails like an unknown one. The
// pointer refers into a std::map, so adding other objects leaves it valid, but erasing this object
// ends it.
Object* Find(HANDLE handle, bool mapping) {
    auto it = O().objects.find(reinterpret_cast<uintptr_t>(handle));
    if (it == O().objects.end() || it->second.mapping != mapping) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return &it->second;
}

HANDLE AddObject(const Object& object) {
    uintptr_t handle = O().nextHandle;
    O().nextHandle += 4;
    O().objects[handle] = object;
    return reinterpret_cast<HANDLE>(handle);
}

// The entry of the file at canonical, dropped when it belonged to an earlier file of that name.
Entry* FindEntry(const std::string& canonical, const struct stat& info) {
    auto it = T().entries.find(canonical);
    if (it == T().entries.end()) {
        return nullptr;
    }
    Entry& entry = it->second;
    // SetAttributes can make an entry for a path that does not exist yet. The first file seen
    // there claims it, and from then on only that device and inode match.
    if (!entry.bound) {
        entry.bound = true;
        entry.dev = info.st_dev;
        entry.ino = info.st_ino;
    } else if (entry.dev != info.st_dev || entry.ino != info.st_ino) {
        T().entries.erase(it);
        return nullptr;
    }
    return &entry;
}

// Goes through FindEntry first, so a record left by an earlier file of the same name is dropped
// and its attributes and time do not pass to the new one. The result is bound to the inode in
// info.
Entry& EntryFor(const std::string& canonical, const struct stat& info) {
    Entry* entry = FindEntry(canonical, info);
    if (entry == nullptr) {
        entry = &T().entries[canonical];
        entry->bound = true;
        entry->dev = info.st_dev;
        entry->ino = info.st_ino;
    }
    return *entry;
}

// Recorded attributes win over the defaults, which are the directory bit for a directory and
// archive for a file.
DWORD AttributesOf(const std::string& canonical, const struct stat& info) {
    bool directory = S_ISDIR(info.st_mode);
    Entry* entry = FindEntry(canonical, info);
    DWORD attributes = entry != nullptr && entry->hasAttributes
                           ? entry->attributes
                           : directory ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    // The directory bit is stripped when attributes are stored, so it has to be put back from the
    // host's file type.
    if (directory) {
        attributes |= FILE_ATTRIBUTE_DIRECTORY;
    }
    // The normal bit is not stored, so setting just FILE_ATTRIBUTE_NORMAL leaves 0 in the entry.
    // Here that 0 turns back into FILE_ATTRIBUTE_NORMAL, because a file with no other attribute
    // must not report 0.
    return attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
}

// Takes the errno of a failed host call on hostPath. Codes without a case of their own, such as
// EACCES or EPERM, come out as access denied.
DWORD ErrorOfErrno(int error, const std::string& hostPath) {
    switch (error) {
    case ENOENT:
        // ENOENT does not say whether the file or its directory is missing, but Windows has a code
        // for each, so the parent directory is looked at.
        return detail::MissingPathError(hostPath);
    case ENOTDIR:
    case ENAMETOOLONG:
        return ERROR_PATH_NOT_FOUND;
    case EEXIST:
        return ERROR_FILE_EXISTS;
    case ENOSPC:
        return ERROR_DISK_FULL;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    default:
        return ERROR_ACCESS_DENIED;
    }
}

// Windows' sharing rule: each side's access must be allowed by the other side's share mode.
bool SharingAllows(const std::string& canonical, DWORD access, DWORD share) {
    for (const auto& item : O().objects) {
        const Object& other = item.second;
        if (other.canonical != canonical) {
            continue;
        }
        // The first two tests hold the new access against the share mode of the earlier handle,
        // the last two the reverse. If a reader shares only reading, a new writer fails the second
        // test. If the new open also just reads but shares only writing, it fails the third.
        if (((access & GENERIC_READ) && !(other.share & FILE_SHARE_READ)) ||
            ((access & GENERIC_WRITE) && !(other.share & FILE_SHARE_WRITE)) ||
            ((other.access & GENERIC_READ) && !(share & FILE_SHARE_READ)) ||
            ((other.access & GENERIC_WRITE) && !(share & FILE_SHARE_WRITE))) {
            return false;
        }
    }
    return true;
}

// One holder without FILE_SHARE_DELETE is enough. Mappings count as well, since they keep the
// share mode of their file, so closing the file handle alone does not free the path for deletion.
bool OpenWithoutDeleteSharing(const std::string& canonical) {
    for (const auto& item : O().objects) {
        if (item.second.canonical == canonical && !(item.second.share & FILE_SHARE_DELETE)) {
            return true;
        }
    }
    return false;
}

// A time to hand to futimens: the file time's, or none when there is none to set.
struct timespec ToTimespec(const FILETIME* time) {
    // UTIME_OMIT makes futimens leave that time as it is, which is what a null pointer asks for.
    struct timespec out = {0, UTIME_OMIT};
    if (time != nullptr) {
        // The result can be ignored because SetFileTime has already refused every time that does
        // not convert.
        FileTimeToUnix(*time, &out);
    }
    return out;
}

}  // namespace

// Works for a missing path too: the entry then waits for the first file found there. A file made
// through CreateFileW does not take it over, because creation starts a fresh entry.
void SetAttributes(const std::string& path, DWORD attributes) {
    Entry& entry = T().entries[detail::CanonicalPath(path)];
    struct stat info;
    if (stat(path.c_str(), &info) == 0) {
        entry.bound = true;
        entry.dev = info.st_dev;
        entry.ino = info.st_ino;
    }
    entry.hasAttributes = true;
    entry.attributes = attributes & KEPT_ATTRIBUTES;
}

DWORD Attributes(const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        return INVALID_FILE_ATTRIBUTES;
    }
    return AttributesOf(detail::CanonicalPath(path), info);
}

// A time recorded by SetFileTime comes before the host's own modification time. A missing path
// gives the zero time.
FILETIME LastWriteTime(const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        return {0, 0};
    }
    Entry* entry = FindEntry(detail::CanonicalPath(path), info);
    if (entry != nullptr && entry->hasTime) {
        return entry->lastWrite;
    }
    return UnixToFileTime(info.st_mtim);
}

// Affects only later MapViewOfFile calls. Views that already exist are released according to how
// they were made, whatever this flag says by then.
void CopyViewsToHeap(bool copy) {
    T().viewCopies = copy;
}

// The suffix is compared with the end of the host path, so ".bak" stops the deletion of
// "/tmp/a.bak" but not of "/tmp/a.bak2". The setting holds for every match until it is replaced or
// reset.
void FailDeleteOf(const std::string& suffix, DWORD error) {
    T().failDeleteSuffix = suffix;
    T().failDeleteError = error;
}

// Counts mappings along with files; subtract OpenMappingCount() to get the files alone.
unsigned OpenHandleCount() {
    return static_cast<unsigned>(O().objects.size());
}

unsigned OpenMappingCount() {
    unsigned count = 0;
    for (const auto& item : O().objects) {
        count += item.second.mapping ? 1 : 0;
    }
    return count;
}

unsigned MappedViewCount() {
    return static_cast<unsigned>(O().views.size());
}

namespace detail {

// Drops the entries, the forced delete failure and the view mode in one step. Handles and views
// live in O() and stay as they are.
void ResetFiles() {
    T() = Table();
}

void CloseEveryHandle() {
    for (auto& object : O().objects) {
        if (!object.second.mapping) {
            close(object.second.fd);
        }
    }
    O().objects.clear();
}

void MoveFileRecord(const std::string& fromCanonical, const std::string& toCanonical) {
    auto it = T().entries.find(fromCanonical);
    // The target's record goes even when the source has none, otherwise the moved file could be
    // taken for the one it replaced.
    T().entries.erase(toCanonical);
    if (it != T().entries.end()) {
        // Copied out first, because erasing the source ends the iterator. The binding is kept: a
        // rename on the same file system does not change the inode.
        Entry moved = it->second;
        T().entries.erase(it);
        T().entries[toCanonical] = moved;
    }
}

bool OpenWithoutDeleteShare(const std::string& canonical) {
    return OpenWithoutDeleteSharing(canonical);
}

DWORD StandInAttributes(const std::string& hostPath) {
    return Attributes(hostPath);
}

DWORD ErrorOfErrnoFor(int error, const std::string& hostPath) {
    return ErrorOfErrno(error, hostPath);
}

// Gives one key per file, also for a file that does not exist yet. If "/tmp/link" points to
// "/data" and "new.txt" is missing, the whole path does not resolve but its directory does, and
// the key is "/data/new.txt", the same one realpath gives once the file is there.
std::string CanonicalPath(const std::string& hostPath) {
    if (hostPath.empty()) {
        return hostPath;
    }
    char resolved[PATH_MAX];
    if (realpath(hostPath.c_str(), resolved) != nullptr) {
        return resolved;
    }
    size_t slash = hostPath.find_last_of('/');
    std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : hostPath.substr(0, slash);
    std::string name = slash == std::string::npos ? hostPath : hostPath.substr(slash + 1);
    if (realpath(directory.c_str(), resolved) != nullptr) {
        std::string out = resolved;
        // The root already ends in a slash; adding another would make "//name", a second key for
        // the same file.
        return out == "/" ? out + name : out + "/" + name;
    }
    // Not even the directory resolves, so the path stays as text, made absolute where the working
    // directory is known.
    if (hostPath[0] == '/') {
        return hostPath;
    }
    char cwd[PATH_MAX];
    return getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) + "/" + hostPath : hostPath;
}

// Windows tells a missing file in an existing directory from a missing directory. For "/tmp/x/y"
// the answer depends on whether "/tmp/x" is a directory.
DWORD MissingPathError(const std::string& hostPath) {
    size_t slash = hostPath.find_last_of('/');
    std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : hostPath.substr(0, slash);
    struct stat info;
    return stat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode) ? ERROR_FILE_NOT_FOUND
                                                                        : ERROR_PATH_NOT_FOUND;
}

}  // namespace detail
}  // namespace host

using host::Entry;
using host::Object;

// All checks against the table come before open(2), because that call may create or truncate: a
// refused request must leave the file unchanged. Success puts an object in the handle table and
// also sets last-error.
HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES, DWORD disposition,
                   DWORD flagsAndAttributes, HANDLE) {
    if (host::detail::InjectFault(host::Op::CreateFile)) {
        return INVALID_HANDLE_VALUE;
    }
    std::string hostPath = host::detail::HostPath(path);
    if (hostPath.empty()) {
        SetLastError(path == nullptr ? ERROR_INVALID_PARAMETER : ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // The file may not exist yet, so this key can rest on its parent directory. It serves the
    // attribute and sharing checks below.
    std::string canonical = host::detail::CanonicalPath(hostPath);
    struct stat info;
    bool exists = stat(hostPath.c_str(), &info) == 0;
    if (exists && S_ISDIR(info.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    bool mayCreate = false;
    bool truncate = false;
    switch (disposition) {
    case CREATE_NEW:
        if (exists) {
            SetLastError(ERROR_FILE_EXISTS);
            return INVALID_HANDLE_VALUE;
        }
        mayCreate = true;
        break;
    case CREATE_ALWAYS:
        mayCreate = true;
        truncate = exists;
        break;
    case OPEN_ALWAYS:
        mayCreate = true;
        break;
    case OPEN_EXISTING:
    case TRUNCATE_EXISTING:
        if (!exists) {
            SetLastError(host::detail::MissingPathError(hostPath));
            return INVALID_HANDLE_VALUE;
        }
        // Truncating needs write access here, and the call fails before the file is touched.
        if (disposition == TRUNCATE_EXISTING && !(access & GENERIC_WRITE)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
        }
        truncate = disposition == TRUNCATE_EXISTING;
        break;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // Only these four bits can be given to a new file; flags and other attributes in the same
    // argument are dropped.
    DWORD requested = flagsAndAttributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                            FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE);
    if (exists) {
        DWORD current = host::AttributesOf(canonical, info);
        // Truncation counts as writing, so CREATE_ALWAYS on a read-only file fails even when only
        // read access was asked for. A plain read open passes.
        if ((current & FILE_ATTRIBUTE_READONLY) && ((access & GENERIC_WRITE) || truncate)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        // Replacing a hidden or system file takes the same bits in the request.
        DWORD guarded = current & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
        // If the file is hidden and system and the request names only hidden, requested & guarded
        // lacks the system bit, and the call is refused.
        if (disposition == CREATE_ALWAYS && (requested & guarded) != guarded) {
            SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
    }
    // Has to precede open(2), since O_TRUNC would empty a file that another handle does not share
    // for writing.
    if (!host::SharingAllows(canonical, access, share)) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return INVALID_HANDLE_VALUE;
    }
    int flags = O_CLOEXEC;
    if ((access & GENERIC_READ) && (access & GENERIC_WRITE)) {
        flags |= O_RDWR;
    } else if (access & GENERIC_WRITE) {
        flags |= O_WRONLY;
    } else {
        // POSIX has no open without access, so a request with neither bit also opens for reading.
        // The object still records access 0, and ReadFile refuses such a handle.
        flags |= O_RDONLY;
    }
    if (mayCreate && !exists) {
        // If a file of that name appears after the stat above, O_EXCL makes open fail with EEXIST
        // instead of taking over a file whose attributes were not checked.
        flags |= O_CREAT | O_EXCL;
    }
    if (truncate) {
        flags |= O_TRUNC;
    }
    int fd = open(hostPath.c_str(), flags, 0666);
    if (fd < 0) {
        SetLastError(host::ErrorOfErrno(errno, hostPath));
        return INVALID_HANDLE_VALUE;
    }
    struct stat opened;
    // The inode is taken from the descriptor, so the entry is bound to the file that was really
    // opened.
    fstat(fd, &opened);
    // The file exists now, so the whole path can be resolved, not just its directory.
    canonical = host::detail::CanonicalPath(hostPath);
    if (!exists || disposition == CREATE_ALWAYS) {
        // A new or replaced file: the requested attributes and archive, a fresh time.
        Entry& entry = host::T().entries[canonical];
        // Overwriting the whole entry also forgets a time that SetFileTime recorded for the
        // replaced file.
        entry = Entry();
        entry.bound = true;
        entry.dev = opened.st_dev;
        entry.ino = opened.st_ino;
        entry.hasAttributes = true;
        entry.attributes = requested | FILE_ATTRIBUTE_ARCHIVE;
    }
    // Only the two generic bits are kept, as the later access checks test nothing else. The size
    // stays 0 for a file; calls that need it ask the descriptor.
    HANDLE handle = host::AddObject({false, fd, canonical, access & (GENERIC_READ | GENERIC_WRITE), share, 0});
    // Last-error carries news even on success: it tells the caller of CREATE_ALWAYS or OPEN_ALWAYS
    // whether the file was there before. In the other cases it is cleared.
    SetLastError(exists && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) ? ERROR_ALREADY_EXISTS
                                                                                          : ERROR_SUCCESS);
    return handle;
}

namespace {

// The checks that ReadFile and WriteFile share: the count is zeroed, an injected fault or
// a bad handle, argument or access fails the call. Gives the object and how many bytes
// this call may move (short transfers), or null with last-error set.
Object* BeginTransfer(host::Op op, HANDLE file, const void* buffer, DWORD count, LPDWORD moved,
                      LPOVERLAPPED overlapped, DWORD access, DWORD* want) {
    // Comes before the injected fault, so a call that fails in these checks reports 0 bytes and
    // not the caller's old value.
    if (moved != nullptr) {
        *moved = 0;
    }
    if (host::detail::InjectFault(op)) {
        return nullptr;
    }
    Object* object = host::Find(file, false);
    if (object == nullptr) {
        return nullptr;
    }
    // Only synchronous transfers are supported, so the count pointer is required. A null buffer
    // passes only with a count of 0.
    if (overlapped != nullptr || moved == nullptr || (buffer == nullptr && count != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!(object->access & access)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // A limit of 0 means none. With a limit of 10, a request for 64 bytes moves at most 10 and
    // still succeeds, while a request for 4 stays 4.
    DWORD limit = host::detail::TransferLimit(op);
    *want = limit != 0 && limit < count ? limit : count;
    return object;
}

// The checks of the calls that change an open file's data or times: an injected fault, a
// bad handle or one without write access fails the call. Gives the object, or null with
// last-error set.
Object* BeginWriteCall(host::Op op, HANDLE file) {
    if (host::detail::InjectFault(op)) {
        return nullptr;
    }
    Object* object = host::Find(file, false);
    // A null object passes straight through, because Find has already set last-error.
    if (object != nullptr && !(object->access & GENERIC_WRITE)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return object;
}

}  // namespace

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped) {
    DWORD want = 0;
    Object* object = BeginTransfer(host::Op::ReadFile, file, buffer, toRead, read, overlapped, GENERIC_READ, &want);
    if (object == nullptr) {
        return FALSE;
    }
    DWORD done = 0;
    // read(2) may return fewer bytes than asked, so the loop goes on until the request is filled
    // or the file ends. A short count on success therefore means the end of the file or a transfer
    // limit.
    while (done < want) {
        ssize_t n = ::read(object->fd, static_cast<char*>(buffer) + done, want - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // The count stays at the 0 set by BeginTransfer even if earlier rounds moved bytes and
            // advanced the file position.
            SetLastError(ERROR_READ_FAULT);
            return FALSE;
        }
        if (n == 0) {
            break;  // the end of the file: success with what came
        }
        done += static_cast<DWORD>(n);
    }
    *read = done;
    return TRUE;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED overlapped) {
    DWORD want = 0;
    Object* object =
        BeginTransfer(host::Op::WriteFile, file, buffer, toWrite, written, overlapped, GENERIC_WRITE, &want);
    if (object == nullptr) {
        return FALSE;
    }
    // The call succeeds with a count of 0, so a caller that looks only at the return value does
    // not notice that nothing was written.
    if (host::detail::WriteNothingNow()) {
        return TRUE;
    }
    DWORD done = 0;
    while (done < want) {
        ssize_t n = ::write(object->fd, static_cast<const char*>(buffer) + done, want - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A result of 0 is a failure too; trying again could loop forever. Unlike ReadFile, the
        // bytes moved before the failure are reported.
        if (n <= 0) {
            *written = done;
            SetLastError(n < 0 && errno == ENOSPC ? ERROR_DISK_FULL : ERROR_WRITE_FAULT);
            return FALSE;
        }
        done += static_cast<DWORD>(n);
    }
    *written = done;
    return TRUE;
}

// Windows wants a handle with write access; fsync(2) gives the data to the disk.
BOOL FlushFileBuffers(HANDLE file) {
    Object* object = BeginWriteCall(host::Op::FlushFileBuffers, file);
    if (object == nullptr) {
        return FALSE;
    }
    if (fsync(object->fd) != 0) {
        SetLastError(ERROR_WRITE_FAULT);
        return FALSE;
    }
    return TRUE;
}

BOOL SetEndOfFile(HANDLE file) {
    Object* object = BeginWriteCall(host::Op::SetEndOfFile, file);
    if (object == nullptr) {
        return FALSE;
    }
    // The file ends at the current position, whether that cuts or extends it: after a seek to 100
    // in a file of 40 bytes it becomes 100 bytes long, and the added part reads as zeros.
    off_t at = lseek(object->fd, 0, SEEK_CUR);
    if (at < 0 || ftruncate(object->fd, at) != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return TRUE;
}

DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD method) {
    if (host::detail::InjectFault(host::Op::SetFilePointer)) {
        return INVALID_SET_FILE_POINTER;
    }
    Object* object = host::Find(file, false);
    if (object == nullptr) {
        return INVALID_SET_FILE_POINTER;
    }
    // With a high word the two halves form one signed 64-bit distance. A high word of -1 and a low
    // word of -10 (0xFFFFFFF6) join to 0xFFFFFFFFFFFFFFF6, which is -10. The low word is made
    // unsigned first, since its sign extension would overwrite the high half. Without a high word
    // the distance is a signed 32-bit value.
    int64_t move = distanceHigh != nullptr
                       ? static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*distanceHigh)) << 32) |
                                              static_cast<uint32_t>(distance))
                       : static_cast<int64_t>(distance);
    int64_t base = 0;
    if (method == FILE_CURRENT) {
        base = lseek(object->fd, 0, SEEK_CUR);
    } else if (method == FILE_END) {
        struct stat info;
        fstat(object->fd, &info);
        base = info.st_size;
    } else if (method != FILE_BEGIN) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    int64_t position = base + move;
    // The target is checked before the position is set, so a refused seek leaves the file where it
    // was.
    if (position < 0) {
        SetLastError(ERROR_NEGATIVE_SEEK);
        return INVALID_SET_FILE_POINTER;
    }
    // A caller that passed no high word could not be told of a position at or above 0x100000000,
    // so such a move is refused.
    if (distanceHigh == nullptr && position > 0xFFFFFFFFll) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    if (lseek(object->fd, static_cast<off_t>(position), SEEK_SET) < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    if (distanceHigh != nullptr) {
        *distanceHigh = static_cast<LONG>(static_cast<uint64_t>(position) >> 32);
    }
    // A position whose low word looks like the failure value is told apart by last-error 0.
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(position);
}

DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh) {
    if (host::detail::InjectFault(host::Op::GetFileSize)) {
        return INVALID_FILE_SIZE;
    }
    Object* object = host::Find(file, false);
    if (object == nullptr) {
        return INVALID_FILE_SIZE;
    }
    struct stat info;
    fstat(object->fd, &info);
    uint64_t size = static_cast<uint64_t>(info.st_size);
    if (sizeHigh != nullptr) {
        *sizeHigh = static_cast<DWORD>(size >> 32);
    }
    // A file whose size has the low word 0xFFFFFFFF, such as one of 4294967295 bytes, returns the
    // same value as a failure. Last-error 0 tells the two apart.
    if (static_cast<DWORD>(size) == INVALID_FILE_SIZE) {
        SetLastError(ERROR_SUCCESS);
    }
    return static_cast<DWORD>(size);
}

BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* lastAccess, const FILETIME* lastWrite) {
    // A host file has no creation time to set; it is only checked.
    Object* object = BeginWriteCall(host::Op::SetFileTime, file);
    if (object == nullptr) {
        return FALSE;
    }
    // Windows refuses a time of 2^63 or more, and then changes none of the three.
    struct timespec unused;
    for (const FILETIME* time : {creation, lastAccess, lastWrite}) {
        if (time != nullptr && !FileTimeToUnix(*time, &unused)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
    }
    struct stat info;
    fstat(object->fd, &info);
    if (lastWrite != nullptr) {
        // The exact FILETIME is kept in the table, where LastWriteTime finds it first, so the
        // answer does not depend on the precision of the host's file times.
        Entry& entry = host::EntryFor(object->canonical, info);
        entry.hasTime = true;
        entry.lastWrite = *lastWrite;
    }
    struct timespec times[2] = {host::ToTimespec(lastAccess), host::ToTimespec(lastWrite)};
    futimens(object->fd, times);  // for good measure; the table is what counts
    return TRUE;
}

BOOL CloseHandle(HANDLE object) {
    if (host::detail::InjectFault(host::Op::CloseHandle)) {
        return FALSE;
    }
    // Looks in the table directly and not through Find, because a file and a mapping are closed
    // alike.
    auto it = host::O().objects.find(reinterpret_cast<uintptr_t>(object));
    if (it == host::O().objects.end()) {
        // Token handles are kept outside this table, so an unknown handle is offered there before
        // it counts as invalid.
        if (host::detail::CloseTokenHandle(object)) {
            return TRUE;
        }
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Each object owns its descriptor, so closing a file leaves its mappings usable. Views outlast
    // the mapping handle too: mmap does not need the descriptor afterwards, and a heap copy never
    // does.
    close(it->second.fd);
    host::O().objects.erase(it);
    return TRUE;
}

DWORD GetFileAttributesW(LPCWSTR path) {
    if (host::detail::InjectFault(host::Op::GetFileAttributes)) {
        return INVALID_FILE_ATTRIBUTES;
    }
    std::string hostPath = host::detail::HostPath(path);
    struct stat info;
    if (hostPath.empty() || stat(hostPath.c_str(), &info) != 0) {
        SetLastError(hostPath.empty() ? ERROR_PATH_NOT_FOUND : host::ErrorOfErrno(errno, hostPath));
        return INVALID_FILE_ATTRIBUTES;
    }
    // A symbolic link shows as a reparse point, as a Windows link does.
    struct stat link;
    // The stat above followed the link, so the other attributes describe the target and only this
    // bit tells of the link itself. A link whose target is missing has already failed there.
    DWORD reparse = lstat(hostPath.c_str(), &link) == 0 && S_ISLNK(link.st_mode) ? FILE_ATTRIBUTE_REPARSE_POINT : 0;
    return host::AttributesOf(host::detail::CanonicalPath(hostPath), info) | reparse;
}

BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information) {
    if (host::detail::InjectFault(host::Op::GetFileInformationByHandle)) {
        return FALSE;
    }
    Object* object = host::Find(file, false);
    struct stat info;
    if (object == nullptr || information == nullptr || fstat(object->fd, &info) != 0) {
        SetLastError(object == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Fields that are not filled in below read as zero.
    BY_HANDLE_FILE_INFORMATION out = {};
    out.dwFileAttributes = host::AttributesOf(object->canonical, info);
    out.dwVolumeSerialNumber = static_cast<DWORD>(info.st_dev);
    // 64-bit values are split into two halves: a size of 0x100000005 gives high 1 and low 5. The
    // file index is the inode, split the same way, and together with the volume number it
    // identifies the file.
    out.nFileSizeHigh = static_cast<DWORD>(static_cast<uint64_t>(info.st_size) >> 32);
    out.nFileSizeLow = static_cast<DWORD>(info.st_size);
    out.nNumberOfLinks = static_cast<DWORD>(info.st_nlink);
    out.nFileIndexHigh = static_cast<DWORD>(static_cast<uint64_t>(info.st_ino) >> 32);
    out.nFileIndexLow = static_cast<DWORD>(info.st_ino);
    *information = out;
    return TRUE;
}

DWORD GetFullPathNameW(LPCWSTR path, DWORD size, LPWSTR buffer, LPWSTR* filePart) {
    if (filePart != nullptr) {
        *filePart = nullptr;
    }
    if (path == nullptr || path[0] == 0) {
        SetLastError(ERROR_INVALID_NAME);
        return 0;
    }
    // Host paths only: separators made one kind, "." and ".." parts resolved as text, a
    // relative path taken from the host's working directory.
    std::u16string text(path, host::detail::WideLength(path));
    for (char16_t& unit : text) {
        if (unit == u'\\') {
            unit = u'/';
        }
    }
    if (text[0] != u'/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr) {
            SetLastError(ERROR_PATH_NOT_FOUND);
            return 0;
        }
        text = host::ToWide(cwd) + u"/" + text;
    }
    std::vector<std::u16string> parts;
    size_t begin = 0;
    // The bound is inclusive so that the piece after a final slash is visited as well; it is empty
    // and is skipped. The last step sets begin to size + 1, which ends the loop.
    while (begin <= text.size()) {
        size_t end = text.find(u'/', begin);
        if (end == std::u16string::npos) {
            end = text.size();
        }
        std::u16string part = text.substr(begin, end - begin);
        if (part == u"..") {
            // A ".." at the root has nothing to remove and is ignored, so "/../a" becomes "/a".
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!part.empty() && part != u".") {
            parts.push_back(part);
        }
        begin = end + 1;
    }
    std::u16string full;
    for (const std::u16string& part : parts) {
        full += u"/" + part;
    }
    // A trailing slash is kept, and a path with no parts left is the root. "/a/./b/../c/" leaves
    // the parts a and c and becomes "/a/c/", while "/a/.." becomes "/".
    if (full.empty() || (text.size() > 1 && text.back() == u'/')) {
        full += u"/";
    }
    // The two results count differently: a buffer that is too small gets the size needed with the
    // terminator, success the length without it. For "/a/c" that is 5 and 4. Nothing is written in
    // the first case.
    if (full.size() + 1 > size) {
        return static_cast<DWORD>(full.size() + 1);
    }
    for (size_t i = 0; i < full.size(); ++i) {
        buffer[i] = full[i];
    }
    buffer[full.size()] = 0;
    return static_cast<DWORD>(full.size());
}

BOOL SetFileAttributesW(LPCWSTR path, DWORD attributes) {
    if (host::detail::InjectFault(host::Op::SetFileAttributes)) {
        return FALSE;
    }
    std::string hostPath = host::detail::HostPath(path);
    struct stat info;
    if (hostPath.empty() || stat(hostPath.c_str(), &info) != 0) {
        SetLastError(hostPath.empty() ? ERROR_PATH_NOT_FOUND : host::ErrorOfErrno(errno, hostPath));
        return FALSE;
    }
    // The entry is reused where it still fits the file, so a recorded time survives. The mode bits
    // of the host file are not touched; read-only is enforced by the checks in CreateFileW and
    // DeleteFileW.
    Entry& entry = host::EntryFor(host::detail::CanonicalPath(hostPath), info);
    entry.hasAttributes = true;
    entry.attributes = attributes & host::KEPT_ATTRIBUTES;
    return TRUE;
}

BOOL DeleteFileW(LPCWSTR path) {
    std::string hostPath = host::detail::HostPath(path);
    // Recorded before any check or injected fault, so the list also holds the attempts that fail.
    host::detail::MutableRecords().deleteAttempts.push_back(hostPath);
    if (host::detail::InjectFault(host::Op::DeleteFile)) {
        return FALSE;
    }
    const std::string& suffix = host::T().failDeleteSuffix;
    if (!suffix.empty() && hostPath.size() >= suffix.size() &&
        hostPath.compare(hostPath.size() - suffix.size(), suffix.size(), suffix) == 0) {
        SetLastError(host::T().failDeleteError);
        return FALSE;
    }
    struct stat info;
    if (hostPath.empty() || stat(hostPath.c_str(), &info) != 0) {
        SetLastError(hostPath.empty() ? ERROR_PATH_NOT_FOUND : host::ErrorOfErrno(errno, hostPath));
        return FALSE;
    }
    std::string canonical = host::detail::CanonicalPath(hostPath);
    // A directory, a read-only file and a loaded library all give access denied. This comes before
    // the sharing check, so a read-only file that is also open reports access denied and not a
    // sharing violation.
    if (S_ISDIR(info.st_mode) || (host::AttributesOf(canonical, info) & FILE_ATTRIBUTE_READONLY) ||
        host::detail::IsLoadedLibrary(canonical)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (host::OpenWithoutDeleteSharing(canonical)) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return FALSE;
    }
    if (unlink(hostPath.c_str()) != 0) {
        SetLastError(host::ErrorOfErrno(errno, hostPath));
        return FALSE;
    }
    // Inode numbers can be used again, so a new file of this name might otherwise match the old
    // binding and inherit its attributes.
    host::T().entries.erase(canonical);
    return TRUE;
}

HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES, DWORD protect, DWORD maxSizeHigh,
                          DWORD maxSizeLow, LPCWSTR name) {
    if (host::detail::InjectFault(host::Op::CreateFileMapping)) {
        return nullptr;
    }
    Object* object = host::Find(file, false);
    if (object == nullptr) {
        return nullptr;
    }
    // Only what the core asks for: an unnamed read-only mapping of a readable file.
    if (protect != PAGE_READONLY || name != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!(object->access & GENERIC_READ)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    struct stat info;
    fstat(object->fd, &info);
    uint64_t fileSize = static_cast<uint64_t>(info.st_size);
    uint64_t size = (static_cast<uint64_t>(maxSizeHigh) << 32) | maxSizeLow;
    // A size of 0 asks for the whole file as it is now, and an empty file cannot be mapped. The
    // size is fixed here, so a file that grows later does not widen the mapping.
    if (size == 0) {
        if (fileSize == 0) {
            SetLastError(ERROR_FILE_INVALID);
            return nullptr;
        }
        size = fileSize;
    } else if (size > fileSize) {
        // A read-only mapping cannot grow its file.
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // A descriptor of its own, so the mapping outlives the file handle.
    int fd = fcntl(object->fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // Path, access and share mode are copied, so the sharing checks still see the file as open
    // through the mapping once its own handle is closed.
    Object mapping = *object;
    mapping.mapping = true;
    mapping.fd = fd;
    mapping.size = size;
    return host::AddObject(mapping);
}

LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow, size_t bytes) {
    if (host::detail::InjectFault(host::Op::MapViewOfFile)) {
        return nullptr;
    }
    Object* object = host::Find(mapping, true);
    if (object == nullptr) {
        return nullptr;
    }
    if (access & host::FILE_MAP_WRITE_ACCESS) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    if (!(access & (FILE_MAP_READ | host::FILE_MAP_COPY_ACCESS))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    uint64_t offset = (static_cast<uint64_t>(offsetHigh) << 32) | offsetLow;
    if (offset % host::ALLOCATION_GRANULARITY != 0) {
        SetLastError(ERROR_MAPPED_ALIGNMENT);
        return nullptr;
    }
    // The first test keeps the subtraction from wrapping, and comparing with the remainder avoids
    // an overflow in offset + bytes. For a mapping of 100000 bytes and offset 65536, 34464 bytes
    // remain: a request for 34464 passes, one for 34465 fails.
    if (offset >= object->size || bytes > object->size - offset) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // Zero bytes means everything from the offset to the end of the mapping. The check above
    // ensures that this is at least 1.
    size_t length = bytes != 0 ? bytes : static_cast<size_t>(object->size - offset);
    if (host::T().viewCopies) {
        uint8_t* copy = static_cast<uint8_t*>(std::malloc(length));
        size_t done = 0;
        while (copy != nullptr && done < length) {
            // A duplicated descriptor shares its file position with the original, so read(2) here
            // would move the position of the caller's file handle. pread leaves it alone.
            const ssize_t got = pread(object->fd, copy + done, length - done, static_cast<off_t>(offset + done));
            // A 0 means that the file has become shorter than the mapping. A partly filled copy is
            // not handed out; it is freed and the call fails.
            if (got <= 0) {
                std::free(copy);
                copy = nullptr;
            } else {
                done += static_cast<size_t>(got);
            }
        }
        if (copy == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        host::O().views[reinterpret_cast<uintptr_t>(copy)] = length;
        host::O().copiedViews.insert(reinterpret_cast<uintptr_t>(copy));
        return copy;
    }
    // Unlike the heap copy, which is a snapshot, a shared mapping shows later writes to the file.
    void* view = mmap(nullptr, length, PROT_READ, MAP_SHARED, object->fd, static_cast<off_t>(offset));
    if (view == MAP_FAILED) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    host::O().views[reinterpret_cast<uintptr_t>(view)] = length;
    return view;
}

BOOL UnmapViewOfFile(LPCVOID view) {
    auto it = host::O().views.find(reinterpret_cast<uintptr_t>(view));
    if (it == host::O().views.end()) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return FALSE;
    }
    // Erasing from the set also answers how the view was made: 1 means a heap copy, 0 a real
    // mapping. Only the start address that MapViewOfFile returned is found, not one inside the
    // view.
    if (host::O().copiedViews.erase(it->first) != 0) {
        std::free(const_cast<void*>(view));
    } else {
        munmap(const_cast<void*>(view), it->second);
    }
    // Must come last, since both the address and the length above are read through this iterator.
    host::O().views.erase(it);
    return TRUE;
}
