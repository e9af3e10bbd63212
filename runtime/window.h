// The setup window as the run sees it: a table of calls, so the run stays the same in the
// host build (which has no windows and passes no table) and in qelruntime.dll (which passes
// SETUP_WINDOW, window.cpp). One window per process; every call works on that one.
#pragma once

#include "package/reader.h"
#include "platform/win32.h"

// What the window shows before the installation; every text stays the caller's while the
// window is open.
struct SetupPages {
    LPCWSTR caption;        // the window's, and every box's over it
    LPCWSTR product;        // the header band's name
    LPCWSTR version;        // the header band's second line
    LPCWSTR prompt;         // the folder page's words
    LPCWSTR folder;         // the folder in the edit field
    LPCWSTR productFolder;  // the folder's last part, which Browse adds to a chosen folder
    ULONGLONG needed;       // bytes the installation writes, shown beside the space free
    LPCWSTR licence;        // the licence agreement (lines ended by CR LF), or null: no page
    LPCWSTR startLabel;     // the last page's checkbox, or null: none
    // The uninstaller's window leaves folder null: it has no folder page and opens on the
    // progress page, whose title, Cancel question and cancelling words these give (null:
    // the installation's).
    LPCWSTR progressTitle;
    LPCWSTR cancelQuestion;
    LPCWSTR cancellingTitle;
};

struct SetupWindowCalls {
    // Creates and shows the window on its first page: the licence when there is one, else
    // the folder; with no folder, the progress page (showProgress then starts its count).
    // False when it cannot be made.
    bool (*open)(const SetupPages* pages);
    // Runs the window until Install (true; *folder is a new block with the edited text, the
    // caller frees it) or Cancel on the licence or the folder page (false).
    bool (*waitForInstall)(LPWSTR* folder);
    // Tells why the folder cannot be used, over the folder page, which stays.
    void (*refuseFolder)(LPCWSTR text);
    // Asks, over whatever page is shown, whether to try again what text says stopped the
    // run (Retry and Cancel): true for Retry.
    bool (*askRetry)(LPCWSTR text);
    // Shows the progress page for total bytes in files files and sets follower to the
    // window's, which moves the bar, keeps the window alive while the reader works and says
    // stop once Cancel is pressed and confirmed.
    void (*showProgress)(ULONGLONG total, DWORD files, ReaderFollower* follower);
    // Runs work (the installation, followed by that follower) and returns its result while
    // the window stays alive and shows the progress: in qelruntime.dll on a thread of its
    // own, while the window's thread paints, takes the presses and asks Cancel's question,
    // and returns once that thread has ended. From inside work only the follower and
    // askRetry (which then asks on the window's thread) are called; what work opens for its
    // thread (COM) it closes before it returns.
    DWORD (*runInstallation)(DWORD (*work)(void* context), void* context);
    // Shows the last page with text, the start checkbox (ticked) when offerStart, and runs
    // the window until Close. True when the checkbox was shown and still ticked at Close.
    bool (*showOutcome)(LPCWSTR text, bool offerStart);
    // Starts program (a full path) in folder with the rights of the user who started the
    // installer, where the system allows it, not the installer's own. Returns 0 or the
    // Windows error of the start.
    DWORD (*startProgram)(LPCWSTR program, LPCWSTR folder);
    // Destroys the window; safe when it was never made.
    void (*close)();
};

#ifdef _WIN32
extern const SetupWindowCalls SETUP_WINDOW;
#endif
