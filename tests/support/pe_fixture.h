// PE image builders for the tests: a version resource composed node by node in the
// published version-information layout, a minimal PE32 file whose .rsrc section holds it,
// the tail block appended behind the image, and a bare image of headers and a section
// table for the section lookup. The nodes may be made inconsistent on purpose (a value
// length that is not the value's size, a short translation table).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace pefixture {

typedef std::vector<uint8_t> Bytes;

// One node: wLength is computed, wValueLength is given, so that it can disagree with value.
struct VersionNode {
    std::u16string key;
    uint16_t type = 1;           // 1 text, 0 binary
    Bytes value;                 // the value's bytes as stored
    uint16_t valueLength = 0;    // as recorded: units for text, bytes for binary
    std::vector<VersionNode> children;
};

Bytes SerializeVersionNode(const VersionNode& node);

// A String node; valueLength -1 records the value's size in units. A valueLength beyond the
// value stores NULs up to it, as resource compilers store the terminating NUL.
VersionNode TextValue(const std::u16string& name, const std::u16string& value, int valueLength = -1);

struct VersionTable {
    std::u16string key;                  // e.g. u"000004b0"
    std::vector<VersionNode> strings;
};

struct VersionLayout {
    bool hasTranslation = true;          // VarFileInfo with Var "Translation"
    Bytes translation;                   // the raw bytes of the Translation value
    std::vector<VersionTable> tables;    // StringFileInfo children; none: no StringFileInfo
};

// The translation table's bytes for the given (language, code page) pairs.
Bytes TranslationBytes(const std::vector<std::pair<uint16_t, uint16_t>>& pairs);

// VS_VERSIONINFO with a VS_FIXEDFILEINFO, the string tables and the translation table.
Bytes BuildVersionResource(const VersionLayout& layout);

// The loader's resource as built: translation 0000/04B0, table 000004b0 with Arguments, a
// room of 64 units holding text and NULs after it, and PackageCode.
VersionLayout LoaderVersionLayout(const std::u16string& arguments = u"");

// A PE32 i386 file with a .text section and, when the resource is not empty, a .rsrc
// section whose directory holds it as RT_VERSION, name 1, language 0.
Bytes BuildPe32(const Bytes& versionResource);

// A DLL made of a PE32 image: the DLL flag set and a last section .edata added whose
// export directory names every one of names, each an entry at the start of .text.
Bytes WithExports(Bytes image, const std::vector<std::string>& names);

// image, then zero bytes up to padTo bytes (if it is shorter), then tail.
Bytes WithTail(Bytes image, size_t padTo, const Bytes& tail);

// Bytes of an 8-bit text, and of UTF-16LE units.
Bytes Narrow(const std::string& text);
Bytes Utf16Le(const std::u16string& units);
Bytes Concat(const std::vector<Bytes>& parts);

// UTF-16 text for assertion messages: printable ASCII as it is, every other unit as \uXXXX.
std::string EscapeUnits(const std::u16string& units);

struct ImageSection {
    std::string name;  // up to 8 bytes, zero-padded
    uint32_t rawData;  // PointerToRawData
};

// DOS header, NT headers and a section table of the given names and raw-data offsets,
// nothing else; headerBytes long (at least the headers). e_lfanew is 0x80 and the optional
// header has the usual PE32 size of 0xE0 bytes.
Bytes MakeSectionImage(const std::vector<ImageSection>& sections, size_t headerBytes = 0x400);

}  // namespace pefixture
