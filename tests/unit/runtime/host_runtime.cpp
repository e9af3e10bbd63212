// A runtime library for host tests of the launch sequence. Its entry writes what it was
// given and what it sees of its own file and folder to the report file named by
// QEL_HOST_REPORT, may take one more reference on itself (QEL_HOST_SELFREF=1), and returns
// QEL_HOST_RESULT.
#include "standin/host_seam.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void Report(const char16_t* commandLine, uint32_t reserved) {
    const char* reportPath = std::getenv("QEL_HOST_REPORT");
    if (reportPath == nullptr) {
        return;
    }
    Dl_info self = {};
    dladdr(reinterpret_cast<void*>(&Report), &self);
    std::u16string ownPath = host::ToWide(self.dli_fname != nullptr ? self.dli_fname : "");
    std::string ownHostPath = self.dli_fname != nullptr ? self.dli_fname : "";

    const char* selfRef = std::getenv("QEL_HOST_SELFREF");
    bool tookReference = selfRef != nullptr && std::string(selfRef) == "1" &&
                         LoadLibraryExW(ownPath.c_str(), nullptr, 0) != nullptr;

    FILE* out = std::fopen(reportPath, "w");
    if (out == nullptr) {
        return;
    }
    FILETIME lastWrite = host::LastWriteTime(ownHostPath);
    std::fprintf(out, "cmdline=%s\n", host::ToUtf8(commandLine).c_str());
    std::fprintf(out, "reserved=%u\n", reserved);
    std::fprintf(out, "cwd=%s\n", host::ToUtf8(host::CurrentDirectory()).c_str());
    std::fprintf(out, "self=%s\n", ownHostPath.c_str());
    std::fprintf(out, "folder_security=%s\n",
                 host::DirectorySecurity(ownHostPath.substr(0, ownHostPath.find_last_of('/'))).c_str());
    std::fprintf(out, "attributes=%u\n", GetFileAttributesW(ownPath.c_str()));
    std::fprintf(out, "lastwrite=%llu\n",
                 (unsigned long long)(((uint64_t)lastWrite.dwHighDateTime << 32) | lastWrite.dwLowDateTime));
    std::fprintf(out, "selfref=%d\n", tookReference ? 1 : 0);
    // Blocks taken so far: the last of them is the command line.
    std::fprintf(out, "allocations=%u\n", host::CallCount(host::Op::HeapAlloc));
    std::fclose(out);
}

uint32_t Result() {
    const char* result = std::getenv("QEL_HOST_RESULT");
    return result != nullptr ? (uint32_t)std::strtoul(result, nullptr, 10) : 0;
}

}  // namespace

#ifndef QEL_RUNTIME_NO_EXPORT
extern "C" __attribute__((visibility("default"))) uint32_t QelMainW_8(const char16_t* commandLine,
                                                                      uint32_t reserved) {
    Report(commandLine, reserved);
    return Result();
}
#else
extern "C" __attribute__((visibility("default"))) uint32_t Other(const char16_t* commandLine,
                                                                 uint32_t reserved) {
    Report(commandLine, reserved);
    return Result();
}
#endif
