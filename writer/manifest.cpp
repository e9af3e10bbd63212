// Writes the manifest's lines in their fixed order, with the file lines in archive order.
#include "writer/manifest.h"

#include "package/crc32.h"
#include "writer/branding.h"
#include "host/text.h"
#include "writer/installer_writer.h"

#include <cstdio>

namespace writer {

namespace {

// The CRC-32 of an entry's data: its bytes, or its file read in chunks, as the encoder reads
// it; a file that no longer has its size is an archive that changed while it was packed.
DWORD EntryCrc32(const Entry& entry) {
    if (entry.dataFile.empty()) {
        DWORD crc = CRC32_INITIAL;
        for (size_t at = 0; at < entry.data.size(); at += 1u << 30) {
            const size_t part = entry.data.size() - at < (1u << 30) ? entry.data.size() - at : (1u << 30);
            crc = UpdateCrc32(crc, entry.data.data() + at, static_cast<DWORD>(part));
        }
        return crc;
    }
    std::FILE* in = std::fopen(entry.dataFile.c_str(), "rb");
    if (in == nullptr) {
        throw InstallerError(InstallerInput::Archive, entry.dataFile + ": cannot open");
    }
    std::vector<uint8_t> chunk(1u << 20);
    DWORD crc = CRC32_INITIAL;
    uint64_t left = entry.dataFileSize;
    while (left > 0) {
        const size_t want = left < chunk.size() ? static_cast<size_t>(left) : chunk.size();
        const size_t got = std::fread(chunk.data(), 1, want, in);
        if (got != want) {
            std::fclose(in);
            throw InstallerError(InstallerInput::Archive, entry.dataFile + ": changed while it was read");
        }
        crc = UpdateCrc32(crc, chunk.data(), static_cast<DWORD>(got));
        left -= got;
    }
    std::fclose(in);
    return crc;
}

void RequirePlainText(const std::string& what, const std::string& text) {
    std::u16string wide;
    if (!textconv::Utf8ToUtf16(text, wide)) {
        throw InstallerError(InstallerInput::Options, what + " is not valid UTF-8");
    }
    for (char16_t unit : wide) {
        if (unit < 0x20 || unit == 0x7F) {
            throw InstallerError(InstallerInput::Options, what + " holds a control character");
        }
    }
}

uint64_t TimeValue(const FILETIME& time) {
    return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// The optional product lines, checked as the runtime reads them.
std::string ProductLines(const ManifestProductInfo& info, const std::vector<ManifestFile>& files) {
    if (info.productId.empty()) {
        if (!info.publisher.empty() || !info.url.empty() || info.userScope || !info.shortcuts.empty()) {
            throw InstallerError(InstallerInput::Options, "a publisher, web page, scope or shortcut needs a product id");
        }
        return "";
    }
    if (!IsProductIdText(info.productId)) {
        throw InstallerError(InstallerInput::Options, "malformed product id '" + info.productId +
                                                          "' (expected {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX})");
    }
    std::string lines = "product-id " + info.productId + "\n";
    if (!info.publisher.empty()) {
        RequirePlainText("the publisher", info.publisher);
        lines += "publisher " + info.publisher + "\n";
    }
    if (!info.url.empty()) {
        RequirePlainText("the web page", info.url);
        lines += "url " + info.url + "\n";
    }
    if (info.userScope) lines += "scope user\n";
    for (const ManifestProductInfo::Shortcut& shortcut : info.shortcuts) {
        RequirePlainText("the shortcut name '" + shortcut.name + "'", shortcut.name);
        if (shortcut.name.find_first_of("<>:\"/\\|?*") != std::string::npos || shortcut.name.back() == '.' ||
            shortcut.name.back() == ' ') {
            throw InstallerError(InstallerInput::Options, "the shortcut name '" + shortcut.name +
                                                              "' is not a valid file name");
        }
        bool found = false;
        for (const ManifestFile& file : files) found = found || file.path == shortcut.target;
        if (!found) {
            throw InstallerError(InstallerInput::Options, "the shortcut '" + shortcut.name + "' starts '" +
                                                              shortcut.target + "', which the archive does not install");
        }
        lines += std::string("shortcut ") + (shortcut.desktop ? "desktop " : "programs ") + shortcut.name + "|" +
                 shortcut.target + "\n";
    }
    return lines;
}

}  // namespace

bool IsProductIdText(const std::string& text) {
    if (text.size() != 38 || text[0] != '{' || text[37] != '}') return false;
    for (size_t i = 1; i < 37; ++i) {
        const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        const char c = text[i];
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

std::string DeriveProductId(const std::string& publisher, const std::string& productName) {
    // Two FNV-1a hashes of the names, laid out as a GUID of version 8 (made by its own rule).
    const std::string key = publisher + "\n" + productName;
    uint64_t a = 0xCBF29CE484222325ull;
    uint64_t b = 0x84222325CBF29CE4ull;
    for (unsigned char c : key) {
        a = (a ^ c) * 0x100000001B3ull;
        b = (b ^ (c + 0x5Bu)) * 0x100000001B3ull;
    }
    b = (b ^ (a >> 29)) * 0x100000001B3ull;
    uint8_t bytes[16];
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<uint8_t>(a >> (56 - 8 * i));
        bytes[8 + i] = static_cast<uint8_t>(b >> (56 - 8 * i));
    }
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x80);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
    char text[40];
    std::snprintf(text, sizeof text, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9],
                  bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

bool ParseFourPartVersion(const std::string& text) {
    uint64_t version = 0;
    return ParseVersionText(text, version) && FormatVersionText(version) == text;
}

std::string ManifestPathOf(const std::string& relative) {
    std::string path = relative;
    while (path.size() > 2 && path[0] == '.' && path[1] == '/') path.erase(0, 2);
    for (char& c : path) {
        if (c == '/') c = '\\';
    }
    return path;
}

std::string ManifestText(const ManifestInfo& info, const std::vector<ManifestFile>& files,
                         const ManifestProductInfo& product) {
    RequirePlainText("the product name", info.productName);
    RequirePlainText("the installation folder", info.installDir);
    if (info.productName.empty()) throw InstallerError(InstallerInput::Options, "the product name is empty");
    if (info.installDir.empty()) throw InstallerError(InstallerInput::Options, "the installation folder is empty");
    if (!ParseFourPartVersion(info.productVersion)) {
        throw InstallerError(InstallerInput::Options,
                             "malformed product version '" + info.productVersion + "' (expected A.B.C.D, each 0-65535)");
    }
    std::string optional;
    if (info.licenceSize != 0) optional += "licence " + std::to_string(info.licenceSize) + "\n";
    if (!info.runAfter.empty()) {
        RequirePlainText("the program to start", info.runAfter);
        bool listed = false;
        for (const ManifestFile& file : files) listed = listed || file.path == info.runAfter;
        if (!listed) {
            throw InstallerError(InstallerInput::Options,
                                 "the program to start, '" + info.runAfter + "', is not a file of the archive");
        }
        optional += "run-after " + info.runAfter + "\n";
    }
    uint64_t total = 0;
    std::string lines;
    for (const ManifestFile& file : files) {
        RequirePlainText("the path '" + file.path + "'", file.path);
        const uint64_t size = file.entry->DataSize();
        const DWORD crc = EntryCrc32(*file.entry);
        char crcText[16];
        std::snprintf(crcText, sizeof crcText, "%08X", static_cast<unsigned>(crc));
        lines += "file " + FormatEntryId(file.entry->id) + " " + std::to_string(size) + " " + crcText + " " +
                 file.path + "\n";
        total += size;
    }
    for (const std::string& folder : info.folders) {
        RequirePlainText("the folder '" + folder + "'", folder);
        lines += "folder " + folder + "\n";
    }
    return std::string(MANIFEST_FORMAT_LINE) + "\n" + "product-name " + info.productName + "\n" +
           "product-version " + info.productVersion + "\n" + "install-dir " + info.installDir + "\n" +
           ProductLines(product, files) + optional + "total-size " + std::to_string(total) + "\n" + "file-count " + std::to_string(files.size()) + "\n" + lines;
}

Entry MakeLicenceEntry(const std::vector<uint8_t>& text) {
    std::vector<uint8_t> bytes = text;
    if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) bytes.erase(bytes.begin(), bytes.begin() + 3);
    if (bytes.empty()) throw InstallerError(InstallerInput::Options, "the licence is empty");
    if (bytes.size() > (1u << 20)) {
        throw InstallerError(InstallerInput::Options, "the licence is larger than 1 MiB");
    }
    std::u16string wide;
    if (!textconv::Utf8ToUtf16(std::string(bytes.begin(), bytes.end()), wide)) {
        throw InstallerError(InstallerInput::Options, "the licence is not valid UTF-8");
    }
    Entry entry;
    entry.id = ENTRY_ID_LICENCE;
    entry.data = bytes;
    entry.attributes = RESERVED_ENTRY_ATTRIBUTES;
    return entry;
}

Entry MakeManifestEntry(const ManifestInfo& info, const std::vector<ManifestFile>& files,
                        const ManifestProductInfo& product) {
    const std::string text = ManifestText(info, files, product);
    Entry entry;
    entry.id = ENTRY_ID_MANIFEST;
    entry.data.assign(text.begin(), text.end());
    entry.attributes = RESERVED_ENTRY_ATTRIBUTES;
    for (const ManifestFile& file : files) {
        if (TimeValue(file.entry->lastWriteTime) > TimeValue(entry.lastWriteTime)) {
            entry.lastWriteTime = file.entry->lastWriteTime;
        }
        if (TimeValue(file.entry->creationTime) > TimeValue(entry.creationTime)) {
            entry.creationTime = file.entry->creationTime;
        }
    }
    return entry;
}

}  // namespace writer
