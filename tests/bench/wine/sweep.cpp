// Times the loader's sweep of left-behind private folders in one temporary directory, for
// the Wine benchmarks of script/bench: the same code as in the loader image, called again
// and again in one process.
//   qel-sweep DIRECTORY RUNS   DIRECTORY: a Windows path that ends in a backslash
// Prints the first call (the directory not yet in any cache of Wine's), the median and the
// slowest in microseconds.
#include "loader/folder_sweep.h"

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

namespace {

const int RUNS_MAX = 10000;
double times[RUNS_MAX];

int Compare(const void* a, const void* b) {
    const double x = *static_cast<const double*>(a), y = *static_cast<const double*>(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        fputs("usage: qel-sweep DIRECTORY RUNS\n", stderr);
        return 2;
    }
    int runs = _wtoi(argv[2]);
    if (runs < 1 || runs > RUNS_MAX) {
        fputs("qel-sweep: RUNS must be 1 to 10000\n", stderr);
        return 2;
    }
    LARGE_INTEGER frequency, start, end;
    QueryPerformanceFrequency(&frequency);
    for (int i = 0; i < runs; ++i) {
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        QueryPerformanceCounter(&start);
        SweepEarlierFolders(argv[1], now);
        QueryPerformanceCounter(&end);
        times[i] = 1e6 * static_cast<double>(end.QuadPart - start.QuadPart) / static_cast<double>(frequency.QuadPart);
    }
    const double first = times[0];
    qsort(times, static_cast<size_t>(runs), sizeof times[0], Compare);
    printf("first %.1f us, median %.1f us, slowest %.1f us over %d calls\n", first, times[runs / 2], times[runs - 1],
           runs);
    return 0;
}
