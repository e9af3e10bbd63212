// The setup window as the run sees it: a table of calls, so the run stays the same in the
// host build (which has no windows and passes no table) and in qelruntime.dll (which passes
// SETUP_WINDOW, window.cpp). One window per process; every call works on that one.
#pragma once

#include "package/reader.h"
#include "platform/win32.h"

struct SetupWindowCalls {
    // Creates and shows the window on its first page, the folder in its edit field. False
    // when it cannot be made.
    bool (*open)(LPCWSTR caption, LPCWSTR prompt, LPCWSTR folder);
    // Runs the window until Install (true; *folder is a new block with the edited text, the
    // caller frees it) or Cancel (false).
    bool (*waitForInstall)(LPWSTR* folder);
    // Tells why the folder cannot be used, over the first page, which stays.
    void (*refuseFolder)(LPCWSTR text);
    // Asks, over whatever page is shown, whether to try again what text says stopped the
    // run (Retry and Cancel): true for Retry.
    bool (*askRetry)(LPCWSTR text);
    // Shows the progress page for total bytes and sets follower to the window's, which
    // moves the bar, keeps the window alive while the reader works and says stop once
    // Cancel is pressed.
    void (*showProgress)(ULONGLONG total, ReaderFollower* follower);
    // Shows the last page with text and runs the window until Close.
    void (*showOutcome)(LPCWSTR text);
    // Destroys the window; safe when it was never made.
    void (*close)();
};

#ifdef _WIN32
extern const SetupWindowCalls SETUP_WINDOW;
#endif
