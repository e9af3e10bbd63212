/* qel-hold: what another program does to an installation folder, for the end-to-end suite.
 *
 *   qel-hold.exe open PATH MS     opens PATH for reading without delete sharing (as an
 *                                 editor or a virus scanner might), holds it MS ms, closes it
 *   qel-hold.exe sleep MS         runs for MS ms: a copy of this program in the folder is a
 *                                 program that runs from there
 *   qel-hold.exe short PATH       prints the short name that the file system gives PATH
 *
 * Prints "ready" once the file is held or the program runs, so that the suite knows when to
 * start the installer. Exit codes: 0 done, 1 the file could not be opened or named, 2 bad
 * usage. */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

static void Ready(void) {
    printf("ready\n");
    fflush(stdout);
}

static int Usage(void) {
    fprintf(stderr, "usage: qel-hold.exe open PATH MS | sleep MS | short PATH\n");
    return 2;
}

int wmain(int argc, WCHAR** argv) {
    if (argc == 4 && wcscmp(argv[1], L"open") == 0) {
        HANDLE file = CreateFileW(argv[2], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, NULL);
        if (file == INVALID_HANDLE_VALUE) {
            fprintf(stderr, "qel-hold: cannot open the file (error %lu)\n", (unsigned long)GetLastError());
            return 1;
        }
        Ready();
        Sleep((DWORD)wcstoul(argv[3], NULL, 10));
        CloseHandle(file);
        return 0;
    }
    if (argc == 3 && wcscmp(argv[1], L"sleep") == 0) {
        Ready();
        Sleep((DWORD)wcstoul(argv[2], NULL, 10));
        return 0;
    }
    if (argc == 3 && wcscmp(argv[1], L"short") == 0) {
        WCHAR name[MAX_PATH];
        DWORD length = GetShortPathNameW(argv[2], name, MAX_PATH);
        if (length == 0 || length >= MAX_PATH) {
            fprintf(stderr, "qel-hold: no short name (error %lu)\n", (unsigned long)GetLastError());
            return 1;
        }
        char text[MAX_PATH * 3];
        int bytes = WideCharToMultiByte(CP_UTF8, 0, name, (int)length, text, (int)sizeof text - 1, NULL, NULL);
        text[bytes > 0 ? bytes : 0] = '\0';
        printf("%s\n", text);
        return 0;
    }
    return Usage();
}
