// The setup window's page flow, progress arithmetic and DPI scaling (see window_flow.h).
#include "runtime/window_flow.h"

void StartSetupFlow(SetupFlow* flow) {
    flow->page = PAGE_FOLDER;
    flow->installRequested = false;
    flow->cancelled = false;
    flow->closed = false;
}

void ApplySetupEvent(SetupFlow* flow, SetupEvent event) {
    if (flow->closed) {
        return;
    }
    switch (flow->page) {
    case PAGE_FOLDER:
        if (event == EVENT_ACCEPT) {
            flow->installRequested = true;
            flow->page = PAGE_PROGRESS;
        } else if (event == EVENT_CANCEL) {
            flow->cancelled = true;
            flow->closed = true;
        }
        break;
    case PAGE_PROGRESS:
        if (event == EVENT_CANCEL) {
            flow->cancelled = true;
        } else if (event == EVENT_REFUSED) {
            // Nothing was written yet: the run starts over on the first page.
            flow->installRequested = false;
            flow->cancelled = false;
            flow->page = PAGE_FOLDER;
        } else if (event == EVENT_FINISHED) {
            flow->page = PAGE_DONE;
        }
        break;
    case PAGE_DONE:
        if (event == EVENT_ACCEPT || event == EVENT_CANCEL) {
            flow->closed = true;
        }
        break;
    }
}

LONG ProgressAnswer(const SetupFlow* flow) {
    return flow->cancelled ? 0 : 1;
}

void StartTally(ProgressTally* tally, ULONGLONG total) {
    tally->total = total;
    tally->done = 0;
    tally->counting = false;
}

void BeginTallyItem(ProgressTally* tally, bool written) {
    tally->counting = written;
}

void AddTallyChunk(ProgressTally* tally, DWORD bytes) {
    if (tally->counting) {
        tally->done += bytes;
    }
}

DWORD TallyPosition(const ProgressTally* tally, DWORD range) {
    if (tally->total == 0 || tally->done >= tally->total) {
        return range;
    }
    // Scaled down first when the product would not fit in 64 bits.
    ULONGLONG done = tally->done;
    ULONGLONG total = tally->total;
    while (total > (~0ull) / (range + 1ull)) {
        done >>= 1;
        total >>= 1;
    }
    // Full only once everything is done, whatever the rounding.
    ULONGLONG position = done * range / total;
    return static_cast<DWORD>(position < range ? position : range - 1);
}

bool RefreshDue(DWORD* last, DWORD now, DWORD interval) {
    if (now - *last < interval) {
        return false;
    }
    *last = now;
    return true;
}

int ScaleForDpi(int length, int dpi) {
    long long product = static_cast<long long>(length) * dpi;
    return static_cast<int>(product >= 0 ? (product + 48) / 96 : -((-product + 48) / 96));
}
