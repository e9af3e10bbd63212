// The paths of the old record and of the new manifest meet in small open-addressing tables
// of (text, length) keyed without A-Z case, as the manifest's own duplicate check compares.
#include "runtime/upgrade.h"

#include "base/heap.h"
#include "runtime/text.h"
#include "runtime/transaction.h"
#include "runtime/uninstaller_image.h"

namespace {

struct PathKey {
    LPCWSTR text;
    DWORD length;
};

// An open-addressing set of paths, twice the room asked for, a power of two.
struct PathSet {
    PathKey* slots;
    DWORD mask;
};

DWORD HashPath(LPCWSTR text, DWORD length) {
    DWORD hash = 2166136261u;
    for (DWORD i = 0; i < length; ++i) {
        WCHAR unit = text[i] >= 'a' && text[i] <= 'z' ? static_cast<WCHAR>(text[i] - 32) : text[i];
        hash = (hash ^ unit) * 16777619u;
    }
    return hash;
}

bool MakeSet(PathSet* set, DWORD count) {
    DWORD size = 4;
    while (size < count * 2) {
        size *= 2;
    }
    set->slots = static_cast<PathKey*>(AllocZeroed(size * sizeof(PathKey)));
    set->mask = size - 1;
    return set->slots != nullptr;
}

void FreeSet(PathSet* set) {
    FreeBlock(set->slots);
    set->slots = nullptr;
}

// True when the path is in the set; with add, puts it there when it is not.
bool InSet(PathSet* set, LPCWSTR text, DWORD length, bool add) {
    DWORD slot = HashPath(text, length) & set->mask;
    for (; set->slots[slot].text != nullptr; slot = (slot + 1) & set->mask) {
        const PathKey& key = set->slots[slot];
        if (EqualNoCase(key.text, key.length, text, length)) {
            return true;
        }
    }
    if (add) {
        set->slots[slot].text = text;
        set->slots[slot].length = length;
    }
    return false;
}

void AddVersion(ReportLine* line, const WORD* version) {
    for (int i = 0; i < 4; ++i) {
        AddAscii(line, i > 0 ? "." : "");
        AddNumber(line, version[i]);
    }
}

bool IsRuntimeName(LPCWSTR path) {
    DWORD length = WideLength(path);
    return EqualNoCase(path, length, RECORD_FILE_NAME, WideLength(RECORD_FILE_NAME)) ||
           EqualNoCase(path, length, RECORD_NEW_FILE_NAME, WideLength(RECORD_NEW_FILE_NAME)) ||
           EqualNoCase(path, length, UNINSTALLER_FILE_NAME, WideLength(UNINSTALLER_FILE_NAME));
}

DWORD Locked(void* context, Transaction* t) {
    ProductInstall* product = static_cast<ProductInstall*>(context);
    const Manifest* manifest = product->manifest;
    for (DWORD i = 0; i < manifest->fileCount; ++i) {
        if (IsRuntimeName(manifest->files[i].path)) {
            WriteLogPath(product->log, "the archive holds a file under a name of the setup's own: ", manifest->files[i].path);
            return ERROR_INVALID_DATA;
        }
    }
    DWORD result = ReadRecord(FolderPath(t, RECORD_FILE_NAME, WideLength(RECORD_FILE_NAME)), &product->old);
    if (result == ERROR_FILE_NOT_FOUND || result == ERROR_PATH_NOT_FOUND) {
        return 0;
    }
    if (result == ERROR_INVALID_DATA) {
        // Nothing in a damaged record is trusted: the run installs as into a folder without one.
        WriteLogPath(product->log, "the install record is damaged and is replaced: ", FolderPath(t, RECORD_FILE_NAME,
                                                                                           WideLength(RECORD_FILE_NAME)));
        return 0;
    }
    if (result != 0) {
        return result;
    }
    product->hadRecord = true;
    const Record& old = product->old;
    ReportLine line;
    ClearLine(&line);
    if (!EqualNoCase(old.productId, WideLength(old.productId), manifest->product.productId,
                     WideLength(manifest->product.productId))) {
        AddAscii(&line, "the folder holds another product, ");
        AddWide(&line, old.productName);
        WriteLogLine(product->log, &line);
        return ERROR_ALREADY_EXISTS;
    }
    int order = CompareVersions(manifest->productVersion, old.productVersion);
    AddAscii(&line, order > 0 ? "upgrading " : order == 0 ? "repairing " : "downgrading ");
    AddWide(&line, old.productName);
    AddAscii(&line, " ");
    AddVersion(&line, old.productVersion);
    if (order < 0 && !product->allowDowngrade) {
        ClearLine(&line);
        AddAscii(&line, "a newer version is installed: ");
        AddVersion(&line, old.productVersion);
        WriteLogLine(product->log, &line);
        return ERROR_PRODUCT_VERSION;
    }
    WriteLogLine(product->log, &line);
    return 0;
}

DWORD NoteAside(Transaction* t, LPCWSTR path, DWORD length, DWORD* number) {
    *number = NextRunFileNumber(t);
    return NoteChange(t, JOURNAL_ASIDE, *number, path, length);
}

bool IsPlainFile(LPCWSTR path) {
    DWORD attributes = GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES &&
           !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
}

// The files of the old record that the new manifest does not have, and the old record, are
// journalled and moved aside; the new record is journalled as new.
DWORD MoveOldAside(ProductInstall* product, Transaction* t, PathSet* newFiles, DWORD* numbers) {
    const Record& old = product->old;
    DWORD result = 0;
    for (DWORD i = 0; result == 0 && i < old.fileCount; ++i) {
        LPCWSTR path = old.files[i].path;
        DWORD length = WideLength(path);
        if (InSet(newFiles, path, length, false)) {
            continue;
        }
        LPCWSTR full = FolderPath(t, path, length);
        if (!IsPlainFile(full)) {
            if (GetFileAttributesW(full) != INVALID_FILE_ATTRIBUTES) {
                WriteLogPath(product->log, "left, since it is no longer a file of the old version: ", full);
            }
            continue;
        }
        result = NoteAside(t, path, length, &numbers[i]);
    }
    DWORD recordLength = WideLength(RECORD_FILE_NAME);
    if (result == 0 && GetFileAttributesW(FolderPath(t, RECORD_FILE_NAME, recordLength)) != INVALID_FILE_ATTRIBUTES) {
        result = NoteAside(t, RECORD_FILE_NAME, recordLength, &numbers[old.fileCount]);
    }
    if (result == 0) {
        result = NoteChange(t, JOURNAL_NEW, 0, RECORD_NEW_FILE_NAME, WideLength(RECORD_NEW_FILE_NAME));
    }
    if (result == 0) {
        result = NoteChange(t, JOURNAL_NEW, 0, RECORD_FILE_NAME, recordLength);
    }
    if (result == 0) {
        result = WriteJournal(t, true);
    }
    for (DWORD i = 0; result == 0 && i <= old.fileCount; ++i) {
        if (numbers[i] == 0) {
            continue;
        }
        LPCWSTR path = i < old.fileCount ? old.files[i].path : RECORD_FILE_NAME;
        LPCWSTR full = FolderPath(t, path, WideLength(path));
        if (!MoveFileExW(full, RunFilePath(t, 'a', numbers[i], true), 0)) {
            result = GetLastError();
            WriteLogPath(product->log, "could not remove ", full);
        } else if (i < old.fileCount) {
            ++product->removedFiles;
            WriteLogPath(product->log, "removed (no longer part of the product) ", full);
        }
    }
    return result;
}

// The uninstaller of this version replaces the one there: the old one moved aside, the new
// one journalled as new, then written.
DWORD PlaceUninstaller(ProductInstall* product, Transaction* t) {
    if (product->installerPath == nullptr) {
        return 0;
    }
    DWORD length = WideLength(UNINSTALLER_FILE_NAME);
    DWORD number = 0;
    DWORD result = 0;
    if (GetFileAttributesW(FolderPath(t, UNINSTALLER_FILE_NAME, length)) != INVALID_FILE_ATTRIBUTES) {
        result = NoteAside(t, UNINSTALLER_FILE_NAME, length, &number);
    }
    if (result == 0) {
        result = NoteChange(t, JOURNAL_NEW, 0, UNINSTALLER_FILE_NAME, length);
    }
    if (result == 0) {
        result = WriteJournal(t, true);
    }
    if (result == 0 && number != 0 &&
        !MoveFileExW(FolderPath(t, UNINSTALLER_FILE_NAME, length), RunFilePath(t, 'a', number, true), 0)) {
        result = GetLastError();
    }
    if (result == 0) {
        result = WriteUninstallerImage(product->installerPath, FolderPath(t, UNINSTALLER_FILE_NAME, length));
    }
    if (result == 0) {
        WriteLogPath(product->log, "wrote the uninstaller ", FolderPath(t, UNINSTALLER_FILE_NAME, length));
    }
    return result;
}

// The new record's folders: those of the old record that still hold a file of the new
// version, then those this run made, each once.
DWORD ChooseFolders(ProductInstall* product, Transaction* t) {
    const Manifest* manifest = product->manifest;
    const Record& old = product->old;
    DWORD parents = 0;
    for (DWORD i = 0; i < manifest->fileCount; ++i) {
        for (LPCWSTR at = manifest->files[i].path; *at != 0; ++at) {
            parents += *at == '\\' ? 1 : 0;
        }
    }
    PathSet needed = {};
    PathSet listed = {};
    product->keptFolders = static_cast<LPCWSTR*>(AllocZeroed((old.folderCount + t->count + 1) * sizeof(LPCWSTR)));
    product->oldFolderKept = static_cast<bool*>(AllocZeroed(old.folderCount + 1));
    DWORD result = 0;
    if (product->keptFolders == nullptr || product->oldFolderKept == nullptr || !MakeSet(&needed, parents) ||
        !MakeSet(&listed, old.folderCount + t->count)) {
        result = ERROR_NOT_ENOUGH_MEMORY;
    }
    for (DWORD i = 0; result == 0 && i < manifest->fileCount; ++i) {
        LPCWSTR path = manifest->files[i].path;
        for (DWORD at = 0; path[at] != 0; ++at) {
            if (path[at] == '\\') {
                InSet(&needed, path, at, true);
            }
        }
    }
    for (DWORD i = 0; result == 0 && i < old.folderCount; ++i) {
        DWORD length = WideLength(old.folders[i]);
        if (InSet(&needed, old.folders[i], length, false) && !InSet(&listed, old.folders[i], length, true)) {
            product->oldFolderKept[i] = true;
            product->keptFolders[product->keptFolderCount++] = old.folders[i];
        }
    }
    // The run's own folders: the journal points into manifest paths without a NUL, so the
    // record gets copies.
    product->copiedFrom = product->keptFolderCount;
    for (DWORD i = 0; result == 0 && i < t->count; ++i) {
        const JournalRecord& r = t->records[i];
        if (r.kind != JOURNAL_FOLDER || InSet(&listed, r.path, r.pathLength, false)) {
            continue;
        }
        LPWSTR copy = CopyWide(r.path, r.pathLength);
        if (copy == nullptr) {
            result = ERROR_NOT_ENOUGH_MEMORY;
            break;
        }
        InSet(&listed, copy, r.pathLength, true);
        product->keptFolders[product->keptFolderCount++] = copy;
    }
    FreeSet(&needed);
    FreeSet(&listed);
    return result;
}

DWORD WriteNewRecord(ProductInstall* product, Transaction* t) {
    const Manifest* manifest = product->manifest;
    Record record = {};
    record.productId = manifest->product.productId;
    record.productName = manifest->productName;
    for (int i = 0; i < 4; ++i) {
        record.productVersion[i] = manifest->productVersion[i];
    }
    record.publisher = manifest->product.publisher;
    record.scope = manifest->product.scope;
    record.fileCount = manifest->fileCount;
    record.files = static_cast<RecordFile*>(AllocZeroed((manifest->fileCount + 1) * sizeof(RecordFile)));
    if (record.files == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    for (DWORD i = 0; i < manifest->fileCount; ++i) {
        record.files[i].size = manifest->files[i].size;
        record.files[i].crc = manifest->files[i].crc;
        record.files[i].path = manifest->files[i].path;
    }
    record.folderCount = product->keptFolderCount;
    record.folders = product->keptFolders;
    const Registration& registration = product->registration;
    record.shortcutCount = registration.shortcutCount;
    record.shortcuts = registration.shortcuts;
    record.registryKeyCount = registration.wroteEntry ? 1 : 0;
    record.registryKeys = const_cast<RecordRegistryKey*>(&registration.key);
    DWORD result = WriteRecord(FolderPath(t, RECORD_FILE_NAME, WideLength(RECORD_FILE_NAME)), &record);
    FreeBlock(record.files);
    if (result == 0) {
        WriteLogPath(product->log, "wrote the install record ", FolderPath(t, RECORD_FILE_NAME, WideLength(RECORD_FILE_NAME)));
    }
    return result;
}

DWORD BeforeCommit(void* context, Transaction* t) {
    ProductInstall* product = static_cast<ProductInstall*>(context);
    const Manifest* manifest = product->manifest;
    PathSet newFiles = {};
    DWORD* numbers = static_cast<DWORD*>(AllocZeroed((product->old.fileCount + 1) * sizeof(DWORD)));
    DWORD result = numbers != nullptr && MakeSet(&newFiles, manifest->fileCount) ? 0 : ERROR_NOT_ENOUGH_MEMORY;
    for (DWORD i = 0; result == 0 && i < manifest->fileCount; ++i) {
        InSet(&newFiles, manifest->files[i].path, WideLength(manifest->files[i].path), true);
    }
    if (result == 0) {
        result = MoveOldAside(product, t, &newFiles, numbers);
    }
    if (result == 0) {
        result = PlaceUninstaller(product, t);
    }
    if (result == 0) {
        result = ChooseFolders(product, t);
    }
    if (result == 0) {
        Registration& registration = product->registration;
        registration.manifest = manifest;
        registration.folder = product->folder;
        registration.bytes = manifest->totalSize;
        registration.shell = product->shell;
        registration.log = product->log;
        result = RegisterProduct(t, &registration);
    }
    if (result == 0) {
        result = WriteNewRecord(product, t);
    }
    FreeSet(&newFiles);
    FreeBlock(numbers);
    return result;
}

// The old version's folders that the new one does not list go when they are empty, deepest
// first; one that holds the user's files stays, and is the user's from now on.
void Committed(void* context, Transaction* t) {
    ProductInstall* product = static_cast<ProductInstall*>(context);
    const Record& old = product->old;
    if (product->hadRecord) {
        Record kept = {};
        kept.shortcutCount = product->registration.shortcutCount;
        kept.shortcuts = product->registration.shortcuts;
        UnregisterShortcuts(&old, product->shell, product->log, &kept);
    }
    for (DWORD i = old.folderCount; i-- > 0;) {
        if (product->oldFolderKept[i]) {
            continue;
        }
        LPCWSTR full = FolderPath(t, old.folders[i], WideLength(old.folders[i]));
        if (RemoveDirectoryW(full)) {
            WriteLogPath(product->log, "removed folder ", full);
        } else if (GetLastError() == ERROR_DIR_NOT_EMPTY) {
            WriteLogPath(product->log, "left the folder, which holds files that are not the product's: ", full);
        }
    }
}

}  // namespace

int CompareVersions(const WORD* a, const WORD* b) {
    for (int i = 0; i < 4; ++i) {
        if (a[i] != b[i]) {
            return a[i] < b[i] ? -1 : 1;
        }
    }
    return 0;
}

bool FindInstalledVersion(LPCWSTR folder, LPCWSTR productId, WORD* version) {
    DWORD folderLength = WideLength(folder);
    DWORD nameLength = WideLength(RECORD_FILE_NAME);
    LPWSTR path = static_cast<LPWSTR>(AllocZeroed((folderLength + nameLength + 2) * sizeof(WCHAR)));
    if (path == nullptr) {
        return false;
    }
    DWORD at = 0;
    for (DWORD i = 0; i < folderLength; ++i) {
        path[at++] = folder[i];
    }
    if (at != 0 && path[at - 1] != '\\') {
        path[at++] = '\\';
    }
    for (DWORD i = 0; i < nameLength; ++i) {
        path[at++] = RECORD_FILE_NAME[i];
    }
    Record record = {};
    bool found = ReadRecord(path, &record) == 0 &&
                 EqualNoCase(record.productId, WideLength(record.productId), productId, WideLength(productId));
    if (found) {
        for (int i = 0; i < 4; ++i) {
            version[i] = record.productVersion[i];
        }
    }
    FreeRecord(&record);
    FreeBlock(path);
    return found;
}

void PrepareProductSteps(ProductInstall* product, LPCWSTR folder, InstallSteps* steps) {
    // Room for the old record's files, read now without the lock; a record that grew in the
    // meantime makes the run fail with 8 and be taken back, never half done.
    Record peek = {};
    DWORD folderLength = WideLength(folder);
    DWORD extra = 7 + 2 * product->manifest->product.shortcutCount;
    LPWSTR path = static_cast<LPWSTR>(AllocZeroed((folderLength + WideLength(RECORD_FILE_NAME) + 2) * sizeof(WCHAR)));
    if (path != nullptr) {
        DWORD at = 0;
        for (DWORD i = 0; i < folderLength; ++i) {
            path[at++] = folder[i];
        }
        path[at++] = '\\';
        for (DWORD i = 0; RECORD_FILE_NAME[i] != 0; ++i) {
            path[at++] = RECORD_FILE_NAME[i];
        }
        if (ReadRecord(path, &peek) == 0) {
            extra += peek.fileCount;
        }
        FreeRecord(&peek);
        FreeBlock(path);
    }
    steps->extraChanges = extra;
    steps->locked = Locked;
    steps->beforeCommit = BeforeCommit;
    steps->committed = Committed;
    steps->context = product;
}

void FreeProductInstall(ProductInstall* product) {
    for (DWORD i = product->copiedFrom; product->keptFolders != nullptr && i < product->keptFolderCount; ++i) {
        FreeBlock(const_cast<LPWSTR>(product->keptFolders[i]));
    }
    FreeBlock(product->keptFolders);
    FreeBlock(product->oldFolderKept);
    FreeRegistration(&product->registration);
    FreeRecord(&product->old);
    product->keptFolders = nullptr;
    product->oldFolderKept = nullptr;
    product->keptFolderCount = 0;
}
