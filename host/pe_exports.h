// Checked reading of a PE file's export table (host only): the names it exports, each found
// through the export directory with every RVA mapped into the file and every count checked
// against the bytes there; and the check that a file is a runtime library the loader can
// call: a PE32 i386 DLL that exports _QelMainW@8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pe {

const uint32_t PE_DIRECTORY_EXPORT = 0;
const char RUNTIME_ENTRY_EXPORT[] = "_QelMainW@8";

// The names of the file's named exports whose function RVA is not 0, in the table's order.
// false when the file is no PE32/PE32+ image or its export directory is damaged; true with
// no names when it has no export directory.
bool ReadExportNames(const uint8_t* file, size_t size, std::vector<std::string>& names);

// true when the file is a PE32 i386 DLL exporting RUNTIME_ENTRY_EXPORT; else false with a
// sentence saying what it is instead ("an empty file", "a 64-bit (PE32+) DLL", ...).
bool CheckRuntimeLibrary(const uint8_t* file, size_t size, std::string& problem);

}  // namespace pe
