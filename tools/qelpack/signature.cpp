// The signature and whole-file checks of list and verify. A signing tool appends its
// certificate table after the last section, and so after a tail block that build put at the
// end; the block is looked for at the table's start, behind at most 7 zero bytes with which
// the tool brought the table to an 8-byte boundary.
#include "tools/qelpack/signature.h"
#include "tools/qelpack/display.h"

#include "package/reader.h"
#include "host/pe_exports.h"
#include "host/text.h"
#include "tools/qelpack/files.h"
#include "host/ids.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace qelpack {

namespace {

// The runtime library entry decoded into a temporary file and checked; empty when sound.
std::string RuntimeFault(const std::string& path, const FileInfo& info) {
    const PackageInfo* stub = nullptr;
    for (const PackageInfo& p : info.packages) {
        if (p.section == STUB_SECTION_NAME) stub = &p;
    }
    if (stub == nullptr) {
        return "";
    }
    const char* folder = std::getenv("TMPDIR");
    std::string temporary = std::string(folder != nullptr && *folder != 0 ? folder : "/tmp") + "/qelpack-runtime-XXXXXX";
    const int descriptor = mkstemp(&temporary[0]);
    if (descriptor < 0) {
        return ".qelstub: cannot make a temporary file to check the runtime library: " + ErrnoText(errno);
    }
    close(descriptor);
    // Named by a descriptor, as the inspection does: the stand-in would read a backslash
    // in a host name as a separator.
    const int input = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const std::string inputName = input >= 0 ? "/proc/self/fd/" + std::to_string(input) : path;
    const DWORD result = ExtractEntryToFile(textconv::Utf8ToUtf16Replacing(inputName).c_str(),
                                            static_cast<DWORD>(stub->offset), ENTRY_ID_RUNTIME_LIBRARY.idLow,
                                            ENTRY_ID_RUNTIME_LIBRARY.idHigh,
                                            textconv::Utf8ToUtf16Replacing(temporary).c_str());
    if (input >= 0) close(input);
    std::string fault;
    if (result != 0) {
        fault = ".qelstub: decoding the runtime library failed: " + ResultName(result);
    } else {
        try {
            const std::vector<uint8_t> runtime = ReadWholeFile(temporary);
            std::string problem;
            if (!pe::CheckRuntimeLibrary(runtime.data(), runtime.size(), problem)) {
                fault = ".qelstub: the runtime library FFFFFFFF:FFFF000F is " + problem;
            }
        } catch (const FileError& error) {
            fault = ".qelstub: cannot read the decoded runtime library back: " + std::string(error.what());
        }
    }
    unlink(temporary.c_str());
    return fault;
}

}  // namespace

void InspectSignature(const std::vector<uint8_t>& file, FileInfo& info) {
    info.fileCheckSum = pe::ComputePeChecksum(file, info.image.checkSumOffset);
    info.certificates = pe::ReadCertificateTable(file.data(), file.size(), info.image);
    const pe::CertificateTable& table = info.certificates;
    if (!table.problem.empty() || info.hasTail) {
        return;
    }
    // Without a signature, the same zero bytes are what removing one leaves behind.
    const uint64_t end = table.present ? table.offset : file.size();
    std::string encoding;
    for (uint64_t padding = 0; padding < 8 && padding <= end; ++padding) {
        if (padding > 0 && file[end - padding] != 0) {
            break;
        }
        if ((table.present || padding > 0) && FindTailIn(file.data(), end - padding, encoding, info.hiddenTailText)) {
            info.hasHiddenTail = true;
            info.hiddenTailGap = padding;
            return;
        }
    }
}

std::string SignatureText(const FileInfo& info) {
    if (!info.certificates.present) {
        return "not signed";
    }
    return "signed (certificate table at " + Hex32(static_cast<uint32_t>(info.certificates.offset)) + ", " +
           std::to_string(info.certificates.size) + " bytes)";
}

std::string WholeFileFault(const std::string& path, const FileInfo& info) {
    if (!info.isImage) {
        return "";
    }
    if (info.image.checkSum != info.fileCheckSum) {
        return "the PE checksum says " + Hex32(info.image.checkSum) + " but the file sums to " +
               Hex32(info.fileCheckSum) + ": the file was changed or cut short after it was written";
    }
    if (!info.certificates.problem.empty()) {
        return "damaged signature: " + info.certificates.problem;
    }
    if (info.certificates.present && info.certificates.offset + info.certificates.size != info.fileSize) {
        return std::to_string(info.fileSize - info.certificates.offset - info.certificates.size) +
               " bytes follow the certificate table";
    }
    if (info.hasHiddenTail && info.certificates.present) {
        return "the tail block \"" + info.hiddenTailText +
               "\" stands before the signature's certificate table, where the loader does not look; "
               "put it at the end with 'qelpack tag FILE --tail TEXT' (the signature stays valid)";
    }
    if (info.hasHiddenTail) {
        return "the tail block \"" + info.hiddenTailText + "\" is followed by " + std::to_string(info.hiddenTailGap) +
               " zero bytes (as removing a signature leaves them), so the loader does not find it; cut them off "
               "or build again with --tail";
    }
    return RuntimeFault(path, info);
}

// A PE checksum that is not the file's: the file changed after it was written. list and
// extract say so and go on; verify fails on it.
void WarnOfChecksum(const std::string& path, const FileInfo& info) {
    if (info.isImage && info.image.checkSum != info.fileCheckSum) {
        char text[96];
        std::snprintf(text, sizeof text, "the PE checksum says 0x%08X but the file sums to 0x%08X",
                      static_cast<unsigned>(info.image.checkSum), static_cast<unsigned>(info.fileCheckSum));
        std::fprintf(stderr, "qelpack: warning: %s: %s\n", EscapeForDisplay(path).c_str(), text);
    }
}

}  // namespace qelpack
