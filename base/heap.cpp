// Heap operations over the process heap; nothing asks for exceptions on failure.
#include "base/heap.h"

void* AllocZeroed(DWORD bytes) {
    return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes);
}

void FreeBlock(void* block) {
    if (block != nullptr) {
        HeapFree(GetProcessHeap(), 0, block);
    }
}
