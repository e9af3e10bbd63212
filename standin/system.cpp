// The process as the host stand-in shows it to the core: ids, clock, directories, its own
// file and image, the command line, the end of the process, the process heap, and the
// user-facing calls (debugger output, message box, posted messages), which are recorded.
#include "standin/stand_in_state.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

namespace host {
namespace {

// 1 January 2020, 00:00 UTC, in 100 ns units since 1601.
const uint64_t DEFAULT_SYSTEM_TIME = 132223104000000000ull;

// Every default is a member initialiser, so assigning a fresh Process restores them all at once.
// The ...Set flags tell a value set on purpose, even an empty string or 0, from one never set, for
// which the calls work out a default from the host.
struct Process {
    bool moduleFileNameSet = false;
    std::u16string moduleFileName;
    std::vector<BYTE> image;
    bool commandLineSet = false;
    std::u16string commandLine;
    bool tempPathSet = false;
    std::u16string tempPath;
    bool systemDirectorySet = false;
    std::u16string systemDirectory;
    DWORD processId = 0x1234;
    DWORD threadId = 0x5678;
    // The clock stands still: neither Sleep nor reading it moves it on, only SetTickCount does.
    DWORD ticks = 1000;
    FILETIME systemTime = {static_cast<DWORD>(DEFAULT_SYSTEM_TIME), static_cast<DWORD>(DEFAULT_SYSTEM_TIME >> 32)};
    std::u16string currentDirectory;
    ExitHook exitHook = nullptr;
    // 0 stands for no limit; HeapAlloc tests for it before it compares.
    size_t heapBlockLimit = 0;
    bool diskFreeSet = false;
    ULONGLONG diskFree = 0;
};

// Built on first use, so callers in other translation units do not depend on the order of static
// initialisation. ResetSystem replaces the contents, not the object, so the reference itself stays
// valid.
Process& P() {
    static Process process;
    return process;
}

// Blocks handed out by HeapAlloc; they outlive Reset() so that the counter keeps them.
std::unordered_set<void*>& HeapBlocks() {
    static std::unordered_set<void*> blocks;
    return blocks;
}

int heapTag;  // its address is the process heap handle

// readlink writes no NUL, so the string is built from the count it returns. On failure the link's
// own path stands in.
std::string RealExecutable() {
    char buffer[4096];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string("/proc/self/exe");
}

// A directory of this process under /tmp for the default temp and system directories,
// made when first asked for and removed at exit if it is empty by then.
std::string DefaultRoot() {
    // The pid is remembered so that a forked child, which inherits these statics, makes
    // directories under its own pid. It also inherits the atexit registration, which is why that
    // has a separate flag and the handler asks for the pid anew.
    static pid_t madeFor = 0;
    std::string root = "/tmp/qel-host-" + std::to_string(getpid());
    if (madeFor != getpid()) {
        madeFor = getpid();
        mkdir(root.c_str(), 0700);
        mkdir((root + "/system").c_str(), 0700);
        static bool registered = false;
        if (!registered) {
            registered = true;
            std::atexit([] {
                std::string dir = "/tmp/qel-host-" + std::to_string(getpid());
                // rmdir refuses a directory that is not empty, so files left there survive, and
                // the inner directory has to go before the outer one.
                rmdir((dir + "/system").c_str());
                rmdir(dir.c_str());
            });
        }
    }
    return root;
}

// Windows' convention for calls that fill a caller's buffer with a directory: the length
// without the NUL when it fits, otherwise the size needed with the NUL, nothing written.
DWORD CopyOut(const std::u16string& text, LPWSTR buffer, DWORD size) {
    // The text "C:\" has 3 units: a size of 4 takes it and returns 3, a size of 3 returns 4. A
    // result below the given size therefore means success. A null buffer counts as too small,
    // whatever the size.
    if (buffer == nullptr || text.size() + 1 > size) {
        return static_cast<DWORD>(text.size() + 1);
    }
    std::memcpy(buffer, text.data(), text.size() * sizeof(WCHAR));
    buffer[text.size()] = 0;
    return static_cast<DWORD>(text.size());
}

}  // namespace

void SetModuleFileName(const std::u16string& path) {
    P().moduleFileNameSet = true;
    P().moduleFileName = path;
}

// The bytes are copied. A handle that GetModuleHandleW(nullptr) gave earlier points into the
// previous contents, so set the image before the code under test asks for it.
void SetImage(const std::vector<BYTE>& image) {
    P().image = image;
}

void SetCommandLine(const std::u16string& line) {
    P().commandLineSet = true;
    P().commandLine = line;
}

void SetTempPath(const std::u16string& path) {
    P().tempPathSet = true;
    P().tempPath = path;
}

// The limit applies to each block alone, not to the sum of live blocks.
void LimitHeapBlock(size_t maxBytes) {
    P().heapBlockLimit = maxBytes;
}

void SetSystemDirectory(const std::u16string& path) {
    P().systemDirectorySet = true;
    P().systemDirectory = path;
}

void SetProcessIds(DWORD processId, DWORD threadId) {
    P().processId = processId;
    P().threadId = threadId;
}

void SetTickCount(DWORD ticks) {
    P().ticks = ticks;
}

// Replaces only the free amounts; the total still comes from the real file system. The flag lets 0
// mean a full disk.
void SetDiskFree(ULONGLONG bytes) {
    P().diskFreeSet = true;
    P().diskFree = bytes;
}

void SetSystemTime(FILETIME time) {
    P().systemTime = time;
}

std::u16string CurrentDirectory() {
    return P().currentDirectory;
}

void SetExitHook(ExitHook hook) {
    P().exitHook = hook;
}

unsigned LiveHeapBlocks() {
    return static_cast<unsigned>(HeapBlocks().size());
}

namespace detail {

// Also drops the exit hook and frees the image and command line, so pointers obtained from
// GetModuleHandleW(nullptr) or GetCommandLineW must not be used afterwards.
void ResetSystem() {
    P() = Process();
}

std::u16string SystemDirectory() {
    if (P().systemDirectorySet) {
        return P().systemDirectory;
    }
    return ToWide(DefaultRoot() + "/system");
}

}  // namespace detail
}  // namespace host

using host::P;

DWORD GetCurrentProcessId() {
    return P().processId;
}

DWORD GetCurrentThreadId() {
    return P().threadId;
}

BOOL GetDiskFreeSpaceExW(LPCWSTR folder, PULARGE_INTEGER freeToCaller, PULARGE_INTEGER total,
                         PULARGE_INTEGER totalFree) {
    // A null folder means the working directory of the host process, not the one recorded by
    // SetCurrentDirectoryW.
    std::string hostPath = folder != nullptr ? host::detail::HostPath(folder) : std::string(".");
    struct statvfs info;
    struct stat folderInfo;
    // statvfs would accept a plain file too, so stat has to establish first that the path is a
    // directory.
    if (hostPath.empty() || stat(hostPath.c_str(), &folderInfo) != 0 || !S_ISDIR(folderInfo.st_mode) ||
        statvfs(hostPath.c_str(), &info) != 0) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    // f_bavail counts blocks of f_frsize bytes, so 1000 blocks of 4096 give 4096000. The cast
    // comes before the multiplication to keep it in 64 bits.
    ULONGLONG available = P().diskFreeSet ? P().diskFree : static_cast<ULONGLONG>(info.f_bavail) * info.f_frsize;
    if (freeToCaller != nullptr) freeToCaller->QuadPart = available;
    if (totalFree != nullptr) totalFree->QuadPart = available;
    if (total != nullptr) total->QuadPart = static_cast<ULONGLONG>(info.f_blocks) * info.f_frsize;
    return TRUE;
}

DWORD GetTickCount() {
    return P().ticks;
}

void GetSystemTimeAsFileTime(LPFILETIME time) {
    *time = P().systemTime;
}

UINT GetSystemDirectoryW(LPWSTR buffer, UINT size) {
    if (host::detail::InjectFault(host::Op::GetSystemDirectory)) {
        return 0;
    }
    return host::CopyOut(host::detail::SystemDirectory(), buffer, size);
}

DWORD GetTempPathW(DWORD size, LPWSTR buffer) {
    if (host::detail::InjectFault(host::Op::GetTempPath)) {
        return 0;
    }
    // The default ends in a slash because GetTempPathW's result is meant to have a file name
    // appended directly. A path from SetTempPath is used as given, with no slash added.
    std::u16string path = P().tempPathSet ? P().tempPath : host::ToWide(host::DefaultRoot() + "/");
    return host::CopyOut(path, buffer, size);
}

// The path must name an existing directory on the host, but what is stored is the caller's own
// spelling, which CurrentDirectory() returns. A failed call leaves the earlier value in place.
BOOL SetCurrentDirectoryW(LPCWSTR path) {
    if (host::detail::InjectFault(host::Op::SetCurrentDirectory)) {
        return FALSE;
    }
    if (path == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string hostPath = host::detail::HostPath(path);
    struct stat info;
    if (stat(hostPath.c_str(), &info) != 0) {
        SetLastError(host::detail::MissingPathError(hostPath));
        return FALSE;
    }
    if (!S_ISDIR(info.st_mode)) {
        SetLastError(ERROR_DIRECTORY);
        return FALSE;
    }
    // Recorded, not entered: the test process keeps its own working directory.
    P().currentDirectory.assign(path, host::detail::WideLength(path));
    return TRUE;
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size) {
    if (host::detail::InjectFault(host::Op::GetModuleFileName)) {
        return 0;
    }
    std::u16string path;
    if (module != nullptr) {
        if (!host::detail::LibraryPath(module, &path)) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return 0;
        }
    } else {
        path = P().moduleFileNameSet ? P().moduleFileName : host::ToWide(host::RealExecutable());
    }
    // Size 0 must be turned away here, since size - 1 below would wrap around.
    if (size == 0 || buffer == nullptr) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // Equality already means too long, because the NUL needs a place. A path of 10 units with size
    // 10 is cut to 9 and returns 10; with size 11 it fits and also returns 10, so callers compare
    // the result with the size.
    if (path.size() >= size) {
        // Cut and terminated, with the full size returned, as Windows XP and later do.
        std::memcpy(buffer, path.data(), (size - 1) * sizeof(WCHAR));
        buffer[size - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::memcpy(buffer, path.data(), path.size() * sizeof(WCHAR));
    buffer[path.size()] = 0;
    return static_cast<DWORD>(path.size());
}

HMODULE GetModuleHandleW(LPCWSTR name) {
    if (name != nullptr) {
        HMODULE module = host::detail::LibraryByName(name);
        if (module == nullptr) {
            SetLastError(ERROR_MOD_NOT_FOUND);
        }
        return module;
    }
    if (P().image.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // The handle is the address of the image's first byte, so headers can be read through it as in
    // a mapped module.
    return P().image.data();
}

LPWSTR GetCommandLineW() {
    // The default is built once and kept, so repeated calls return the same pointer. The quotes
    // keep a path with spaces together as one argument.
    if (!P().commandLineSet) {
        P().commandLineSet = true;
        P().commandLine = u"\"" + host::ToWide(host::RealExecutable()) + u"\"";
    }
    return &P().commandLine[0];
}

// The hook runs first and may carry control elsewhere; if it returns, the process still ends.
void ExitProcess(UINT code) {
    if (P().exitHook != nullptr) {
        P().exitHook(code);
    }
    // _exit does not flush stdio, so buffered output would be lost without this. The parent
    // process sees only the low 8 bits of the code: 256 arrives as 0.
    std::fflush(nullptr);
    _exit(static_cast<int>(code));
}

// Returns at once; the requested time is only recorded.
void Sleep(DWORD milliseconds) {
    host::detail::MutableRecords().sleeps.push_back(milliseconds);
}

void OutputDebugStringA(LPCSTR text) {
    std::string line = text != nullptr ? text : "";
    host::detail::MutableRecords().debugOutput.push_back(line);
    if (std::getenv("QEL_HOST_DEBUG") != nullptr) {
        std::fprintf(stderr, "[debug] %s", line.c_str());
    }
}

// Nothing is shown and the answer is the same for every style, even one without an OK button.
int MessageBoxA(HWND, LPCSTR text, LPCSTR caption, UINT style) {
    host::MessageBoxRecord box;
    box.text = text != nullptr ? text : "";
    box.caption = caption != nullptr ? caption : "Error";  // Windows' caption for none
    box.style = style;
    host::detail::MutableRecords().boxes.push_back(box);
    return 1;  // IDOK
}

BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    host::detail::MutableRecords().posted.push_back({window, message, wParam, lParam});
    return TRUE;
}

HANDLE GetProcessHeap() {
    return &host::heapTag;
}

LPVOID HeapAlloc(HANDLE heap, DWORD flags, size_t bytes) {
    // The limit itself is still allowed: with a limit of 100, a request for 100 bytes passes and
    // one for 101 returns null.
    if (host::detail::InjectFault(host::Op::HeapAlloc) || heap != &host::heapTag ||
        (host::P().heapBlockLimit != 0 && bytes > host::P().heapBlockLimit)) {
        return nullptr;
    }
    // malloc underneath, so that the sanitizers see every block that is never freed.
    size_t size = bytes != 0 ? bytes : 1;
    // A request for 0 bytes has become 1 by now, so it too gets a distinct block that HeapFree can
    // recognise.
    void* block = (flags & HEAP_ZERO_MEMORY) != 0 ? std::calloc(1, size) : std::malloc(size);
    if (block != nullptr) {
        host::HeapBlocks().insert(block);
    }
    return block;
}

BOOL HeapFree(HANDLE heap, DWORD, LPVOID block) {
    if (block == nullptr) {
        return TRUE;
    }
    // erase both checks and forgets the block. A foreign pointer or a second free finds no entry
    // and fails here, before std::free could be given it.
    if (heap != &host::heapTag || host::HeapBlocks().erase(block) == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::free(block);
    return TRUE;
}
