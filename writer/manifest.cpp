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

}  // namespace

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

std::string ManifestText(const ManifestInfo& info, const std::vector<ManifestFile>& files) {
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
    return std::string(MANIFEST_FORMAT_LINE) + "\n" + "product-name " + info.productName + "\n" +
           "product-version " + info.productVersion + "\n" + "install-dir " + info.installDir + "\n" + optional +
           "total-size " + std::to_string(total) + "\n" + "file-count " + std::to_string(files.size()) + "\n" + lines;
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

Entry MakeManifestEntry(const ManifestInfo& info, const std::vector<ManifestFile>& files) {
    const std::string text = ManifestText(info, files);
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
