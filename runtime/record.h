// The install record: what a successful run left in the install folder (the product, its
// scope, every file with its size and CRC-32, the folders it made, the shortcuts and the
// registry values it wrote), so that an upgrade and the uninstaller remove exactly that.
// UTF-8 text lines in the form docs/format.md gives; written atomically, read strictly:
// a record out of form is refused as a whole, never half trusted.
#pragma once

#include "platform/win32.h"

// The record's name in the install folder.
static const WCHAR RECORD_FILE_NAME[] = WIDE("install.qelrec");
// The largest record the runtime reads into memory.
static const DWORD RECORD_SIZE_LIMIT = 32u << 20;

// For the whole machine (administrator, HKLM, the common Start menu) or for one user.
enum InstallScope : DWORD { SCOPE_MACHINE, SCOPE_USER };
// Where a shortcut lives: the Start menu's Programs folder or the desktop, each the
// common one for the machine scope and the user's own for the user scope.
enum ShortcutPlace : DWORD { SHORTCUT_PROGRAMS, SHORTCUT_DESKTOP };
enum RegistryRoot : DWORD { REGISTRY_MACHINE, REGISTRY_USER };  // HKLM, HKCU

struct RecordFile {
    ULONGLONG size;
    DWORD crc;     // CRC-32 of the bytes installed
    LPCWSTR path;  // relative to the install folder, checked as manifest paths are
};

struct RecordShortcut {
    ShortcutPlace place;
    LPCWSTR path;  // relative to the place's folder, a safe relative path ending in ".lnk"
};

struct RecordRegistryKey {
    RegistryRoot root;
    LPCWSTR path;        // below the root, e.g. Software\...\Uninstall\{id}
    DWORD valueCount;
    LPCWSTR* values;     // the names of the values the run wrote under the key (reader: owned)
};

// A record as the reader gives it (every pointer owned by it, FreeRecord releases them) or
// as a caller fills it for WriteRecord (the caller's pointers, never freed by the writer).
struct Record {
    LPCWSTR productId;   // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}, upper-case digits
    LPCWSTR productName;
    WORD productVersion[4];
    LPCWSTR publisher;   // "" when there is none
    InstallScope scope;
    DWORD fileCount;
    RecordFile* files;
    DWORD folderCount;
    LPCWSTR* folders;    // relative, in the order made (a parent before its children)
    DWORD shortcutCount;
    RecordShortcut* shortcuts;
    DWORD registryKeyCount;
    RecordRegistryKey* registryKeys;
    LPWSTR text;          // reader only: every text of the record
};

// Reads size bytes of record text into record (zeroed first). Returns 0, ERROR_INVALID_DATA
// (13) for anything out of form, ERROR_NOT_ENOUGH_MEMORY.
DWORD ParseRecord(const BYTE* bytes, DWORD size, Record* record);
// Reads the record file at path: ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND when there is
// none, 13 when it is out of form or larger than RECORD_SIZE_LIMIT, else as ParseRecord or
// the failing file call.
DWORD ReadRecord(LPCWSTR path, Record* record);
// Releases what the reader allocated and zeroes the record; safe on a zeroed record.
void FreeRecord(Record* record);

// The record as its UTF-8 text in a new block (*bytes, *size); 13 when a field is out of
// the form the reader accepts (checked by reading the text back), 8 for memory.
DWORD FormatRecord(const Record* record, BYTE** bytes, DWORD* size);
// Writes the record to path atomically: the text goes to path + ".new", is flushed, and
// that file is moved over path with MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH, so
// path holds the old record or the new one, whole, at every instant. On failure the new
// file is deleted and path is untouched. Returns 0, 13 as FormatRecord, ERROR_DISK_FULL
// (112) for a write that takes no bytes, or the error of the failing call.
DWORD WriteRecord(LPCWSTR path, const Record* record);
