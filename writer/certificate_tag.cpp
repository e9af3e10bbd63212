// The tail block inside the certificate table: the file cut back to the end of the last
// entry's DER structure, padded, the block appended, and the three lengths and the checksum
// written anew.
#include "writer/certificate_tag.h"

#include "writer/pe_image.h"
#include "host/pe_certificate.h"

namespace writer {

std::vector<uint8_t> TagSignedInstaller(const std::vector<uint8_t>& file, const std::vector<uint8_t>& block,
                                        TailEncoding encoding, uint64_t* tailOffset) {
    PeImage image;
    std::string error;
    if (!ParsePeImage(file, image, error)) {
        throw InstallerError(InstallerInput::Loader, error);
    }
    if (image.FindSection(STUB_SECTION_NAME) == nullptr) {
        throw InstallerError(InstallerInput::Loader, "not an installer (no .qelstub section)");
    }
    const pe::CertificateTable table = pe::ReadCertificateTable(file.data(), file.size(), image);
    if (!table.present) {
        throw InstallerError(InstallerInput::Loader,
                             "not signed; tag adds a tail block to a signed installer (give an unsigned one "
                             "its block with build --tail)");
    }
    if (!table.problem.empty()) {
        throw InstallerError(InstallerInput::Loader, "damaged signature: " + table.problem);
    }
    if (table.offset + table.size != file.size()) {
        throw InstallerError(InstallerInput::Loader,
                             std::to_string(file.size() - table.offset - table.size) +
                                 " bytes follow the certificate table; the loader would not find a tail block there");
    }

    // Zero bytes after the signature up to an 8-byte boundary of the table at the block's
    // end; in the 8-bit form a UTF-8 mark just before the opening would change how the text
    // is read, so then 8 more; and the file at least as long as the loader's window.
    const uint64_t kept = table.signatureEnd;
    uint64_t padding = (8 - (kept - table.offset + block.size()) % 8) % 8;
    if (encoding == TailEncoding::Ansi && padding == 0 && kept >= 3 && file[kept - 3] == 0xEF &&
        file[kept - 2] == 0xBB && file[kept - 1] == 0xBF) {
        padding = 8;
    }
    if (kept + padding + block.size() < TAIL_MIN_FILE_SIZE) {
        padding += (TAIL_MIN_FILE_SIZE - (kept + padding + block.size()) + 7) & ~7ull;
    }
    const uint64_t end = kept + padding + block.size();
    const uint64_t entryLength = end - table.lastEntry;
    const uint64_t tableSize = end - table.offset;
    if (end > 0xFFFFFFFFull) {
        throw InstallerError(InstallerInput::Loader, "the tagged file would be larger than 4 GiB");
    }

    std::vector<uint8_t> out(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(kept));
    out.resize(kept + padding, 0);
    out.insert(out.end(), block.begin(), block.end());
    PutLe32(out, table.lastEntry, static_cast<uint32_t>(entryLength));
    const size_t directory = image.optionalOffset + 96 + 8 * PE_DIRECTORY_SECURITY;
    PutLe32(out, directory + 4, static_cast<uint32_t>(tableSize));
    PutLe32(out, image.checkSumOffset, ComputePeChecksum(out, image.checkSumOffset));
    if (tailOffset != nullptr) {
        *tailOffset = kept + padding;
    }
    return out;
}

}  // namespace writer
