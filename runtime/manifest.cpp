// Checks the manifest line by line in its fixed order; any deviation is damage. Duplicate
// ids and paths, and a file path that another path uses as a folder, are found through one
// open-addressing table of the file indices.
#include "runtime/manifest.h"

#include "base/bytes.h"
#include "base/heap.h"
#include "package/format.h"
#include "runtime/paths.h"
#include "runtime/text.h"

namespace {

// A cursor over the wide text; each line is cut at its '\n'.
struct Lines {
    LPWSTR at;
    LPWSTR end;
};

// The next line, NUL-terminated in place; null when the text ends without a '\n'.
LPWSTR NextLine(Lines* lines, DWORD* length) {
    LPWSTR begin = lines->at;
    for (LPWSTR at = begin; at < lines->end; ++at) {
        if (*at == '\n') {
            *at = 0;
            *length = static_cast<DWORD>(at - begin);
            lines->at = at + 1;
            return begin;
        }
    }
    return nullptr;
}

// The text after "key " in line, or null.
LPWSTR AfterKey(LPWSTR line, DWORD length, const char* key, DWORD* rest) {
    DWORD i = 0;
    for (; key[i] != 0; ++i) {
        if (i >= length || line[i] != static_cast<WCHAR>(key[i])) {
            return nullptr;
        }
    }
    if (i >= length || line[i] != ' ') {
        return nullptr;
    }
    *rest = length - i - 1;
    return line + i + 1;
}

// A decimal without sign or leading zero, up to the next blank or the end; advances text.
bool ReadDecimal(LPCWSTR* text, LPCWSTR end, ULONGLONG* value) {
    LPCWSTR at = *text;
    ULONGLONG result = 0;
    LPCWSTR begin = at;
    while (at < end && *at >= '0' && *at <= '9') {
        DWORD digit = static_cast<DWORD>(*at - '0');
        if (result > (~0ull - digit) / 10) {
            return false;
        }
        result = result * 10 + digit;
        ++at;
    }
    if (at == begin || (*begin == '0' && at - begin > 1)) {
        return false;
    }
    *value = result;
    *text = at;
    return true;
}

// Exactly eight upper-case hexadecimal digits.
bool ReadHex8(LPCWSTR* text, LPCWSTR end, DWORD* value) {
    if (end - *text < 8) {
        return false;
    }
    DWORD result = 0;
    for (int i = 0; i < 8; ++i) {
        WCHAR unit = (*text)[i];
        DWORD digit;
        if (unit >= '0' && unit <= '9') {
            digit = unit - '0';
        } else if (unit >= 'A' && unit <= 'F') {
            digit = unit - 'A' + 10;
        } else {
            return false;
        }
        result = (result << 4) | digit;
    }
    *value = result;
    *text += 8;
    return true;
}

bool Expect(LPCWSTR* text, LPCWSTR end, WCHAR unit) {
    if (*text >= end || **text != unit) {
        return false;
    }
    ++*text;
    return true;
}

bool IsPlainText(LPCWSTR text, DWORD length) {
    if (length == 0) {
        return false;
    }
    for (DWORD i = 0; i < length; ++i) {
        if (text[i] < 0x20 || text[i] == 0x7F) {
            return false;
        }
    }
    return true;
}

bool ParseVersion(LPCWSTR text, DWORD length, WORD* parts) {
    LPCWSTR at = text;
    LPCWSTR end = text + length;
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && !Expect(&at, end, '.')) {
            return false;
        }
        ULONGLONG value = 0;
        if (!ReadDecimal(&at, end, &value) || value > 0xFFFF) {
            return false;
        }
        parts[part] = static_cast<WORD>(value);
    }
    return at == end;
}

WCHAR Fold(WCHAR unit) {
    return unit >= 'a' && unit <= 'z' ? static_cast<WCHAR>(unit - 32) : unit;
}

DWORD HashPath(LPCWSTR path, DWORD length) {
    DWORD hash = 2166136261u;
    for (DWORD i = 0; i < length; ++i) {
        hash = (hash ^ Fold(path[i])) * 16777619u;
    }
    return hash;
}

DWORD HashId(const ManifestFile& file) {
    return (file.idLow * 2654435761u) ^ (file.idHigh * 40503u);
}

// An open-addressing table of file indices + 1 (0: free), twice the count, a power of two.
struct IndexTable {
    DWORD* slots;
    DWORD mask;
};

bool MakeTable(IndexTable* table, DWORD count) {
    DWORD size = 2;
    while (size < count * 2) {
        size *= 2;
    }
    table->slots = static_cast<DWORD*>(AllocZeroed(size * sizeof(DWORD)));
    table->mask = size - 1;
    return table->slots != nullptr;
}

// Finds the path of length units among the files in the table; UINT max when absent.
DWORD FindPath(const IndexTable& table, const ManifestFile* files, LPCWSTR path, DWORD length) {
    for (DWORD slot = HashPath(path, length) & table.mask;; slot = (slot + 1) & table.mask) {
        DWORD entry = table.slots[slot];
        if (entry == 0) {
            return 0xFFFFFFFFu;
        }
        LPCWSTR other = files[entry - 1].path;
        if (EqualNoCase(other, WideLength(other), path, length)) {
            return entry - 1;
        }
    }
}

// False when a file with the same id or the same path is in a table already.
bool AddUnique(IndexTable* ids, IndexTable* paths, const ManifestFile* files, DWORD index) {
    const ManifestFile& file = files[index];
    DWORD slot = HashId(file) & ids->mask;
    for (; ids->slots[slot] != 0; slot = (slot + 1) & ids->mask) {
        const ManifestFile& other = files[ids->slots[slot] - 1];
        if (other.idLow == file.idLow && other.idHigh == file.idHigh) {
            return false;
        }
    }
    ids->slots[slot] = index + 1;
    DWORD length = WideLength(file.path);
    if (FindPath(*paths, files, file.path, length) != 0xFFFFFFFFu) {
        return false;
    }
    slot = HashPath(file.path, length) & paths->mask;
    while (paths->slots[slot] != 0) {
        slot = (slot + 1) & paths->mask;
    }
    paths->slots[slot] = index + 1;
    return true;
}

// False when a folder part of a file's path is itself one of the files.
bool NoFileIsAFolder(const IndexTable& paths, const ManifestFile* files, DWORD count) {
    for (DWORD i = 0; i < count; ++i) {
        LPCWSTR path = files[i].path;
        for (DWORD at = 0; path[at] != 0; ++at) {
            if (path[at] == '\\' && FindPath(paths, files, path, at) != 0xFFFFFFFFu) {
                return false;
            }
        }
    }
    return true;
}

DWORD ParseFileLine(LPWSTR line, DWORD length, ManifestFile* file) {
    DWORD rest = 0;
    LPWSTR text = AfterKey(line, length, "file", &rest);
    if (text == nullptr) {
        return ERROR_INVALID_DATA;
    }
    LPCWSTR at = text;
    LPCWSTR end = text + rest;
    if (!ReadHex8(&at, end, &file->idHigh) || !Expect(&at, end, ':') || !ReadHex8(&at, end, &file->idLow) ||
        !Expect(&at, end, ' ') || !ReadDecimal(&at, end, &file->size) || !Expect(&at, end, ' ') ||
        !ReadHex8(&at, end, &file->crc) || !Expect(&at, end, ' ')) {
        return ERROR_INVALID_DATA;
    }
    // Reserved ids name the installer's own entries, never a file to install.
    if (file->idHigh == ENTRY_ID_RESERVED_HIGH && (file->idLow & 0xFFFFFF00u) == ENTRY_ID_RESERVED_LOW_BASE) {
        return ERROR_INVALID_DATA;
    }
    if (!IsSafeRelativePath(at, static_cast<DWORD>(end - at))) {
        return ERROR_INVALID_DATA;
    }
    file->path = at;
    return 0;
}

DWORD ParseLines(Manifest* manifest, Lines* lines) {
    DWORD length = 0;
    DWORD rest = 0;
    LPWSTR line = NextLine(lines, &length);
    static const WCHAR FORMAT_LINE[] = WIDE("QEL-MANIFEST 1");
    if (line == nullptr || length != 14 || CompareBytes(line, FORMAT_LINE, 14 * sizeof(WCHAR)) != 0) {
        return ERROR_INVALID_DATA;
    }
    LPWSTR value;
    if ((line = NextLine(lines, &length)) == nullptr ||
        (value = AfterKey(line, length, "product-name", &rest)) == nullptr || !IsPlainText(value, rest)) {
        return ERROR_INVALID_DATA;
    }
    manifest->productName = value;
    if ((line = NextLine(lines, &length)) == nullptr ||
        (value = AfterKey(line, length, "product-version", &rest)) == nullptr ||
        !ParseVersion(value, rest, manifest->productVersion)) {
        return ERROR_INVALID_DATA;
    }
    if ((line = NextLine(lines, &length)) == nullptr ||
        (value = AfterKey(line, length, "install-dir", &rest)) == nullptr || !IsPlainText(value, rest)) {
        return ERROR_INVALID_DATA;
    }
    manifest->installDir = value;
    ULONGLONG number = 0;
    LPCWSTR at;
    // Optional lines, in this order: the licence's size, the program to start at the end.
    LPWSTR mark = lines->at;
    if ((line = NextLine(lines, &length)) != nullptr && (value = AfterKey(line, length, "licence", &rest)) != nullptr) {
        if (!ReadDecimal(&(at = value), value + rest, &manifest->licenceSize) || at != value + rest ||
            manifest->licenceSize == 0 || manifest->licenceSize > LICENCE_SIZE_LIMIT) {
            return ERROR_INVALID_DATA;
        }
        mark = lines->at;
        line = NextLine(lines, &length);
    }
    if (line != nullptr && (value = AfterKey(line, length, "run-after", &rest)) != nullptr) {
        if (!IsSafeRelativePath(value, rest)) {
            return ERROR_INVALID_DATA;
        }
        manifest->runAfter = value;
        mark = lines->at;
    }
    // The line read past the optional ones is read again as the next field; its '\n' was
    // cut to a NUL, which is put back.
    if (lines->at != mark) {
        lines->at[-1] = '\n';
        lines->at = mark;
    }
    if ((line = NextLine(lines, &length)) == nullptr ||
        (value = AfterKey(line, length, "total-size", &rest)) == nullptr ||
        !ReadDecimal(&(at = value), value + rest, &manifest->totalSize) || at != value + rest) {
        return ERROR_INVALID_DATA;
    }
    if ((line = NextLine(lines, &length)) == nullptr ||
        (value = AfterKey(line, length, "file-count", &rest)) == nullptr ||
        !ReadDecimal(&(at = value), value + rest, &number) || at != value + rest) {
        return ERROR_INVALID_DATA;
    }
    // Each file line takes more than 24 units, so a count past that is damage, not a size.
    if (number > static_cast<ULONGLONG>(lines->end - lines->at) / 24) {
        return ERROR_INVALID_DATA;
    }
    manifest->fileCount = static_cast<DWORD>(number);
    manifest->files = static_cast<ManifestFile*>(AllocZeroed((manifest->fileCount + 1) * sizeof(ManifestFile)));
    if (manifest->files == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    ULONGLONG total = 0;
    for (DWORD i = 0; i < manifest->fileCount; ++i) {
        if ((line = NextLine(lines, &length)) == nullptr) {
            return ERROR_INVALID_DATA;
        }
        DWORD result = ParseFileLine(line, length, &manifest->files[i]);
        if (result != 0) {
            return result;
        }
        if (total + manifest->files[i].size < total) {
            return ERROR_INVALID_DATA;
        }
        total += manifest->files[i].size;
    }
    if (lines->at != lines->end || total != manifest->totalSize) {
        return ERROR_INVALID_DATA;
    }
    IndexTable ids = {nullptr, 0};
    IndexTable paths = {nullptr, 0};
    DWORD result = 0;
    if (!MakeTable(&ids, manifest->fileCount) || !MakeTable(&paths, manifest->fileCount)) {
        result = ERROR_NOT_ENOUGH_MEMORY;
    }
    for (DWORD i = 0; result == 0 && i < manifest->fileCount; ++i) {
        if (!AddUnique(&ids, &paths, manifest->files, i)) {
            result = ERROR_INVALID_DATA;
        }
    }
    if (result == 0 && !NoFileIsAFolder(paths, manifest->files, manifest->fileCount)) {
        result = ERROR_INVALID_DATA;
    }
    // The program to start is one of the files, named as the manifest lists it.
    if (result == 0 && manifest->runAfter != nullptr) {
        DWORD index = FindPath(paths, manifest->files, manifest->runAfter, WideLength(manifest->runAfter));
        if (index == 0xFFFFFFFFu) {
            result = ERROR_INVALID_DATA;
        } else {
            manifest->runAfter = manifest->files[index].path;
        }
    }
    FreeBlock(ids.slots);
    FreeBlock(paths.slots);
    return result;
}

}  // namespace

DWORD ParseManifest(const BYTE* bytes, DWORD size, Manifest* manifest) {
    Manifest empty = {};
    *manifest = empty;
    if (bytes == nullptr || size == 0 || size > MANIFEST_SIZE_LIMIT) {
        return ERROR_INVALID_DATA;
    }
    DWORD units = 0;
    if (!Utf8ToWide(bytes, size, nullptr, &units)) {
        return ERROR_INVALID_DATA;
    }
    manifest->text = static_cast<LPWSTR>(AllocZeroed((units + 1) * sizeof(WCHAR)));
    if (manifest->text == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    Utf8ToWide(bytes, size, manifest->text, &units);
    Lines lines = {manifest->text, manifest->text + units};
    DWORD result = ParseLines(manifest, &lines);
    if (result != 0) {
        FreeManifest(manifest);
    }
    return result;
}

void FreeManifest(Manifest* manifest) {
    FreeBlock(manifest->files);
    FreeBlock(manifest->text);
    Manifest empty = {};
    *manifest = empty;
}
