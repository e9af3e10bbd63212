// The few C runtime functions that the compiler and liblzma call, written here so that the
// two images, loader.exe and qelruntime.dll, link against no C runtime at all. liblzma's own
// allocations go through the core's heap operations like every other block.
#include <stddef.h>

#include "base/heap.h"

extern "C" {

// liblzma copies every decoded byte from its dictionary into the caller's buffer with
// memcpy, and long matches within the dictionary too: copies of 32 bytes or more move four
// bytes a step with the string instruction, shorter ones and the last few bytes one by one.
void* memcpy(void* target, const void* source, size_t count) {
    BYTE* to = static_cast<BYTE*>(target);
    const BYTE* from = static_cast<const BYTE*>(source);
    if (count >= 32) {
        size_t words = count / 4;
        count %= 4;
        asm volatile("rep movsl" : "+D"(to), "+S"(from), "+c"(words) : : "memory");
    }
    while (count-- != 0) {
        *to++ = *from++;
    }
    return target;
}

void* memmove(void* target, const void* source, size_t count) {
    BYTE* to = static_cast<BYTE*>(target);
    const BYTE* from = static_cast<const BYTE*>(source);
    if (to <= from || to >= from + count) {
        while (count-- != 0) {
            *to++ = *from++;
        }
    } else {
        // The ranges overlap with the target behind the source: copy from the end.
        to += count;
        from += count;
        while (count-- != 0) {
            *--to = *--from;
        }
    }
    return target;
}

void* memset(void* target, int value, size_t count) {
    BYTE* to = static_cast<BYTE*>(target);
    while (count-- != 0) {
        *to++ = static_cast<BYTE>(value);
    }
    return target;
}

int memcmp(const void* first, const void* second, size_t count) {
    const BYTE* a = static_cast<const BYTE*>(first);
    const BYTE* b = static_cast<const BYTE*>(second);
    for (; count != 0; --count, ++a, ++b) {
        if (*a != *b) {
            return *a < *b ? -1 : 1;
        }
    }
    return 0;
}

void* malloc(size_t bytes) {
    return AllocZeroed(static_cast<DWORD>(bytes));
}

void* calloc(size_t count, size_t size) {
    if (size != 0 && count > static_cast<size_t>(-1) / size) {
        return nullptr;
    }
    return AllocZeroed(static_cast<DWORD>(count * size));
}

void free(void* block) {
    FreeBlock(block);
}

}  // extern "C"
