// The setup window of qelruntime.dll (Windows only): one top-level window whose child
// controls make the three pages (folder, progress, outcome), shown and hidden by the page.
// It takes the system's message font and colours, and its layout, given for 96 dots per
// inch, is scaled to the screen's resolution. During the installation the window follows
// the reader (ReaderFollower): it counts each chunk, and every REFRESH_MS at most it shows
// the current file's name and the bar and dispatches the waiting messages, so the window
// stays alive while files are written and a Cancel stops the reader at its next chunk or
// entry.
#include "runtime/window.h"

#include "base/heap.h"
#include "base/system_library.h"
#include "runtime/window_flow.h"

#include <commctrl.h>
#include <shlobj.h>

namespace {

const WCHAR CLASS_NAME[] = L"QelSetupWindow";
const DWORD BAR_RANGE = 1000;
// A redraw and a look at the messages cost more than a chunk takes to write; a few times a
// second is smooth to the eye and keeps Cancel well within a tenth of a second.
const DWORD REFRESH_MS = 50;

enum ControlId {
    ID_INSTALL = IDOK,  // Enter in the folder field presses it
    ID_CANCEL = IDCANCEL,  // and Escape this one
    ID_BROWSE = 100,
    ID_CLOSE,
    ID_PROMPT,
    ID_FOLDER,
    ID_ITEM_TITLE,
    ID_ITEM,
    ID_BAR,
    ID_OUTCOME,
};

// The layout, in units of 96 dots per inch.
const int CLIENT_WIDTH = 480;
const int CLIENT_HEIGHT = 200;
const int MARGIN = 16;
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

const DWORD ON_FOLDER = 1u << PAGE_FOLDER;
const DWORD ON_PROGRESS = 1u << PAGE_PROGRESS;
const DWORD ON_DONE = 1u << PAGE_DONE;
const int BUTTON_Y = CLIENT_HEIGHT - MARGIN - BUTTON_HEIGHT;
const int RIGHT_BUTTON_X = CLIENT_WIDTH - MARGIN - BUTTON_WIDTH;
const int LEFT_BUTTON_X = RIGHT_BUTTON_X - 8 - BUTTON_WIDTH;

const Control CONTROLS[] = {
    {ID_PROMPT, L"STATIC", SS_LEFT, MARGIN, MARGIN, CLIENT_WIDTH - 2 * MARGIN, 2 * LINE_HEIGHT, ON_FOLDER},
    {ID_FOLDER, L"EDIT", WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, MARGIN, MARGIN + 2 * LINE_HEIGHT + 8,
     CLIENT_WIDTH - 3 * MARGIN - BUTTON_WIDTH + 8, FIELD_HEIGHT, ON_FOLDER},
    {ID_BROWSE, L"BUTTON", BS_PUSHBUTTON | WS_TABSTOP, RIGHT_BUTTON_X, MARGIN + 2 * LINE_HEIGHT + 7,
     BUTTON_WIDTH, BUTTON_HEIGHT, ON_FOLDER},
    {ID_ITEM_TITLE, L"STATIC", SS_LEFT, MARGIN, MARGIN, CLIENT_WIDTH - 2 * MARGIN, LINE_HEIGHT, ON_PROGRESS},
    {ID_ITEM, L"STATIC", SS_LEFT | SS_PATHELLIPSIS | SS_NOPREFIX, MARGIN, MARGIN + LINE_HEIGHT + 4,
     CLIENT_WIDTH - 2 * MARGIN, LINE_HEIGHT, ON_PROGRESS},
    {ID_BAR, PROGRESS_CLASSW, 0, MARGIN, MARGIN + 2 * LINE_HEIGHT + 16, CLIENT_WIDTH - 2 * MARGIN, 22, ON_PROGRESS},
    {ID_OUTCOME, L"STATIC", SS_LEFT | SS_NOPREFIX, MARGIN, MARGIN, CLIENT_WIDTH - 2 * MARGIN,
     BUTTON_Y - 2 * MARGIN, ON_DONE},
    {ID_INSTALL, L"BUTTON", BS_DEFPUSHBUTTON | WS_TABSTOP, LEFT_BUTTON_X, BUTTON_Y, BUTTON_WIDTH, BUTTON_HEIGHT,
     ON_FOLDER},
    {ID_CANCEL, L"BUTTON", BS_PUSHBUTTON | WS_TABSTOP, RIGHT_BUTTON_X, BUTTON_Y, BUTTON_WIDTH, BUTTON_HEIGHT,
     ON_FOLDER | ON_PROGRESS},
    {ID_CLOSE, L"BUTTON", BS_DEFPUSHBUTTON | WS_TABSTOP, RIGHT_BUTTON_X, BUTTON_Y, BUTTON_WIDTH, BUTTON_HEIGHT,
     ON_DONE},
};
const int CONTROL_COUNT = sizeof(CONTROLS) / sizeof(CONTROLS[0]);

struct WindowState {
    HWND window;
    HWND controls[CONTROL_COUNT];
    HFONT font;
    SetupFlow flow;
    ProgressTally tally;
    DWORD barPosition;
    DWORD refreshTime;  // GetTickCount of the last refresh during the installation
    LPCWSTR item;       // the file being written, valid until its entry ends; null between
    bool itemShown;     // item is the name on the page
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

void ShowPage(SetupPage page) {
    for (int i = 0; i < CONTROL_COUNT; ++i) {
        ShowWindow(state.controls[i], (CONTROLS[i].pages & (1u << page)) ? SW_SHOW : SW_HIDE);
    }
    HWND focus = ControlOf(page == PAGE_FOLDER ? ID_FOLDER : page == PAGE_PROGRESS ? ID_CANCEL : ID_CLOSE);
    SetFocus(focus);
    if (page == PAGE_FOLDER) {
        SendMessageW(focus, EM_SETSEL, 0, -1);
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

void Browse() {
    if (!LoadShellCalls()) {
        return;
    }
    WCHAR chosen[MAX_PATH] = {};
    LPWSTR current = FolderText();
    BROWSEINFOW info = {};
    info.hwndOwner = state.window;
    info.pszDisplayName = chosen;
    info.lpszTitle = L"Choose the installation folder:";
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
            SetWindowTextW(ControlOf(ID_FOLDER), chosen);
        }
        shell.taskMemFree(list);
    }
    if (SUCCEEDED(com)) {
        shell.oleUninitialize();
    }
    FreeBlock(current);
}

// Every REFRESH_MS at most: the name of the file being written, the bar, and the waiting
// messages (Cancel among them). The answer to the reader: false once Cancel was pressed.
bool Refresh() {
    if (RefreshDue(&state.refreshTime, GetTickCount(), REFRESH_MS)) {
        if (state.item != nullptr && !state.itemShown) {
            SetWindowTextW(ControlOf(ID_ITEM), state.item);
            state.itemShown = true;
        }
        DWORD position = TallyPosition(&state.tally, BAR_RANGE);
        if (position != state.barPosition) {
            state.barPosition = position;
            SendMessageW(ControlOf(ID_BAR), PBM_SETPOS, position, 0);
        }
        PumpWaiting();
    }
    return ProgressAnswer(&state.flow) != 0;
}

bool FollowEntryBegins(void*, const EntryHeader*, LPCWSTR path) {
    BeginTallyItem(&state.tally, path != nullptr);
    if (path != nullptr) {
        state.item = path;
        state.itemShown = false;
    }
    return Refresh();
}

bool FollowChunk(void*, const BYTE*, DWORD count) {
    AddTallyChunk(&state.tally, count);
    return Refresh();
}

void FollowEntryEnds(void*, DWORD) {
    // The path belongs to the reader's caller and goes with the entry; the name shown stays.
    state.item = nullptr;
}

LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case ID_INSTALL:
        case ID_CLOSE:
            // Enter presses Install; on the last page, where Install is hidden, it means Close.
            ApplySetupEvent(&state.flow, EVENT_ACCEPT);
            return 0;
        case ID_CANCEL:
            ApplySetupEvent(&state.flow, EVENT_CANCEL);
            if (state.flow.page == PAGE_PROGRESS) {
                EnableWindow(ControlOf(ID_CANCEL), FALSE);
                SetWindowTextW(ControlOf(ID_ITEM_TITLE), L"Cancelling: taking back what was written...");
            }
            return 0;
        case ID_BROWSE:
            Browse();
            return 0;
        }
        break;
    case WM_CLOSE:
        ApplySetupEvent(&state.flow, EVENT_CANCEL);
        return 0;
    case WM_CTLCOLORSTATIC: {
        // The pages' texts on the window's own face colour.
        HDC context = reinterpret_cast<HDC>(wParam);
        SetTextColor(context, GetSysColor(COLOR_WINDOWTEXT));
        SetBkColor(context, GetSysColor(COLOR_BTNFACE));
        return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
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

bool Open(LPCWSTR caption, LPCWSTR prompt, LPCWSTR folder) {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    if (!InitControls()) {
        return false;
    }
    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = WindowProcedure;
    windowClass.hInstance = instance;
    windowClass.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    windowClass.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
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
    state.window = CreateWindowExW(WS_EX_CONTROLPARENT, CLASS_NAME, caption, style, x > 0 ? x : 0, y > 0 ? y : 0,
                                   width, height, nullptr, nullptr, instance, nullptr);
    if (state.window == nullptr) {
        return false;
    }
    state.font = MessageFont();
    for (int i = 0; i < CONTROL_COUNT; ++i) {
        const Control& control = CONTROLS[i];
        state.controls[i] = CreateWindowExW(control.id == ID_FOLDER ? WS_EX_CLIENTEDGE : 0, control.className, L"",
                                            WS_CHILD | control.style, ScaleForDpi(control.x, dpi),
                                            ScaleForDpi(control.y, dpi), ScaleForDpi(control.width, dpi),
                                            ScaleForDpi(control.height, dpi), state.window,
                                            reinterpret_cast<HMENU>(static_cast<INT_PTR>(control.id)), instance,
                                            nullptr);
        SendMessageW(state.controls[i], WM_SETFONT, reinterpret_cast<WPARAM>(state.font), FALSE);
    }
    SetWindowTextW(ControlOf(ID_PROMPT), prompt);
    SetWindowTextW(ControlOf(ID_FOLDER), folder);
    SetWindowTextW(ControlOf(ID_BROWSE), L"&Browse...");
    SetWindowTextW(ControlOf(ID_INSTALL), L"&Install");
    SetWindowTextW(ControlOf(ID_CANCEL), L"Cancel");
    SetWindowTextW(ControlOf(ID_CLOSE), L"&Close");
    SetWindowTextW(ControlOf(ID_ITEM_TITLE), L"Installing:");
    SendMessageW(ControlOf(ID_BAR), PBM_SETRANGE, 0, MAKELPARAM(0, BAR_RANGE));
    StartSetupFlow(&state.flow);
    ShowPage(PAGE_FOLDER);
    ShowWindow(state.window, SW_SHOWNORMAL);
    UpdateWindow(state.window);
    SetForegroundWindow(state.window);
    return true;
}

bool WaitForInstall(LPWSTR* folder) {
    *folder = nullptr;
    PumpWhileOn(PAGE_FOLDER);
    if (!state.flow.installRequested || state.flow.closed) {
        return false;
    }
    *folder = FolderText();
    return *folder != nullptr;
}

void RefuseFolder(LPCWSTR text) {
    ApplySetupEvent(&state.flow, EVENT_REFUSED);
    MessageBoxW(state.window, text, nullptr, MB_OK | MB_ICONERROR);
    ShowPage(PAGE_FOLDER);
}

bool AskRetry(LPCWSTR text) {
    WCHAR caption[256];
    if (state.window == nullptr || GetWindowTextW(state.window, caption, 256) == 0) {
        caption[0] = 0;
    }
    return MessageBoxW(state.window, text, caption, MB_RETRYCANCEL | MB_ICONWARNING) == IDRETRY;
}

void ShowProgress(ULONGLONG total, ReaderFollower* follower) {
    StartTally(&state.tally, total);
    state.barPosition = 0;
    state.item = nullptr;
    state.itemShown = false;
    // The first file's name is shown at once.
    state.refreshTime = GetTickCount() - REFRESH_MS;
    SendMessageW(ControlOf(ID_BAR), PBM_SETPOS, 0, 0);
    ShowPage(PAGE_PROGRESS);
    UpdateWindow(state.window);
    const ReaderFollower window = {FollowEntryBegins, FollowChunk, FollowEntryEnds, nullptr};
    *follower = window;
}

void ShowOutcome(LPCWSTR text) {
    ApplySetupEvent(&state.flow, EVENT_FINISHED);
    SetWindowTextW(ControlOf(ID_OUTCOME), text);
    ShowPage(PAGE_DONE);
    PumpWhileOn(PAGE_DONE);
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
    UnregisterClassW(CLASS_NAME, GetModuleHandleW(nullptr));
}

}  // namespace

const SetupWindowCalls SETUP_WINDOW = {Open, WaitForInstall, RefuseFolder, AskRetry, ShowProgress, ShowOutcome, Close};
