// The parts in file order. Texts marked Unicode in the header flags are UTF-16LE; the link
// information's own paths are in the system's ANSI code page (Windows-1252 here) unless
// its header carries the Unicode offsets.
#include "tests/support/shell_link.h"

#include "host/pe_resource.h"
#include "host/text.h"

namespace shelllink {
namespace {

const uint32_t HEADER_SIZE = 0x4C;
const uint8_t LINK_CLASS[16] = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
const uint32_t HAS_ID_LIST = 0x01;
const uint32_t HAS_LINK_INFO = 0x02;
const uint32_t HAS_NAME = 0x04;
const uint32_t HAS_RELATIVE_PATH = 0x08;
const uint32_t HAS_WORKING_DIR = 0x10;
const uint32_t HAS_ARGUMENTS = 0x20;
const uint32_t HAS_ICON_LOCATION = 0x40;
const uint32_t IS_UNICODE = 0x80;
const uint32_t VOLUME_ID_AND_LOCAL_BASE_PATH = 0x01;

struct Reader {
    const std::vector<uint8_t>& bytes;
    std::string* error;

    bool Fail(const std::string& why) {
        *error = why;
        return false;
    }
    bool Has(size_t at, size_t count) const {
        return at <= bytes.size() && count <= bytes.size() - at;
    }
    uint16_t U16(size_t at) const { return pe::GetLe16(bytes.data(), at); }
    uint32_t U32(size_t at) const { return pe::GetLe32(bytes.data(), at); }
};

std::string Ansi(const uint8_t* text, size_t count) {
    std::u16string wide;
    for (size_t i = 0; i < count; ++i) {
        wide.push_back(textconv::DecodeCp1252(text[i]));
    }
    return textconv::Utf16ToUtf8(wide);
}

std::string Utf16Le(const uint8_t* text, size_t units) {
    std::u16string wide;
    for (size_t i = 0; i < units; ++i) {
        wide.push_back(static_cast<char16_t>(text[2 * i] | (text[2 * i + 1] << 8)));
    }
    return textconv::Utf16ToUtf8(wide);
}

// A NUL-terminated text at offset within [begin, end): ANSI or UTF-16LE.
bool TerminatedText(Reader& r, size_t begin, size_t end, uint32_t offset, bool unicode, std::string* text,
                    const char* what) {
    size_t at = begin + offset;
    if (offset == 0 || at >= end) {
        return r.Fail(std::string(what) + " offset outside the link information");
    }
    size_t unit = unicode ? 2 : 1;
    for (size_t i = at; i + unit <= end; i += unit) {
        bool nul = unicode ? (r.bytes[i] == 0 && r.bytes[i + 1] == 0) : r.bytes[i] == 0;
        if (nul) {
            *text = unicode ? Utf16Le(&r.bytes[at], (i - at) / 2) : Ansi(&r.bytes[at], i - at);
            return true;
        }
    }
    return r.Fail(std::string(what) + " without its NUL");
}

bool ReadLinkInfo(Reader& r, size_t* at, ShellLink* link) {
    if (!r.Has(*at, 0x1C)) {
        return r.Fail("link information cut short");
    }
    size_t begin = *at;
    uint32_t size = r.U32(begin);
    uint32_t headerSize = r.U32(begin + 4);
    uint32_t flags = r.U32(begin + 8);
    if (size < 0x1C || !r.Has(begin, size)) {
        return r.Fail("link information size out of range");
    }
    if (headerSize != 0x1C && (headerSize < 0x24 || headerSize > size)) {
        return r.Fail("link information header size out of range");
    }
    size_t end = begin + size;
    if (flags & VOLUME_ID_AND_LOCAL_BASE_PATH) {
        uint32_t volumeOffset = r.U32(begin + 12);
        size_t volume = begin + volumeOffset;
        if (volumeOffset < headerSize || volume + 0x10 > end || r.U32(volume) <= 0x10 ||
            r.U32(volume) > end - volume) {
            return r.Fail("volume id out of range");
        }
        std::string base;
        std::string suffix;
        bool unicode = headerSize >= 0x24 && r.U32(begin + 0x1C) != 0;
        if (unicode) {
            if (!TerminatedText(r, begin, end, r.U32(begin + 0x1C), true, &base, "local base path") ||
                (r.U32(begin + 0x20) != 0 &&
                 !TerminatedText(r, begin, end, r.U32(begin + 0x20), true, &suffix, "common path suffix"))) {
                return false;
            }
        } else if (!TerminatedText(r, begin, end, r.U32(begin + 16), false, &base, "local base path") ||
                   !TerminatedText(r, begin, end, r.U32(begin + 24), false, &suffix, "common path suffix")) {
            return false;
        }
        link->target = base + suffix;
    }
    *at = end;
    return true;
}

bool ReadString(Reader& r, size_t* at, bool unicode, std::string* text) {
    if (!r.Has(*at, 2)) {
        return r.Fail("string data cut short");
    }
    size_t count = r.U16(*at);
    size_t bytes = count * (unicode ? 2 : 1);
    if (!r.Has(*at + 2, bytes)) {
        return r.Fail("string longer than the file");
    }
    *text = unicode ? Utf16Le(&r.bytes[*at + 2], count) : Ansi(&r.bytes[*at + 2], count);
    *at += 2 + bytes;
    return true;
}

}  // namespace

bool ParseShellLink(const std::vector<uint8_t>& bytes, ShellLink* link, std::string* error) {
    *link = ShellLink();
    Reader r{bytes, error};
    if (!r.Has(0, HEADER_SIZE) || r.U32(0) != HEADER_SIZE) {
        return r.Fail("no shell link header");
    }
    for (size_t i = 0; i < 16; ++i) {
        if (bytes[4 + i] != LINK_CLASS[i]) {
            return r.Fail("not the shell link class");
        }
    }
    link->flags = r.U32(0x14);
    link->fileAttributes = r.U32(0x18);
    size_t at = HEADER_SIZE;
    if (link->flags & HAS_ID_LIST) {
        if (!r.Has(at, 2) || !r.Has(at + 2, r.U16(at))) {
            return r.Fail("item id list longer than the file");
        }
        // The items, each sized, then a terminal 0; the sizes must add up to the list's.
        size_t end = at + 2 + r.U16(at);
        size_t item = at + 2;
        while (true) {
            if (item + 2 > end) {
                return r.Fail("item id list without its terminal");
            }
            uint16_t size = r.U16(item);
            if (size == 0) {
                break;
            }
            if (size < 2 || size > end - item) {
                return r.Fail("item id out of its list");
            }
            item += size;
        }
        if (item + 2 != end) {
            return r.Fail("item id list size does not match its items");
        }
        at = end;
    }
    if ((link->flags & HAS_LINK_INFO) && !ReadLinkInfo(r, &at, link)) {
        return false;
    }
    bool unicode = (link->flags & IS_UNICODE) != 0;
    struct Part {
        uint32_t flag;
        std::string* text;
    } parts[] = {
        {HAS_NAME, &link->name},
        {HAS_RELATIVE_PATH, &link->relativePath},
        {HAS_WORKING_DIR, &link->workingFolder},
        {HAS_ARGUMENTS, &link->arguments},
        {HAS_ICON_LOCATION, &link->iconLocation},
    };
    for (const Part& part : parts) {
        if ((link->flags & part.flag) && !ReadString(r, &at, unicode, part.text)) {
            return false;
        }
    }
    // Extra data: blocks of at least 8 bytes (size, signature), ended by a size below 4.
    while (true) {
        if (!r.Has(at, 4)) {
            return r.Fail("extra data without its terminal block");
        }
        uint32_t size = r.U32(at);
        if (size < 4) {
            break;
        }
        if (size < 8 || !r.Has(at, size)) {
            return r.Fail("extra data block out of the file");
        }
        at += size;
    }
    return true;
}

}  // namespace shelllink
