// The registry calls are looked up for each operation and the library released at its end:
// an installation makes one or two of them, and nothing stays loaded in between.
#include "runtime/uninstall_entry.h"

#include "base/heap.h"
#include "base/bytes.h"
#include "base/system_library.h"
#include "runtime/lines.h"
#include "runtime/text.h"
#include "runtime/whole_file.h"

// Writes, reads, removes, saves and restores the registry key through which Windows lists an
// installed program. Each operation checks the product id, builds the key's path from it, loads
// the registry calls, works on one key under the user's or the machine's root and releases the
// library again. Saving turns the known values into a block of bytes in a file, and restoring
// checks such a file whole before it touches the registry. The order of the names below is shared
// by the writing and the saved form, so a name that moves changes what an already saved file
// means.
const char* const UNINSTALL_VALUE_NAMES[UNINSTALL_VALUE_COUNT] = {
    "DisplayName",  "DisplayVersion",  "Publisher",     "DisplayIcon",
    "InstallLocation", "UninstallString", "QuietUninstallString", "URLInfoAbout",
    "EstimatedSize", "InstallDate",     "NoModify",      "NoRepair",
};

namespace {

const char UNINSTALL_KEY[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
// In UTF-16 units without the closing NUL; ReadInstallLocation allows one more for it, so a stored
// value may take up to 65,536 bytes.
const DWORD LOCATION_UNITS_LIMIT = 32767;
// QuietUninstallString, the longest name, takes 20 units and its NUL. A name of 32 or more would
// be cut short by WideName and so address another value.
const DWORD VALUE_NAME_UNITS = 32;  // the longest of UNINSTALL_VALUE_NAMES, with room

// Positions in UNINSTALL_VALUE_NAMES. The two lists must change together, since an index is turned
// into a name by nothing but its place.
enum ValueIndex {
    VALUE_DISPLAY_NAME,
    VALUE_DISPLAY_VERSION,
    VALUE_PUBLISHER,
    VALUE_DISPLAY_ICON,
    VALUE_INSTALL_LOCATION,
    VALUE_UNINSTALL_STRING,
    VALUE_QUIET_UNINSTALL_STRING,
    VALUE_URL_INFO_ABOUT,
    VALUE_ESTIMATED_SIZE,
    VALUE_INSTALL_DATE,
    VALUE_NO_MODIFY,
    VALUE_NO_REPAIR,
};

// The loaded library and the functions found in it. The pointers hold only while advapi is loaded,
// so every key must be closed before CloseRegistry.
struct RegistryCalls {
    HMODULE advapi;
    decltype(&RegCreateKeyExW) createKey;
    decltype(&RegOpenKeyExW) openKey;
    decltype(&RegSetValueExW) setValue;
    decltype(&RegQueryValueExW) queryValue;
    decltype(&RegDeleteValueW) deleteValue;
    decltype(&RegDeleteKeyW) deleteKey;
    decltype(&RegCloseKey) closeKey;
};

// Clears the structure after the release, so a second call finds no library and does nothing.
void CloseRegistry(RegistryCalls* calls) {
    if (calls->advapi != nullptr) {
        FreeLibrary(calls->advapi);
    }
    RegistryCalls empty = {};
    *calls = empty;
}

// All or nothing: on 0 every pointer is usable and the caller owes a CloseRegistry; on an error
// nothing stays loaded.
DWORD OpenRegistry(RegistryCalls* calls) {
    RegistryCalls empty = {};
    *calls = empty;
    calls->advapi = LoadSystemLibrary(WIDE("\\advapi32.dll"));
    if (calls->advapi == nullptr) {
        return ERROR_MOD_NOT_FOUND;
    }
    calls->createKey = LookUp<decltype(calls->createKey)>(calls->advapi, "RegCreateKeyExW");
    calls->openKey = LookUp<decltype(calls->openKey)>(calls->advapi, "RegOpenKeyExW");
    calls->setValue = LookUp<decltype(calls->setValue)>(calls->advapi, "RegSetValueExW");
    calls->queryValue = LookUp<decltype(calls->queryValue)>(calls->advapi, "RegQueryValueExW");
    calls->deleteValue = LookUp<decltype(calls->deleteValue)>(calls->advapi, "RegDeleteValueW");
    calls->deleteKey = LookUp<decltype(calls->deleteKey)>(calls->advapi, "RegDeleteKeyW");
    calls->closeKey = LookUp<decltype(calls->closeKey)>(calls->advapi, "RegCloseKey");
    if (calls->createKey == nullptr || calls->openKey == nullptr || calls->setValue == nullptr ||
        calls->queryValue == nullptr || calls->deleteValue == nullptr || calls->deleteKey == nullptr ||
        calls->closeKey == nullptr) {
        // One function missing gives up the whole set, so callers need not test single pointers.
        CloseRegistry(calls);
        return ERROR_PROC_NOT_FOUND;
    }
    return 0;
}

// Any scope other than SCOPE_USER lands under the machine's root.
HKEY RootOf(InstallScope scope) {
    return scope == SCOPE_USER ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
}

bool HasText(LPCWSTR text) {
    return text != nullptr && text[0] != 0;
}

// A value name as UTF-16 (the names are ASCII).
void WideName(const char* name, WCHAR* wide) {
    DWORD i = 0;
    for (; name[i] != 0 && i < VALUE_NAME_UNITS - 1; ++i) {
        wide[i] = static_cast<WCHAR>(name[i]);
    }
    wide[i] = 0;
}

LSTATUS SetText(const RegistryCalls& calls, HKEY key, ValueIndex index, LPCWSTR text) {
    WCHAR name[VALUE_NAME_UNITS];
    WideName(UNINSTALL_VALUE_NAMES[index], name);
    // The size a REG_SZ is stored with is in bytes and counts the NUL: a text of 3 units gives (3
    // + 1) * 2 = 8.
    DWORD bytes = (WideLength(text) + 1) * sizeof(WCHAR);
    return calls.setValue(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), bytes);
}

LSTATUS SetNumber(const RegistryCalls& calls, HKEY key, ValueIndex index, DWORD value) {
    WCHAR name[VALUE_NAME_UNITS];
    WideName(UNINSTALL_VALUE_NAMES[index], name);
    // REG_DWORD data is little-endian, so the low byte goes first: 1 becomes 01 00 00 00.
    BYTE bytes[4] = {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
                     static_cast<BYTE>(value >> 24)};
    return calls.setValue(key, name, 0, REG_DWORD, bytes, sizeof(bytes));
}

// An optional text: set when given, else deleted (absent is fine).
LSTATUS SetOptional(const RegistryCalls& calls, HKEY key, ValueIndex index, LPCWSTR text) {
    if (HasText(text)) {
        return SetText(calls, key, index, text);
    }
    // An upgrade writes over the existing key, where a publisher or URL of the earlier entry would
    // otherwise remain beside the new values.
    WCHAR name[VALUE_NAME_UNITS];
    WideName(UNINSTALL_VALUE_NAMES[index], name);
    LSTATUS status = calls.deleteValue(key, name);
    return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
}

// Every value in the order of UNINSTALL_VALUE_NAMES; the first failure ends the writing.
LSTATUS SetValues(const RegistryCalls& calls, HKEY key, const UninstallEntry* entry) {
    // The row's place picks the value's name, so the rows must follow UNINSTALL_VALUE_NAMES
    // exactly. The two numbers fixed at 1 tell Windows to offer neither a change nor a repair of
    // the product.
    enum Kind { TEXT, OPTIONAL_TEXT, NUMBER };
    struct Item {
        Kind kind;
        LPCWSTR text;
        DWORD number;
    } const items[UNINSTALL_VALUE_COUNT] = {
        {TEXT, entry->displayName, 0},
        {TEXT, entry->displayVersion, 0},
        {OPTIONAL_TEXT, entry->publisher, 0},
        {TEXT, entry->displayIcon, 0},
        {TEXT, entry->installLocation, 0},
        {TEXT, entry->uninstallString, 0},
        {TEXT, entry->quietUninstallString, 0},
        {OPTIONAL_TEXT, entry->urlInfoAbout, 0},
        {NUMBER, nullptr, entry->estimatedSize},
        {TEXT, entry->installDate, 0},
        {NUMBER, nullptr, 1},  // NoModify
        {NUMBER, nullptr, 1},  // NoRepair
    };
    for (DWORD i = 0; i < UNINSTALL_VALUE_COUNT; ++i) {
        ValueIndex index = static_cast<ValueIndex>(i);
        const Item& item = items[i];
        LSTATUS status = item.kind == NUMBER          ? SetNumber(calls, key, index, item.number)
                         : item.kind == OPTIONAL_TEXT ? SetOptional(calls, key, index, item.text)
                                                      : SetText(calls, key, index, item.text);
        // The values already written stay in the key; WriteUninstallEntry decides whether the key
        // goes.
        if (status != ERROR_SUCCESS) {
            return status;
        }
    }
    return ERROR_SUCCESS;
}

// Checked before the registry is touched, so an incomplete entry changes nothing. Publisher and
// URL may be missing, since SetOptional handles that; the date must have the 8 digits' length that
// FormatInstallDate produces.
bool IsCompleteEntry(const UninstallEntry* entry) {
    return entry != nullptr && entry->productId != nullptr && IsGuidText(entry->productId, WideLength(entry->productId)) &&
           HasText(entry->displayName) && HasText(entry->displayVersion) && HasText(entry->displayIcon) &&
           HasText(entry->installLocation) && HasText(entry->uninstallString) &&
           HasText(entry->quietUninstallString) && WideLength(entry->installDate) == 8;
}

// The id becomes the last part of a key path that is opened, created or deleted. UninstallKeyPath
// tests nothing itself, so the operations here test the id first.
bool IsProductId(LPCWSTR productId) {
    return productId != nullptr && IsGuidText(productId, WideLength(productId));
}

// The product's key opened to read, with the registry's calls: 0 with both open (closed by
// CloseEntryKey), or the error with nothing open.
DWORD OpenEntryKey(InstallScope scope, LPCWSTR productId, RegistryCalls* calls, HKEY* key) {
    // Both results are cleared before the first check, so the callers can run CloseEntryKey
    // whatever is returned.
    RegistryCalls empty = {};
    *calls = empty;
    *key = nullptr;
    if (!IsProductId(productId)) {
        return ERROR_INVALID_PARAMETER;
    }
    LPWSTR path = nullptr;
    DWORD result = UninstallKeyPath(productId, &path);
    if (result == 0) {
        result = OpenRegistry(calls);
    }
    if (result == 0) {
        // Query access is enough for the two users of this function, which only read values.
        result = static_cast<DWORD>(calls->openKey(RootOf(scope), path, 0, KEY_QUERY_VALUE, key));
    }
    FreeBlock(path);
    if (result != 0) {
        *key = nullptr;
        CloseRegistry(calls);
    }
    return result;
}

// Safe when nothing is open.
void CloseEntryKey(RegistryCalls* calls, HKEY key) {
    // The key goes first: closeKey lives in the library that CloseRegistry releases.
    if (key != nullptr) {
        calls->closeKey(key);
    }
    CloseRegistry(calls);
}

}  // namespace

// On success the caller owns *path and frees it with FreeBlock; on failure it is null.
DWORD UninstallKeyPath(LPCWSTR productId, LPWSTR* path) {
    // Without the literal's NUL the prefix is 52 units. An id of 38 units then needs 52 + 38 + 1 =
    // 91 units, and the zeroed block already supplies the closing NUL.
    DWORD prefix = sizeof(UNINSTALL_KEY) - 1;
    DWORD idLength = WideLength(productId);
    *path = static_cast<LPWSTR>(AllocZeroed((prefix + idLength + 1) * sizeof(WCHAR)));
    if (*path == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    for (DWORD i = 0; i < prefix; ++i) {
        (*path)[i] = static_cast<WCHAR>(UNINSTALL_KEY[i]);
    }
    for (DWORD i = 0; i < idLength; ++i) {
        (*path)[prefix + i] = productId[i];
    }
    return 0;
}

DWORD EstimatedSizeKiB(ULONGLONG bytes) {
    // Rounds up, so 1,025 bytes count as 2 KiB and 0 stays 0. Testing the remainder avoids adding
    // 1,023 first, which could overflow near the top of the range.
    ULONGLONG kib = bytes / 1024 + (bytes % 1024 != 0 ? 1 : 0);
    // The registry value has 32 bits, so larger sizes stop at its maximum instead of wrapping
    // round to a small number.
    return kib > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<DWORD>(kib);
}

// Writes year, month and day as 8 digits and a NUL, so date needs room for 9 units. The time is
// taken as given, with no time zone applied. Time 0 gives 16010101.
void FormatInstallDate(FILETIME time, WCHAR* date) {
    ULONGLONG ticks = (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    // Days since 1 March 0000 of the proleptic Gregorian calendar, so that a leap day is
    // the last day of its year: 1 January 1601 is day 584,694 of that count.
    ULONGLONG days = ticks / 864000000000ull + 584694;
    // The calendar repeats every 400 years, which are 146,097 days. For time 0, day 584,694 is in
    // era 4 with 306 days left over.
    ULONGLONG era = days / 146097;
    ULONGLONG dayOfEra = days - era * 146097;
    // Takes out the leap days passed so far, so that dividing by 365 gives the year. Day 1,460 of
    // an era is a 29 February: (1460 - 1) / 365 is 3, where a plain division would already say 4.
    ULONGLONG yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    ULONGLONG dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Five months from March on always have 153 days (31, 30, 31, 30, 31), which lets one division
    // find the month. Day 306 gives 1532 / 153 = 10, which is January, and the next line gives 306
    // - 306 + 1 = 1 as its day.
    ULONGLONG shiftedMonth = (5 * dayOfYear + 2) / 153;  // 0 is March
    DWORD day = static_cast<DWORD>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
    DWORD month = static_cast<DWORD>(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
    // January and February close the shifted year and so belong to the next calendar year: 0 + 4 *
    // 400 + 1 = 1601.
    DWORD year = static_cast<DWORD>(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
    DWORD parts[3] = {year, month, day};
    DWORD widths[3] = {4, 2, 2};
    DWORD at = 0;
    for (int p = 0; p < 3; ++p) {
        DWORD value = parts[p];
        // Digits are filled from the right, which gives months and days below 10 their leading
        // zero.
        for (DWORD k = widths[p]; k > 0; --k) {
            date[at + k - 1] = static_cast<WCHAR>('0' + value % 10);
            value /= 10;
        }
        at += widths[p];
    }
    date[8] = 0;
}

// Creates the key or writes over the one that is there. When an existing key fails halfway, its
// old values are partly replaced, so a caller that wants them back must have saved them first.
DWORD WriteUninstallEntry(InstallScope scope, const UninstallEntry* entry) {
    if (!IsCompleteEntry(entry)) {
        return ERROR_INVALID_PARAMETER;
    }
    LPWSTR path = nullptr;
    DWORD result = UninstallKeyPath(entry->productId, &path);
    if (result != 0) {
        return result;
    }
    RegistryCalls calls;
    result = OpenRegistry(&calls);
    if (result == 0) {
        HKEY key = nullptr;
        DWORD disposition = 0;
        LSTATUS status = calls.createKey(RootOf(scope), path, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                         KEY_SET_VALUE | KEY_QUERY_VALUE, nullptr, &key, &disposition);
        if (status == ERROR_SUCCESS) {
            status = SetValues(calls, key, entry);
            // Closed before a possible deletion, because Windows keeps a deleted key until its
            // last handle is closed.
            calls.closeKey(key);
            // A half-written entry of our own making would show in the list; one that an
            // earlier version made stays for the caller's undo.
            if (status != ERROR_SUCCESS && disposition == REG_CREATED_NEW_KEY) {
                calls.deleteKey(RootOf(scope), path);
            }
        }
        result = static_cast<DWORD>(status);
        CloseRegistry(&calls);
    }
    FreeBlock(path);
    return result;
}

// Deletes the key with all its values, including ones that no name here covers. RegDeleteKeyW
// refuses a key that has subkeys, and that error is passed on.
DWORD RemoveUninstallEntry(InstallScope scope, LPCWSTR productId) {
    if (!IsProductId(productId)) {
        return ERROR_INVALID_PARAMETER;
    }
    LPWSTR path = nullptr;
    DWORD result = UninstallKeyPath(productId, &path);
    if (result != 0) {
        return result;
    }
    RegistryCalls calls;
    result = OpenRegistry(&calls);
    if (result == 0) {
        LSTATUS status = calls.deleteKey(RootOf(scope), path);
        // A key already gone counts as removed, so the call can be repeated.
        result = status == ERROR_FILE_NOT_FOUND ? 0 : static_cast<DWORD>(status);
        CloseRegistry(&calls);
    }
    FreeBlock(path);
    return result;
}

// On success the caller owns *location, a text that is not empty and ends in a NUL; on any error
// it is null. A value of the wrong type or form gives ERROR_INVALID_DATA, apart from the codes for
// a missing key or value.
DWORD ReadInstallLocation(InstallScope scope, LPCWSTR productId, LPWSTR* location) {
    *location = nullptr;
    RegistryCalls calls;
    HKEY key = nullptr;
    DWORD result = OpenEntryKey(scope, productId, &calls, &key);
    WCHAR name[VALUE_NAME_UNITS];
    WideName(UNINSTALL_VALUE_NAMES[VALUE_INSTALL_LOCATION], name);
    DWORD type = 0;
    DWORD bytes = 0;
    if (result == 0) {
        // With no buffer the call only reports type and size, which are checked before memory is
        // taken for them.
        result = static_cast<DWORD>(calls.queryValue(key, name, nullptr, &type, nullptr, &bytes));
    }
    if (result == 0 && (type != REG_SZ || bytes % sizeof(WCHAR) != 0 ||
                        bytes > (LOCATION_UNITS_LIMIT + 1) * sizeof(WCHAR))) {
        result = ERROR_INVALID_DATA;
    }
    LPWSTR text = nullptr;
    // One unit more than the value, so the terminator fits even when the stored text has none.
    if (result == 0 && (text = static_cast<LPWSTR>(AllocZeroed(bytes + sizeof(WCHAR)))) == nullptr) {
        result = ERROR_NOT_ENOUGH_MEMORY;
    }
    if (result == 0) {
        // The value may have grown since its size was asked: that is taken as damage too.
        DWORD room = bytes;
        result = static_cast<DWORD>(calls.queryValue(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(text), &room));
        if (result == ERROR_MORE_DATA || (result == 0 && (type != REG_SZ || room > bytes))) {
            result = ERROR_INVALID_DATA;
        }
        // A registry text need not end in a NUL; one or more at its end are not part of it.
        DWORD units = room / sizeof(WCHAR);
        // A value of 14 bytes holding 6 characters and a NUL starts at 7 units and ends at 6.
        while (result == 0 && units > 0 && text[units - 1] == 0) {
            --units;
        }
        // Nothing but NULs leaves 0 units, which is refused like a damaged text.
        if (result == 0 && (units == 0 || !IsPlainTextValue(text, units))) {
            result = ERROR_INVALID_DATA;
        }
        if (result == 0) {
            text[units] = 0;
        }
    }
    CloseEntryKey(&calls, key);
    if (result != 0) {
        FreeBlock(text);
        return result;
    }
    *location = text;
    return 0;
}

namespace {

// Opens a saved entry. After it comes, for each value present, a 12-byte header of name index,
// registry type and data size, each a little-endian 32-bit number, and then the data; SAVED_END
// closes the file.
const BYTE SAVED_MAGIC[8] = {'Q', 'E', 'L', 'E', 'N', 'T', 'R', 'Y'};
// Stands where a value's index would, and can't be mistaken for one because indexes stay below
// UNINSTALL_VALUE_COUNT.
const DWORD SAVED_END = 0xFFFFFFFFu;
// A value larger than this is not one of an entry's: the longest text is a path.
const DWORD SAVED_VALUE_LIMIT = 1u << 20;
// The largest file CollectValues can produce: every value at its limit with its 12-byte header,
// then 12 bytes for the magic and the end mark. With twelve values that is 12,583,068 bytes.
const DWORD SAVED_FILE_LIMIT = UNINSTALL_VALUE_COUNT * (SAVED_VALUE_LIMIT + 12) + 12;

// The values of the open key in the saved form, into a new block (*bytes, *count).
DWORD CollectValues(const RegistryCalls& calls, HKEY key, BYTE** bytes, DWORD* count) {
    DWORD sizes[UNINSTALL_VALUE_COUNT] = {};
    // The magic and the end mark, 12 bytes, are there even when no value is.
    DWORD total = sizeof SAVED_MAGIC + 4;
    WCHAR name[VALUE_NAME_UNITS];
    for (DWORD i = 0; i < UNINSTALL_VALUE_COUNT; ++i) {
        WideName(UNINSTALL_VALUE_NAMES[i], name);
        DWORD type = 0;
        LSTATUS status = calls.queryValue(key, name, nullptr, &type, nullptr, &sizes[i]);
        if (status == ERROR_FILE_NOT_FOUND) {
            // Marks the value as absent for the second pass. No real size can equal it, since
            // sizes above SAVED_VALUE_LIMIT are refused below.
            sizes[i] = SAVED_END;
            continue;
        }
        if (status != ERROR_SUCCESS) {
            return static_cast<DWORD>(status);
        }
        if (sizes[i] > SAVED_VALUE_LIMIT) {
            return ERROR_INVALID_DATA;
        }
        total += 12 + sizes[i];
    }
    *bytes = static_cast<BYTE*>(AllocZeroed(total));
    if (*bytes == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    DWORD at = 0;
    for (BYTE c : SAVED_MAGIC) {
        (*bytes)[at++] = c;
    }
    for (DWORD i = 0; i < UNINSTALL_VALUE_COUNT; ++i) {
        if (sizes[i] == SAVED_END) {
            continue;
        }
        WideName(UNINSTALL_VALUE_NAMES[i], name);
        DWORD type = 0;
        DWORD room = sizes[i];
        // The data goes straight to its final place, behind the 12 bytes left for the header. The
        // header is written afterwards because type and size are those of this second query.
        LSTATUS status = calls.queryValue(key, name, nullptr, &type, *bytes + at + 12, &room);
        if (status != ERROR_SUCCESS || room > sizes[i]) {
            // Changed since its size was asked: another program is writing the key.
            FreeBlock(*bytes);
            *bytes = nullptr;
            return status == ERROR_SUCCESS || status == ERROR_MORE_DATA ? ERROR_INVALID_DATA : static_cast<DWORD>(status);
        }
        WriteLe32(*bytes + at, i);
        WriteLe32(*bytes + at + 4, type);
        WriteLe32(*bytes + at + 8, room);
        // Moves on by the size actually read. A value that shrank leaves the block partly unused,
        // and *count covers just the written bytes.
        at += 12 + room;
    }
    WriteLe32(*bytes + at, SAVED_END);
    *count = at + 4;
    return 0;
}

DWORD ReadSaved(LPCWSTR path, BYTE** bytes, DWORD* count) {
    return ReadWholeFile(path, SAVED_FILE_LIMIT, bytes, count);
}

// Whether the saved bytes are whole: the magic, values of known names within the bytes, and
// the end mark last.
bool IsWholeSave(const BYTE* bytes, DWORD count) {
    if (count < sizeof SAVED_MAGIC + 4) {
        return false;
    }
    for (DWORD i = 0; i < sizeof SAVED_MAGIC; ++i) {
        if (bytes[i] != SAVED_MAGIC[i]) {
            return false;
        }
    }
    DWORD at = sizeof SAVED_MAGIC;
    // at never passes count, so the subtraction can't wrap: each step is first checked against the
    // bytes that remain.
    while (count - at >= 4) {
        DWORD index = ReadLe32(bytes + at);
        if (index == SAVED_END) {
            // Bytes after the end mark make the save invalid, as does running out of bytes before
            // the mark.
            return at + 4 == count;
        }
        // The header's 12 bytes are tested before its size field is read, and the size is compared
        // with what is left after the header, so no sum can overflow.
        if (index >= UNINSTALL_VALUE_COUNT || count - at < 12 || ReadLe32(bytes + at + 8) > count - at - 12) {
            return false;
        }
        at += 12 + ReadLe32(bytes + at + 8);
    }
    return false;
}

}  // namespace

// A missing key gives ERROR_FILE_NOT_FOUND and creates no file, by which a caller can tell that
// there was no entry to keep.
DWORD SaveUninstallEntry(InstallScope scope, LPCWSTR productId, LPCWSTR path) {
    RegistryCalls calls;
    HKEY key = nullptr;
    DWORD result = OpenEntryKey(scope, productId, &calls, &key);
    BYTE* bytes = nullptr;
    DWORD count = 0;
    if (result == 0) {
        result = CollectValues(calls, key, &bytes, &count);
    }
    // The values are in memory by now, so the key and the library are released before the file is
    // written.
    CloseEntryKey(&calls, key);
    if (result == 0) {
        HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            result = GetLastError();
        } else {
            result = WriteAll(file, bytes, count);
            // Success is reported only after the data was flushed to disk, so a caller may delete
            // the entry next and still have the copy after a sudden stop.
            if (result == 0 && !FlushFileBuffers(file)) {
                result = GetLastError();
            }
            CloseHandle(file);
            // A partly written save is removed, so that it is not left for a later restore to
            // find.
            if (result != 0) {
                DeleteFileW(path);
            }
        }
    }
    FreeBlock(bytes);
    return result;
}

// Brings back the saved values as the key's only ones. The saved file is left in place, so a
// restore that failed midway can be run again.
DWORD RestoreUninstallEntry(InstallScope scope, LPCWSTR productId, LPCWSTR path) {
    if (!IsProductId(productId)) {
        return ERROR_INVALID_PARAMETER;
    }
    BYTE* bytes = nullptr;
    DWORD count = 0;
    DWORD result = ReadSaved(path, &bytes, &count);
    // A missing folder and a missing file both mean that there is no save, and the caller gets one
    // code for them.
    if (result == ERROR_PATH_NOT_FOUND) {
        result = ERROR_FILE_NOT_FOUND;
    }
    // Checked before the key is deleted below, so a damaged save leaves the current entry
    // untouched.
    if (result == 0 && !IsWholeSave(bytes, count)) {
        result = ERROR_INVALID_DATA;
    }
    LPWSTR keyPath = nullptr;
    if (result == 0) {
        result = UninstallKeyPath(productId, &keyPath);
    }
    // Cleared here because the cleanup looks at advapi even when an earlier step failed and
    // OpenRegistry never ran.
    RegistryCalls calls = {};
    if (result == 0) {
        result = OpenRegistry(&calls);
    }
    HKEY key = nullptr;
    if (result == 0) {
        // The old key goes first, so that values written since the save don't survive beside the
        // restored ones. A key that is already missing, as after RemoveUninstallEntry, is fine;
        // any other failure skips the rewriting.
        LSTATUS status = calls.deleteKey(RootOf(scope), keyPath);
        DWORD disposition = 0;
        if (status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND) {
            status = calls.createKey(RootOf(scope), keyPath, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_SET_VALUE | KEY_QUERY_VALUE, nullptr, &key, &disposition);
        }
        WCHAR name[VALUE_NAME_UNITS];
        for (DWORD at = sizeof SAVED_MAGIC; status == ERROR_SUCCESS && ReadLe32(bytes + at) != SAVED_END;) {
            DWORD size = ReadLe32(bytes + at + 8);
            WideName(UNINSTALL_VALUE_NAMES[ReadLe32(bytes + at)], name);
            // Type and data go back as they were saved, without being interpreted, so a value of
            // an unusual type returns unchanged.
            status = calls.setValue(key, name, 0, ReadLe32(bytes + at + 4), bytes + at + 12, size);
            at += 12 + size;
        }
        result = static_cast<DWORD>(status);
    }
    if (key != nullptr) {
        calls.closeKey(key);
    }
    if (calls.advapi != nullptr) {
        CloseRegistry(&calls);
    }
    FreeBlock(keyPath);
    FreeBlock(bytes);
    return result;
}
