/* qel-launch: starts a program under Wine with an exact command line and its own TMP and
 * TEMP, which "wine program args" cannot give, waits for it and exits with its exit code.
 *
 *   qel-launch.exe (--tmp DIR | --tmp-hex UNITS) (--cmdline LINE | --cmdline-hex UNITS)
 *                  [--env NAME=VALUE]... PROGRAM.EXE
 *
 * LINE arrives as an ordinary argument (UTF-8 on the Unix side); --cmdline-hex gives the
 * line as UTF-16 units, four hex digits each, for texts that UTF-8 cannot carry, and
 * --tmp-hex the directory, for names that Wine's reading of arguments would spoil. A path
 * that starts with '/' is taken as a Unix path on Wine's Z: drive. Prints the program's whole
 * exit code on stdout ("exit code N"): a Unix exit status keeps only its low 8 bits.
 * Exit codes of its own: 200 CreateProcessW failed, 201 bad usage, 202 any other failure. */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#define EXIT_CREATE_FAILED 200
#define EXIT_USAGE 201
#define EXIT_OTHER 202

static void Fail(int code, const char* message, DWORD error) {
    if (error != 0) {
        fprintf(stderr, "qel-launch: %s (error %lu)\n", message, (unsigned long)error);
    } else {
        fprintf(stderr, "qel-launch: %s\n", message);
    }
    exit(code);
}

static void* Allocate(size_t bytes) {
    void* block = calloc(1, bytes);
    if (block == NULL) {
        Fail(EXIT_OTHER, "out of memory", 0);
    }
    return block;
}

/* A Unix path becomes the same path on the Z: drive; a Windows path stays as it is. */
static WCHAR* WindowsPath(const WCHAR* path) {
    size_t length = wcslen(path);
    WCHAR* result = (WCHAR*)Allocate((length + 3) * sizeof(WCHAR));
    if (path[0] == L'/') {
        wcscpy(result, L"Z:");
        wcscat(result, path);
        for (WCHAR* at = result; *at != L'\0'; ++at) {
            if (*at == L'/') {
                *at = L'\\';
            }
        }
    } else {
        wcscpy(result, path);
    }
    return result;
}

static int HexDigit(WCHAR c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

static WCHAR* FromHexUnits(const WCHAR* hex) {
    size_t digits = wcslen(hex);
    if (digits % 4 != 0) {
        Fail(EXIT_USAGE, "a -hex option needs four hex digits per unit", 0);
    }
    WCHAR* line = (WCHAR*)Allocate((digits / 4 + 1) * sizeof(WCHAR));
    for (size_t unit = 0; unit < digits / 4; ++unit) {
        unsigned value = 0;
        for (size_t i = 0; i < 4; ++i) {
            int digit = HexDigit(hex[unit * 4 + i]);
            if (digit < 0) {
                Fail(EXIT_USAGE, "a -hex option holds a character that is no hex digit", 0);
            }
            value = value * 16 + (unsigned)digit;
        }
        line[unit] = (WCHAR)value;
    }
    return line;
}

/* Length of the name in "NAME=VALUE"; a leading '=' belongs to the name (as in "=C:=..."). */
static size_t NameLength(const WCHAR* entry) {
    const WCHAR* equals = wcschr(entry + 1, L'=');
    return equals != NULL ? (size_t)(equals - entry) : wcslen(entry);
}

static BOOL SameName(const WCHAR* entry, const WCHAR* other) {
    size_t length = NameLength(entry);
    return length == NameLength(other) && _wcsnicmp(entry, other, length) == 0;
}

/* The inherited environment without the variables that are set anew, then the new ones. */
static WCHAR* BuildEnvironment(WCHAR** settings, size_t count) {
    WCHAR* inherited = GetEnvironmentStringsW();
    if (inherited == NULL) {
        Fail(EXIT_OTHER, "GetEnvironmentStringsW failed", GetLastError());
    }
    size_t units = 1;
    for (const WCHAR* entry = inherited; *entry != L'\0'; entry += wcslen(entry) + 1) {
        units += wcslen(entry) + 1;
    }
    for (size_t i = 0; i < count; ++i) {
        units += wcslen(settings[i]) + 1;
    }
    WCHAR* block = (WCHAR*)Allocate(units * sizeof(WCHAR));
    WCHAR* at = block;
    for (const WCHAR* entry = inherited; *entry != L'\0'; entry += wcslen(entry) + 1) {
        BOOL replaced = FALSE;
        for (size_t i = 0; i < count && !replaced; ++i) {
            replaced = SameName(entry, settings[i]);
        }
        if (!replaced) {
            wcscpy(at, entry);
            at += wcslen(entry) + 1;
        }
    }
    for (size_t i = 0; i < count; ++i) {
        wcscpy(at, settings[i]);
        at += wcslen(settings[i]) + 1;
    }
    *at = L'\0';
    FreeEnvironmentStringsW(inherited);
    return block;
}

static WCHAR* Setting(const WCHAR* name, const WCHAR* value) {
    WCHAR* entry = (WCHAR*)Allocate((wcslen(name) + wcslen(value) + 2) * sizeof(WCHAR));
    wcscpy(entry, name);
    wcscat(entry, L"=");
    wcscat(entry, value);
    return entry;
}

int wmain(int argc, WCHAR** argv) {
    WCHAR* tmp = NULL;
    WCHAR* line = NULL;
    WCHAR* program = NULL;
    WCHAR** settings = (WCHAR**)Allocate((size_t)(argc + 2) * sizeof(WCHAR*));
    size_t count = 0;

    for (int i = 1; i < argc; ++i) {
        BOOL hasValue = i + 1 < argc;
        if (wcscmp(argv[i], L"--tmp") == 0 && hasValue) {
            tmp = WindowsPath(argv[++i]);
        } else if (wcscmp(argv[i], L"--tmp-hex") == 0 && hasValue) {
            tmp = WindowsPath(FromHexUnits(argv[++i]));
        } else if (wcscmp(argv[i], L"--cmdline") == 0 && hasValue) {
            line = argv[++i];
        } else if (wcscmp(argv[i], L"--cmdline-hex") == 0 && hasValue) {
            line = FromHexUnits(argv[++i]);
        } else if (wcscmp(argv[i], L"--env") == 0 && hasValue) {
            ++i;
            if (wcschr(argv[i] + 1, L'=') == NULL) {
                Fail(EXIT_USAGE, "--env needs NAME=VALUE", 0);
            }
            settings[count++] = argv[i];
        } else if (argv[i][0] == L'-' && argv[i][1] == L'-') {
            Fail(EXIT_USAGE, "unknown option or option without its value", 0);
        } else if (program == NULL && i == argc - 1) {
            program = WindowsPath(argv[i]);
        } else {
            Fail(EXIT_USAGE, "usage: qel-launch.exe --tmp DIR --cmdline LINE "
                 "[--env NAME=VALUE]... PROGRAM.EXE", 0);
        }
    }
    if (tmp == NULL || line == NULL || program == NULL) {
        Fail(EXIT_USAGE, "usage: qel-launch.exe --tmp DIR --cmdline LINE "
             "[--env NAME=VALUE]... PROGRAM.EXE", 0);
    }
    settings[count++] = Setting(L"TMP", tmp);
    settings[count++] = Setting(L"TEMP", tmp);
    WCHAR* environment = BuildEnvironment(settings, count);

    /* CreateProcessW may write into the command line, so it gets its own copy. */
    WCHAR* commandLine = (WCHAR*)Allocate((wcslen(line) + 1) * sizeof(WCHAR));
    wcscpy(commandLine, line);

    STARTUPINFOW startup;
    PROCESS_INFORMATION process;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    ZeroMemory(&process, sizeof process);
    if (!CreateProcessW(program, commandLine, NULL, NULL, FALSE, CREATE_UNICODE_ENVIRONMENT,
                        environment, NULL, &startup, &process)) {
        Fail(EXIT_CREATE_FAILED, "CreateProcessW failed", GetLastError());
    }
    CloseHandle(process.hThread);
    if (WaitForSingleObject(process.hProcess, INFINITE) != WAIT_OBJECT_0) {
        Fail(EXIT_OTHER, "WaitForSingleObject failed", GetLastError());
    }
    DWORD exitCode = 0;
    if (!GetExitCodeProcess(process.hProcess, &exitCode)) {
        Fail(EXIT_OTHER, "GetExitCodeProcess failed", GetLastError());
    }
    CloseHandle(process.hProcess);
    printf("exit code %lu\n", (unsigned long)exitCode);
    fflush(stdout);
    return (int)exitCode;
}
