// A bare PE image for tests of the section lookup and the launch: DOS header, NT headers
// and a section table of chosen names and raw-data offsets, nothing else.
#pragma once

#include "platform/win32.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

struct ImageSection {
    std::string name;  // up to 8 bytes, zero-padded
    DWORD rawData;     // PointerToRawData
};

inline void PutWord(std::vector<BYTE>& image, size_t at, WORD value) {
    image[at] = (BYTE)value;
    image[at + 1] = (BYTE)(value >> 8);
}

inline void PutDword(std::vector<BYTE>& image, size_t at, DWORD value) {
    for (int i = 0; i < 4; ++i) {
        image[at + i] = (BYTE)(value >> (8 * i));
    }
}

// The image is headerBytes long (at least the headers); e_lfanew is 0x80 and the optional
// header has the usual PE32 size of 0xE0 bytes.
inline std::vector<BYTE> MakeSectionImage(const std::vector<ImageSection>& sections,
                                          size_t headerBytes = 0x400) {
    const size_t nt = 0x80;
    const size_t table = nt + 24 + 0xE0;
    std::vector<BYTE> image(std::max(headerBytes, table + 40 * sections.size()), 0);
    image[0] = 'M';
    image[1] = 'Z';
    PutDword(image, 60, (DWORD)nt);
    std::memcpy(&image[nt], "PE\0\0", 4);
    PutWord(image, nt + 4, 0x014C);
    PutWord(image, nt + 6, (WORD)sections.size());
    PutWord(image, nt + 20, 0xE0);
    PutWord(image, nt + 24, 0x010B);
    for (size_t i = 0; i < sections.size(); ++i) {
        size_t header = table + 40 * i;
        std::memcpy(&image[header], sections[i].name.data(), std::min<size_t>(8, sections[i].name.size()));
        PutDword(image, header + 20, sections[i].rawData);
    }
    return image;
}
