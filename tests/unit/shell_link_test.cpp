// Tests of the tests' shell link reader on small links made by hand from the published
// format: a link as the shell saves one for a program (item list, link information with an
// ANSI path, Unicode strings), the same with the link information's Unicode paths, and
// every cut or bad offset refused.
#include "tests/support/shell_link.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

struct Bytes {
    std::vector<uint8_t> data;
    Bytes& U16(uint32_t value) {
        data.push_back(static_cast<uint8_t>(value));
        data.push_back(static_cast<uint8_t>(value >> 8));
        return *this;
    }
    Bytes& U32(uint32_t value) {
        return U16(value & 0xFFFF).U16(value >> 16);
    }
    Bytes& Raw(std::vector<uint8_t> bytes) {
        data.insert(data.end(), bytes.begin(), bytes.end());
        return *this;
    }
    Bytes& Utf16(const std::u16string& text) {
        for (char16_t unit : text) {
            U16(unit);
        }
        return *this;
    }
};

const std::vector<uint8_t> ANSI_TARGET = {'C', ':', '\\', 'P', 'r', 'o', 'g', 'r', 'a', 'm', ' ', 'F', 'i', 'l', 'e', 's',
                                          '\\', 'E', 'x', 0xE4, 'm', 'p', 'l', 'e', '\\', 'a', 'p', 'p', '.', 'e', 'x', 'e', 0};

// HasLinkTargetIDList | HasLinkInfo | HasName | HasWorkingDir | IsUnicode.
std::vector<uint8_t> ProgramLink(bool unicodeInfo) {
    Bytes b;
    b.U32(0x4C).Raw({0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46});
    b.U32(0x97).U32(0x20);                      // flags, the target's attributes (archive)
    b.Raw(std::vector<uint8_t>(24, 0));         // creation, access and write times
    b.U32(0).U32(0).U32(1).U16(0).U16(0).U32(0).U32(0);  // size, icon, SW_SHOWNORMAL, hot key, reserved
    // The item list: one item (the computer's root folder), then the terminal.
    b.U16(22).U16(20).Raw({0x1F, 0x50, 0xE0, 0x4F, 0xD0, 0x20, 0xEA, 0x3A, 0x69, 0x10, 0xA2, 0xD8, 0x08, 0x00, 0x2B,
                           0x30, 0x30, 0x9D}).U16(0);
    // The link information: header, volume id (fixed drive, empty label), then the paths.
    const std::u16string wideTarget = u"C:\\Program Files\\Exämple Ω\\app.exe";
    uint32_t header = unicodeInfo ? 0x24 : 0x1C;
    uint32_t volume = header;
    uint32_t base = volume + 17;
    uint32_t suffix = base + static_cast<uint32_t>(ANSI_TARGET.size());
    uint32_t wideBase = suffix + 1;
    uint32_t wideSuffix = wideBase + 2 * static_cast<uint32_t>(wideTarget.size() + 1);
    uint32_t size = unicodeInfo ? wideSuffix + 2 : suffix + 1;
    b.U32(size).U32(header).U32(1).U32(volume).U32(base).U32(0).U32(suffix);
    if (unicodeInfo) {
        b.U32(wideBase).U32(wideSuffix);
    }
    b.U32(17).U32(3).U32(0x1234ABCD).U32(0x10).Raw({0});
    b.Raw(ANSI_TARGET).Raw({0});
    if (unicodeInfo) {
        b.Utf16(wideTarget).U16(0).U16(0);
    }
    const std::u16string name = u"Exämple Product";
    const std::u16string working = u"C:\\Program Files\\Exämple";
    b.U16(static_cast<uint32_t>(name.size())).Utf16(name);
    b.U16(static_cast<uint32_t>(working.size())).Utf16(working);
    // One extra data block (a console's code page, 12 bytes), then the terminal block.
    b.U32(12).U32(0xA0000004).U32(1252).U32(0);
    return b.data;
}

TEST(ShellLinkReader, ReadsTargetWorkingFolderAndName) {
    shelllink::ShellLink link;
    std::string error;
    ASSERT_TRUE(shelllink::ParseShellLink(ProgramLink(false), &link, &error)) << error;
    EXPECT_EQ("C:\\Program Files\\Exämple\\app.exe", link.target);
    EXPECT_EQ("C:\\Program Files\\Exämple", link.workingFolder);
    EXPECT_EQ("Exämple Product", link.name);
    EXPECT_EQ(0x97u, link.flags);
    EXPECT_EQ(0x20u, link.fileAttributes);
    EXPECT_EQ("", link.arguments);

    ASSERT_TRUE(shelllink::ParseShellLink(ProgramLink(true), &link, &error)) << error;
    EXPECT_EQ("C:\\Program Files\\Exämple Ω\\app.exe", link.target);
}

TEST(ShellLinkReader, RefusesEveryCutAndBadOffset) {
    for (bool unicodeInfo : {false, true}) {
        const std::vector<uint8_t> whole = ProgramLink(unicodeInfo);
        shelllink::ShellLink link;
        std::string error;
        for (size_t length = 0; length < whole.size(); ++length) {
            std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<long>(length));
            EXPECT_FALSE(shelllink::ParseShellLink(cut, &link, &error)) << "cut at " << length;
        }
    }
    const std::vector<uint8_t> whole = ProgramLink(false);
    const size_t wholeSize = whole.size();
    const size_t info = 0x4C + 2 + 22;  // the link information follows the header and the item list
    struct Patch {
        const char* name;
        size_t at;
        std::vector<uint8_t> bytes;
        const char* error;  // part of the reason given
    } patches[] = {
        {"headerSize", 0, {0x4D}, "header"},
        {"linkClass", 4, {0x02}, "class"},
        {"idListPastTheFile", 0x4C, {0xFF, 0x7F}, "item id list longer"},
        {"idItemPastItsList", 0x4E, {0x40}, "item id out"},
        {"idListLongerThanItsItems", 0x4C, {0x18}, "does not match"},
        {"linkInfoSizeTooSmall", info, {0x10}, "link information size"},
        {"linkInfoHeaderSize", info + 4, {0x20}, "header size"},
        {"volumeIdSize", info + 0x1C, {0x08}, "volume id"},
        {"basePathOffsetOutside", info + 0x10, {0xFF, 0x00}, "local base path offset"},
        {"pathsWithoutNul", info + 0x1C + 17 + 32, {'x', 'x'}, "without its NUL"},
        {"nameLongerThanTheFile", info + 0x1C + 17 + 33 + 1, {0xFF, 0x7F}, "string longer"},
        {"extraBlockPastTheFile", wholeSize - 16, {0xFF}, "extra data block"},
    };
    for (const Patch& patch : patches) {
        std::vector<uint8_t> bytes = whole;
        std::copy(patch.bytes.begin(), patch.bytes.end(), bytes.begin() + static_cast<long>(patch.at));
        shelllink::ShellLink link;
        std::string error;
        EXPECT_FALSE(shelllink::ParseShellLink(bytes, &link, &error)) << patch.name;
        EXPECT_NE(std::string::npos, error.find(patch.error)) << patch.name << ": " << error;
    }
}

}  // namespace
