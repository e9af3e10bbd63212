// The setup window's logic without the window: which page follows which press, how what
// the reader tells its follower adds up to the one bar, when the progress callback cancels, and
// how layout sizes follow the screen's resolution. The window (window.cpp, Windows only)
// only forwards what happens to these functions and draws what they say.
#pragma once

#include "platform/win32.h"

enum SetupPage {
    PAGE_LICENCE,   // the licence agreement, "I accept", Next and Cancel
    PAGE_FOLDER,    // the installation folder, the space it needs and has, Install and Cancel
    PAGE_PROGRESS,  // the current file, the bar, Cancel
    PAGE_DONE,      // the outcome in words, Close
};

enum SetupEvent {
    EVENT_ACCEPT,    // Next on the licence page, Install on the folder page, Close on the
                     // last (also Enter)
    EVENT_CANCEL,    // Cancel, Escape, or closing the window
    EVENT_CANCEL_CONFIRMED,  // Yes to the question that Cancel asks during the installation
    EVENT_CANCEL_DECLINED,   // No to it
    EVENT_REFUSED,   // the folder chosen cannot be used: back to the first page
    EVENT_FINISHED,  // the installation ended, whatever its outcome
};

struct SetupFlow {
    SetupPage page;
    bool licenceAccepted;   // "I accept" is ticked (no licence: always)
    bool installRequested;  // Install was pressed: the run may start writing
    bool askingCancel;      // Cancel was pressed during the installation: the window asks
    bool cancelled;         // Cancel was pressed (and confirmed) before the installation ended
    bool closed;            // the window is done with: the run may end
};

// A flow on its first page, nothing pressed: the licence page when there is a licence.
void StartSetupFlow(SetupFlow* flow, bool licence);
// "I accept" ticked or not; Next leaves the licence page only while it is ticked.
void SetLicenceAccepted(SetupFlow* flow, bool accepted);
// Applies one event. Cancel before the installation closes at once (nothing was written
// yet); during the installation it makes the window ask first, and only a confirmation
// marks the flow cancelled, which the window's follower passes on to the reader as its
// stop; on the last page either button closes.
void ApplySetupEvent(SetupFlow* flow, SetupEvent event);
// The answer the reader is given: 0 (stop) once Cancel was pressed, else 1.
LONG ProgressAnswer(const SetupFlow* flow);

// The bar counts the bytes of the files written, out of the manifest's total; entries that
// are only skipped move nothing.
struct ProgressTally {
    ULONGLONG total;
    ULONGLONG done;
    DWORD files;      // files to write
    DWORD filesDone;  // files whose entry has ended
    bool counting;    // the current item is a file being written
};

void StartTally(ProgressTally* tally, ULONGLONG total, DWORD files);
// An entry begins: written is false when the reader only skips it.
void BeginTallyItem(ProgressTally* tally, bool written);
// Bytes of one chunk of the current entry.
void AddTallyChunk(ProgressTally* tally, DWORD bytes);
// The current entry ended: one more file done when it was written.
void EndTallyItem(ProgressTally* tally);
// The bar's position in 0..range: done of total, rounded down; range only once all of total
// is done (a total of 0 is full).
DWORD TallyPosition(const ProgressTally* tally, DWORD range);

// Whether the window is due to redraw and look at its messages at tick now, interval ms
// after the last time (*last, updated when due); GetTickCount's wrap after 49.7 days is
// allowed for.
bool RefreshDue(DWORD* last, DWORD now, DWORD interval);

// The last part of a path (after its last separator); the path itself when it has none.
LPCWSTR LastPathPart(LPCWSTR path);
// The folder that Browse puts in the field for a chosen folder: the chosen one with the
// product's folder added, unless its last part is that folder already (letters A-Z without
// case), so that choosing a folder of programs does not scatter the files into it. A new
// block from AllocZeroed, or null.
LPWSTR WithProductFolder(LPCWSTR chosen, LPCWSTR productFolder);

// A length given for 96 dots per inch at the screen's dots per inch, rounded to nearest.
int ScaleForDpi(int length, int dpi);
