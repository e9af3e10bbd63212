// The setup window of qelruntime.dll (Windows only): one top-level window whose child
// controls make the pages (licence, folder, progress, outcome), shown and hidden by the
// page. It takes the system's message font and colours, and its layout, given for 96 dots
// per inch, is scaled to the screen's resolution. The installation runs on a thread of its
// own (runInstallation) and the window follows the reader (ReaderFollower) from there: the
// worker only counts bytes and files and copies the current file's name, and the window's
// thread, which alone touches the controls, paints, takes the presses and every PROGRESS_MS
// shows what changed. Cancel's question pauses the worker at its next chunk or entry until
// it is answered, and Yes stops it there; the installation's own questions are sent to the
// window's thread, so their boxes stay the window's. Without a worker the follower counts
// and every REFRESH_MS shows and pumps itself, on the window's thread.
#include "runtime/window.h"

#include "base/heap.h"
#include "base/system_library.h"
#include "runtime/disk_space.h"
#include "runtime/report.h"
#include "runtime/texts.h"
#include "runtime/window_flow.h"

#include <commctrl.h>
#include <exdisp.h>
#include <servprov.h>
#include <shldisp.h>
#include <shlobj.h>

namespace {

const WCHAR CLASS_NAME[] = L"QelSetupWindow";
const DWORD BAR_RANGE = 1000;
// A redraw and a look at the messages cost more than a chunk takes to write; a few times a
// second is smooth to the eye and keeps Cancel well within a tenth of a second.
const DWORD REFRESH_MS = 50;
// With the installation on a thread of its own, the window's thread shows what it counted
// this often; Cancel does not wait for it, as the window's thread takes the press at once.
const DWORD PROGRESS_MS = 100;
const UINT_PTR PROGRESS_TIMER = 1;
// Sent from the installation's thread to the window: ask the Retry/Cancel question of
// lParam (the text) over the window; the result is the box's.
const UINT WM_ASK_RETRY = WM_APP + 1;

enum ControlId {
    ID_INSTALL = IDOK,  // Enter presses it (on the licence page it means Next)
    ID_CANCEL = IDCANCEL,  // and Escape this one
    ID_BROWSE = 100,
    ID_CLOSE,
    ID_NEXT,
    ID_LICENCE_PROMPT,
    ID_LICENCE_TEXT,
    ID_LICENCE_ACCEPT,
    ID_PROMPT,
    ID_FOLDER,
    ID_SPACE_NEEDED,
    ID_SPACE_FREE,
    ID_ITEM_TITLE,
    ID_ITEM,
    ID_BAR,
    ID_COUNTS,
    ID_OUTCOME,
    ID_START,
};

// The layout, in units of 96 dots per inch: a header band across the top (the product's
// name and version, the installer's icon), the page below it, the buttons at the bottom.
const int CLIENT_WIDTH = 500;
const int CLIENT_HEIGHT = 310;
const int MARGIN = 16;
const int BAND_HEIGHT = 58;
const int TOP = BAND_HEIGHT + 14;
const int ICON_SIZE = 32;
const int BUTTON_WIDTH = 88;
const int BUTTON_HEIGHT = 26;
const int FIELD_HEIGHT = 24;
const int LINE_HEIGHT = 20;

struct Control {
    int id;
    const WCHAR* className;
    DWORD style;
    int x, y, width, height;
    DWORD pages;  // bit n: shown on page n
};

const DWORD ON_LICENCE = 1u << PAGE_LICENCE;
const DWORD ON_FOLDER = 1u << PAGE_FOLDER;
const DWORD ON_PROGRESS = 1u << PAGE_PROGRESS;
const DWORD ON_DONE = 1u << PAGE_DONE;
const int BUTTON_Y = CLIENT_HEIGHT - MARGIN - BUTTON_HEIGHT;
const int RIGHT_BUTTON_X = CLIENT_WIDTH - MARGIN - BUTTON_WIDTH;
const int LEFT_BUTTON_X = RIGHT_BUTTON_X - 8 - BUTTON_WIDTH;
const int WIDE_WIDTH = CLIENT_WIDTH - 2 * MARGIN;
const int FIELD_Y = TOP + 2 * LINE_HEIGHT + 8;

const Control CONTROLS[] = {
    {ID_LICENCE_PROMPT, L"STATIC", SS_LEFT | SS_NOPREFIX, MARGIN, TOP, WIDE_WIDTH, 2 * LINE_HEIGHT, ON_LICENCE},
    {ID_LICENCE_TEXT, L"EDIT", WS_BORDER | WS_TABSTOP | WS_VSCROLL | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL,
     MARGIN, TOP + 2 * LINE_HEIGHT + 4, WIDE_WIDTH, BUTTON_Y - TOP - 3 * LINE_HEIGHT - 20, ON_LICENCE},
    {ID_LICENCE_ACCEPT, L"BUTTON", BS_AUTOCHECKBOX | WS_TABSTOP, MARGIN, BUTTON_Y - LINE_HEIGHT - 10, WIDE_WIDTH,
     LINE_HEIGHT, ON_LICENCE},
    {ID_PROMPT, L"STATIC", SS_LEFT | SS_NOPREFIX, MARGIN, TOP, WIDE_WIDTH, 2 * LINE_HEIGHT, ON_FOLDER},
    {ID_FOLDER, L"EDIT", WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, MARGIN, FIELD_Y,
     CLIENT_WIDTH - 3 * MARGIN - BUTTON_WIDTH + 8, FIELD_HEIGHT, ON_FOLDER},
    {ID_BROWSE, L"BUTTON", BS_PUSHBUTTON | WS_TABSTOP, RIGHT_BUTTON_X, FIELD_Y - 1, BUTTON_WIDTH, BUTTON_HEIGHT,
     ON_FOLDER},
    {ID_SPACE_NEEDED, L"STATIC", SS_LEFT | SS_NOPREFIX, MARGIN, FIELD_Y + FIELD_HEIGHT + 16, WIDE_WIDTH,
     LINE_HEIGHT, ON_FOLDER},
    {ID_SPACE_FREE, L"STATIC", SS_LEFT | SS_NOPREFIX, MARGIN, FIELD_Y + FIELD_HEIGHT + 16 + LINE_HEIGHT, WIDE_WIDTH,
     LINE_HEIGHT, ON_FOLDER},
    {ID_ITEM_TITLE, L"STATIC", SS_LEFT, MARGIN, TOP, WIDE_WIDTH, LINE_HEIGHT, ON_PROGRESS},
    {ID_ITEM, L"STATIC", SS_LEFT | SS_PATHELLIPSIS | SS_NOPREFIX, MARGIN, TOP + LINE_HEIGHT + 4, WIDE_WIDTH,
     LINE_HEIGHT, ON_PROGRESS},
    {ID_BAR, PROGRESS_CLASSW, 0, MARGIN, TOP + 2 * LINE_HEIGHT + 16, WIDE_WIDTH, 22, ON_PROGRESS},
    {ID_COUNTS, L"STATIC", SS_LEFT | SS_NOPREFIX, MARGIN, TOP + 2 * LINE_HEIGHT + 46, WIDE_WIDTH, LINE_HEIGHT,
     ON_PROGRESS},
    {ID_OUTCOME, L"STATIC", SS_LEFT | SS_NOPREFIX, MARGIN, TOP, WIDE_WIDTH, BUTTON_Y - TOP - LINE_HEIGHT - 24,
     ON_DONE},
    {ID_START, L"BUTTON", BS_AUTOCHECKBOX | WS_TABSTOP, MARGIN, BUTTON_Y - LINE_HEIGHT - 10, WIDE_WIDTH,
     LINE_HEIGHT, 0},
    {ID_NEXT, L"BUTTON", BS_DEFPUSHBUTTON | WS_TABSTOP, LEFT_BUTTON_X, BUTTON_Y, BUTTON_WIDTH, BUTTON_HEIGHT,
     ON_LICENCE},
    {ID_INSTALL, L"BUTTON", BS_DEFPUSHBUTTON | WS_TABSTOP, LEFT_BUTTON_X, BUTTON_Y, BUTTON_WIDTH, BUTTON_HEIGHT,
     ON_FOLDER},
    {ID_CANCEL, L"BUTTON", BS_PUSHBUTTON | WS_TABSTOP, RIGHT_BUTTON_X, BUTTON_Y, BUTTON_WIDTH, BUTTON_HEIGHT,
     ON_LICENCE | ON_FOLDER | ON_PROGRESS},
    {ID_CLOSE, L"BUTTON", BS_DEFPUSHBUTTON | WS_TABSTOP, RIGHT_BUTTON_X, BUTTON_Y, BUTTON_WIDTH, BUTTON_HEIGHT,
     ON_DONE},
};
const int CONTROL_COUNT = sizeof(CONTROLS) / sizeof(CONTROLS[0]);

struct WindowState {
    HWND window;
    HWND controls[CONTROL_COUNT];
    HFONT font;
    HFONT boldFont;  // the header band's product name
    HICON icon;      // the installer's own, in the header band
    SetupPages pages;
    SetupFlow flow;
    ProgressTally tally;
    DWORD barPosition;
    DWORD percentShown;  // the percentage and count on the page, or ~0 before the first
    DWORD filesShown;
    DWORD refreshTime;  // GetTickCount of the last refresh during the installation
    LPCWSTR item;       // the file being written, valid until its entry ends; null between
    bool itemShown;     // item is the name on the page
    // The installation on a thread of its own (runInstallation): what the worker hands to
    // the window's thread, which alone touches the controls, and what it reads back.
    bool threaded;               // the follower runs on the worker
    DWORD windowThread;          // the thread that made the window and runs its messages
    HANDLE resume;               // manual-reset event, reset while Cancel's question is open
    volatile LONG paused;        // Cancel's question is open: the worker waits at its next look
    volatile LONG stop;          // Cancel was confirmed: the worker's follower says stop
    volatile LONG sharedPosition;  // the bar's position as the worker last counted it
    volatile LONG sharedFiles;     // the files done as the worker last counted them
    CRITICAL_SECTION itemLock;   // guards sharedItem and itemSerial
    ReportLine sharedItem;       // the name of the file that began last, as people write it
    volatile LONG itemSerial;    // one more for each file begun
    LONG itemSerialShown;        // itemSerial when the page's name was set
};

// The common controls, the shell and COM are loaded when the window needs them, not
// imported: a silent installation never does, and loading them would add to the start-up
// of every run.
struct ShellCalls {
    bool tried;
    LPITEMIDLIST(WINAPI* browseForFolder)(LPBROWSEINFOW);
    BOOL(WINAPI* pathFromIdList)(LPCITEMIDLIST, LPWSTR);
    void(WINAPI* taskMemFree)(LPVOID);
    HRESULT(WINAPI* oleInitialize)(LPVOID);
    void(WINAPI* oleUninitialize)();
};

ShellCalls shell;

// The common controls as the import of this library found them: the version that the
// process's manifest asks for where the activation context redirects the name (only a load
// by name is redirected, straight to the system's side-by-side store), else the system
// directory's copy (Windows 2000 has no activation contexts). A load by name without a
// redirection would search the installer's own folder first, which is not ours.
HMODULE LoadCommonControls() {
    using FindSection = BOOL(WINAPI*)(DWORD, const GUID*, ULONG, LPCWSTR, PACTCTX_SECTION_KEYED_DATA);
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    FindSection find = kernel != nullptr ? LookUp<FindSection>(kernel, "FindActCtxSectionStringW") : nullptr;
    ACTCTX_SECTION_KEYED_DATA redirection = {};
    redirection.cbSize = sizeof(redirection);
    if (find != nullptr &&
        find(0, nullptr, ACTIVATION_CONTEXT_SECTION_DLL_REDIRECTION, L"comctl32.dll", &redirection)) {
        return LoadLibraryW(L"comctl32.dll");
    }
    return LoadSystemLibrary(L"\\comctl32.dll");
}

bool InitControls() {
    HMODULE library = LoadCommonControls();
    auto init = library != nullptr ? LookUp<void(WINAPI*)()>(library, "InitCommonControls") : nullptr;
    if (init == nullptr) {
        return false;
    }
    init();
    return true;
}

// The folder dialog's calls and COM's around it, looked up once; false when one is missing.
bool LoadShellCalls() {
    if (!shell.tried) {
        shell.tried = true;
        HMODULE shell32 = LoadSystemLibrary(L"\\shell32.dll");
        HMODULE ole32 = LoadSystemLibrary(L"\\ole32.dll");
        if (shell32 != nullptr && ole32 != nullptr) {
            shell.browseForFolder = LookUp<decltype(shell.browseForFolder)>(shell32, "SHBrowseForFolderW");
            shell.pathFromIdList = LookUp<decltype(shell.pathFromIdList)>(shell32, "SHGetPathFromIDListW");
            shell.taskMemFree = LookUp<decltype(shell.taskMemFree)>(ole32, "CoTaskMemFree");
            shell.oleInitialize = LookUp<decltype(shell.oleInitialize)>(ole32, "OleInitialize");
            shell.oleUninitialize = LookUp<decltype(shell.oleUninitialize)>(ole32, "OleUninitialize");
        }
    }
    return shell.browseForFolder != nullptr && shell.pathFromIdList != nullptr && shell.taskMemFree != nullptr &&
           shell.oleInitialize != nullptr && shell.oleUninitialize != nullptr;
}


// The one window of the process.
WindowState state;

HWND ControlOf(int id) {
    for (int i = 0; i < CONTROL_COUNT; ++i) {
        if (CONTROLS[i].id == id) {
            return state.controls[i];
        }
    }
    return nullptr;
}

void ShowPage(SetupPage page, bool startShown = false) {
    for (int i = 0; i < CONTROL_COUNT; ++i) {
        bool shown = (CONTROLS[i].pages & (1u << page)) != 0 || (CONTROLS[i].id == ID_START && startShown);
        ShowWindow(state.controls[i], shown ? SW_SHOW : SW_HIDE);
    }
    int focus = page == PAGE_LICENCE ? ID_LICENCE_ACCEPT
                : page == PAGE_FOLDER ? ID_FOLDER
                : page == PAGE_PROGRESS ? ID_CANCEL
                : ID_CLOSE;
    SetFocus(ControlOf(focus));
    if (page == PAGE_FOLDER) {
        SendMessageW(ControlOf(ID_FOLDER), EM_SETSEL, 0, -1);
    }
}

// Dispatches every waiting message; IsDialogMessageW gives Tab, Enter and Escape their
// usual meaning among the controls.
void PumpWaiting() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (!IsDialogMessageW(state.window, &message)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
}

// Waits for and dispatches messages until the flow leaves the page or the window closes.
void PumpWhileOn(SetupPage page) {
    while (state.window != nullptr && !state.flow.closed && state.flow.page == page) {
        WaitMessage();
        PumpWaiting();
    }
}

int CALLBACK BrowseCallback(HWND dialog, UINT message, LPARAM, LPARAM data) {
    if (message == BFFM_INITIALIZED) {
        SendMessageW(dialog, BFFM_SETSELECTIONW, TRUE, data);
    }
    return 0;
}


LPWSTR FolderText() {
    HWND field = ControlOf(ID_FOLDER);
    int length = GetWindowTextLengthW(field);
    LPWSTR text = static_cast<LPWSTR>(AllocZeroed((length + 1) * sizeof(WCHAR)));
    if (text != nullptr) {
        GetWindowTextW(field, text, length + 1);
    }
    return text;
}

void SetText(int id, const ReportLine* line) {
    SetWindowTextW(ControlOf(id), line->text);
}

// The space free on the drive of the folder in the field, as it is typed.
void ShowSpaceFree() {
    LPWSTR folder = FolderText();
    ULONGLONG free = 0;
    bool full = folder != nullptr && (((folder[0] | 0x20) >= 'a' && (folder[0] | 0x20) <= 'z' && folder[1] == ':' &&
                                       (folder[2] == '\\' || folder[2] == '/')) ||
                                      (folder[0] == '\\' && folder[1] == '\\'));
    ReportLine line;
    ClearLine(&line);
    if (full && FreeSpaceFor(folder, &free)) {
        ReportLine size;
        ClearLine(&size);
        AddSize(&size, free);
        AddText(&line, TEXT_SPACE_FREE, size.text);
    } else {
        AddText(&line, TEXT_SPACE_FREE_UNKNOWN);
    }
    SetText(ID_SPACE_FREE, &line);
    FreeBlock(folder);
}

void Browse() {
    if (!LoadShellCalls()) {
        return;
    }
    WCHAR chosen[MAX_PATH] = {};
    LPWSTR current = FolderText();
    BROWSEINFOW info = {};
    info.hwndOwner = state.window;
    info.pszDisplayName = chosen;
    info.lpszTitle = RuntimeText(TEXT_BROWSE_TITLE);
    info.ulFlags = BIF_RETURNONLYFSDIRS;
    info.lpfn = BrowseCallback;
    info.lParam = reinterpret_cast<LPARAM>(current);
    // The dialog needs COM on this thread in a single-threaded apartment, which
    // OleInitialize gives; every success of it, S_FALSE for one already there included,
    // is balanced by OleUninitialize once the dialog is closed.
    const HRESULT com = shell.oleInitialize(nullptr);
    LPITEMIDLIST list = shell.browseForFolder(&info);
    if (list != nullptr) {
        if (shell.pathFromIdList(list, chosen)) {
            LPWSTR folder = WithProductFolder(chosen, state.pages.productFolder);
            SetWindowTextW(ControlOf(ID_FOLDER), folder != nullptr ? folder : chosen);
            FreeBlock(folder);
        }
        shell.taskMemFree(list);
    }
    if (SUCCEEDED(com)) {
        shell.oleUninitialize();
    }
    FreeBlock(current);
}

// The percentage and the files done, when either changed; the percentage follows the bar,
// so it too is full only once everything is written.
void ShowCounts(DWORD position, DWORD filesDone) {
    DWORD percent = position / (BAR_RANGE / 100);
    if (percent == state.percentShown && filesDone == state.filesShown) {
        return;
    }
    state.percentShown = percent;
    state.filesShown = filesDone;
    ReportLine percentText;
    ClearLine(&percentText);
    AddNumber(&percentText, percent);
    ReportLine done;
    ClearLine(&done);
    AddCount(&done, filesDone);
    ReportLine all;
    ClearLine(&all);
    AddCount(&all, state.tally.files);
    ReportLine line;
    ClearLine(&line);
    AddText(&line, TEXT_PROGRESS_COUNTS, percentText.text, done.text, all.text);
    SetText(ID_COUNTS, &line);
}

// The bar and the counts, each only when it changed.
void ShowPosition(DWORD position, DWORD filesDone) {
    if (position != state.barPosition) {
        state.barPosition = position;
        SendMessageW(ControlOf(ID_BAR), PBM_SETPOS, position, 0);
    }
    ShowCounts(position, filesDone);
}

// The answer to the reader from either thread: false once Cancel was pressed and confirmed.
// While Cancel's question is open the installation waits here, as the answer decides
// whether it goes on.
bool GoOn() {
    if (state.paused != 0) {
        WaitForSingleObject(state.resume, INFINITE);
    }
    return state.stop == 0;
}

// On the window's thread, when the installation runs there too (no thread could be made,
// or a caller that does not use runInstallation): every REFRESH_MS at most, the name of the
// file being written, the bar, the counts, and the waiting messages (Cancel among them).
bool RefreshInline() {
    if (RefreshDue(&state.refreshTime, GetTickCount(), REFRESH_MS)) {
        if (state.item != nullptr && !state.itemShown) {
            // As people write paths, without the long form's \\?\.
            ReportLine shown;
            ClearLine(&shown);
            AddPath(&shown, state.item);
            SetText(ID_ITEM, &shown);
            state.itemShown = true;
        }
        ShowPosition(TallyPosition(&state.tally, BAR_RANGE), state.tally.filesDone);
        PumpWaiting();
    }
    return GoOn();
}

// On the window's thread every PROGRESS_MS while the installation runs on its own: what
// the worker last counted, each part only when it changed.
void ShowWorkerProgress() {
    if (state.itemSerial != state.itemSerialShown) {
        ReportLine shown;
        EnterCriticalSection(&state.itemLock);
        state.itemSerialShown = state.itemSerial;
        shown = state.sharedItem;
        LeaveCriticalSection(&state.itemLock);
        SetText(ID_ITEM, &shown);
    }
    ShowPosition(static_cast<DWORD>(state.sharedPosition), static_cast<DWORD>(state.sharedFiles));
}

// The follower's calls, on whichever thread the installation runs. On a worker they only
// count and hand over what the window's thread shows: no control is touched from there.
bool FollowEntryBegins(void*, const EntryHeader*, LPCWSTR path) {
    BeginTallyItem(&state.tally, path != nullptr);
    if (!state.threaded) {
        if (path != nullptr) {
            state.item = path;
            state.itemShown = false;
        }
        return RefreshInline();
    }
    if (path != nullptr) {
        // A copy: the path belongs to the reader's caller and goes with the entry.
        EnterCriticalSection(&state.itemLock);
        ClearLine(&state.sharedItem);
        AddPath(&state.sharedItem, path);
        ++state.itemSerial;
        LeaveCriticalSection(&state.itemLock);
    }
    return GoOn();
}

bool FollowChunk(void*, const BYTE*, DWORD count) {
    AddTallyChunk(&state.tally, count);
    if (!state.threaded) {
        return RefreshInline();
    }
    state.sharedPosition = static_cast<LONG>(TallyPosition(&state.tally, BAR_RANGE));
    return GoOn();
}

void FollowEntryEnds(void*, DWORD) {
    EndTallyItem(&state.tally);
    state.sharedFiles = static_cast<LONG>(state.tally.filesDone);
    state.sharedPosition = static_cast<LONG>(TallyPosition(&state.tally, BAR_RANGE));
    // The path belongs to the reader's caller and goes with the entry; the name shown stays.
    state.item = nullptr;
}

// Cancel, Escape or the close box: before the installation the run ends at once; during
// it the user is asked first, since everything written so far will be taken back. The
// installation waits at its next chunk or entry while the question is open.
void PressCancel() {
    ApplySetupEvent(&state.flow, EVENT_CANCEL);
    if (!state.flow.askingCancel) {
        return;
    }
    if (state.threaded) {
        ResetEvent(state.resume);
        InterlockedExchange(&state.paused, 1);
    }
    LPCWSTR question = state.pages.cancelQuestion != nullptr ? state.pages.cancelQuestion : RuntimeText(TEXT_ASK_CANCEL);
    int answer = MessageBoxW(state.window, question, state.pages.caption,
                             MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2);
    ApplySetupEvent(&state.flow, answer == IDYES ? EVENT_CANCEL_CONFIRMED : EVENT_CANCEL_DECLINED);
    InterlockedExchange(&state.stop, ProgressAnswer(&state.flow) == 0 ? 1 : 0);
    if (state.threaded) {
        InterlockedExchange(&state.paused, 0);
        SetEvent(state.resume);
    }
    if (state.flow.cancelled && state.flow.page == PAGE_PROGRESS) {
        EnableWindow(ControlOf(ID_CANCEL), FALSE);
        SetWindowTextW(ControlOf(ID_ITEM_TITLE), state.pages.cancellingTitle != nullptr
                                                     ? state.pages.cancellingTitle
                                                     : RuntimeText(TEXT_PROGRESS_CANCELLING));
    }
}

// The Retry/Cancel question over the window, on the window's thread. The progress page
// shows where the run stopped before the box covers it.
int RetryBox(LPCWSTR text) {
    if (state.flow.page == PAGE_PROGRESS) {
        if (state.threaded) {
            ShowWorkerProgress();
        } else {
            state.refreshTime = GetTickCount() - REFRESH_MS;
            RefreshInline();
        }
    }
    return MessageBoxW(state.window, text, state.pages.caption, MB_RETRYCANCEL | MB_ICONWARNING);
}

// The header band: the window's colour across the top, the icon, the name in bold over the
// version, and an etched line under it.
void PaintBand(HDC context, int dpi) {
    RECT client;
    GetClientRect(state.window, &client);
    RECT band = {0, 0, client.right, ScaleForDpi(BAND_HEIGHT, dpi)};
    FillRect(context, &band, GetSysColorBrush(COLOR_WINDOW));
    RECT line = {0, band.bottom - 2, client.right, band.bottom};
    DrawEdge(context, &line, EDGE_ETCHED, BF_BOTTOM);
    int iconSize = ScaleForDpi(ICON_SIZE, dpi);
    int iconTop = (band.bottom - iconSize) / 2;
    int iconLeft = client.right - ScaleForDpi(MARGIN, dpi) - iconSize;
    if (state.icon != nullptr) {
        DrawIconEx(context, iconLeft, iconTop, state.icon, iconSize, iconSize, 0, nullptr, DI_NORMAL);
    }
    SetBkMode(context, TRANSPARENT);
    SetTextColor(context, GetSysColor(COLOR_WINDOWTEXT));
    RECT text = {ScaleForDpi(MARGIN, dpi), ScaleForDpi(10, dpi), iconLeft - ScaleForDpi(8, dpi),
                 ScaleForDpi(30, dpi)};
    HGDIOBJ previous = SelectObject(context, state.boldFont != nullptr ? state.boldFont : state.font);
    DrawTextW(context, state.pages.product, -1, &text, DT_LEFT | DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS);
    SelectObject(context, state.font);
    text.top = ScaleForDpi(30, dpi);
    text.bottom = ScaleForDpi(50, dpi);
    DrawTextW(context, state.pages.version, -1, &text, DT_LEFT | DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS);
    SelectObject(context, previous);
}

int ScreenDpi();

LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case ID_INSTALL:
        case ID_NEXT:
        case ID_CLOSE:
            // Enter presses Install; on the licence page it means Next, on the last page Close.
            ApplySetupEvent(&state.flow, EVENT_ACCEPT);
            if (state.flow.page == PAGE_FOLDER && LOWORD(wParam) != ID_CLOSE && !state.flow.installRequested) {
                ShowPage(PAGE_FOLDER);
            }
            return 0;
        case ID_CANCEL:
            PressCancel();
            return 0;
        case ID_BROWSE:
            Browse();
            return 0;
        case ID_LICENCE_ACCEPT: {
            bool ticked = SendMessageW(ControlOf(ID_LICENCE_ACCEPT), BM_GETCHECK, 0, 0) == BST_CHECKED;
            SetLicenceAccepted(&state.flow, ticked);
            EnableWindow(ControlOf(ID_NEXT), ticked);
            return 0;
        }
        case ID_FOLDER:
            if (HIWORD(wParam) == EN_CHANGE) {
                ShowSpaceFree();
            }
            return 0;
        }
        break;
    case WM_CLOSE:
        PressCancel();
        return 0;
    case WM_TIMER:
        if (wParam == PROGRESS_TIMER && state.threaded) {
            ShowWorkerProgress();
            return 0;
        }
        break;
    case WM_ASK_RETRY:
        return RetryBox(reinterpret_cast<LPCWSTR>(lParam));
    case WM_PAINT: {
        PAINTSTRUCT paint;
        HDC context = BeginPaint(window, &paint);
        PaintBand(context, ScreenDpi());
        EndPaint(window, &paint);
        return 0;
    }
    case WM_CTLCOLORSTATIC: {
        // The pages' texts on the window's own face colour; the read-only licence on the
        // colour of text fields, so that it reads as a document.
        HDC context = reinterpret_cast<HDC>(wParam);
        bool document = reinterpret_cast<HWND>(lParam) == ControlOf(ID_LICENCE_TEXT);
        SetTextColor(context, GetSysColor(COLOR_WINDOWTEXT));
        SetBkColor(context, GetSysColor(document ? COLOR_WINDOW : COLOR_BTNFACE));
        return reinterpret_cast<LRESULT>(GetSysColorBrush(document ? COLOR_WINDOW : COLOR_BTNFACE));
    }
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// The system's message font, as the dialogs of the system use it.
HFONT MessageFont() {
    NONCLIENTMETRICSW metrics = {};
    // The size before Windows Vista added a field, which every later version accepts too.
#if WINVER >= 0x0600
    metrics.cbSize = sizeof(metrics) - sizeof(metrics.iPaddedBorderWidth);
#else
    metrics.cbSize = sizeof(metrics);
#endif
    if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, metrics.cbSize, &metrics, 0)) {
        HFONT font = CreateFontIndirectW(&metrics.lfMessageFont);
        if (font != nullptr) {
            return font;
        }
    }
    return static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
}

int ScreenDpi() {
    HDC screen = GetDC(nullptr);
    int dpi = screen != nullptr ? GetDeviceCaps(screen, LOGPIXELSY) : 96;
    if (screen != nullptr) {
        ReleaseDC(nullptr, screen);
    }
    return dpi > 0 ? dpi : 96;
}


HFONT BoldFont(HFONT font) {
    LOGFONTW description = {};
    if (GetObjectW(font, sizeof(description), &description) == 0) {
        return nullptr;
    }
    description.lfWeight = FW_BOLD;
    return CreateFontIndirectW(&description);
}

bool Open(const SetupPages* pages) {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    if (!InitControls()) {
        return false;
    }
    state.pages = *pages;
    state.icon = LoadIconW(instance, MAKEINTRESOURCEW(1));
    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = WindowProcedure;
    windowClass.hInstance = instance;
    windowClass.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    windowClass.hIcon = state.icon;
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    windowClass.lpszClassName = CLASS_NAME;
    if (!RegisterClassW(&windowClass) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        return false;
    }
    int dpi = ScreenDpi();
    const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;
    RECT frame = {0, 0, ScaleForDpi(CLIENT_WIDTH, dpi), ScaleForDpi(CLIENT_HEIGHT, dpi)};
    AdjustWindowRectEx(&frame, style, FALSE, WS_EX_CONTROLPARENT);
    int width = frame.right - frame.left;
    int height = frame.bottom - frame.top;
    int x = (GetSystemMetrics(SM_CXSCREEN) - width) / 2;
    int y = (GetSystemMetrics(SM_CYSCREEN) - height) / 2;
    state.window = CreateWindowExW(WS_EX_CONTROLPARENT, CLASS_NAME, pages->caption, style, x > 0 ? x : 0,
                                   y > 0 ? y : 0, width, height, nullptr, nullptr, instance, nullptr);
    if (state.window == nullptr) {
        return false;
    }
    state.font = MessageFont();
    state.boldFont = BoldFont(state.font);
    for (int i = 0; i < CONTROL_COUNT; ++i) {
        const Control& control = CONTROLS[i];
        bool field = control.id == ID_FOLDER || control.id == ID_LICENCE_TEXT;
        state.controls[i] = CreateWindowExW(field ? WS_EX_CLIENTEDGE : 0, control.className, L"",
                                            WS_CHILD | control.style, ScaleForDpi(control.x, dpi),
                                            ScaleForDpi(control.y, dpi), ScaleForDpi(control.width, dpi),
                                            ScaleForDpi(control.height, dpi), state.window,
                                            reinterpret_cast<HMENU>(static_cast<INT_PTR>(control.id)), instance,
                                            nullptr);
        SendMessageW(state.controls[i], WM_SETFONT, reinterpret_cast<WPARAM>(state.font), FALSE);
    }
    ReportLine line;
    ClearLine(&line);
    AddText(&line, TEXT_LICENCE_PROMPT, pages->product);
    SetText(ID_LICENCE_PROMPT, &line);
    SetWindowTextW(ControlOf(ID_LICENCE_TEXT), pages->licence != nullptr ? pages->licence : L"");
    SetWindowTextW(ControlOf(ID_LICENCE_ACCEPT), RuntimeText(TEXT_LICENCE_ACCEPT));
    EnableWindow(ControlOf(ID_NEXT), FALSE);
    SetWindowTextW(ControlOf(ID_PROMPT), pages->prompt);
    ReportLine size;
    ClearLine(&size);
    AddSize(&size, pages->needed);
    ClearLine(&line);
    AddText(&line, TEXT_SPACE_NEEDED, size.text);
    SetText(ID_SPACE_NEEDED, &line);
    // Setting the field sends EN_CHANGE, which shows the space free.
    SetWindowTextW(ControlOf(ID_FOLDER), pages->folder != nullptr ? pages->folder : L"");
    SetWindowTextW(ControlOf(ID_BROWSE), RuntimeText(TEXT_BUTTON_BROWSE));
    SetWindowTextW(ControlOf(ID_NEXT), RuntimeText(TEXT_BUTTON_NEXT));
    SetWindowTextW(ControlOf(ID_INSTALL), RuntimeText(TEXT_BUTTON_INSTALL));
    SetWindowTextW(ControlOf(ID_CANCEL), RuntimeText(TEXT_BUTTON_CANCEL));
    SetWindowTextW(ControlOf(ID_CLOSE), RuntimeText(TEXT_BUTTON_CLOSE));
    SetWindowTextW(ControlOf(ID_ITEM_TITLE),
                   pages->progressTitle != nullptr ? pages->progressTitle : RuntimeText(TEXT_PROGRESS_TITLE));
    SetWindowTextW(ControlOf(ID_START), pages->startLabel != nullptr ? pages->startLabel : L"");
    SendMessageW(ControlOf(ID_BAR), PBM_SETRANGE, 0, MAKELPARAM(0, BAR_RANGE));
    StartSetupFlow(&state.flow, pages->licence != nullptr);
    if (pages->folder == nullptr) {
        // Nothing to choose: the run starts at once.
        ApplySetupEvent(&state.flow, EVENT_ACCEPT);
    }
    ShowPage(state.flow.page);
    ShowWindow(state.window, SW_SHOWNORMAL);
    UpdateWindow(state.window);
    SetForegroundWindow(state.window);
    return true;
}

bool WaitForInstall(LPWSTR* folder) {
    *folder = nullptr;
    if (state.flow.page == PAGE_LICENCE) {
        PumpWhileOn(PAGE_LICENCE);
    }
    PumpWhileOn(PAGE_FOLDER);
    if (!state.flow.installRequested || state.flow.closed) {
        return false;
    }
    *folder = FolderText();
    return *folder != nullptr;
}

void RefuseFolder(LPCWSTR text) {
    ApplySetupEvent(&state.flow, EVENT_REFUSED);
    MessageBoxW(state.window, text, state.pages.caption, MB_OK | MB_ICONERROR);
    ShowPage(PAGE_FOLDER);
}

// From the installation's thread the question goes to the window's, so that the box is
// the window's own and modal over it; the worker waits for the answer.
bool AskRetry(LPCWSTR text) {
    if (state.threaded && GetCurrentThreadId() != state.windowThread) {
        return SendMessageW(state.window, WM_ASK_RETRY, 0, reinterpret_cast<LPARAM>(text)) == IDRETRY;
    }
    return RetryBox(text) == IDRETRY;
}

void ShowProgress(ULONGLONG total, DWORD files, ReaderFollower* follower) {
    StartTally(&state.tally, total, files);
    state.barPosition = 0;
    state.percentShown = ~0u;
    state.filesShown = ~0u;
    state.item = nullptr;
    state.itemShown = false;
    state.paused = 0;
    state.stop = 0;
    state.sharedPosition = 0;
    state.sharedFiles = 0;
    // The first file's name is shown at once.
    state.refreshTime = GetTickCount() - REFRESH_MS;
    SendMessageW(ControlOf(ID_BAR), PBM_SETPOS, 0, 0);
    ShowCounts(0, 0);
    ShowPage(PAGE_PROGRESS);
    UpdateWindow(state.window);
    const ReaderFollower window = {FollowEntryBegins, FollowChunk, FollowEntryEnds, nullptr};
    *follower = window;
}

struct Work {
    DWORD (*call)(void* context);
    void* context;
    DWORD result;
};

DWORD WINAPI RunWork(LPVOID parameter) {
    Work* work = static_cast<Work*>(parameter);
    work->result = work->call(work->context);
    return 0;
}

// The installation on a thread of its own while this one, which made the window, paints,
// takes the presses and shows the progress every PROGRESS_MS; it returns once the worker
// has ended, so the window outlives every call the worker makes. Without a thread the
// installation runs here, and the follower pumps the messages itself.
DWORD RunInstallation(DWORD (*call)(void* context), void* context) {
    Work work = {call, context, 0};
    state.windowThread = GetCurrentThreadId();
    state.resume = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    InitializeCriticalSection(&state.itemLock);
    state.itemSerial = 0;
    state.itemSerialShown = 0;
    state.threaded = state.resume != nullptr;
    DWORD id = 0;
    HANDLE worker = state.threaded ? CreateThread(nullptr, 0, RunWork, &work, 0, &id) : nullptr;
    if (worker == nullptr) {
        state.threaded = false;
        RunWork(&work);
    } else {
        SetTimer(state.window, PROGRESS_TIMER, PROGRESS_MS, nullptr);
        while (MsgWaitForMultipleObjects(1, &worker, FALSE, INFINITE, QS_ALLINPUT) != WAIT_OBJECT_0) {
            PumpWaiting();
        }
        KillTimer(state.window, PROGRESS_TIMER);
        CloseHandle(worker);
        ShowWorkerProgress();
        state.threaded = false;
    }
    DeleteCriticalSection(&state.itemLock);
    if (state.resume != nullptr) {
        CloseHandle(state.resume);
        state.resume = nullptr;
    }
    return work.result;
}

bool ShowOutcome(LPCWSTR text, bool offerStart) {
    ApplySetupEvent(&state.flow, EVENT_FINISHED);
    SetWindowTextW(ControlOf(ID_OUTCOME), text);
    SendMessageW(ControlOf(ID_START), BM_SETCHECK, offerStart ? BST_CHECKED : BST_UNCHECKED, 0);
    ShowPage(PAGE_DONE, offerStart);
    PumpWhileOn(PAGE_DONE);
    return offerStart && SendMessageW(ControlOf(ID_START), BM_GETCHECK, 0, 0) == BST_CHECKED;
}

// Whether this process runs elevated (Windows Vista and later); false where the system
// cannot tell, as on the systems before it, which have no elevation.
bool IsElevated() {
    using OpenToken = BOOL(WINAPI*)(HANDLE, DWORD, PHANDLE);
    using QueryToken = BOOL(WINAPI*)(HANDLE, TOKEN_INFORMATION_CLASS, LPVOID, DWORD, PDWORD);
    HMODULE advapi = LoadSystemLibrary(L"\\advapi32.dll");
    OpenToken open = advapi != nullptr ? LookUp<OpenToken>(advapi, "OpenProcessToken") : nullptr;
    QueryToken query = advapi != nullptr ? LookUp<QueryToken>(advapi, "GetTokenInformation") : nullptr;
    HANDLE token = nullptr;
    DWORD elevated = 0;
    DWORD size = 0;
    if (open != nullptr && query != nullptr && open(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        if (!query(token, TokenElevation, &elevated, sizeof(elevated), &size)) {
            elevated = 0;
        }
        CloseHandle(token);
    }
    if (advapi != nullptr) {
        FreeLibrary(advapi);
    }
    return elevated != 0;
}

// The shell of the desktop (explorer) runs with the rights the user logged on with: asked
// through its automation interfaces, it starts the program as that user, where a start of
// our own would hand the installer's elevation to the program. Every interface on the way
// is documented for this: the shell windows' desktop, its top-level browser and active
// view, the view's background object and its application, IShellDispatch2::ShellExecute.
// Returns false when a step is missing (no shell of the desktop, as under a bare session).
const GUID SID_TOP_LEVEL_BROWSER = {0x4C96BE40, 0x915C, 0x11CF, {0x99, 0xD3, 0x00, 0xAA, 0x00, 0x4A, 0xE8, 0x37}};

bool StartThroughShell(LPCWSTR program, LPCWSTR folder) {
    using CreateInstance = HRESULT(WINAPI*)(REFCLSID, LPUNKNOWN, DWORD, REFIID, LPVOID*);
    using AllocString = BSTR(WINAPI*)(const OLECHAR*);
    using FreeString = void(WINAPI*)(BSTR);
    if (!LoadShellCalls()) {
        return false;
    }
    HMODULE ole32 = LoadSystemLibrary(L"\\ole32.dll");
    HMODULE oleaut = LoadSystemLibrary(L"\\oleaut32.dll");
    CreateInstance create = ole32 != nullptr ? LookUp<CreateInstance>(ole32, "CoCreateInstance") : nullptr;
    AllocString alloc = oleaut != nullptr ? LookUp<AllocString>(oleaut, "SysAllocString") : nullptr;
    FreeString release = oleaut != nullptr ? LookUp<FreeString>(oleaut, "SysFreeString") : nullptr;
    bool started = false;
    const HRESULT com = shell.oleInitialize(nullptr);
    IShellWindows* windows = nullptr;
    IDispatch* desktop = nullptr;
    IServiceProvider* services = nullptr;
    IShellBrowser* browser = nullptr;
    IShellView* view = nullptr;
    IDispatch* background = nullptr;
    IShellFolderViewDual* folderView = nullptr;
    IDispatch* application = nullptr;
    IShellDispatch2* dispatch = nullptr;
    VARIANT location = {};
    location.vt = VT_I4;
    location.lVal = CSIDL_DESKTOP;
    VARIANT empty = {};
    long desktopWindow = 0;
    if (create != nullptr && alloc != nullptr && release != nullptr &&
        SUCCEEDED(create(__uuidof(ShellWindows), nullptr, CLSCTX_LOCAL_SERVER, __uuidof(IShellWindows),
                         reinterpret_cast<void**>(&windows))) &&
        windows->FindWindowSW(&location, &empty, SWC_DESKTOP, &desktopWindow, SWFO_NEEDDISPATCH, &desktop) == S_OK &&
        desktop != nullptr &&
        SUCCEEDED(desktop->QueryInterface(__uuidof(IServiceProvider), reinterpret_cast<void**>(&services))) &&
        SUCCEEDED(services->QueryService(SID_TOP_LEVEL_BROWSER, __uuidof(IShellBrowser),
                                         reinterpret_cast<void**>(&browser))) &&
        SUCCEEDED(browser->QueryActiveShellView(&view)) &&
        SUCCEEDED(view->GetItemObject(SVGIO_BACKGROUND, __uuidof(IDispatch), reinterpret_cast<void**>(&background))) &&
        SUCCEEDED(background->QueryInterface(__uuidof(IShellFolderViewDual), reinterpret_cast<void**>(&folderView))) &&
        SUCCEEDED(folderView->get_Application(&application)) &&
        SUCCEEDED(application->QueryInterface(__uuidof(IShellDispatch2), reinterpret_cast<void**>(&dispatch)))) {
        BSTR file = alloc(program);
        VARIANT directory = {};
        directory.vt = VT_BSTR;
        directory.bstrVal = alloc(folder);
        VARIANT show = {};
        show.vt = VT_I4;
        show.lVal = SW_SHOWNORMAL;
        started = file != nullptr && directory.bstrVal != nullptr &&
                  SUCCEEDED(dispatch->ShellExecute(file, empty, directory, empty, show));
        release(file);
        release(directory.bstrVal);
    }
    IUnknown* held[] = {dispatch, application, folderView, background, view, browser, services, desktop, windows};
    for (IUnknown* object : held) {
        if (object != nullptr) {
            object->Release();
        }
    }
    if (SUCCEEDED(com)) {
        shell.oleUninitialize();
    }
    return started;
}

DWORD StartProgram(LPCWSTR program, LPCWSTR folder) {
    const bool elevated = IsElevated();
    if (elevated && StartThroughShell(program, folder)) {
        OutputDebugStringA("qelruntime: the program was started by the desktop's shell");
        return 0;
    }
    OutputDebugStringA(elevated ? "qelruntime: elevated, and no desktop's shell to start the program: started directly"
                                : "qelruntime: not elevated: the program was started directly");
    // Not elevated, the program gets this process's rights, which are the user's; elevated
    // without a shell to ask, it gets them too, which is all the system allows then.
    DWORD length = 0;
    while (program[length] != 0) {
        ++length;
    }
    LPWSTR commandLine = static_cast<LPWSTR>(AllocZeroed((length + 3) * sizeof(WCHAR)));
    if (commandLine == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    commandLine[0] = '"';
    for (DWORD i = 0; i < length; ++i) {
        commandLine[i + 1] = program[i];
    }
    commandLine[length + 1] = '"';
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    DWORD result = 0;
    if (CreateProcessW(program, commandLine, nullptr, nullptr, FALSE, 0, nullptr, folder, &startup, &process)) {
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    } else {
        result = GetLastError();
    }
    FreeBlock(commandLine);
    return result;
}

void Close() {
    if (state.window != nullptr) {
        DestroyWindow(state.window);
        state.window = nullptr;
    }
    if (state.font != nullptr) {
        DeleteObject(state.font);
        state.font = nullptr;
    }
    if (state.boldFont != nullptr) {
        DeleteObject(state.boldFont);
        state.boldFont = nullptr;
    }
    UnregisterClassW(CLASS_NAME, GetModuleHandleW(nullptr));
}

}  // namespace

const SetupWindowCalls SETUP_WINDOW = {Open,         WaitForInstall,  RefuseFolder, AskRetry,    ShowProgress,
                                       RunInstallation, ShowOutcome, StartProgram, Close};
