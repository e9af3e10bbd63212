// The run as a straight list of steps; each failure is told once, where the run ends.
#include "runtime/runtime.h"

#include "base/heap.h"
#include "base/section_walk.h"
#include "package/reader.h"
#include "runtime/disk_space.h"
#include "runtime/holders.h"
#include "runtime/install.h"
#include "runtime/manifest.h"
#include "runtime/options.h"
#include "runtime/paths.h"
#include "runtime/registration.h"
#include "runtime/report.h"
#include "runtime/text.h"
#include "runtime/self_removal.h"
#include "runtime/uninstall.h"
#include "runtime/uninstall_entry.h"
#include "runtime/upgrade.h"
#include "runtime/window.h"
#include "runtime/window_flow.h"

namespace {

struct Run {
    RuntimeOptions options;
    RuntimeLog log;
    PackageReader* reader;
    Manifest manifest;
    LPWSTR folder;
    ReportLine line;
    const SetupWindowCalls* window;  // null: message boxes
    const ShellAccess* shellAccess;  // null: no shortcuts
    const SelfRemovalCalls* removal; // null: the uninstaller's file stays
    ShellCalls shell;
    bool shellOpen;
    bool windowOpen;                 // the outcome goes to the window's last page
    ReportLine caption;              // of every box: the product's name once it is known
    ReportLine defaultFolder;        // the manifest's folder, expanded
    LPWSTR licence;                  // owned: the licence agreement, CR LF lines, or null
};

// Shows the line in a message box unless silent or the window tells it.
void Show(Run* run, UINT style) {
    if (!run->options.silent && !run->windowOpen) {
        MessageBoxW(nullptr, run->line.text, run->caption.text, style);
    }
}

// Tells the run's outcome: the log always, a message box unless silent.
void Tell(Run* run, UINT style) {
    WriteLogLine(&run->log, &run->line);
    Show(run, style);
}

TextId FaultText(OptionsFault fault) {
    switch (fault) {
    case OPTIONS_UNKNOWN: return TEXT_BAD_OPTION_UNKNOWN;
    case OPTIONS_EMPTY_VALUE: return TEXT_BAD_OPTION_EMPTY;
    case OPTIONS_BAD_QUOTES: return TEXT_BAD_OPTION_QUOTES;
    case OPTIONS_NO_INSTALLER: return TEXT_BAD_OPTION_NO_INSTALLER;
    default: return TEXT_BAD_OPTION_MEMORY;
    }
}

// size bytes of the current entry's data, decoded straight from the reader into bytes.
DWORD DecodeEntryBytes(Run* run, BYTE* bytes, DWORD size) {
    DecoderInput input = {SupplyDecoderInput, &run->reader->input};
    for (DWORD done = 0; done < size;) {
        DWORD chunk = size - done < CHUNK_SIZE ? size - done : CHUNK_SIZE;
        DWORD produced = 0;
        if (DecodeBytes(run->reader->decoder, &input, bytes + done, chunk, &produced) != 0 || produced != chunk) {
            return ERROR_INVALID_DATA;
        }
        done += chunk;
    }
    return 0;
}

// The manifest entry's bytes, decoded straight from the reader into a new block.
DWORD ReadManifestEntry(Run* run, BYTE** bytes, DWORD* size) {
    EntryHeader header;
    DWORD result = ReadEntryHeader(run->reader, &header);
    if (result != 0) {
        return result == ERROR_READ_FAULT ? ERROR_INVALID_DATA : result;
    }
    if (header.idLow != ENTRY_ID_MANIFEST.idLow || header.idHigh != ENTRY_ID_MANIFEST.idHigh ||
        header.size == 0 || header.size > MANIFEST_SIZE_LIMIT) {
        return ERROR_INVALID_DATA;
    }
    *size = static_cast<DWORD>(header.size);
    *bytes = static_cast<BYTE*>(AllocZeroed(*size));
    if (*bytes == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    return DecodeEntryBytes(run, *bytes, *size);
}

// The licence entry that follows the manifest, as CR LF lines for the window's text field.
DWORD ReadLicence(Run* run) {
    EntryHeader header;
    DWORD result = ReadEntryHeader(run->reader, &header);
    if (result != 0) {
        return result == ERROR_READ_FAULT ? ERROR_INVALID_DATA : result;
    }
    if (header.idLow != ENTRY_ID_LICENCE.idLow || header.idHigh != ENTRY_ID_LICENCE.idHigh ||
        header.size != run->manifest.licenceSize) {
        return ERROR_INVALID_DATA;
    }
    DWORD size = static_cast<DWORD>(header.size);
    BYTE* bytes = static_cast<BYTE*>(AllocZeroed(size));
    if (bytes == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    result = DecodeEntryBytes(run, bytes, size);
    DWORD units = 0;
    if (result == 0 && !Utf8ToWide(bytes, size, nullptr, &units)) {
        result = ERROR_INVALID_DATA;
    }
    LPWSTR text = result == 0 ? static_cast<LPWSTR>(AllocZeroed((units + 1) * sizeof(WCHAR))) : nullptr;
    if (result == 0 && text == nullptr) {
        result = ERROR_NOT_ENOUGH_MEMORY;
    }
    if (result == 0) {
        Utf8ToWide(bytes, size, text, &units);
        DWORD lineFeeds = 0;
        for (DWORD i = 0; i < units; ++i) {
            lineFeeds += text[i] == '\n' && (i == 0 || text[i - 1] != '\r') ? 1 : 0;
        }
        run->licence = static_cast<LPWSTR>(AllocZeroed((units + lineFeeds + 1) * sizeof(WCHAR)));
        if (run->licence == nullptr) {
            result = ERROR_NOT_ENOUGH_MEMORY;
        }
        for (DWORD i = 0, out = 0; result == 0 && i < units; ++i) {
            if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) {
                run->licence[out++] = '\r';
            }
            run->licence[out++] = text[i];
        }
    }
    FreeBlock(text);
    FreeBlock(bytes);
    return result;
}

// " (TEXT)" with the text of the manifest's 1-based line number; nothing for line 0 or a
// line that is not valid UTF-8.
void AddManifestLine(ReportLine* line, const BYTE* bytes, DWORD size, DWORD number) {
    DWORD begin = 0;
    for (DWORD at = 1; at < number && begin < size; ++at) {
        while (begin < size && bytes[begin] != '\n') {
            ++begin;
        }
        ++begin;
    }
    DWORD end = begin;
    while (end < size && bytes[end] != '\n') {
        ++end;
    }
    WCHAR text[REPORT_LINE_UNITS];
    DWORD units = 0;
    if (number == 0 || begin >= size || end - begin >= REPORT_LINE_UNITS / 3 ||
        !Utf8ToWide(bytes + begin, end - begin, text, &units)) {
        return;
    }
    text[units] = 0;
    AddAscii(line, " (");
    AddWide(line, text);
    AddAscii(line, ")");
}

DWORD OpenArchive(Run* run) {
    DWORD offset = 0;
    if (FindImageSection(ARCHIVE_SECTION_NAME, &offset) != SECTION_FOUND) {
        return ERROR_INVALID_DATA;
    }
    run->reader = CreatePackageReader();
    if (run->reader == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    DWORD result = OpenPackage(run->reader, run->options.installerPath, offset);
    if (result == ERROR_HANDLE_EOF || result == ERROR_DLL_INIT_FAILED || result == ERROR_DECRYPTION_FAILED) {
        result = ERROR_INVALID_DATA;
    }
    if (result != 0) {
        return result;
    }
    BYTE* bytes = nullptr;
    DWORD size = 0;
    result = ReadManifestEntry(run, &bytes, &size);
    ManifestFault fault = {};
    if (result == 0) {
        result = ParseManifest(bytes, size, &run->manifest, &fault);
    }
    ClearLine(&run->line);
    if (result == ERROR_INVALID_DATA && fault.reason != nullptr) {
        // Why, with the lines it is about, so that a refusal of two names shows both.
        AddAscii(&run->line, ": ");
        AddAscii(&run->line, fault.reason);
        AddManifestLine(&run->line, bytes, size, fault.line);
        AddManifestLine(&run->line, bytes, size, fault.otherLine);
    }
    FreeBlock(bytes);
    if (result == 0 && run->manifest.licenceSize != 0) {
        result = ReadLicence(run);
    }
    if (result == 0) {
        ClearLine(&run->caption);
        AddText(&run->caption, TEXT_CAPTION, run->manifest.productName);
    }
    return result;
}

DWORD ExpandFolder(Run* run, LPCWSTR chosen);
void OpenShell(Run* run);

// The manifest's default folder as the product sees it: where its programs-list entry says
// an earlier version is, else install-dir with a leading %LOCALAPPDATA% taken from the
// shell (Windows XP has no such variable), in a new block; null to take install-dir as it is.
LPWSTR DefaultFolder(Run* run) {
    const ManifestProduct& product = run->manifest.product;
    if (product.productId == nullptr) {
        return nullptr;
    }
    LPWSTR location = nullptr;
    if (ReadInstallLocation(product.scope, product.productId, &location) == 0) {
        return location;
    }
    static const WCHAR LOCAL[] = WIDE("%LOCALAPPDATA%");
    DWORD localLength = WideLength(LOCAL);
    LPCWSTR dir = run->manifest.installDir;
    DWORD dirLength = WideLength(dir);
    if (dirLength < localLength || !EqualNoCase(dir, localLength, LOCAL, localLength)) {
        return nullptr;
    }
    OpenShell(run);
    WCHAR base[MAX_PATH];
    if (!run->shellOpen || run->shell.folderPath(run->shell.context, SCOPE_USER, SHELL_FOLDER_LOCAL_APP_DATA, base) != 0) {
        return nullptr;
    }
    DWORD baseLength = WideLength(base);
    LPWSTR folder = static_cast<LPWSTR>(AllocZeroed((baseLength + dirLength + 1) * sizeof(WCHAR)));
    if (folder != nullptr) {
        for (DWORD i = 0; i < baseLength; ++i) folder[i] = base[i];
        for (DWORD i = localLength; i < dirLength; ++i) folder[baseLength + i - localLength] = dir[i];
    }
    return folder;
}

// The installation folder: /DIR, else the product's default, with %NAME% expanded.
DWORD ChooseFolder(Run* run) {
    LPWSTR fallback = run->options.folder == nullptr ? DefaultFolder(run) : nullptr;
    DWORD result = ExpandFolder(run, run->options.folder != nullptr ? run->options.folder
                                     : fallback != nullptr         ? fallback
                                                                   : run->manifest.installDir);
    FreeBlock(fallback);
    return result;
}

DWORD ExpandFolder(Run* run, LPCWSTR chosen) {
    DWORD units = ExpandEnvironmentStringsW(chosen, nullptr, 0);
    if (units == 0) {
        return GetLastError();
    }
    run->folder = static_cast<LPWSTR>(AllocZeroed((units + 1) * sizeof(WCHAR)));
    if (run->folder == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    DWORD written = ExpandEnvironmentStringsW(chosen, run->folder, units + 1);
    if (written == 0 || written > units + 1) {
        return written == 0 ? GetLastError() : ERROR_INVALID_PARAMETER;
    }
    if (!IsFullPath(run->folder)) {
        return ERROR_INVALID_PARAMETER;
    }
    // "." and ".." resolved and separators made one kind, as the long form takes them.
    units = GetFullPathNameW(run->folder, 0, nullptr, nullptr);
    LPWSTR full = units != 0 ? static_cast<LPWSTR>(AllocZeroed((units + 1) * sizeof(WCHAR))) : nullptr;
    if (full == nullptr || GetFullPathNameW(run->folder, units + 1, full, nullptr) == 0) {
        FreeBlock(full);
        return units == 0 ? GetLastError() : ERROR_NOT_ENOUGH_MEMORY;
    }
    FreeBlock(run->folder);
    run->folder = full;
    // A trailing separator would double in the joined paths.
    DWORD length = WideLength(run->folder);
    while (length > 3 && (run->folder[length - 1] == '\\' || run->folder[length - 1] == '/')) {
        run->folder[--length] = 0;
    }
    return 0;
}

// The folder in the long form (\\?\C:\..., \\?\UNC\server\...), which the file calls take
// past MAX_PATH; a folder in no such form is taken as it is.
LPWSTR LongForm(LPCWSTR folder) {
    DWORD length = WideLength(folder);
    bool drive = length >= 3 && folder[1] == ':' && folder[2] == '\\';
    bool share = length >= 3 && folder[0] == '\\' && folder[1] == '\\' && folder[2] != '?' && folder[2] != '.';
    LPCWSTR lead = drive ? WIDE("\\\\?\\") : share ? WIDE("\\\\?\\UNC") : WIDE("");
    DWORD leadLength = WideLength(lead);
    DWORD skip = share ? 1 : 0;
    LPWSTR out = static_cast<LPWSTR>(AllocZeroed((leadLength + length + 1) * sizeof(WCHAR)));
    if (out != nullptr) {
        for (DWORD i = 0; i < leadLength; ++i) {
            out[i] = lead[i];
        }
        for (DWORD i = skip; i < length; ++i) {
            out[leadLength + i - skip] = folder[i];
        }
    }
    return out;
}

// The window's question, or a message box when the run has a face but no window; silent
// runs ask nobody.
bool Ask(Run* run, ReportLine* line) {
    WriteLogLine(&run->log, line);
    if (run->windowOpen) {
        return run->window->askRetry(line->text);
    }
    return MessageBoxW(nullptr, line->text, run->caption.text, MB_RETRYCANCEL | MB_ICONWARNING) == IDRETRY;
}

bool AskBusy(void* context) {
    ReportLine line;
    ClearLine(&line);
    AddText(&line, TEXT_ASK_BUSY);
    return Ask(static_cast<Run*>(context), &line);
}

bool AskInUseAs(void* context, LPCWSTR path, TextId question) {
    ReportLine file;
    ClearLine(&file);
    AddPath(&file, path);
    ReportLine holders;
    ClearLine(&holders);
    AddHolders(&holders, path);
    ReportLine line;
    ClearLine(&line);
    AddText(&line, question, file.text, holders.text);
    return Ask(static_cast<Run*>(context), &line);
}

bool AskInUse(void* context, LPCWSTR path) {
    return AskInUseAs(context, path, TEXT_ASK_IN_USE);
}

bool AskInUseRemoving(void* context, LPCWSTR path) {
    return AskInUseAs(context, path, TEXT_UNINSTALL_ASK_IN_USE);
}

// The shell's calls, opened once for a run that may write or remove shortcuts; a run that
// needs them and cannot have them fails when it comes to them.
void OpenShell(Run* run) {
    if (run->shellAccess != nullptr && !run->shellOpen) {
        run->shellOpen = run->shellAccess->open(&run->shell) == 0;
    }
}

void AddVersionOf(ReportLine* line, const WORD* version) {
    for (int i = 0; i < 4; ++i) {
        AddAscii(line, i > 0 ? "." : "");
        AddNumber(line, version[i]);
    }
}

// What went wrong, in words, for the failure's outcome.
void AddFailure(ReportLine* line, const InstallOutcome* outcome) {
    ReportLine path;
    ClearLine(&path);
    AddPath(&path, outcome->failedPath);
    if (outcome->result == ERROR_FILENAME_EXCED_RANGE && outcome->failedPath != nullptr) {
        AddText(line, TEXT_FAILED_PATH_TOO_LONG, path.text);
        return;
    }
    if (outcome->result == ERROR_REPARSE_POINT_ENCOUNTERED && outcome->failedPath != nullptr) {
        AddText(line, TEXT_FAILED_LINK, path.text);
        return;
    }
    ReportLine error;
    ClearLine(&error);
    AddError(&error, outcome->result);
    if (outcome->failedPath == nullptr) {
        AddWide(line, error.text);
        return;
    }
    if (outcome->otherPath != nullptr) {
        ReportLine other;
        ClearLine(&other);
        AddPath(&other, outcome->otherPath);
        ReportLine both;
        ClearLine(&both);
        AddText(&both, TEXT_FAILED_SAME_FILE, path.text, other.text);
        AddText(line, TEXT_FAILED_AT, error.text, both.text);
        return;
    }
    if (outcome->result == ERROR_SHARING_VIOLATION) {
        AddHolders(&path, outcome->failedPath);
    }
    AddText(line, TEXT_FAILED_AT, error.text, path.text);
}

void AddProduct(Run* run) {
    AddWide(&run->line, run->manifest.productName);
    AddAscii(&run->line, " ");
    AddVersionOf(&run->line, run->manifest.productVersion);
}

DWORD Install(Run* run) {
    ClearLine(&run->line);
    AddAscii(&run->line, "installing ");
    AddProduct(run);
    AddAscii(&run->line, " into ");
    AddWide(&run->line, run->folder);
    WriteLogLine(&run->log, &run->line);

    InstallOutcome outcome;
    LPWSTR folder = LongForm(run->folder);
    if (folder == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    const InstallQuestions questions = {AskBusy, AskInUse, run};
    // A product with an id has a record, upgrades and repairs; one without installs as before.
    ProductInstall product = {};
    InstallSteps steps = {};
    if (run->manifest.product.productId != nullptr) {
        OpenShell(run);
        product.manifest = &run->manifest;
        product.folder = run->folder;
        product.shell = run->shellOpen ? &run->shell : nullptr;
        product.installerPath = run->options.installerPath;
        product.allowDowngrade = run->options.downgrade;
        product.log = &run->log;
        PrepareProductSteps(&product, folder, &steps);
    }
    InstallArchive(run->reader, &run->manifest, folder, &run->log, run->options.silent ? nullptr : &questions,
                   &outcome, run->manifest.product.productId != nullptr ? &steps : nullptr);
    FreeBlock(folder);
    ClearLine(&run->line);
    if (outcome.result == ERROR_CAN_NOT_COMPLETE) {
        AddText(&run->line, TEXT_DONE_NOT_TAKEN_BACK);
        Tell(run, MB_OK | MB_ICONERROR);
    } else if (outcome.result == ERROR_PRODUCT_VERSION && product.hadRecord) {
        ReportLine installed;
        ClearLine(&installed);
        AddVersionOf(&installed, product.old.productVersion);
        AddText(&run->line, TEXT_DONE_NEWER_INSTALLED, product.old.productName, run->folder, installed.text);
        Tell(run, MB_OK | MB_ICONERROR);
    } else if (outcome.result == ERROR_ALREADY_EXISTS && product.hadRecord) {
        AddText(&run->line, TEXT_DONE_OTHER_PRODUCT, run->folder, product.old.productName);
        Tell(run, MB_OK | MB_ICONERROR);
    } else if (outcome.result == ERROR_INSTALL_ALREADY_RUNNING) {
        AddText(&run->line, TEXT_DONE_ALREADY_RUNNING);
        Tell(run, MB_OK | MB_ICONERROR);
    } else if (outcome.result == 0) {
        // The log keeps the exact figures; people read them rounded.
        AddProduct(run);
        AddAscii(&run->line, " was installed in ");
        AddWide(&run->line, run->folder);
        AddAscii(&run->line, ": ");
        AddNumber(&run->line, outcome.installedFiles);
        AddAscii(&run->line, " files, ");
        AddNumber(&run->line, outcome.installedBytes);
        AddAscii(&run->line, " bytes");
        if (product.removedFiles != 0) {
            AddAscii(&run->line, "; ");
            AddNumber(&run->line, product.removedFiles);
            AddAscii(&run->line, " files of the earlier version removed");
        }
        AddAscii(&run->line, ".");
        WriteLogLine(&run->log, &run->line);
        ReportLine files;
        ClearLine(&files);
        AddCount(&files, outcome.installedFiles);
        ReportLine size;
        ClearLine(&size);
        AddSize(&size, outcome.installedBytes);
        ClearLine(&run->line);
        AddText(&run->line, outcome.installedFiles == 1 ? TEXT_DONE_INSTALLED_ONE : TEXT_DONE_INSTALLED, files.text,
                size.text, run->folder);
        Show(run, MB_OK | MB_ICONINFORMATION);
    } else {
        if (outcome.result == ERROR_CANCELLED) {
            AddText(&run->line, TEXT_DONE_CANCELLED);
        } else {
            ReportLine failure;
            ClearLine(&failure);
            AddFailure(&failure, &outcome);
            AddText(&run->line, TEXT_DONE_FAILED, failure.text);
        }
        if (outcome.restored) {
            AddText(&run->line, TEXT_RESTORED);
        } else {
            ReportLine originals;
            ClearLine(&originals);
            AddPath(&originals, outcome.originalsAt);
            AddText(&run->line, TEXT_NOT_RESTORED, originals.text);
        }
        Tell(run, MB_OK | MB_ICONERROR);
    }
    FreeInstallOutcome(&outcome);
    FreeProductInstall(&product);
    return outcome.result;
}

// What the folder holds already, for the window's first page: the version of the product
// installed there and what the setup will do with it.
void AddInstalledVersion(Run* run, ReportLine* line) {
    WORD installed[4];
    LPWSTR folder = run->manifest.product.productId != nullptr ? LongForm(run->folder) : nullptr;
    if (folder != nullptr && FindInstalledVersion(folder, run->manifest.product.productId, installed)) {
        int order = CompareVersions(run->manifest.productVersion, installed);
        ReportLine version;
        ClearLine(&version);
        AddVersionOf(&version, installed);
        AddText(line, order > 0                ? TEXT_INSTALLED_UPGRADE
                      : order == 0             ? TEXT_INSTALLED_REPAIR
                      : run->options.downgrade ? TEXT_INSTALLED_NEWER_DOWNGRADE
                                               : TEXT_INSTALLED_NEWER,
                version.text);
    }
    FreeBlock(folder);
}

// The program that the last page offered, in its own folder; a failure is told in a box.
void StartInstalledProgram(Run* run) {
    ReportLine program;
    ClearLine(&program);
    AddWide(&program, run->folder);
    AddAscii(&program, "\\");
    AddWide(&program, run->manifest.runAfter);
    ReportLine folder;
    ClearLine(&folder);
    AddWide(&folder, program.text);
    while (folder.length > 0 && folder.text[folder.length - 1] != '\\') {
        folder.text[--folder.length] = 0;
    }
    if (folder.length > 3) {
        folder.text[--folder.length] = 0;
    }
    ClearLine(&run->line);
    AddAscii(&run->line, "starting ");
    AddWide(&run->line, program.text);
    WriteLogLine(&run->log, &run->line);
    DWORD result = run->window->startProgram(program.text, folder.text);
    if (result != 0) {
        ReportLine error;
        ClearLine(&error);
        AddError(&error, result);
        ClearLine(&run->line);
        AddText(&run->line, TEXT_START_FAILED, program.text, error.text);
        WriteLogLine(&run->log, &run->line);
        MessageBoxW(nullptr, run->line.text, run->caption.text, MB_OK | MB_ICONERROR);
    }
}

// Why the folder cannot be used, in run->line for the log and the window or box; typed into
// the window, or given on the command line.
void SayFolderRefused(Run* run, DWORD result, bool typed) {
    ClearLine(&run->line);
    LPCWSTR folder = run->folder != nullptr ? run->folder : run->options.folder;
    if (result == ERROR_INVALID_PARAMETER) {
        AddText(&run->line, typed ? TEXT_FOLDER_NOT_FULL : TEXT_FOLDER_OPTION_NOT_FULL, folder,
                run->defaultFolder.text);
        return;
    }
    ReportLine error;
    ClearLine(&error);
    AddError(&error, result);
    AddText(&run->line, TEXT_FOLDER_UNUSABLE, folder, error.text);
}

// The chosen folder's drive holds the installation: false (and the refusal in run->line)
// when the system says it has less room than the files take. A drive that tells nothing
// is tried.
bool FolderHasRoom(Run* run) {
    ULONGLONG free = 0;
    if (!FreeSpaceFor(run->folder, &free) || free >= run->manifest.totalSize) {
        return true;
    }
    ReportLine needed;
    ClearLine(&needed);
    AddSize(&needed, run->manifest.totalSize);
    ReportLine room;
    ClearLine(&room);
    AddSize(&room, free);
    ClearLine(&run->line);
    AddText(&run->line, TEXT_FOLDER_NO_ROOM, run->folder, needed.text, room.text);
    return false;
}

// The shell's calls, closed on the thread that opened them (COM's apartment is that
// thread's); safe when they are not open.
void CloseShell(Run* run) {
    if (run->shellOpen) {
        run->shellAccess->close(&run->shell);
        run->shellOpen = false;
    }
}

// The installation as the window runs it, on a thread of its own in qelruntime.dll: the
// shell's calls it opens there, it closes there.
DWORD InstallAsWork(void* context) {
    Run* run = static_cast<Run*>(context);
    DWORD result = Install(run);
    CloseShell(run);
    return result;
}

// The window's run: the licence and the folder from the first pages (the folder asked
// again while it is refused), then the installation with its progress, and the outcome
// on the last page.
DWORD InstallWithWindow(Run* run) {
    ReportLine version;
    ClearLine(&version);
    AddVersionOf(&version, run->manifest.productVersion);
    ReportLine versionLine;
    ClearLine(&versionLine);
    AddText(&versionLine, TEXT_WINDOW_VERSION, version.text);
    ReportLine prompt;
    ClearLine(&prompt);
    AddText(&prompt, TEXT_FOLDER_PROMPT, run->manifest.productName);
    AddInstalledVersion(run, &prompt);
    ReportLine start;
    ClearLine(&start);
    AddText(&start, TEXT_START_PRODUCT, run->manifest.productName);
    SetupPages pages = {};
    pages.caption = run->caption.text;
    pages.product = run->manifest.productName;
    pages.version = versionLine.text;
    pages.prompt = prompt.text;
    pages.folder = run->folder;
    pages.productFolder = LastPathPart(run->defaultFolder.text);
    pages.needed = run->manifest.totalSize;
    pages.licence = run->licence;
    pages.startLabel = run->manifest.runAfter != nullptr ? start.text : nullptr;
    if (!run->window->open(&pages)) {
        return Install(run);
    }
    run->windowOpen = true;
    DWORD result = 0;
    for (;;) {
        LPWSTR edited = nullptr;
        if (!run->window->waitForInstall(&edited)) {
            ClearLine(&run->line);
            AddAscii(&run->line, "cancelled before anything was written");
            WriteLogLine(&run->log, &run->line);
            result = ERROR_CANCELLED;
            break;
        }
        FreeBlock(run->options.folder);
        run->options.folder = edited;
        FreeBlock(run->folder);
        run->folder = nullptr;
        result = ChooseFolder(run);
        if (result != 0) {
            SayFolderRefused(run, result, true);
        } else if (!FolderHasRoom(run)) {
            result = ERROR_DISK_FULL;
        } else {
            run->window->showProgress(run->manifest.totalSize, run->manifest.fileCount, &run->reader->follower);
            // Calls opened on this thread (for the default folder) are not the worker's.
            CloseShell(run);
            result = run->window->runInstallation(InstallAsWork, run);
            bool startIt = run->window->showOutcome(run->line.text, result == 0 && run->manifest.runAfter != nullptr);
            if (startIt) {
                StartInstalledProgram(run);
            }
            break;
        }
        WriteLogLine(&run->log, &run->line);
        run->window->refuseFolder(run->line.text);
    }
    run->window->close();
    run->windowOpen = false;
    return result;
}

// The uninstaller's folder and its own name, from its path.
DWORD SplitInstallerPath(Run* run, LPWSTR* name) {
    LPCWSTR path = run->options.installerPath;
    DWORD length = WideLength(path);
    DWORD slash = length;
    while (slash > 0 && path[slash - 1] != '\\' && path[slash - 1] != '/') {
        --slash;
    }
    if (slash == 0 || slash == length) {
        return ERROR_INVALID_PARAMETER;
    }
    run->folder = CopyWide(path, slash > 3 ? slash - 1 : slash);
    *name = CopyWide(path + slash, length - slash);
    return run->folder != nullptr && *name != nullptr ? 0 : ERROR_NOT_ENOUGH_MEMORY;
}

// The outcome in run->line on the window's last page, until Close; then the window goes.
void CloseUninstallWindow(Run* run) {
    if (!run->windowOpen) {
        return;
    }
    run->window->showOutcome(run->line.text, false);
    run->window->close();
    run->windowOpen = false;
}

// The uninstaller's window: no folder page, the progress page at once, whose bar counts the
// record's files. False when there is no window (silent, or it cannot be made): boxes tell.
bool OpenUninstallWindow(Run* run, const Record* record, ReaderFollower* follower) {
    if (run->window == nullptr || run->options.silent) {
        return false;
    }
    ReportLine version;
    ClearLine(&version);
    AddVersionOf(&version, record->productVersion);
    ReportLine versionLine;
    ClearLine(&versionLine);
    AddText(&versionLine, TEXT_WINDOW_VERSION, version.text);
    SetupPages pages = {};
    pages.caption = run->caption.text;
    pages.product = record->productName;
    pages.version = versionLine.text;
    pages.prompt = WIDE("");
    pages.progressTitle = RuntimeText(TEXT_UNINSTALL_PROGRESS_TITLE);
    pages.cancelQuestion = RuntimeText(TEXT_UNINSTALL_ASK_CANCEL);
    pages.cancellingTitle = RuntimeText(TEXT_UNINSTALL_CANCELLING);
    if (!run->window->open(&pages)) {
        return false;
    }
    run->windowOpen = true;
    run->window->showProgress(record->fileCount, record->fileCount, follower);
    return true;
}

// The removal as the window runs it (on a thread of its own in qelruntime.dll, like the
// installation), or directly: the shell's calls opened and closed on the thread that uses them.
struct UninstallWork {
    Run* run;
    LPCWSTR folder;
    LPCWSTR name;
    bool needsShell;
    const InstallQuestions* questions;
    ReaderFollower* follower;
    UninstallOutcome* outcome;
};

DWORD UninstallAsWork(void* context) {
    UninstallWork* work = static_cast<UninstallWork*>(context);
    Run* run = work->run;
    if (work->needsShell) {
        OpenShell(run);
    }
    UninstallProduct(work->folder, work->name, run->shellOpen ? &run->shell : nullptr, &run->log, work->questions,
                     work->outcome, work->follower);
    CloseShell(run);
    return work->outcome->result;
}

// The uninstaller's run: asked first unless silent, then the removal (with the window's
// progress page), the outcome told (on the window's last page), and the uninstaller's own
// file left to the copy that removes it.
DWORD Uninstall(Run* run) {
    LPWSTR name = nullptr;
    DWORD result = SplitInstallerPath(run, &name);
    LPWSTR folder = result == 0 ? LongForm(run->folder) : nullptr;
    if (result == 0 && folder == nullptr) {
        result = ERROR_NOT_ENOUGH_MEMORY;
    }
    Record record = {};
    LPWSTR recordPath = nullptr;
    if (result == 0) {
        recordPath = JoinPath(folder, RECORD_FILE_NAME);
        result = recordPath != nullptr ? ReadRecord(recordPath, &record) : ERROR_NOT_ENOUGH_MEMORY;
    }
    FreeBlock(recordPath);
    ClearLine(&run->line);
    if (result != 0) {
        ReportLine error;
        ClearLine(&error);
        AddError(&error, result);
        AddText(&run->line, result == ERROR_INVALID_DATA ? TEXT_UNINSTALL_DAMAGED_RECORD : TEXT_UNINSTALL_NO_RECORD,
                error.text);
        Tell(run, MB_OK | MB_ICONERROR);
        FreeBlock(name);
        FreeBlock(folder);
        return result;
    }
    AddAscii(&run->line, "removing ");
    AddWide(&run->line, record.productName);
    AddAscii(&run->line, " ");
    AddVersionOf(&run->line, record.productVersion);
    AddAscii(&run->line, " from ");
    AddWide(&run->line, run->folder);
    WriteLogLine(&run->log, &run->line);
    if (!run->options.silent) {
        ReportLine named;
        ClearLine(&named);
        AddWide(&named, record.productName);
        AddAscii(&named, " ");
        AddVersionOf(&named, record.productVersion);
        ClearLine(&run->line);
        AddText(&run->line, TEXT_UNINSTALL_ASK, named.text, run->folder);
        if (MessageBoxW(nullptr, run->line.text, run->caption.text, MB_OKCANCEL | MB_ICONQUESTION) != IDOK) {
            ClearLine(&run->line);
            AddAscii(&run->line, "cancelled before anything was removed");
            WriteLogLine(&run->log, &run->line);
            FreeRecord(&record);
            FreeBlock(name);
            FreeBlock(folder);
            return ERROR_CANCELLED;
        }
    }
    const InstallQuestions questions = {AskBusy, AskInUseRemoving, run};
    ReaderFollower follower = {};
    bool windowed = OpenUninstallWindow(run, &record, &follower);
    UninstallOutcome outcome;
    UninstallWork work = {run, folder, name, record.shortcutCount != 0, run->options.silent ? nullptr : &questions,
                          windowed ? &follower : nullptr, &outcome};
    if (windowed) {
        run->window->runInstallation(UninstallAsWork, &work);
    } else {
        UninstallAsWork(&work);
    }
    ClearLine(&run->line);
    result = outcome.result;
    if (result == 0 || result == ERROR_SUCCESS_REBOOT_REQUIRED) {
        ReportLine count;
        ClearLine(&count);
        AddNumber(&count, outcome.removedFiles);
        AddText(&run->line, TEXT_UNINSTALL_DONE, record.productName, count.text);
        if (outcome.leftCount != 0) {
            ClearLine(&count);
            AddNumber(&count, outcome.leftCount);
            ReportLine first;
            ClearLine(&first);
            AddPath(&first, outcome.firstLeft);
            AddText(&run->line, TEXT_UNINSTALL_LEFT, run->folder, count.text, first.text);
        }
        if (result == ERROR_SUCCESS_REBOOT_REQUIRED) {
            AddText(&run->line, TEXT_UNINSTALL_AT_RESTART);
        }
        AddText(&run->line, TEXT_SENTENCE_END);
        Tell(run, MB_OK | MB_ICONINFORMATION);
        CloseUninstallWindow(run);
        if (run->removal != nullptr) {
            DWORD removal = run->removal->start(run->options.installerPath, run->folder);
            if (removal != 0) {
                ClearLine(&run->line);
                AddAscii(&run->line, "the uninstaller could not have itself removed: ");
                AddError(&run->line, removal);
                WriteLogLine(&run->log, &run->line);
            }
        }
    } else {
        if (result == ERROR_CANCELLED) {
            AddText(&run->line, TEXT_UNINSTALL_CANCELLED);
        } else {
            ReportLine error;
            ClearLine(&error);
            AddError(&error, result);
            ReportLine failure;
            ClearLine(&failure);
            if (outcome.failedPath != nullptr) {
                ReportLine path;
                ClearLine(&path);
                AddPath(&path, outcome.failedPath);
                if (result == ERROR_SHARING_VIOLATION) {
                    AddHolders(&path, outcome.failedPath);
                }
                AddText(&failure, TEXT_FAILED_AT, error.text, path.text);
            } else {
                AddWide(&failure, error.text);
            }
            AddText(&run->line, TEXT_UNINSTALL_FAILED, failure.text);
        }
        AddText(&run->line, outcome.restored ? TEXT_UNINSTALL_NOTHING_REMOVED : TEXT_UNINSTALL_NOT_PUT_BACK);
        Tell(run, MB_OK | MB_ICONERROR);
        CloseUninstallWindow(run);
    }
    FreeUninstallOutcome(&outcome);
    FreeRecord(&record);
    FreeBlock(name);
    FreeBlock(folder);
    return result;
}

// The uninstaller's copy: removes the uninstaller once its process has ended.
DWORD FinishRemoval(Run* run) {
    DWORD process = 0;
    for (LPCWSTR c = run->options.cleanup; *c != 0; ++c) {
        DWORD digit = *c >= '0' && *c <= '9' ? *c - '0' : *c >= 'A' && *c <= 'F' ? *c - 'A' + 10 : 16;
        if (digit == 16) {
            return ERROR_INVALID_PARAMETER;
        }
        process = process << 4 | digit;
    }
    if (run->removal == nullptr || run->options.folder == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    return run->removal->finish(process, run->options.folder, UNINSTALLER_FILE_NAME);
}

// The default folder, expanded, for the examples and for Browse; empty when it does not
// expand.
void ExpandDefaultFolder(Run* run) {
    ClearLine(&run->defaultFolder);
    DWORD units = ExpandEnvironmentStringsW(run->manifest.installDir, run->defaultFolder.text, REPORT_LINE_UNITS);
    run->defaultFolder.length = units > 0 && units <= REPORT_LINE_UNITS ? units - 1 : 0;
    run->defaultFolder.text[run->defaultFolder.length] = 0;
}

DWORD Execute(Run* run, LPCWSTR commandLine) {
    AddText(&run->caption, TEXT_CAPTION_NO_PRODUCT);
    DWORD result = ParseRuntimeOptions(commandLine, &run->options);
    if (run->options.logPath != nullptr) {
        DWORD logResult = OpenRuntimeLog(&run->log, run->options.logPath);
        if (logResult != 0 && result == 0) {
            ReportLine error;
            ClearLine(&error);
            AddError(&error, logResult);
            ClearLine(&run->line);
            AddText(&run->line, TEXT_LOG_UNWRITABLE, run->options.logPath, error.text);
            Tell(run, MB_OK | MB_ICONERROR);
            return logResult;
        }
    }
    if (result != 0 || run->options.usage) {
        // The box names the product when the archive can tell it.
        if (run->options.installerPath != nullptr && !run->options.silent) {
            OpenArchive(run);
        }
        ClearLine(&run->line);
        if (result != 0) {
            AddText(&run->line, FaultText(run->options.fault), run->options.faultToken);
            Tell(run, MB_OK | MB_ICONERROR);
        } else {
            AddText(&run->line, TEXT_USAGE);
            Tell(run, MB_OK | MB_ICONINFORMATION);
        }
        return result;
    }
    DWORD archiveOffset = 0;
    if (run->options.cleanup != nullptr) {
        return FinishRemoval(run);
    }
    if (FindImageSection(ARCHIVE_SECTION_NAME, &archiveOffset) == SECTION_ABSENT) {
        return Uninstall(run);
    }
    result = OpenArchive(run);
    if (result != 0) {
        // OpenArchive left the reason, when it has one, in the line.
        ReportLine why = run->line;
        ReportLine error;
        ClearLine(&error);
        AddError(&error, result);
        AddWide(&error, why.text);
        ClearLine(&run->line);
        AddText(&run->line, TEXT_ARCHIVE_UNREADABLE, error.text);
        Tell(run, MB_OK | MB_ICONERROR);
        return result;
    }
    ExpandDefaultFolder(run);
    result = ChooseFolder(run);
    if (result != 0) {
        SayFolderRefused(run, result, false);
        Tell(run, MB_OK | MB_ICONERROR);
        return result;
    }
    return run->window != nullptr && !run->options.silent ? InstallWithWindow(run) : Install(run);
}

}  // namespace

DWORD RunStandardRuntime(LPCWSTR commandLine, const SetupWindowCalls* window, const ShellAccess* shell,
                         const SelfRemovalCalls* removal) {
    Run run = {};
    run.window = window;
    run.shellAccess = shell;
    run.removal = removal;
    run.log.file = INVALID_HANDLE_VALUE;
    DWORD result = Execute(&run, commandLine);
    ClearLine(&run.line);
    AddAscii(&run.line, "exit code ");
    AddNumber(&run.line, result);
    WriteLogLine(&run.log, &run.line);
    CloseRuntimeLog(&run.log);
    DestroyPackageReader(run.reader);
    FreeManifest(&run.manifest);
    FreeBlock(run.folder);
    FreeBlock(run.licence);
    FreeRuntimeOptions(&run.options);
    CloseShell(&run);
    return result;
}
