// The setup window's logic without the window: which page follows which press, how what
// the reader tells its follower adds up to the one bar, when the progress callback cancels, and
// how layout sizes follow the screen's resolution. The window (window.cpp, Windows only)
// only forwards what happens to these functions and draws what they say.
#pragma once

#include "platform/win32.h"

enum SetupPage {
    PAGE_FOLDER,    // the installation folder, Install and Cancel
    PAGE_PROGRESS,  // the current file, the bar, Cancel
    PAGE_DONE,      // the outcome in words, Close
};

enum SetupEvent {
    EVENT_ACCEPT,    // Install on the first page, Close on the last (also Enter)
    EVENT_CANCEL,    // Cancel, Escape, or closing the window
    EVENT_REFUSED,   // the folder chosen cannot be used: back to the first page
    EVENT_FINISHED,  // the installation ended, whatever its outcome
};

struct SetupFlow {
    SetupPage page;
    bool installRequested;  // Install was pressed: the run may start writing
    bool cancelled;         // Cancel was pressed before the installation ended
    bool closed;            // the window is done with: the run may end
};

// A flow on its first page, nothing pressed.
void StartSetupFlow(SetupFlow* flow);
// Applies one event. Cancel on the first page closes at once (nothing was written yet);
// during the installation it only marks the flow cancelled, which the window's follower
// passes on to the reader as its stop; on the last page either button closes.
void ApplySetupEvent(SetupFlow* flow, SetupEvent event);
// The answer the reader is given: 0 (stop) once Cancel was pressed, else 1.
LONG ProgressAnswer(const SetupFlow* flow);

// The bar counts the bytes of the files written, out of the manifest's total; entries that
// are only skipped move nothing.
struct ProgressTally {
    ULONGLONG total;
    ULONGLONG done;
    bool counting;  // the current item is a file being written
};

void StartTally(ProgressTally* tally, ULONGLONG total);
// An entry begins: written is false when the reader only skips it.
void BeginTallyItem(ProgressTally* tally, bool written);
// Bytes of one chunk of the current entry.
void AddTallyChunk(ProgressTally* tally, DWORD bytes);
// The bar's position in 0..range: done of total, rounded down; range only once all of total
// is done (a total of 0 is full).
DWORD TallyPosition(const ProgressTally* tally, DWORD range);

// Whether the window is due to redraw and look at its messages at tick now, interval ms
// after the last time (*last, updated when due); GetTickCount's wrap after 49.7 days is
// allowed for.
bool RefreshDue(DWORD* last, DWORD now, DWORD interval);

// A length given for 96 dots per inch at the screen's dots per inch, rounded to nearest.
int ScaleForDpi(int length, int dpi);
