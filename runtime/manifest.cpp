// Checks the manifest line by line in its fixed order; any deviation is damage. Duplicate
// ids are found through an open-addressing table of the file indices; names that meet on
// Windows through the path rules' own check of a whole set.
#include "runtime/manifest.h"

#include "base/bytes.h"
#include "base/heap.h"
#include "package/format.h"
#include "runtime/lines.h"
#include "runtime/paths.h"
#include "runtime/text.h"

namespace {

// The manifest's own spelling of path among its files (letters A-Z compared without case
// when anyCase), or null.
LPCWSTR ListedFile(const Manifest* manifest, LPCWSTR path, bool anyCase) {
    DWORD length = WideLength(path);
    for (DWORD f = 0; f < manifest->fileCount; ++f) {
        LPCWSTR listed = manifest->files[f].path;
        DWORD listedLength = WideLength(listed);
        bool same = anyCase ? EqualNoCase(listed, listedLength, path, length)
                            : listedLength == length && CompareBytes(listed, path, length * sizeof(WCHAR)) == 0;
        if (same) {
            return listed;
        }
    }
    return nullptr;
}

DWORD HashId(const ManifestFile& file) {
    return (file.idLow * 2654435761u) ^ (file.idHigh * 40503u);
}

// The reading state: the cursor, the line number reached and where to tell a fault.
struct Reading {
    TextLines lines;
    DWORD line;
    ManifestFault* fault;
    DWORD firstFileLine;  // after the head and its product lines
};

LPWSTR NextNumberedLine(Reading* reading, DWORD* length) {
    ++reading->line;
    return NextTextLine(&reading->lines, length);
}

DWORD Refuse(Reading* reading, const char* reason, DWORD otherLine = 0) {
    if (reading->fault != nullptr) {
        reading->fault->line = reading->line;
        reading->fault->otherLine = otherLine;
        reading->fault->reason = reason;
    }
    return ERROR_INVALID_DATA;
}

// Finds two files of one id through an open-addressing table of file indices + 1.
DWORD FindDuplicateId(const ManifestFile* files, DWORD count, DWORD* first, DWORD* second) {
    DWORD size = 2;
    while (size < count * 2) {
        size *= 2;
    }
    DWORD* slots = static_cast<DWORD*>(AllocZeroed(size * sizeof(DWORD)));
    if (slots == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    DWORD result = 0;
    for (DWORD i = 0; result == 0 && i < count; ++i) {
        DWORD slot = HashId(files[i]) & (size - 1);
        for (; slots[slot] != 0; slot = (slot + 1) & (size - 1)) {
            const ManifestFile& other = files[slots[slot] - 1];
            if (other.idLow == files[i].idLow && other.idHigh == files[i].idHigh) {
                *first = slots[slot] - 1;
                *second = i;
                result = ERROR_INVALID_DATA;
                break;
            }
        }
        slots[slot] = i + 1;
    }
    FreeBlock(slots);
    return result;
}

// The first clash CheckNamesApart tells, as indices of the names.
struct FirstClash {
    bool found;
    DWORD index;
    DWORD other;
    NameClash kind;
};

void KeepFirstClash(void* context, DWORD index, DWORD other, NameClash kind) {
    FirstClash* clash = static_cast<FirstClash*>(context);
    if (!clash->found) {
        *clash = {true, index, other, kind};
    }
}

// ParseFileLine's reasons beyond a line out of form, for the fault's words only.
const DWORD FILE_LINE_RESERVED_ID = 0x10001;
const DWORD FILE_LINE_BAD_PATH = 0x10002;

const char* NameClashWords(NameClash kind) {
    switch (kind) {
    case NAMES_FILE_AND_FOLDER:
        return "a file beside a folder of the same name (case folded)";
    case NAMES_FOLDER_SPELLINGS:
        return "one folder spelled two ways";
    default:
        return "two names that are one on Windows (case folded)";
    }
}

DWORD ParseFileLine(LPWSTR line, DWORD length, ManifestFile* file) {
    DWORD rest = 0;
    LPWSTR text = TextAfterKey(line, length, "file", &rest);
    if (text == nullptr) {
        return ERROR_INVALID_DATA;
    }
    LPCWSTR at = text;
    LPCWSTR end = text + rest;
    if (!ReadHex8At(&at, end, &file->idHigh) || !ExpectUnitAt(&at, end, ':') || !ReadHex8At(&at, end, &file->idLow) ||
        !ExpectUnitAt(&at, end, ' ') || !ReadDecimalAt(&at, end, &file->size) || !ExpectUnitAt(&at, end, ' ') ||
        !ReadHex8At(&at, end, &file->crc) || !ExpectUnitAt(&at, end, ' ')) {
        return ERROR_INVALID_DATA;
    }
    // Reserved ids name the installer's own entries, never a file to install.
    if (file->idHigh == ENTRY_ID_RESERVED_HIGH && (file->idLow & 0xFFFFFF00u) == ENTRY_ID_RESERVED_LOW_BASE) {
        return FILE_LINE_RESERVED_ID;
    }
    if (!IsSafeRelativePath(at, static_cast<DWORD>(end - at))) {
        return FILE_LINE_BAD_PATH;
    }
    file->path = at;
    return 0;
}

// The file lines start after the six lines of the head and its product lines; folder lines
// follow them.
const DWORD HEAD_LINES = 6;

DWORD ParseLines(Manifest* manifest, Reading* reading) {
    DWORD length = 0;
    DWORD rest = 0;
    LPWSTR line = NextNumberedLine(reading, &length);
    static const WCHAR FORMAT_LINE[] = WIDE("QEL-MANIFEST 1");
    if (line == nullptr || length != 14 || CompareBytes(line, FORMAT_LINE, 14 * sizeof(WCHAR)) != 0) {
        return Refuse(reading, "the first line is not QEL-MANIFEST 1");
    }
    LPWSTR value;
    if ((line = NextNumberedLine(reading, &length)) == nullptr ||
        (value = TextAfterKey(line, length, "product-name", &rest)) == nullptr || !IsPlainTextValue(value, rest)) {
        return Refuse(reading, "expected product-name and a plain text");
    }
    manifest->productName = value;
    if ((line = NextNumberedLine(reading, &length)) == nullptr ||
        (value = TextAfterKey(line, length, "product-version", &rest)) == nullptr ||
        !ParseVersionValue(value, rest, manifest->productVersion)) {
        return Refuse(reading, "expected product-version A.B.C.D");
    }
    if ((line = NextNumberedLine(reading, &length)) == nullptr ||
        (value = TextAfterKey(line, length, "install-dir", &rest)) == nullptr || !IsPlainTextValue(value, rest)) {
        return Refuse(reading, "expected install-dir and a plain text");
    }
    manifest->installDir = value;
    LPWSTR productStart = reading->lines.at;
    DWORD productResult = ParseProductLines(&reading->lines.at, reading->lines.end, &manifest->product);
    for (LPCWSTR at = productStart; at < reading->lines.at; ++at) {
        reading->line += *at == 0 || *at == '\n' ? 1 : 0;
    }
    if (productResult != 0) {
        return Refuse(reading, "a product line out of form");
    }
    ULONGLONG number = 0;
    LPCWSTR at;
    // Optional lines after the product's, in this order: the licence's size, the program to
    // start at the end. A line that is neither is read again as the next field.
    {
        TextLines* lines = &reading->lines;
        LPWSTR mark = lines->at;
        LPCWSTR end = nullptr;
        if ((line = NextTextLine(lines, &length)) != nullptr &&
            (value = TextAfterKey(line, length, "licence", &rest)) != nullptr) {
            ++reading->line;
            if (!ReadDecimalAt(&(end = value), value + rest, &manifest->licenceSize) || end != value + rest ||
                manifest->licenceSize == 0 || manifest->licenceSize > LICENCE_SIZE_LIMIT) {
                return Refuse(reading, "expected licence and a size of the licence entry");
            }
            mark = lines->at;
            line = NextTextLine(lines, &length);
        }
        if (line != nullptr && (value = TextAfterKey(line, length, "run-after", &rest)) != nullptr) {
            ++reading->line;
            if (!IsSafeRelativePath(value, rest)) {
                return Refuse(reading, "a run-after path the runtime cannot install");
            }
            manifest->runAfter = value;
            mark = lines->at;
        }
        // The line read past the optional ones had its '\n' cut to a NUL, which is put back.
        if (lines->at != mark) {
            lines->at[-1] = '\n';
            lines->at = mark;
        }
    }
    reading->firstFileLine = HEAD_LINES + 1 + (reading->line - 4);
    if ((line = NextNumberedLine(reading, &length)) == nullptr ||
        (value = TextAfterKey(line, length, "total-size", &rest)) == nullptr ||
        !ReadDecimalAt(&(at = value), value + rest, &manifest->totalSize) || at != value + rest) {
        return Refuse(reading, "expected total-size and a decimal");
    }
    if ((line = NextNumberedLine(reading, &length)) == nullptr ||
        (value = TextAfterKey(line, length, "file-count", &rest)) == nullptr ||
        !ReadDecimalAt(&(at = value), value + rest, &number) || at != value + rest) {
        return Refuse(reading, "expected file-count and a decimal");
    }
    TextLines* lines = &reading->lines;
    // Each file line takes more than 24 units, so a count past that is damage, not a size.
    if (number > static_cast<ULONGLONG>(lines->end - lines->at) / 24) {
        return Refuse(reading, "the file count is more than the lines that follow can hold");
    }
    manifest->fileCount = static_cast<DWORD>(number);
    manifest->files = static_cast<ManifestFile*>(AllocZeroed((manifest->fileCount + 1) * sizeof(ManifestFile)));
    if (manifest->files == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    ULONGLONG total = 0;
    for (DWORD i = 0; i < manifest->fileCount; ++i) {
        if ((line = NextNumberedLine(reading, &length)) == nullptr) {
            return Refuse(reading, "fewer file lines than the file count");
        }
        DWORD result = ParseFileLine(line, length, &manifest->files[i]);
        if (result != 0) {
            return Refuse(reading, result == FILE_LINE_BAD_PATH ? "a path the runtime cannot install"
                                   : result == FILE_LINE_RESERVED_ID   ? "a file with a reserved id"
                                                                   : "expected file HHHHHHHH:LLLLLLLL SIZE CRC PATH");
        }
        if (total + manifest->files[i].size < total) {
            return Refuse(reading, "the sizes overflow");
        }
        total += manifest->files[i].size;
    }
    if (total != manifest->totalSize) {
        return Refuse(reading, "total-size is not the sum of the file sizes");
    }
    // Folder lines, each at least "folder X\n"; a manifest of old has none.
    DWORD folderLimit = static_cast<DWORD>((lines->end - lines->at) / 9);
    manifest->folders = static_cast<LPCWSTR*>(AllocZeroed((folderLimit + 1) * sizeof(LPCWSTR)));
    if (manifest->folders == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    while (lines->at != lines->end) {
        if ((line = NextNumberedLine(reading, &length)) == nullptr ||
            (value = TextAfterKey(line, length, "folder", &rest)) == nullptr || manifest->folderCount >= folderLimit) {
            return Refuse(reading, "expected folder PATH after the file lines");
        }
        if (!IsSafeRelativePath(value, rest)) {
            return Refuse(reading, "a path the runtime cannot install");
        }
        manifest->folders[manifest->folderCount++] = value;
    }
    DWORD first = 0;
    DWORD second = 0;
    DWORD result = FindDuplicateId(manifest->files, manifest->fileCount, &first, &second);
    if (result != 0) {
        if (result == ERROR_INVALID_DATA) {
            reading->line = reading->firstFileLine + second;
            return Refuse(reading, "two files with one id", reading->firstFileLine + first);
        }
        return result;
    }
    DWORD nameCount = manifest->fileCount + manifest->folderCount;
    NamedPath* names = static_cast<NamedPath*>(AllocZeroed((nameCount + 1) * sizeof(NamedPath)));
    if (names == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    for (DWORD i = 0; i < manifest->fileCount; ++i) {
        names[i] = {manifest->files[i].path, WideLength(manifest->files[i].path), false};
    }
    for (DWORD i = 0; i < manifest->folderCount; ++i) {
        names[manifest->fileCount + i] = {manifest->folders[i], WideLength(manifest->folders[i]), true};
    }
    FirstClash clash = {};
    result = CheckNamesApart(names, nameCount, KeepFirstClash, &clash);
    FreeBlock(names);
    if (result == ERROR_INVALID_DATA) {
        // Lines in the order the names were given: the files, then the folders.
        reading->line = reading->firstFileLine + clash.index;
        return Refuse(reading, NameClashWords(clash.kind), reading->firstFileLine + clash.other);
    }
    // A shortcut starts one of the files installed.
    for (DWORD i = 0; i < manifest->product.shortcutCount; ++i) {
        if (ListedFile(manifest, manifest->product.shortcuts[i].target, false) == nullptr) {
            return Refuse(reading, "a shortcut to a file the manifest does not install");
        }
    }
    // The program to start is one of the files, named as the manifest lists it.
    if (manifest->runAfter != nullptr) {
        manifest->runAfter = ListedFile(manifest, manifest->runAfter, true);
        if (manifest->runAfter == nullptr) {
            return Refuse(reading, "a run-after path that the manifest does not install");
        }
    }
    return result;
}

}  // namespace

DWORD ParseManifest(const BYTE* bytes, DWORD size, Manifest* manifest, ManifestFault* fault) {
    Manifest empty = {};
    *manifest = empty;
    Reading reading = {{nullptr, nullptr}, 0, fault, HEAD_LINES + 1};
    if (bytes == nullptr || size == 0 || size > MANIFEST_SIZE_LIMIT) {
        return Refuse(&reading, size == 0 ? "the manifest is empty" : "the manifest is too large");
    }
    DWORD units = 0;
    if (!Utf8ToWide(bytes, size, nullptr, &units)) {
        return Refuse(&reading, "the manifest is not UTF-8");
    }
    manifest->text = static_cast<LPWSTR>(AllocZeroed((units + 1) * sizeof(WCHAR)));
    if (manifest->text == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    Utf8ToWide(bytes, size, manifest->text, &units);
    reading.lines = {manifest->text, manifest->text + units};
    DWORD result = ParseLines(manifest, &reading);
    if (result != 0) {
        FreeManifest(manifest);
    }
    return result;
}

void FreeManifest(Manifest* manifest) {
    FreeManifestProduct(&manifest->product);
    FreeBlock(manifest->files);
    FreeBlock(manifest->folders);
    FreeBlock(manifest->text);
    Manifest empty = {};
    *manifest = empty;
}
