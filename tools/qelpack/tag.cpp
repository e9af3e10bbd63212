// qelpack tag: gives a signed installer its tail block at the very end of the file, inside
// the signature (writer/certificate_tag), where the loader finds it and the signature still
// holds; an earlier block there is replaced. Written atomically, like build's output, and
// streamed: only the headers, the certificate table and a chunk are ever held.
#include "tools/qelpack/commands.h"
#include "tools/qelpack/examine.h"
#include "tools/qelpack/files.h"
#include "tools/qelpack/runtime_texts.h"
#include "tools/qelpack/manifest_paths.h"
#include "tools/qelpack/output_file.h"

#include "writer/certificate_tag.h"
#include "package/format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace qelpack {

namespace {

// The PE checksum of bytes as they are appended: 16-bit words with the carry folded in,
// the checksum field itself taken as zero (the caller zeroes it), then the length.
struct RunningChecksum {
    uint64_t sum = 0;
    uint64_t size = 0;
    int pending = -1;  // a byte waiting for its pair

    void Add(const uint8_t* bytes, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            if (pending < 0) {
                pending = bytes[i];
                continue;
            }
            sum += static_cast<uint32_t>(pending) | (static_cast<uint32_t>(bytes[i]) << 8);
            sum = (sum & 0xFFFF) + (sum >> 16);
            pending = -1;
        }
        size += count;
    }
    uint32_t Value() const {
        uint64_t total = sum;
        if (pending >= 0) {
            total += static_cast<uint32_t>(pending);
            total = (total & 0xFFFF) + (total >> 16);
        }
        total = (total & 0xFFFF) + (total >> 16);
        return static_cast<uint32_t>(total + size);
    }
};

void ReadAt(int fd, const std::string& path, uint64_t offset, uint8_t* bytes, size_t count) {
    size_t done = 0;
    while (done < count) {
        const ssize_t got = pread(fd, bytes + done, count - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) throw FileError(path, got < 0 ? "cannot read: " + ErrnoText(errno) : "cannot read: cut short");
        done += static_cast<size_t>(got);
    }
}

// Tags the file without holding it: its headers and certificate table are read, the
// bytes before the last certificate entry are copied in chunks into the new file beside
// it (the directory's size and the checksum changed on the way), then the new entry. ""
// when done; else why the standard runtime would refuse the tail text.
std::string TagStreaming(const std::string& path, const std::string& text, const std::vector<uint8_t>& block) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw FileError(path, "cannot open: " + ErrnoText(errno));
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer = {fd};
    struct stat info;
    if (fstat(fd, &info) != 0) throw FileError(path, "cannot read: " + ErrnoText(errno));
    if (!S_ISREG(info.st_mode)) throw FileError(path, "is not a regular file");
    const uint64_t size = static_cast<uint64_t>(info.st_size);
    std::vector<uint8_t> head(static_cast<size_t>(std::min<uint64_t>(size, 1u << 16)));
    ReadAt(fd, path, 0, head.data(), head.size());
    pe::PeImage image;
    if (!pe::ReadPeHeaders(head.data(), head.size(), image) || image.magic != 0x10B) {
        throw writer::InstallerError(writer::InstallerInput::Loader, "not a PE32 image");
    }
    writer::CheckTaggable(image, size);
    // An archive with a manifest is the standard runtime's, which reads the tail text as
    // its options: a text it refuses would fail every run.
    if (const pe::PeSection* archive = image.FindSection(ARCHIVE_SECTION_NAME)) {
        std::vector<uint8_t> manifest;
        if (ReadManifestEntry(path, archive->pointerToRawData, manifest)) {
            const std::string fault = RuntimeOptionsFault(text);
            if (!fault.empty()) return fault;
        }
    }
    const pe::PeDirectory directory = image.Directory(pe::PE_DIRECTORY_SECURITY);
    std::vector<uint8_t> table(directory.size);
    ReadAt(fd, path, directory.rva, table.data(), table.size());
    const writer::TaggedEntry tagged = writer::TagCertificateTable(table, directory.rva, block);
    table.clear();
    table.shrink_to_fit();

    OutputFile out(path);
    RunningChecksum checksum;
    const uint64_t kept = directory.rva + tagged.lastEntry;
    const size_t securitySize = image.optionalOffset + 96 + 8 * pe::PE_DIRECTORY_SECURITY + 4;
    std::vector<uint8_t> chunk(1u << 20);
    for (uint64_t at = 0; at < kept;) {
        const size_t count = static_cast<size_t>(std::min<uint64_t>(chunk.size(), kept - at));
        ReadAt(fd, path, at, chunk.data(), count);
        // The header fields that change: the table's size, and the checksum, zero for now.
        for (size_t i = 0; i < 4; ++i) {
            if (securitySize + i >= at && securitySize + i < at + count) {
                chunk[securitySize + i - at] = static_cast<uint8_t>(tagged.tableSize >> (8 * i));
            }
            if (image.checkSumOffset + i >= at && image.checkSumOffset + i < at + count) {
                chunk[image.checkSumOffset + i - at] = 0;
            }
        }
        checksum.Add(chunk.data(), count);
        out.Append(chunk.data(), count);
        at += count;
    }
    checksum.Add(tagged.entry.data(), tagged.entry.size());
    out.Append(tagged.entry.data(), tagged.entry.size());
    const uint32_t value = checksum.Value();
    const uint8_t field[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    out.Patch(image.checkSumOffset, field, 4);
    out.Commit(true);
    return "";
}

}  // namespace

int RunTag(const Arguments& args) {
    if (args.positional.size() != 1) return Usage("tag", "expected one FILE");
    if (!args.Has("--tail")) return Usage("tag", "missing --tail TEXT");
    const std::string path = args.positional[0];
    writer::TailEncoding encoding = writer::TailEncoding::Ansi;
    if (args.Has("--tail-encoding")) {
        const std::string name = args.Last("--tail-encoding");
        if (name == "ansi") encoding = writer::TailEncoding::Ansi;
        else if (name == "utf8") encoding = writer::TailEncoding::Utf8;
        else if (name == "utf16") encoding = writer::TailEncoding::Utf16;
        else return Usage("tag", "unknown --tail-encoding '" + name + "' (ansi, utf8 or utf16)");
    }
    try {
        const std::vector<uint8_t> block = writer::EncodeTailBlock(args.Last("--tail"), encoding);
        const std::string fault = TagStreaming(path, args.Last("--tail"), block);
        if (!fault.empty()) return Usage("tag", "--tail: " + fault);
    } catch (const FileError& error) {
        return Report(error.path, error.what());
    } catch (const writer::InstallerError& error) {
        return Report(path, std::string("not changed: ") + error.what());
    } catch (const std::bad_alloc&) {
        return Report(path, "not changed: out of memory");
    }
    return EXIT_OK;
}

}  // namespace qelpack
