// A tiny library for the stand-in's library tests: one export under the host spelling of
// a decorated name, and a call that takes one more reference on the library itself, as a
// Windows DLL can. LoadLibraryExW comes from the test executable, which exports it.
#include "platform/win32.h"

extern "C" __attribute__((visibility("default"))) uint32_t QelProbeW_8(uint32_t a, uint32_t b) {
    return a * 10 + b;
}

extern "C" __attribute__((visibility("default"))) HMODULE TakeSelfReference(LPCWSTR ownPath) {
    return LoadLibraryExW(ownPath, nullptr, 0);
}
