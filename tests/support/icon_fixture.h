// Icon files for the branding tests: a .ico of bitmap images of chosen sizes (32-bit colour
// and its mask, a pattern that differs per size) and, optionally, a 1x1 PNG image, with
// the images laid out right after the directory as icon editors write them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace iconfixture {

typedef std::vector<uint8_t> Bytes;

inline void Put(Bytes& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A DIB icon image: BITMAPINFOHEADER (height doubled for the mask), rows, the AND mask.
inline Bytes BitmapImage(unsigned size) {
    Bytes out;
    Put(out, 40, 4);
    Put(out, size, 4);
    Put(out, 2 * size, 4);
    Put(out, 1, 2);
    Put(out, 32, 2);
    for (int i = 0; i < 6; ++i) Put(out, 0, 4);
    for (unsigned i = 0; i < size * size; ++i) Put(out, 0xFF000000u | (i * 2654435761u ^ size), 4);
    out.resize(out.size() + ((size + 31) / 32) * 4 * size, 0);
    return out;
}

inline Bytes PngImage() {
    return {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
            0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00,
            0x0D, 0x49, 0x44, 0x41, 0x54, 0x78, 0xDA, 0x63, 0x64, 0x60, 0xF8, 0x5F, 0x0F, 0x00, 0x02, 0x87, 0x01, 0x80,
            0xEB, 0x47, 0xBA, 0x92, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
}

// The .ico file: directory, entries, then the images in order.
inline Bytes IconFile(const std::vector<unsigned>& sizes, bool withPng = false) {
    std::vector<Bytes> images;
    std::vector<unsigned> sides = sizes;
    for (unsigned size : sizes) images.push_back(BitmapImage(size));
    if (withPng) {
        images.push_back(PngImage());
        sides.push_back(1);
    }
    Bytes out;
    Put(out, 0, 2);
    Put(out, 1, 2);
    Put(out, static_cast<uint32_t>(images.size()), 2);
    uint32_t offset = static_cast<uint32_t>(6 + 16 * images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
        Put(out, sides[i] % 256, 1);
        Put(out, sides[i] % 256, 1);
        Put(out, 0, 2);
        Put(out, 1, 2);
        Put(out, 32, 2);
        Put(out, static_cast<uint32_t>(images[i].size()), 4);
        Put(out, offset, 4);
        offset += static_cast<uint32_t>(images[i].size());
    }
    for (const Bytes& image : images) out.insert(out.end(), image.begin(), image.end());
    return out;
}

}  // namespace iconfixture
