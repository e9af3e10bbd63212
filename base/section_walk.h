// The walk of a loaded image's section table by name, shared by the loader (for .qelstub)
// and the standard runtime (for .qelarch, in the loader's image that loaded it). The system
// accepted the image's headers when it loaded it, so the walk checks signatures only.
#pragma once

#include "platform/win32.h"

enum SectionLookup {
    SECTION_FOUND,      // offset holds the section's non-zero PointerToRawData
    SECTION_ABSENT,     // no such section, or its first header has no raw data
    SECTION_BAD_IMAGE,  // no 'MZ' at the base or no 'PE\0\0' at e_lfanew
};

static const DWORD SECTION_NAME_SIZE = 8;

// Looks up name (8 bytes, zero-padded when shorter) in the image that starts at base.
SectionLookup FindSectionInImage(const BYTE* base, const char* name, DWORD* offset);
// The same walk over the process's own image (GetModuleHandleW(NULL)).
SectionLookup FindImageSection(const char* name, DWORD* offset);
