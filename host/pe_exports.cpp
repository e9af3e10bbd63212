// The export table: the directory's 40 bytes, the name-pointer and ordinal arrays, the
// function array and each name, every one mapped through the checked RVA mapping; and the
// runtime-library check built on it and on the file header's machine and characteristics.
#include "host/pe_exports.h"

#include "host/pe_resource.h"

#include <cstdio>
#include <cstring>

namespace pe {
namespace {

// Lists the names a PE file exports and decides from them and the headers whether the file can
// serve as the runtime library. ReadExportNames maps the export directory and its three arrays,
// then joins each name to its function through its ordinal. CheckRuntimeLibrary tests from the
// file's first bytes to its exports, so the message tells the first thing that does not fit, and
// calls ReadExportNames only after the headers have passed.
const uint32_t EXPORT_DIRECTORY_BYTES = 40;
const uint32_t EXPORT_NAME_LIMIT = 4096;  // longer names are no names a loader looks up
const uint16_t MACHINE_I386 = 0x014C;
const uint16_t FILE_DLL = 0x2000;
const uint16_t PE32_MAGIC = 0x10B;
const uint16_t PE32PLUS_MAGIC = 0x20B;

// The NUL-terminated name at rva, every byte inside the mapped image; false without a NUL
// within the limit.
bool ReadName(const uint8_t* file, size_t size, const PeImage& image, uint32_t rva, std::string& name) {
    name.clear();
    for (uint32_t i = 0; i < EXPORT_NAME_LIMIT; ++i) {
        size_t at = 0;
        // The name's length is unknown until its NUL, so each byte is mapped by itself. The sum is
        // taken in 64 bits so that a name near the top of the address range cannot wrap round to
        // RVA 0.
        if (rva + static_cast<uint64_t>(i) > 0xFFFFFFFFu || !image.MapRange(size, rva + i, 1, &at)) {
            return false;
        }
        if (file[at] == 0) {
            return true;
        }
        name.push_back(static_cast<char>(file[at]));
    }
    // The NUL counts toward the limit, so the longest accepted name has 4095 characters.
    return false;
}

}  // namespace

bool ReadExportNames(const uint8_t* file, size_t size, std::vector<std::string>& names) {
    names.clear();
    PeImage image;
    if (!ReadPeHeaders(file, size, image)) {
        return false;
    }
    const PeDirectory exports = image.Directory(PE_DIRECTORY_EXPORT);
    if (exports.rva == 0 && exports.size == 0) {
        return true;
    }
    size_t directory = 0;
    // Mapping all 40 bytes as one range covers the fixed reads below, which end at byte 40.
    // directory is a file offset, not an RVA.
    if (!image.MapRange(size, exports.rva, EXPORT_DIRECTORY_BYTES, &directory)) {
        return false;
    }
    const uint32_t functionCount = GetLe32(file, directory + 20);
    const uint32_t nameCount = GetLe32(file, directory + 24);
    const uint32_t functionsRva = GetLe32(file, directory + 28);
    const uint32_t namesRva = GetLe32(file, directory + 32);
    const uint32_t ordinalsRva = GetLe32(file, directory + 36);
    // This precedes the array checks, so a DLL that exports by ordinal alone succeeds with no
    // names.
    if (nameCount == 0) {
        return true;
    }
    // Counts beyond what a 32-bit length can hold cannot lie in the file.
    if (functionCount > 0x3FFFFFFFu || nameCount > 0x3FFFFFFFu) {
        return false;
    }
    size_t functions = 0;
    size_t namePointers = 0;
    size_t ordinals = 0;
    // The limit above keeps the byte counts within 32 bits: 0x3FFFFFFF * 4 is 0xFFFFFFFC.
    // Functions and name pointers take 4 bytes each, ordinals 2.
    if (functionCount == 0 || !image.MapRange(size, functionsRva, functionCount * 4, &functions) ||
        !image.MapRange(size, namesRva, nameCount * 4, &namePointers) ||
        !image.MapRange(size, ordinalsRva, nameCount * 2, &ordinals)) {
        return false;
    }
    for (uint32_t i = 0; i < nameCount; ++i) {
        // Entry i of the ordinal array belongs to name i. It is a direct index into the function
        // array, without the directory's ordinal base added.
        const uint16_t ordinal = GetLe16(file, ordinals + 2 * static_cast<size_t>(i));
        if (ordinal >= functionCount) {
            return false;
        }
        std::string name;
        if (!ReadName(file, size, image, GetLe32(file, namePointers + 4 * static_cast<size_t>(i)), name)) {
            // names keeps the entries read before the bad one, so its contents count only when the
            // result is true.
            return false;
        }
        if (GetLe32(file, functions + 4 * static_cast<size_t>(ordinal)) != 0) {
            names.push_back(name);
        }
    }
    return true;
}

bool CheckRuntimeLibrary(const uint8_t* file, size_t size, std::string& problem) {
    const std::string wanted = "; the runtime must be a PE32 i386 DLL that exports " + std::string(RUNTIME_ENTRY_EXPORT);
    if (size == 0) {
        problem = "an empty file" + wanted;
        return false;
    }
    // The literal is in two pieces because E is a hexadecimal digit and would otherwise be taken
    // into the \x7F escape.
    if (size >= 4 && std::memcmp(file, "\x7F" "ELF", 4) == 0) {
        problem = "an ELF file, not a Windows DLL" + wanted;
        return false;
    }
    if (size < 2 || file[0] != 'M' || file[1] != 'Z') {
        problem = "not a PE file (no MZ header)" + wanted;
        return false;
    }
    PeImage image;
    if (!ReadPeHeaders(file, size, image)) {
        problem = "a damaged or cut-short PE file (its headers do not lie in the file)" + wanted;
        return false;
    }
    // ReadPeHeaders accepts both formats, so 64-bit files must be turned away here, ahead of the
    // machine test with its more general message.
    if (image.magic == PE32PLUS_MAGIC) {
        problem = "a 64-bit (PE32+) file; the loader is 32-bit" + wanted;
        return false;
    }
    // Both fields lie in the 24 bytes at ntOffset that ReadPeHeaders has already checked.
    const uint16_t machine = GetLe16(file, image.ntOffset + 4);
    const uint16_t characteristics = GetLe16(file, image.ntOffset + 22);
    if (image.magic != PE32_MAGIC || machine != MACHINE_I386) {
        char text[64];
        std::snprintf(text, sizeof text, "a PE file for machine 0x%04X, not i386 (0x014C)", machine);
        problem = text + wanted;
        return false;
    }
    if ((characteristics & FILE_DLL) == 0) {
        problem = "an executable, not a DLL (the DLL flag of its file header is not set)" + wanted;
        return false;
    }
    std::vector<std::string> names;
    if (!ReadExportNames(file, size, names)) {
        problem = "a DLL whose export table is damaged" + wanted;
        return false;
    }
    for (const std::string& name : names) {
        // The whole decorated name must match, including the leading underscore and the @8.
        if (name == RUNTIME_ENTRY_EXPORT) {
            return true;
        }
    }
    problem = "a DLL that does not export " + std::string(RUNTIME_ENTRY_EXPORT) + ", the entry point the loader calls" +
              (names.empty() ? " (it exports nothing)" : "");
    return false;
}

}  // namespace pe
