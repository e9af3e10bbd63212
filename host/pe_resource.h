// Checked reading of a PE file image held in memory (host only): the file offset of an RVA
// range, and the bytes of a resource found by its type. Every offset is checked against the
// image size and every count against the bytes left, so a damaged file gives false, never
// a read outside the image. Used by the stand-in's version calls and by the installer writer.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace pe {

const uint32_t RT_VERSION_TYPE = 16;

// The file offset of the length bytes at rva, when all of them lie in the raw data of one
// section (or in the headers) and inside the image.
bool RvaToFileOffset(const uint8_t* image, size_t size, uint32_t rva, uint32_t length, size_t* offset);

// The file offset and length of the data of the first resource of the given type id (its
// first name, its first language). False when the image is not a PE32 or PE32+ file, has no
// resource directory, or has no such resource.
bool FindResourceData(const uint8_t* image, size_t size, uint32_t type, size_t* offset, size_t* length);

// The same for the version resource (RT_VERSION).
bool FindVersionResource(const uint8_t* image, size_t size, size_t* offset, size_t* length);

}  // namespace pe
