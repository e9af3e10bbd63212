// The entry points of qelruntime.dll: the library's own start and _QelMainW@8, which the
// loader calls with the command line it composed; the run gets the setup window and the
// shell's calls for shortcuts.
#include "runtime/registration.h"
#include "runtime/runtime.h"
#include "runtime/self_removal.h"
#include "runtime/system_shell.h"
#include "runtime/window.h"

// The static constructors' addresses, which the linker puts between a -1 and a 0. Without a
// C runtime nothing else runs them; liblzma has one, which picks the CRC-32 code for the
// processor, and would otherwise call through a null pointer.
extern "C" void (*__CTOR_LIST__[])();

extern "C" BOOL WINAPI RuntimeDllEntry(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        DWORD count = 0;
        while (__CTOR_LIST__[count + 1] != nullptr) {
            ++count;
        }
        // In the order a C runtime uses: from the last to the first.
        for (DWORD i = count; i >= 1; --i) {
            __CTOR_LIST__[i]();
        }
    }
    return TRUE;
}

extern "C" DWORD WINAPI QelMainW(LPCWSTR commandLine, DWORD reserved) {
    (void)reserved;
    static const ShellAccess SHELL = {OpenSystemShell, CloseSystemShell};
    return RunStandardRuntime(commandLine, &SETUP_WINDOW, &SHELL, &SELF_REMOVAL);
}
