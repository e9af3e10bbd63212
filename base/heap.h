// The two heap operations that every part of the core allocates and frees with.
#pragma once

#include "platform/win32.h"

// A new zero-filled block from the process heap, or null when the heap cannot supply it.
void* AllocZeroed(DWORD bytes);
// Gives a block back to the process heap; a null block does nothing.
void FreeBlock(void* block);
