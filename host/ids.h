// The text forms of the package format's numbers for the host tools: hexadecimal digits,
// entry ids (HHHHHHHH:LLLLLLLL) and package codes ({XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}).
// The writer writes them and qelpack's readers print and parse them, through this one module.
#pragma once

#include "package/format.h"

#include <cstddef>
#include <cstdint>
#include <string>

// value in upper-case hexadecimal, with leading zeros up to digits (at least one digit).
std::string HexText(uint64_t value, int digits);
// The digits hexadecimal digits of text from at, either case: false when one is not.
bool ParseHexText(const std::string& text, size_t at, size_t digits, uint64_t& value);
// 0x and eight upper-case digits: how the tools print a 32-bit word.
std::string Hex32(uint32_t value);
// Two lower-case digits a byte, in the bytes' order.
std::string HexBytes(const uint8_t* bytes, size_t count);

// {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}, upper-case.
std::string FormatPackageCode(const PackageGuid& code);
// Accepts the form above with or without braces, in either case.
bool ParsePackageCode(const std::string& text, PackageGuid& code);
// HHHHHHHH:LLLLLLLL, upper-case.
std::string FormatEntryId(EntryId id);
// Exactly eight hexadecimal digits, a colon, eight more; either case.
bool ParseEntryId(const std::string& text, EntryId& id);
// The ids FFFFFFFF:FFFF00nn that the format keeps for its own entries.
bool IsReservedId(EntryId id);
