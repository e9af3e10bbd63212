// Finds a section of the loader's own image by name and gives its file offset, by walking
// the section table of the image as loaded. The image was accepted by the system when it
// was loaded, so its header fields are taken as they stand.
#pragma once

#include "platform/win32.h"

enum SectionLookup {
    SECTION_FOUND,      // offset holds the section's non-zero PointerToRawData
    SECTION_ABSENT,     // no such section, or its first header has no raw data
    SECTION_BAD_IMAGE,  // no 'MZ' at the base or no 'PE\0\0' at e_lfanew
};

static const DWORD SECTION_NAME_SIZE = 8;

// Looks up name (8 bytes, zero-padded when shorter) in the process's own image.
SectionLookup FindImageSection(const char* name, DWORD* offset);
// The same walk over the image that starts at base.
SectionLookup FindSectionInImage(const BYTE* base, const char* name, DWORD* offset);
