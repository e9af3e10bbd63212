// Walks the section table of the loader's own image in memory. The system accepted these
// headers when it loaded the image, so the walk checks signatures only, no ranges.
#include "loader/section.h"

namespace {

const WORD DOS_MAGIC = 0x5A4D;          // "MZ"
const DWORD NT_SIGNATURE = 0x00004550;  // "PE\0\0"
const DWORD LFANEW_OFFSET = 60;
const DWORD SECTION_COUNT_OFFSET = 6;
const DWORD OPTIONAL_HEADER_SIZE_OFFSET = 20;
const DWORD FILE_HEADER_END = 24;  // signature and file header
const DWORD SECTION_HEADER_SIZE = 40;
const DWORD RAW_DATA_POINTER_OFFSET = 20;

// Header fields need not be aligned in a test's image, so they are read byte by byte.
WORD ReadWord(const BYTE* at) {
    return (WORD)(at[0] | (at[1] << 8));
}

DWORD ReadDword(const BYTE* at) {
    return (DWORD)at[0] | ((DWORD)at[1] << 8) | ((DWORD)at[2] << 16) | ((DWORD)at[3] << 24);
}

}  // namespace

LONG CompareBytes(const void* first, const void* second, DWORD count) {
    if (first == second) {
        return 0;
    }
    if (first == nullptr) {
        return -1;
    }
    if (second == nullptr) {
        return 1;
    }
    const BYTE* a = static_cast<const BYTE*>(first);
    const BYTE* b = static_cast<const BYTE*>(second);
    for (DWORD k = 0; k < count; ++k) {
        LONG difference = (LONG)a[k] - (LONG)b[k];
        if (difference != 0) {
            return difference;
        }
    }
    return 0;
}

SectionLookup FindSectionInImage(const BYTE* base, const char* name, DWORD* offset) {
    if (base == nullptr || ReadWord(base) != DOS_MAGIC) {
        return SECTION_BAD_IMAGE;
    }
    const BYTE* nt = base + ReadDword(base + LFANEW_OFFSET);
    if (ReadDword(nt) != NT_SIGNATURE) {
        return SECTION_BAD_IMAGE;
    }
    DWORD sectionCount = ReadWord(nt + SECTION_COUNT_OFFSET);
    const BYTE* table = nt + FILE_HEADER_END + ReadWord(nt + OPTIONAL_HEADER_SIZE_OFFSET);
    for (DWORD i = 0; i < sectionCount; ++i) {
        const BYTE* header = table + SECTION_HEADER_SIZE * i;
        if (CompareBytes(header, name, SECTION_NAME_SIZE) == 0) {
            // Only the first header of that name counts, even without raw data.
            DWORD rawData = ReadDword(header + RAW_DATA_POINTER_OFFSET);
            if (rawData == 0) {
                return SECTION_ABSENT;
            }
            *offset = rawData;
            return SECTION_FOUND;
        }
    }
    return SECTION_ABSENT;
}

SectionLookup FindImageSection(const char* name, DWORD* offset) {
    return FindSectionInImage(reinterpret_cast<const BYTE*>(GetModuleHandleW(nullptr)), name, offset);
}
