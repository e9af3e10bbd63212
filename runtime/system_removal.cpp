// The copy is written whole and closed before it is opened again for deletion on close, read
// only: a process can only be started from a file that nobody holds open for writing.
#include "runtime/self_removal.h"

#include "base/heap.h"
#include "runtime/paths.h"
#include "runtime/text.h"

namespace {

const DWORD WAIT_MS = 60000;
const int DELETE_TRIES = 50;
const DWORD DELETE_PAUSE_MS = 100;
const DWORD CHUNK = 64 * 1024;

DWORD CopyWhole(LPCWSTR from, LPCWSTR to) {
    HANDLE in = CreateFileW(from, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
    if (in == INVALID_HANDLE_VALUE) {
        return GetLastError();
    }
    HANDLE out = CreateFileW(to, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        CloseHandle(in);
        return error;
    }
    BYTE* buffer = static_cast<BYTE*>(AllocZeroed(CHUNK));
    DWORD result = buffer == nullptr ? ERROR_NOT_ENOUGH_MEMORY : 0;
    while (result == 0) {
        DWORD got = 0;
        if (!ReadFile(in, buffer, CHUNK, &got, nullptr)) {
            result = GetLastError();
            break;
        }
        if (got == 0) {
            break;
        }
        DWORD written = 0;
        if (!WriteFile(out, buffer, got, &written, nullptr) || written != got) {
            result = written != got ? ERROR_DISK_FULL : GetLastError();
        }
    }
    FreeBlock(buffer);
    CloseHandle(out);
    CloseHandle(in);
    if (result != 0) {
        DeleteFileW(to);
    }
    return result;
}

void AppendText(LPWSTR out, DWORD* at, LPCWSTR text) {
    for (DWORD i = 0; text[i] != 0; ++i) {
        out[(*at)++] = text[i];
    }
    out[*at] = 0;
}

void AppendHex(LPWSTR out, DWORD* at, DWORD value) {
    char text[9];
    FormatHex8(value, text);
    for (int i = 0; i < 8; ++i) {
        out[(*at)++] = static_cast<WCHAR>(text[i]);
    }
    out[*at] = 0;
}

DWORD Start(LPCWSTR uninstallerPath, LPCWSTR folder) {
    WCHAR temp[MAX_PATH + 1];
    DWORD tempLength = GetTempPathW(MAX_PATH + 1, temp);
    if (tempLength == 0 || tempLength > MAX_PATH - 24) {
        return tempLength == 0 ? GetLastError() : ERROR_FILENAME_EXCED_RANGE;
    }
    WCHAR copy[MAX_PATH + 1];
    DWORD at = 0;
    AppendText(copy, &at, temp);
    AppendText(copy, &at, WIDE("qel-remove-"));
    AppendHex(copy, &at, GetCurrentProcessId());
    AppendText(copy, &at, WIDE(".exe"));
    DeleteFileW(copy);  // one an earlier process of this id left
    DWORD result = CopyWhole(uninstallerPath, copy);
    if (result != 0) {
        return result;
    }
    SECURITY_ATTRIBUTES inherit = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE held = CreateFileW(copy, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, &inherit, OPEN_EXISTING,
                              FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (held == INVALID_HANDLE_VALUE) {
        result = GetLastError();
        DeleteFileW(copy);
        return result;
    }
    HANDLE self = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &self, SYNCHRONIZE, TRUE, 0)) {
        result = GetLastError();
        CloseHandle(held);
        return result;
    }
    DWORD folderLength = WideLength(folder);
    DWORD units = WideLength(copy) + folderLength + 64;
    LPWSTR command = static_cast<LPWSTR>(AllocZeroed(units * sizeof(WCHAR)));
    if (command == nullptr) {
        CloseHandle(self);
        CloseHandle(held);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    at = 0;
    AppendText(command, &at, WIDE("\""));
    AppendText(command, &at, copy);
    AppendText(command, &at, WIDE("\" /S /CLEANUP="));
    AppendHex(command, &at, static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(self)));
    AppendText(command, &at, WIDE(" \"/DIR="));
    AppendText(command, &at, folder);
    AppendText(command, &at, WIDE("\""));
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    if (CreateProcessW(copy, command, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    } else {
        result = GetLastError();
    }
    FreeBlock(command);
    CloseHandle(self);
    // The copy holds its own inherited handle; this one goes, and with the copy's the file.
    CloseHandle(held);
    return result;
}

DWORD Finish(DWORD process, LPCWSTR folder, LPCWSTR uninstallerName) {
    HANDLE waited = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(process));
    WaitForSingleObject(waited, WAIT_MS);
    CloseHandle(waited);
    LPWSTR path = JoinPath(folder, uninstallerName);
    if (path == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    DWORD result = 0;
    for (int attempt = 0; attempt < DELETE_TRIES; ++attempt) {
        if (DeleteFileW(path) || GetLastError() == ERROR_FILE_NOT_FOUND) {
            result = 0;
            break;
        }
        result = GetLastError();
        Sleep(DELETE_PAUSE_MS);
    }
    FreeBlock(path);
    RemoveDirectoryW(folder);  // only when nothing else is in it
    return result;
}

}  // namespace

const SelfRemovalCalls SELF_REMOVAL = {Start, Finish};
