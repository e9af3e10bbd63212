// Walks the section table of an image in memory. The system accepted these headers when it
// loaded the image, so the walk checks signatures only, no ranges.
#include "base/section_walk.h"

#include "base/bytes.h"

namespace {

const WORD DOS_MAGIC = 0x5A4D;          // "MZ"
const DWORD NT_SIGNATURE = 0x00004550;  // "PE\0\0"
const DWORD LFANEW_OFFSET = 60;
const DWORD SECTION_COUNT_OFFSET = 6;
const DWORD OPTIONAL_HEADER_SIZE_OFFSET = 20;
const DWORD FILE_HEADER_END = 24;  // signature and file header
const DWORD SECTION_HEADER_SIZE = 40;
const DWORD RAW_DATA_POINTER_OFFSET = 20;

}  // namespace

SectionLookup FindSectionInImage(const BYTE* base, const char* name, DWORD* offset) {
    if (base == nullptr || ReadLe16(base) != DOS_MAGIC) {
        return SECTION_BAD_IMAGE;
    }
    const BYTE* nt = base + ReadLe32(base + LFANEW_OFFSET);
    if (ReadLe32(nt) != NT_SIGNATURE) {
        return SECTION_BAD_IMAGE;
    }
    DWORD sectionCount = ReadLe16(nt + SECTION_COUNT_OFFSET);
    const BYTE* table = nt + FILE_HEADER_END + ReadLe16(nt + OPTIONAL_HEADER_SIZE_OFFSET);
    for (DWORD i = 0; i < sectionCount; ++i) {
        const BYTE* header = table + SECTION_HEADER_SIZE * i;
        if (CompareBytes(header, name, SECTION_NAME_SIZE) == 0) {
            // Only the first header of that name counts, even without raw data.
            DWORD rawData = ReadLe32(header + RAW_DATA_POINTER_OFFSET);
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
