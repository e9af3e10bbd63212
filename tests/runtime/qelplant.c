/* A library that a test plants under the name version.dll next to where the runtime library
 * is loaded from: it exports the one call the imports variant of the test runtime takes from
 * version.dll, so that a runtime that picked it up would load and report its path. */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

DWORD WINAPI PlantedGetFileVersionInfoSizeW(LPCWSTR path, LPDWORD handle) {
    (void)path;
    if (handle != NULL) {
        *handle = 0;
    }
    return 0;
}
