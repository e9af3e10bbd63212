/* Test runtime libraries that stand in for the real one: each exports _QelMainW@8 (or, in
 * the no-export variant, only Other) and writes down what it received, so that the Wine
 * suite can check what the loader passed and in which state it left the library's file.
 *
 * Variants, chosen by one macro:
 *   QELRT_REPORT   report file named by QEL_REPORT, result from QEL_RESULT; the report
 *                  holds the descriptor of the folder the library was loaded from
 *   QELRT_NOEXPORT the same code, exported under another name only
 *   QELRT_SELFREF  also loads itself once more during the call and records selfref=1
 *   QELRT_LARGE    carries a 300 KiB block of pseudo-random data (qelrt_block.h) and
 *                  records block=intact when every word of it is as generated
 *   QELRT_IMPORTS  imports version.dll as well and records where it was loaded from
 *   QELRT_DEMO     tells what it received on the debugger output and in a text file
 * Every variant but the demo also follows these variables when they are set:
 *   QEL_LOAD_BY_NAME  a library it loads by name, as a system library might, recording
 *                     where it came from (byname_path) or the error (byname_error)
 *   QEL_WAIT_FOR      a file it waits for (up to 60 s) before it reports, having made the
 *                     same name with ".started" behind it, so that a test knows it runs
 *   QEL_EXIT_PROCESS  ends the process itself with ExitProcess after the report */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <sddl.h>

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#ifdef QELRT_LARGE
#include "qelrt_block.h"
#endif

#define REPORT_VARIABLE L"QEL_REPORT"
#define RESULT_VARIABLE L"QEL_RESULT"
#define DEMO_REPORT_NAME L"qel-demo-report.txt"

static HMODULE ownModule;

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) {
        ownModule = instance;
    }
    return TRUE;
}

/* A growing UTF-8 text; allocation failures only shorten the report. */
typedef struct {
    char* text;
    size_t length;
    size_t capacity;
} Text;

static void AppendBytes(Text* out, const char* bytes, size_t count) {
    if (out->length + count + 1 > out->capacity) {
        size_t capacity = (out->length + count + 1) * 2;
        char* grown = (char*)realloc(out->text, capacity);
        if (grown == NULL) {
            return;
        }
        out->text = grown;
        out->capacity = capacity;
    }
    memcpy(out->text + out->length, bytes, count);
    out->length += count;
    out->text[out->length] = '\0';
}

static void AppendWide(Text* out, const WCHAR* text) {
    int units = lstrlenW(text);
    if (units == 0) {
        return;
    }
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text, units, NULL, 0, NULL, NULL);
    if (bytes <= 0) {
        return;
    }
    char* utf8 = (char*)malloc((size_t)bytes);
    if (utf8 == NULL) {
        return;
    }
    WideCharToMultiByte(CP_UTF8, 0, text, units, utf8, bytes, NULL, NULL);
    AppendBytes(out, utf8, (size_t)bytes);
    free(utf8);
}

/* The value of an environment variable in a new block, or NULL when it is not set. */
static WCHAR* EnvironmentValue(const WCHAR* name) {
    DWORD size = GetEnvironmentVariableW(name, NULL, 0);
    if (size == 0) {
        return NULL;
    }
    WCHAR* value = (WCHAR*)calloc(size + 1, sizeof(WCHAR));
    if (value != NULL && GetEnvironmentVariableW(name, value, size + 1) == 0) {
        value[0] = L'\0';
    }
    return value;
}

static BOOL WriteWholeFile(const WCHAR* path, const Text* text) {
    HANDLE file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, NULL, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    DWORD written = 0;
    BOOL ok = text->length == 0 ||
              (WriteFile(file, text->text, (DWORD)text->length, &written, NULL) &&
               written == text->length);
    CloseHandle(file);
    return ok;
}

#ifdef QELRT_DEMO

static DWORD Run(LPCWSTR commandLine, DWORD reserved) {
    (void)reserved;
    static const WCHAR prefix[] = L"received: ";
    size_t units = wcslen(prefix) + (size_t)lstrlenW(commandLine) + 2;
    WCHAR* message = (WCHAR*)calloc(units, sizeof(WCHAR));
    if (message != NULL) {
        lstrcpyW(message, prefix);
        lstrcatW(message, commandLine);
        lstrcatW(message, L"\n");
        /* The 8-bit call: Wine's debugger trace shows only that one. */
        int bytes = WideCharToMultiByte(CP_ACP, 0, message, -1, NULL, 0, NULL, NULL);
        char* ansi = bytes > 0 ? (char*)malloc((size_t)bytes) : NULL;
        if (ansi != NULL && WideCharToMultiByte(CP_ACP, 0, message, -1, ansi, bytes, NULL, NULL) > 0) {
            OutputDebugStringA(ansi);
        }
        free(ansi);
    }

    WCHAR* reportPath = EnvironmentValue(REPORT_VARIABLE);
    if (reportPath == NULL || reportPath[0] == L'\0') {
        free(reportPath);
        reportPath = (WCHAR*)calloc(MAX_PATH + 32, sizeof(WCHAR));
        if (reportPath != NULL) {
            DWORD length = GetTempPathW(MAX_PATH + 1, reportPath);
            if (length == 0 || length > MAX_PATH) {
                reportPath[0] = L'\0';
            }
            lstrcatW(reportPath, DEMO_REPORT_NAME);
        }
    }
    if (reportPath != NULL && message != NULL) {
        Text text = {NULL, 0, 0};
        AppendWide(&text, message);
        WriteWholeFile(reportPath, &text);
        free(text.text);
    }
    free(reportPath);
    free(message);
    return 0;
}

#else

static void AppendAscii(Text* out, const char* text) {
    AppendBytes(out, text, strlen(text));
}

static void AppendLine(Text* out, const char* key, const char* value) {
    AppendAscii(out, key);
    AppendAscii(out, "=");
    AppendAscii(out, value);
    AppendAscii(out, "\n");
}

static void AppendWideLine(Text* out, const char* key, const WCHAR* value) {
    AppendAscii(out, key);
    AppendAscii(out, "=");
    AppendWide(out, value);
    AppendAscii(out, "\n");
}

static void AppendHexUnits(Text* out, const WCHAR* text) {
    char unit[8];
    for (; *text != L'\0'; ++text) {
        snprintf(unit, sizeof unit, "%04x", (unsigned)*text);
        AppendAscii(out, unit);
    }
}

#ifdef QELRT_LARGE
/* The sequence made again word by word: a damaged byte anywhere in the block shows. */
static BOOL BlockIsIntact(void) {
    uint32_t state = QELRT_BLOCK_SEED;
    for (size_t i = 0; i < QELRT_BLOCK_WORDS; ++i) {
        state = QelrtNextBlockWord(state);
        if (qelrtBlock[i] != state) {
            return FALSE;
        }
    }
    return TRUE;
}
#endif

/* The owner and DACL of the file or folder at path, in the security descriptor string form,
 * as the line key; empty when they cannot be read. */
static void AppendSecurity(Text* out, const char* key, const WCHAR* path) {
    const SECURITY_INFORMATION wanted = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    DWORD needed = 0;
    WCHAR* text = NULL;
    GetFileSecurityW(path, wanted, NULL, 0, &needed);
    PSECURITY_DESCRIPTOR descriptor = needed != 0 ? calloc(1, needed) : NULL;
    if (descriptor != NULL && GetFileSecurityW(path, wanted, descriptor, needed, &needed) &&
        ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, wanted, &text, NULL)) {
        AppendWideLine(out, key, text);
        LocalFree(text);
    } else {
        AppendLine(out, key, "");
    }
    free(descriptor);
}

/* The descriptors of the folder that holds the file at path (folder_sd) and of the folder
 * around that one (temp_sd). */
static void AppendFolderSecurity(Text* out, const WCHAR* path) {
    WCHAR folder[MAX_PATH * 2];
    lstrcpynW(folder, path, MAX_PATH * 2);
    WCHAR* separator = wcsrchr(folder, L'\\');
    if (separator != NULL) {
        *separator = L'\0';
    }
    AppendSecurity(out, "folder_sd", folder);
    separator = wcsrchr(folder, L'\\');
    if (separator != NULL) {
        *separator = L'\0';
    }
    AppendSecurity(out, "temp_sd", folder);
}

/* Who the process runs as: whether Administrators is enabled in its token (token_admin)
 * and its user's SID (token_user), for judging the folder's descriptor. */
static void AppendToken(Text* out) {
    SID_IDENTIFIER_AUTHORITY nt = {SECURITY_NT_AUTHORITY};
    PSID administrators = NULL;
    BOOL member = FALSE;
    if (AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                 &administrators)) {
        if (!CheckTokenMembership(NULL, administrators, &member)) {
            member = FALSE;
        }
        FreeSid(administrators);
    }
    AppendLine(out, "token_admin", member ? "1" : "0");

    HANDLE token = NULL;
    DWORD buffer[64];
    DWORD needed = 0;
    WCHAR* sid = NULL;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &needed) &&
            ConvertSidToStringSidW(((TOKEN_USER*)buffer)->User.Sid, &sid)) {
            AppendWideLine(out, "token_user", sid);
            LocalFree(sid);
        }
        CloseHandle(token);
    }
}

/* Waits for the file that QEL_WAIT_FOR names, after making its ".started" companion. */
static void WaitIfAsked(void) {
    WCHAR* awaited = EnvironmentValue(L"QEL_WAIT_FOR");
    if (awaited == NULL || awaited[0] == L'\0') {
        free(awaited);
        return;
    }
    size_t units = (size_t)lstrlenW(awaited) + 16;
    WCHAR* started = (WCHAR*)calloc(units, sizeof(WCHAR));
    if (started != NULL) {
        lstrcpyW(started, awaited);
        lstrcatW(started, L".started");
        Text empty = {NULL, 0, 0};
        WriteWholeFile(started, &empty);
        free(started);
    }
    for (int i = 0; i < 600 && GetFileAttributesW(awaited) == INVALID_FILE_ATTRIBUTES; ++i) {
        Sleep(100);
    }
    free(awaited);
}

/* Loads the library that QEL_LOAD_BY_NAME names by its name alone, as a system library does. */
static void AppendLoadByName(Text* out) {
    WCHAR* name = EnvironmentValue(L"QEL_LOAD_BY_NAME");
    if (name == NULL || name[0] == L'\0') {
        free(name);
        return;
    }
    HMODULE loaded = LoadLibraryW(name);
    WCHAR path[MAX_PATH * 2] = L"";
    char number[32];
    if (loaded != NULL) {
        DWORD length = GetModuleFileNameW(loaded, path, MAX_PATH * 2);
        if (length == 0 || length >= MAX_PATH * 2) {
            path[0] = L'\0';
        }
        snprintf(number, sizeof number, "0");
    } else {
        snprintf(number, sizeof number, "%lu", (unsigned long)GetLastError());
    }
    AppendWideLine(out, "byname_path", path);
    AppendLine(out, "byname_error", number);
    free(name);
}

static DWORD Run(LPCWSTR commandLine, DWORD reserved) {
    char number[32];
    WCHAR selfPath[MAX_PATH * 2];
    WCHAR currentDirectory[MAX_PATH * 2];
    Text report = {NULL, 0, 0};

    AppendWideLine(&report, "cmdline", commandLine);
    AppendAscii(&report, "cmdline_hex=");
    AppendHexUnits(&report, commandLine);
    AppendAscii(&report, "\n");
    snprintf(number, sizeof number, "%lu", (unsigned long)reserved);
    AppendLine(&report, "arg2", number);

    DWORD length = GetCurrentDirectoryW(MAX_PATH * 2, currentDirectory);
    if (length == 0 || length >= MAX_PATH * 2) {
        currentDirectory[0] = L'\0';
    }
    AppendWideLine(&report, "cwd", currentDirectory);

    length = GetModuleFileNameW(ownModule, selfPath, MAX_PATH * 2);
    if (length == 0 || length >= MAX_PATH * 2) {
        selfPath[0] = L'\0';
    }
    AppendWideLine(&report, "self", selfPath);

    snprintf(number, sizeof number, "0x%lx", (unsigned long)GetFileAttributesW(selfPath));
    AppendLine(&report, "attributes", number);

    WIN32_FILE_ATTRIBUTE_DATA data;
    if (GetFileAttributesExW(selfPath, GetFileExInfoStandard, &data)) {
        ULONGLONG lastWrite = ((ULONGLONG)data.ftLastWriteTime.dwHighDateTime << 32) |
                              data.ftLastWriteTime.dwLowDateTime;
        snprintf(number, sizeof number, "%llu", lastWrite);
        AppendLine(&report, "lastwrite", number);
    } else {
        AppendLine(&report, "lastwrite", "");
    }

#ifdef QELRT_LARGE
    AppendLine(&report, "block", BlockIsIntact() ? "intact" : "damaged");
#endif
    AppendFolderSecurity(&report, selfPath);
    AppendToken(&report);

#ifdef QELRT_IMPORTS
    /* The import is bound at load time; the call only keeps the linker from dropping it. */
    DWORD ignored = 0;
    GetFileVersionInfoSizeW(selfPath, &ignored);
    WCHAR versionPath[MAX_PATH * 2];
    length = GetModuleFileNameW(GetModuleHandleW(L"version.dll"), versionPath, MAX_PATH * 2);
    if (length == 0 || length >= MAX_PATH * 2) {
        versionPath[0] = L'\0';
    }
    AppendWideLine(&report, "version_dll", versionPath);
#endif

    AppendLoadByName(&report);
    WaitIfAsked();

#ifdef QELRT_SELFREF
    /* One more reference on itself, which the loader's unload loop must release too. */
    AppendLine(&report, "selfref", LoadLibraryW(selfPath) != NULL ? "1" : "0");
#endif

    WCHAR* reportPath = EnvironmentValue(REPORT_VARIABLE);
    if (reportPath != NULL && reportPath[0] != L'\0') {
        WriteWholeFile(reportPath, &report);
    }
    free(reportPath);
    free(report.text);

    DWORD result = 0;
    WCHAR* resultText = EnvironmentValue(RESULT_VARIABLE);
    if (resultText != NULL) {
        result = (DWORD)wcstoul(resultText, NULL, 10);
    }
    free(resultText);
    WCHAR* exitItself = EnvironmentValue(L"QEL_EXIT_PROCESS");
    if (exitItself != NULL) {
        ExitProcess(result);
    }
    return result;
}

#endif

/* Exported as _QelMainW@8 by the .def file (or as Other in the no-export variant). */
DWORD WINAPI QelMainW(LPCWSTR commandLine, DWORD reserved) {
    return Run(commandLine, reserved);
}
