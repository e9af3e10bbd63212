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
#include "runtime/report.h"
#include "runtime/text.h"
#include "runtime/window.h"
#include "runtime/window_flow.h"

namespace {

const char ARCHIVE_SECTION[] = ".qelarch";
struct Run {
    RuntimeOptions options;
    RuntimeLog log;
    PackageReader* reader;
    Manifest manifest;
    LPWSTR folder;
    ReportLine line;
    const SetupWindowCalls* window;  // null: message boxes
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

DWORD OpenArchive(Run* run) {
    DWORD offset = 0;
    if (FindImageSection(ARCHIVE_SECTION, &offset) != SECTION_FOUND) {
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
    if (result == 0) {
        result = ParseManifest(bytes, size, &run->manifest);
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

// A full path: a drive and a separator, two separators (a share), or a rooted one.
bool IsFullPath(LPCWSTR path) {
    bool separator0 = path[0] == '\\' || path[0] == '/';
    bool drive = ((path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z') && path[1] == ':' &&
                 (path[2] == '\\' || path[2] == '/');
    return separator0 || drive;
}

// The installation folder: /DIR, else the manifest's, with %NAME% expanded.
DWORD ChooseFolder(Run* run) {
    LPCWSTR chosen = run->options.folder != nullptr ? run->options.folder : run->manifest.installDir;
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

bool AskInUse(void* context, LPCWSTR path) {
    ReportLine file;
    ClearLine(&file);
    AddPath(&file, path);
    ReportLine holders;
    ClearLine(&holders);
    AddHolders(&holders, path);
    ReportLine line;
    ClearLine(&line);
    AddText(&line, TEXT_ASK_IN_USE, file.text, holders.text);
    return Ask(static_cast<Run*>(context), &line);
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
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            AddAscii(&run->line, ".");
        }
        AddNumber(&run->line, run->manifest.productVersion[i]);
    }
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
    InstallArchive(run->reader, &run->manifest, folder, &run->log, run->options.silent ? nullptr : &questions,
                   &outcome);
    FreeBlock(folder);
    ClearLine(&run->line);
    if (outcome.result == ERROR_INSTALL_ALREADY_RUNNING) {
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
        AddAscii(&run->line, " bytes.");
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
    return outcome.result;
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

// The window's run: the licence and the folder from the first pages (the folder asked
// again while it is refused), then the installation with its progress, and the outcome
// on the last page.
DWORD InstallWithWindow(Run* run) {
    ReportLine version;
    ClearLine(&version);
    for (int i = 0; i < 4; ++i) {
        AddAscii(&version, i > 0 ? "." : "");
        AddNumber(&version, run->manifest.productVersion[i]);
    }
    ReportLine versionLine;
    ClearLine(&versionLine);
    AddText(&versionLine, TEXT_WINDOW_VERSION, version.text);
    ReportLine prompt;
    ClearLine(&prompt);
    AddText(&prompt, TEXT_FOLDER_PROMPT, run->manifest.productName);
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
            result = Install(run);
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
    result = OpenArchive(run);
    if (result != 0) {
        ReportLine error;
        ClearLine(&error);
        AddError(&error, result);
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

DWORD RunStandardRuntime(LPCWSTR commandLine, const SetupWindowCalls* window) {
    Run run = {};
    run.window = window;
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
    return result;
}
