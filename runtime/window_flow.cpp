// The setup window's page flow, progress arithmetic and DPI scaling (see window_flow.h).
#include "runtime/window_flow.h"

#include "base/bytes.h"
#include "base/heap.h"
#include "runtime/text.h"

void StartSetupFlow(SetupFlow* flow, bool licence) {
    flow->page = licence ? PAGE_LICENCE : PAGE_FOLDER;
    flow->licenceAccepted = !licence;
    flow->installRequested = false;
    flow->askingCancel = false;
    flow->cancelled = false;
    flow->closed = false;
}

void SetLicenceAccepted(SetupFlow* flow, bool accepted) {
    flow->licenceAccepted = accepted;
}

void ApplySetupEvent(SetupFlow* flow, SetupEvent event) {
    if (flow->closed) {
        return;
    }
    switch (flow->page) {
    case PAGE_LICENCE:
        if (event == EVENT_ACCEPT && flow->licenceAccepted) {
            flow->page = PAGE_FOLDER;
        } else if (event == EVENT_CANCEL) {
            flow->cancelled = true;
            flow->closed = true;
        }
        break;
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
        if (event == EVENT_CANCEL && !flow->cancelled) {
            flow->askingCancel = true;
        } else if (event == EVENT_CANCEL_CONFIRMED && flow->askingCancel) {
            flow->askingCancel = false;
            flow->cancelled = true;
        } else if (event == EVENT_CANCEL_DECLINED) {
            flow->askingCancel = false;
        } else if (event == EVENT_REFUSED) {
            // Nothing was written yet: the run starts over on the first page.
            flow->installRequested = false;
            flow->askingCancel = false;
            flow->cancelled = false;
            flow->page = PAGE_FOLDER;
        } else if (event == EVENT_FINISHED) {
            flow->askingCancel = false;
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

void StartTally(ProgressTally* tally, ULONGLONG total, DWORD files) {
    tally->total = total;
    tally->done = 0;
    tally->files = files;
    tally->filesDone = 0;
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

void EndTallyItem(ProgressTally* tally) {
    if (tally->counting && tally->filesDone < tally->files) {
        ++tally->filesDone;
    }
    tally->counting = false;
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

LPCWSTR LastPathPart(LPCWSTR path) {
    LPCWSTR last = path;
    for (LPCWSTR at = path; *at != 0; ++at) {
        if ((*at == '\\' || *at == '/') && at[1] != 0) {
            last = at + 1;
        }
    }
    return last;
}

LPWSTR WithProductFolder(LPCWSTR chosen, LPCWSTR productFolder) {
    DWORD length = WideLength(chosen);
    while (length > 0 && (chosen[length - 1] == '\\' || chosen[length - 1] == '/')) {
        --length;
    }
    LPCWSTR last = chosen + length;
    while (last > chosen && last[-1] != '\\' && last[-1] != '/') {
        --last;
    }
    DWORD lastLength = static_cast<DWORD>(chosen + length - last);
    DWORD productLength = WideLength(productFolder);
    bool already = productLength == 0 || EqualNoCase(last, lastLength, productFolder, productLength);
    // A drive's root keeps its separator: C:\ and the folder make C:\Folder.
    DWORD total = already ? WideLength(chosen) : length + 1 + productLength;
    LPWSTR out = static_cast<LPWSTR>(AllocZeroed((total + 1) * sizeof(WCHAR)));
    if (out == nullptr) {
        return nullptr;
    }
    if (already) {
        CopyBytes(reinterpret_cast<BYTE*>(out), reinterpret_cast<const BYTE*>(chosen), total * sizeof(WCHAR));
        return out;
    }
    CopyBytes(reinterpret_cast<BYTE*>(out), reinterpret_cast<const BYTE*>(chosen), length * sizeof(WCHAR));
    out[length] = '\\';
    CopyBytes(reinterpret_cast<BYTE*>(out + length + 1), reinterpret_cast<const BYTE*>(productFolder),
              productLength * sizeof(WCHAR));
    return out;
}

int ScaleForDpi(int length, int dpi) {
    long long product = static_cast<long long>(length) * dpi;
    return static_cast<int>(product >= 0 ? (product + 48) / 96 : -((-product + 48) / 96));
}
