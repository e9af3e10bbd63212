// Decodes only the manifest entry: the reader stops after the first entry's data.
#include "tools/qelpack/manifest_paths.h"

#include "package/reader.h"
#include "runtime/manifest.h"
#include "writer/installer_writer.h"
#include "host/text.h"

#include <fcntl.h>
#include <unistd.h>

#include <new>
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

// The path a manifest line names (after the file line's fields, or after "folder "), else
// the line itself; "" past the end.
std::string PathOfLine(const std::vector<uint8_t>& bytes, DWORD number) {
    size_t begin = 0;
    for (DWORD line = 1; line < number; ++line) {
        const size_t end = std::string(bytes.begin(), bytes.end()).find('\n', begin);
        if (end == std::string::npos) return "";
        begin = end + 1;
    }
    std::string text(bytes.begin() + static_cast<std::ptrdiff_t>(begin), bytes.end());
    text = text.substr(0, text.find('\n'));
    if (text.compare(0, 5, "file ") == 0) {
        size_t at = 0;
        for (int field = 0; field < 4 && at != std::string::npos; ++field) at = text.find(' ', at + 1);
        if (at != std::string::npos) return text.substr(at + 1);
    }
    if (text.compare(0, 7, "folder ") == 0) return text.substr(7);
    return "line " + std::to_string(number) + ": " + text;
}

}  // namespace

std::string ManifestRefusal(const std::vector<uint8_t>& bytes) {
    Manifest manifest;
    ManifestFault fault = {};
    const DWORD result = ParseManifest(bytes.data(), static_cast<DWORD>(bytes.size()), &manifest, &fault);
    if (result == 0) {
        FreeManifest(&manifest);
        return "";
    }
    if (result == ERROR_NOT_ENOUGH_MEMORY) throw std::bad_alloc();
    std::string text = fault.reason != nullptr ? fault.reason : "a malformed manifest";
    if (fault.line != 0) {
        text += " (" + PathOfLine(bytes, fault.line);
        if (fault.otherLine != 0) text += "; it meets " + PathOfLine(bytes, fault.otherLine);
        text += ")";
    }
    return text;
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
    // Named by its descriptor: the stand-in would read a host name with a backslash, or one
    // that is not UTF-8, as another file.
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return false;
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer = {descriptor};
    std::u16string wide;
    if (offset > 0x7FFFFFFFu || !textconv::Utf8ToUtf16("/proc/self/fd/" + std::to_string(descriptor), wide)) {
        return false;
    }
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
