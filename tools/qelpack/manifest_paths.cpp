// Decodes only the manifest entry: the reader stops after the first entry's data.
#include "tools/qelpack/manifest_paths.h"

#include "package/reader.h"
#include "runtime/manifest.h"
#include "writer/installer_writer.h"
#include "host/text.h"

#include <vector>

namespace qelpack {

std::string Utf8Of(LPCWSTR text) {
    std::string out;
    for (size_t i = 0; text[i] != 0; ++i) {
        uint32_t code = text[i];
        if (code >= 0xD800 && code <= 0xDBFF && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return out;
}

namespace {

bool ReadManifestBytes(PackageReader* reader, std::vector<uint8_t>& bytes) {
    EntryHeader header;
    if (ReadEntryHeader(reader, &header) != 0 || header.idLow != ENTRY_ID_MANIFEST.idLow ||
        header.idHigh != ENTRY_ID_MANIFEST.idHigh || header.size == 0 || header.size > MANIFEST_SIZE_LIMIT) {
        return false;
    }
    bytes.resize(static_cast<size_t>(header.size));
    DecoderInput input = {SupplyDecoderInput, &reader->input};
    for (size_t done = 0; done < bytes.size();) {
        const DWORD chunk = static_cast<DWORD>(bytes.size() - done < CHUNK_SIZE ? bytes.size() - done : CHUNK_SIZE);
        DWORD produced = 0;
        if (DecodeBytes(reader->decoder, &input, bytes.data() + done, chunk, &produced) != 0 || produced != chunk) {
            return false;
        }
        done += chunk;
    }
    return true;
}

}  // namespace

bool ReadManifestEntry(const std::string& path, uint64_t offset, std::vector<uint8_t>& bytes) {
    std::u16string wide;
    if (offset > 0x7FFFFFFFu || !textconv::Utf8ToUtf16(path, wide)) return false;
    PackageReader* reader = CreatePackageReader();
    const bool read = reader != nullptr &&
                      OpenPackage(reader, reinterpret_cast<LPCWSTR>(wide.c_str()), static_cast<DWORD>(offset)) == 0 &&
                      ReadManifestBytes(reader, bytes);
    DestroyPackageReader(reader);
    return read;
}

std::map<uint64_t, std::string> ReadManifestPaths(const std::string& path, uint64_t offset) {
    std::map<uint64_t, std::string> paths;
    std::vector<uint8_t> bytes;
    if (ReadManifestEntry(path, offset, bytes)) {
        Manifest manifest;
        if (ParseManifest(bytes.data(), static_cast<DWORD>(bytes.size()), &manifest) == 0) {
            for (DWORD i = 0; i < manifest.fileCount; ++i) {
                const ManifestFile& file = manifest.files[i];
                paths[(static_cast<uint64_t>(file.idHigh) << 32) | file.idLow] = Utf8Of(file.path);
            }
            FreeManifest(&manifest);
        }
    }
    return paths;
}

std::string ReadProductLine(const std::string& path, uint64_t offset) {
    std::vector<uint8_t> bytes;
    std::string line;
    Manifest manifest;
    if (ReadManifestEntry(path, offset, bytes) &&
        ParseManifest(bytes.data(), static_cast<DWORD>(bytes.size()), &manifest) == 0) {
        std::string version;
        for (int i = 0; i < 4; ++i) version += (i > 0 ? "." : "") + std::to_string(manifest.productVersion[i]);
        line = "product " + Utf8Of(manifest.productName) + ": product id " +
               (manifest.product.productId != nullptr ? Utf8Of(manifest.product.productId) : "(none)") +
               ", version " + version + ", scope " + (manifest.product.scope == SCOPE_USER ? "user" : "machine");
        FreeManifest(&manifest);
    }
    return line;
}

}  // namespace qelpack
