// Walks up the folder's path, one part at a time, until the system answers.
#include "runtime/disk_space.h"

#include "base/heap.h"
#include "runtime/text.h"

bool FreeSpaceFor(LPCWSTR folder, ULONGLONG* bytes) {
    DWORD length = WideLength(folder);
    LPWSTR path = CopyWide(folder, length);
    if (path == nullptr) {
        return false;
    }
    bool known = false;
    for (;;) {
        ULARGE_INTEGER free;
        if (GetDiskFreeSpaceExW(path, &free, nullptr, nullptr)) {
            *bytes = free.QuadPart;
            known = true;
            break;
        }
        // The parent: the path cut at its last separator, a root keeping its own.
        while (length > 0 && path[length - 1] != '\\' && path[length - 1] != '/') {
            --length;
        }
        if (length == 0) {
            break;
        }
        bool root = length == 1 || (length == 3 && path[1] == ':');
        if (root && path[length] == 0) {
            break;
        }
        path[root ? length : length - 1] = 0;
        if (!root) {
            --length;
        }
    }
    FreeBlock(path);
    return known;
}
