// The entry points of qelruntime.dll: the library's own start (nothing to set up, no C
// runtime) and _QelMainW@8, which the loader calls with the command line it composed; the
// run gets the setup window.
#include "runtime/runtime.h"
#include "runtime/window.h"

extern "C" BOOL WINAPI RuntimeDllEntry(HINSTANCE, DWORD, LPVOID) {
    return TRUE;
}

extern "C" DWORD WINAPI QelMainW(LPCWSTR commandLine, DWORD reserved) {
    (void)reserved;
    return RunStandardRuntime(commandLine, &SETUP_WINDOW);
}
