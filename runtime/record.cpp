// The record's text, both ways. The writer formats the record and reads its own text back
// before anything goes to disk, so that it never leaves a record its reader would refuse
// (a name with a line break in it cannot add a line). The reader checks the lines in their
// fixed order, each count against the text that is left, and then, through one
// open-addressing table, that no path, shortcut, key or value is listed twice and that no
// file stands where another entry has a folder.
#include "runtime/record.h"

#include "base/heap.h"
#include "runtime/lines.h"
#include "runtime/paths.h"
#include "runtime/text.h"
#include "runtime/whole_file.h"

namespace {

// The shortest line of each kind, so that a count can be checked against the text left.
const DWORD SHORTEST_FILE_LINE = 17;      // "file 0 00000000 a"
const DWORD SHORTEST_FOLDER_LINE = 8;     // "folder a"
const DWORD SHORTEST_SHORTCUT_LINE = 22;  // "shortcut desktop a.lnk"
const DWORD SHORTEST_KEY_LINE = 17;       // "registry HKLM 0 a"
const DWORD SHORTEST_VALUE_LINE = 7;      // "value a"
const DWORD KEY_PART_LIMIT = 255;
const DWORD KEY_PATH_LIMIT = 1024;
const DWORD VALUE_NAME_LIMIT = 16383;

// ---- the uniqueness table

// What one name of the record is, for the duplicate checks: its kind and its owner (the
// place of a shortcut, the root of a key, the key of a value) keep names of different
// kinds apart; files and folders share one kind, since one path cannot be both.
struct Name {
    DWORD kind;
    LPCWSTR text;
    DWORD length;
    bool isFile;
};

enum NameKind { NAME_PATH, NAME_SHORTCUT, NAME_KEY = NAME_SHORTCUT + 2, NAME_VALUE = NAME_KEY + 2 };

struct NameTable {
    Name* names;
    DWORD count;
    DWORD* slots;  // index + 1 into names, 0 for free
    DWORD mask;
};

WCHAR Fold(WCHAR unit) {
    return unit >= 'a' && unit <= 'z' ? static_cast<WCHAR>(unit - 32) : unit;
}

DWORD HashName(DWORD kind, LPCWSTR text, DWORD length) {
    DWORD hash = 2166136261u ^ kind;
    for (DWORD i = 0; i < length; ++i) {
        hash = (hash ^ Fold(text[i])) * 16777619u;
    }
    return hash;
}

bool MakeNameTable(NameTable* table, DWORD capacity) {
    DWORD size = 2;
    while (size < capacity * 2) {
        size *= 2;
    }
    table->names = static_cast<Name*>(AllocZeroed((capacity + 1) * sizeof(Name)));
    table->slots = static_cast<DWORD*>(AllocZeroed(size * sizeof(DWORD)));
    table->count = 0;
    table->mask = size - 1;
    return table->names != nullptr && table->slots != nullptr;
}

void FreeNameTable(NameTable* table) {
    FreeBlock(table->names);
    FreeBlock(table->slots);
    table->names = nullptr;
    table->slots = nullptr;
}

const Name* FindName(const NameTable& table, DWORD kind, LPCWSTR text, DWORD length) {
    for (DWORD slot = HashName(kind, text, length) & table.mask;; slot = (slot + 1) & table.mask) {
        DWORD entry = table.slots[slot];
        if (entry == 0) {
            return nullptr;
        }
        const Name& name = table.names[entry - 1];
        if (name.kind == kind && EqualNoCase(name.text, name.length, text, length)) {
            return &name;
        }
    }
}

// False when the name is in the table already.
bool AddName(NameTable* table, DWORD kind, LPCWSTR text, bool isFile) {
    DWORD length = WideLength(text);
    if (FindName(*table, kind, text, length) != nullptr) {
        return false;
    }
    DWORD slot = HashName(kind, text, length) & table->mask;
    while (table->slots[slot] != 0) {
        slot = (slot + 1) & table->mask;
    }
    table->names[table->count] = {kind, text, length, isFile};
    table->slots[slot] = ++table->count;
    return true;
}

// False when a folder part of path is one of the record's files.
bool NoFileAbove(const NameTable& table, LPCWSTR path) {
    for (DWORD at = 0; path[at] != 0; ++at) {
        if (path[at] == '\\') {
            const Name* name = FindName(table, NAME_PATH, path, at);
            if (name != nullptr && name->isFile) {
                return false;
            }
        }
    }
    return true;
}

DWORD CheckNames(const Record* record) {
    ULONGLONG capacity = static_cast<ULONGLONG>(record->fileCount) + record->folderCount + record->shortcutCount +
                         record->registryKeyCount;
    for (DWORD k = 0; k < record->registryKeyCount; ++k) {
        capacity += record->registryKeys[k].valueCount;
    }
    if (capacity > RECORD_SIZE_LIMIT) {
        return ERROR_INVALID_DATA;
    }
    NameTable table = {};
    DWORD result = MakeNameTable(&table, static_cast<DWORD>(capacity)) ? 0 : ERROR_NOT_ENOUGH_MEMORY;
    for (DWORD i = 0; result == 0 && i < record->fileCount; ++i) {
        result = AddName(&table, NAME_PATH, record->files[i].path, true) ? 0 : ERROR_INVALID_DATA;
    }
    for (DWORD i = 0; result == 0 && i < record->folderCount; ++i) {
        result = AddName(&table, NAME_PATH, record->folders[i], false) ? 0 : ERROR_INVALID_DATA;
    }
    for (DWORD i = 0; result == 0 && i < record->fileCount; ++i) {
        result = NoFileAbove(table, record->files[i].path) ? 0 : ERROR_INVALID_DATA;
    }
    for (DWORD i = 0; result == 0 && i < record->folderCount; ++i) {
        result = NoFileAbove(table, record->folders[i]) ? 0 : ERROR_INVALID_DATA;
    }
    for (DWORD i = 0; result == 0 && i < record->shortcutCount; ++i) {
        const RecordShortcut& shortcut = record->shortcuts[i];
        result = AddName(&table, NAME_SHORTCUT + shortcut.place, shortcut.path, false) ? 0 : ERROR_INVALID_DATA;
    }
    for (DWORD k = 0; result == 0 && k < record->registryKeyCount; ++k) {
        const RecordRegistryKey& key = record->registryKeys[k];
        result = AddName(&table, NAME_KEY + key.root, key.path, false) ? 0 : ERROR_INVALID_DATA;
        for (DWORD v = 0; result == 0 && v < key.valueCount; ++v) {
            result = AddName(&table, NAME_VALUE + k, key.values[v], false) ? 0 : ERROR_INVALID_DATA;
        }
    }
    FreeNameTable(&table);
    return result;
}

// ---- the field checks

bool EndsWithLink(LPCWSTR path, DWORD length) {
    static const WCHAR SUFFIX[] = WIDE(".lnk");
    return length > 4 && EqualNoCase(path + length - 4, 4, SUFFIX, 4);
}

bool IsKeyPath(LPCWSTR path, DWORD length) {
    if (length == 0 || length > KEY_PATH_LIMIT || !IsPlainTextValue(path, length)) {
        return false;
    }
    DWORD begin = 0;
    for (DWORD i = 0; i <= length; ++i) {
        if (i == length || path[i] == '\\') {
            if (i == begin || i - begin > KEY_PART_LIMIT) {
                return false;
            }
            begin = i + 1;
        }
    }
    return true;
}

bool IsValueName(LPCWSTR name, DWORD length) {
    return length <= VALUE_NAME_LIMIT && IsPlainTextValue(name, length);
}

// ---- the reader

// The count after "key ", at most what the text left can hold in lines of at least
// shortest units each.
bool ReadCount(TextLines* lines, const char* key, DWORD shortest, DWORD* count) {
    DWORD length = 0;
    DWORD rest = 0;
    LPWSTR line = NextTextLine(lines, &length);
    LPWSTR value = line != nullptr ? TextAfterKey(line, length, key, &rest) : nullptr;
    ULONGLONG number = 0;
    if (value == nullptr || !IsWholeDecimal(value, rest, &number) ||
        number > static_cast<ULONGLONG>(lines->end - lines->at) / shortest) {
        return false;
    }
    *count = static_cast<DWORD>(number);
    return true;
}

// The value of the next line, which must be "key VALUE".
LPWSTR ReadValueLine(TextLines* lines, const char* key, DWORD* rest) {
    DWORD length = 0;
    LPWSTR line = NextTextLine(lines, &length);
    return line != nullptr ? TextAfterKey(line, length, key, rest) : nullptr;
}

template <typename Item>
bool AllocItems(Item** items, DWORD count) {
    *items = static_cast<Item*>(AllocZeroed((count + 1) * sizeof(Item)));
    return *items != nullptr;
}

bool ParseFileLine(LPWSTR value, DWORD rest, RecordFile* file) {
    LPCWSTR at = value;
    LPCWSTR end = value + rest;
    if (!ReadDecimalAt(&at, end, &file->size) || !ExpectUnitAt(&at, end, ' ') || !ReadHex8At(&at, end, &file->crc) ||
        !ExpectUnitAt(&at, end, ' ') || !IsSafeRelativePath(at, static_cast<DWORD>(end - at))) {
        return false;
    }
    file->path = at;
    return true;
}

// "WORD REST": the text after one of the two words and a blank; *which says which.
LPWSTR AfterEitherWord(LPWSTR value, DWORD rest, const char* first, const char* second, int* which, DWORD* after) {
    LPWSTR text = TextAfterKey(value, rest, first, after);
    *which = 0;
    if (text == nullptr) {
        text = TextAfterKey(value, rest, second, after);
        *which = 1;
    }
    return text;
}

DWORD ParseHead(Record* record, TextLines* lines) {
    DWORD length = 0;
    DWORD rest = 0;
    LPWSTR line = NextTextLine(lines, &length);
    if (line == nullptr || !IsLineOf(line, length, "QEL-RECORD 1")) {
        return ERROR_INVALID_DATA;
    }
    LPWSTR value = ReadValueLine(lines, "product-id", &rest);
    if (value == nullptr || !IsGuidText(value, rest)) {
        return ERROR_INVALID_DATA;
    }
    record->productId = value;
    if ((value = ReadValueLine(lines, "product-name", &rest)) == nullptr || !IsPlainTextValue(value, rest)) {
        return ERROR_INVALID_DATA;
    }
    record->productName = value;
    if ((value = ReadValueLine(lines, "product-version", &rest)) == nullptr ||
        !ParseVersionValue(value, rest, record->productVersion)) {
        return ERROR_INVALID_DATA;
    }
    // "publisher" alone says there is none.
    if ((line = NextTextLine(lines, &length)) == nullptr) {
        return ERROR_INVALID_DATA;
    }
    if (IsLineOf(line, length, "publisher")) {
        record->publisher = line + length;
    } else if ((value = TextAfterKey(line, length, "publisher", &rest)) != nullptr && IsPlainTextValue(value, rest)) {
        record->publisher = value;
    } else {
        return ERROR_INVALID_DATA;
    }
    if ((line = NextTextLine(lines, &length)) == nullptr) {
        return ERROR_INVALID_DATA;
    }
    if (IsLineOf(line, length, "scope machine")) {
        record->scope = SCOPE_MACHINE;
    } else if (IsLineOf(line, length, "scope user")) {
        record->scope = SCOPE_USER;
    } else {
        return ERROR_INVALID_DATA;
    }
    return 0;
}

DWORD ParseLists(Record* record, TextLines* lines) {
    DWORD rest = 0;
    LPWSTR value;
    if (!ReadCount(lines, "file-count", SHORTEST_FILE_LINE, &record->fileCount)) {
        return ERROR_INVALID_DATA;
    }
    if (!AllocItems(&record->files, record->fileCount)) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    for (DWORD i = 0; i < record->fileCount; ++i) {
        if ((value = ReadValueLine(lines, "file", &rest)) == nullptr || !ParseFileLine(value, rest, &record->files[i])) {
            return ERROR_INVALID_DATA;
        }
    }
    if (!ReadCount(lines, "folder-count", SHORTEST_FOLDER_LINE, &record->folderCount)) {
        return ERROR_INVALID_DATA;
    }
    if (!AllocItems(&record->folders, record->folderCount)) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    for (DWORD i = 0; i < record->folderCount; ++i) {
        if ((value = ReadValueLine(lines, "folder", &rest)) == nullptr || !IsSafeRelativePath(value, rest)) {
            return ERROR_INVALID_DATA;
        }
        record->folders[i] = value;
    }
    if (!ReadCount(lines, "shortcut-count", SHORTEST_SHORTCUT_LINE, &record->shortcutCount)) {
        return ERROR_INVALID_DATA;
    }
    if (!AllocItems(&record->shortcuts, record->shortcutCount)) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    for (DWORD i = 0; i < record->shortcutCount; ++i) {
        int which = 0;
        DWORD after = 0;
        LPWSTR path = (value = ReadValueLine(lines, "shortcut", &rest)) == nullptr
                          ? nullptr
                          : AfterEitherWord(value, rest, "programs", "desktop", &which, &after);
        if (path == nullptr || !IsSafeRelativePath(path, after) || !EndsWithLink(path, after)) {
            return ERROR_INVALID_DATA;
        }
        record->shortcuts[i].place = which == 0 ? SHORTCUT_PROGRAMS : SHORTCUT_DESKTOP;
        record->shortcuts[i].path = path;
    }
    if (!ReadCount(lines, "registry-count", SHORTEST_KEY_LINE, &record->registryKeyCount)) {
        return ERROR_INVALID_DATA;
    }
    if (!AllocItems(&record->registryKeys, record->registryKeyCount)) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    for (DWORD k = 0; k < record->registryKeyCount; ++k) {
        RecordRegistryKey& key = record->registryKeys[k];
        int which = 0;
        DWORD after = 0;
        LPWSTR text = (value = ReadValueLine(lines, "registry", &rest)) == nullptr
                          ? nullptr
                          : AfterEitherWord(value, rest, "HKLM", "HKCU", &which, &after);
        ULONGLONG count = 0;
        LPCWSTR at = text;
        LPCWSTR end = text + after;
        if (text == nullptr || !ReadDecimalAt(&at, end, &count) || !ExpectUnitAt(&at, end, ' ') ||
            !IsKeyPath(at, static_cast<DWORD>(end - at)) ||
            count > static_cast<ULONGLONG>(lines->end - lines->at) / SHORTEST_VALUE_LINE) {
            return ERROR_INVALID_DATA;
        }
        key.root = which == 0 ? REGISTRY_MACHINE : REGISTRY_USER;
        key.path = at;
        key.valueCount = static_cast<DWORD>(count);
        if (!AllocItems(&key.values, key.valueCount)) {
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        for (DWORD v = 0; v < key.valueCount; ++v) {
            if ((value = ReadValueLine(lines, "value", &rest)) == nullptr || !IsValueName(value, rest)) {
                return ERROR_INVALID_DATA;
            }
            key.values[v] = value;
        }
    }
    return lines->at == lines->end ? 0 : ERROR_INVALID_DATA;
}

// ---- the writer's text

// UTF-8 output that counts when data is null and fills it otherwise.
struct Out {
    BYTE* data;
    ULONGLONG size;
};

void PutAscii(Out* out, const char* text) {
    for (DWORD i = 0; text[i] != 0; ++i) {
        if (out->data != nullptr) {
            out->data[out->size] = static_cast<BYTE>(text[i]);
        }
        ++out->size;
    }
}

void PutWide(Out* out, LPCWSTR text) {
    DWORD units = WideLength(text);
    out->size += WideToUtf8(text, units, out->data != nullptr ? out->data + out->size : nullptr);
}

void PutDecimal(Out* out, ULONGLONG value) {
    char text[21];
    FormatDecimal(value, text);
    PutAscii(out, text);
}

void PutHex8(Out* out, DWORD value) {
    char text[9];
    FormatHex8(value, text);
    PutAscii(out, text);
}

void PutLine(Out* out, const char* key, LPCWSTR value) {
    PutAscii(out, key);
    PutAscii(out, " ");
    PutWide(out, value);
    PutAscii(out, "\n");
}

void PutRecord(Out* out, const Record* record) {
    PutAscii(out, "QEL-RECORD 1\n");
    PutLine(out, "product-id", record->productId);
    PutLine(out, "product-name", record->productName);
    PutAscii(out, "product-version ");
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            PutAscii(out, ".");
        }
        PutDecimal(out, record->productVersion[i]);
    }
    PutAscii(out, "\n");
    if (record->publisher == nullptr || record->publisher[0] == 0) {
        PutAscii(out, "publisher\n");
    } else {
        PutLine(out, "publisher", record->publisher);
    }
    PutAscii(out, record->scope == SCOPE_USER ? "scope user\n" : "scope machine\n");
    PutAscii(out, "file-count ");
    PutDecimal(out, record->fileCount);
    PutAscii(out, "\n");
    for (DWORD i = 0; i < record->fileCount; ++i) {
        PutAscii(out, "file ");
        PutDecimal(out, record->files[i].size);
        PutAscii(out, " ");
        PutHex8(out, record->files[i].crc);
        PutAscii(out, " ");
        PutWide(out, record->files[i].path);
        PutAscii(out, "\n");
    }
    PutAscii(out, "folder-count ");
    PutDecimal(out, record->folderCount);
    PutAscii(out, "\n");
    for (DWORD i = 0; i < record->folderCount; ++i) {
        PutLine(out, "folder", record->folders[i]);
    }
    PutAscii(out, "shortcut-count ");
    PutDecimal(out, record->shortcutCount);
    PutAscii(out, "\n");
    for (DWORD i = 0; i < record->shortcutCount; ++i) {
        PutLine(out, record->shortcuts[i].place == SHORTCUT_DESKTOP ? "shortcut desktop" : "shortcut programs",
                record->shortcuts[i].path);
    }
    PutAscii(out, "registry-count ");
    PutDecimal(out, record->registryKeyCount);
    PutAscii(out, "\n");
    for (DWORD k = 0; k < record->registryKeyCount; ++k) {
        const RecordRegistryKey& key = record->registryKeys[k];
        PutAscii(out, key.root == REGISTRY_USER ? "registry HKCU " : "registry HKLM ");
        PutDecimal(out, key.valueCount);
        PutLine(out, "", key.path);
        for (DWORD v = 0; v < key.valueCount; ++v) {
            PutLine(out, "value", key.values[v]);
        }
    }
}

// Whether every pointer and enumeration the formatter follows is there and in range.
bool IsComplete(const Record* record) {
    if (record->productId == nullptr || record->productName == nullptr ||
        (record->scope != SCOPE_MACHINE && record->scope != SCOPE_USER) ||
        (record->fileCount != 0 && record->files == nullptr) || (record->folderCount != 0 && record->folders == nullptr) ||
        (record->shortcutCount != 0 && record->shortcuts == nullptr) ||
        (record->registryKeyCount != 0 && record->registryKeys == nullptr)) {
        return false;
    }
    for (DWORD i = 0; i < record->fileCount; ++i) {
        if (record->files[i].path == nullptr) {
            return false;
        }
    }
    for (DWORD i = 0; i < record->folderCount; ++i) {
        if (record->folders[i] == nullptr) {
            return false;
        }
    }
    for (DWORD i = 0; i < record->shortcutCount; ++i) {
        const RecordShortcut& shortcut = record->shortcuts[i];
        if (shortcut.path == nullptr || (shortcut.place != SHORTCUT_PROGRAMS && shortcut.place != SHORTCUT_DESKTOP)) {
            return false;
        }
    }
    for (DWORD k = 0; k < record->registryKeyCount; ++k) {
        const RecordRegistryKey& key = record->registryKeys[k];
        if (key.path == nullptr || (key.root != REGISTRY_MACHINE && key.root != REGISTRY_USER) ||
            (key.valueCount != 0 && key.values == nullptr)) {
            return false;
        }
        for (DWORD v = 0; v < key.valueCount; ++v) {
            if (key.values[v] == nullptr) {
                return false;
            }
        }
    }
    return true;
}

// ---- files

// path + ".new" in a new block, or null.
LPWSTR NewFilePath(LPCWSTR path) {
    static const WCHAR SUFFIX[] = WIDE(".new");
    DWORD length = WideLength(path);
    LPWSTR joined = static_cast<LPWSTR>(AllocZeroed((length + 5) * sizeof(WCHAR)));
    if (joined != nullptr) {
        for (DWORD i = 0; i < length; ++i) {
            joined[i] = path[i];
        }
        for (DWORD i = 0; i < 4; ++i) {
            joined[length + i] = SUFFIX[i];
        }
    }
    return joined;
}

DWORD LastErrorOr(DWORD fallback) {
    DWORD error = GetLastError();
    return error != 0 ? error : fallback;
}

}  // namespace

DWORD ParseRecord(const BYTE* bytes, DWORD size, Record* record) {
    Record empty = {};
    *record = empty;
    if (bytes == nullptr || size == 0 || size > RECORD_SIZE_LIMIT) {
        return ERROR_INVALID_DATA;
    }
    DWORD units = 0;
    if (!Utf8ToWide(bytes, size, nullptr, &units)) {
        return ERROR_INVALID_DATA;
    }
    record->text = static_cast<LPWSTR>(AllocZeroed((units + 1) * sizeof(WCHAR)));
    if (record->text == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    Utf8ToWide(bytes, size, record->text, &units);
    TextLines lines = {record->text, record->text + units};
    DWORD result = ParseHead(record, &lines);
    if (result == 0) {
        result = ParseLists(record, &lines);
    }
    if (result == 0) {
        result = CheckNames(record);
    }
    if (result != 0) {
        FreeRecord(record);
    }
    return result;
}

void FreeRecord(Record* record) {
    FreeBlock(record->files);
    FreeBlock(record->folders);
    FreeBlock(record->shortcuts);
    for (DWORD k = 0; record->registryKeys != nullptr && k < record->registryKeyCount; ++k) {
        FreeBlock(record->registryKeys[k].values);
    }
    FreeBlock(record->registryKeys);
    FreeBlock(record->text);
    Record empty = {};
    *record = empty;
}

DWORD ReadRecord(LPCWSTR path, Record* record) {
    Record empty = {};
    *record = empty;
    BYTE* bytes = nullptr;
    DWORD size = 0;
    DWORD result = ReadWholeFile(path, RECORD_SIZE_LIMIT, &bytes, &size);
    if (result == 0 && size == 0) {
        result = ERROR_INVALID_DATA;
    }
    if (result == 0) {
        result = ParseRecord(bytes, size, record);
    }
    FreeBlock(bytes);
    return result;
}

DWORD FormatRecord(const Record* record, BYTE** bytes, DWORD* size) {
    *bytes = nullptr;
    *size = 0;
    if (!IsComplete(record)) {
        return ERROR_INVALID_DATA;
    }
    Out counted = {nullptr, 0};
    PutRecord(&counted, record);
    if (counted.size > RECORD_SIZE_LIMIT) {
        return ERROR_INVALID_DATA;
    }
    Out out = {static_cast<BYTE*>(AllocZeroed(static_cast<DWORD>(counted.size) + 1)), 0};
    if (out.data == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    PutRecord(&out, record);
    Record check;
    DWORD result = ParseRecord(out.data, static_cast<DWORD>(out.size), &check);
    FreeRecord(&check);
    if (result != 0) {
        FreeBlock(out.data);
        return result;
    }
    *bytes = out.data;
    *size = static_cast<DWORD>(out.size);
    return 0;
}

DWORD WriteRecord(LPCWSTR path, const Record* record) {
    BYTE* bytes = nullptr;
    DWORD size = 0;
    DWORD result = FormatRecord(record, &bytes, &size);
    if (result != 0) {
        return result;
    }
    LPWSTR newPath = NewFilePath(path);
    if (newPath == nullptr) {
        FreeBlock(bytes);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    HANDLE file = CreateFileW(newPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        result = LastErrorOr(ERROR_ACCESS_DENIED);
    } else {
        result = WriteAll(file, bytes, size);
        // The text is on the disk before the name points at it, so a power cut leaves the
        // old record or the whole new one.
        if (result == 0 && !FlushFileBuffers(file)) {
            result = LastErrorOr(ERROR_WRITE_FAULT);
        }
        if (!CloseHandle(file) && result == 0) {
            result = LastErrorOr(ERROR_WRITE_FAULT);
        }
        if (result == 0 && !MoveFileExW(newPath, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            result = LastErrorOr(ERROR_ACCESS_DENIED);
        }
        if (result != 0) {
            DeleteFileW(newPath);
        }
    }
    FreeBlock(newPath);
    FreeBlock(bytes);
    return result;
}
