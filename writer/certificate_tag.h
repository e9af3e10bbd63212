// Tagging of a signed installer: puts the tail block at the very end of the file, as the last
// element of the signature's PKCS#7 structure (an unsigned attribute of the signer), so that
// the loader finds it in the file's last bytes, the signature still holds (neither its hash
// of the file nor its signed attributes cover it) and no byte follows the structure in its
// certificate entry. Host only; failures are thrown as InstallerError (Loader: the file).
#pragma once

#include "writer/installer_writer.h"
#include "host/pe_resource.h"

#include <cstdint>
#include <vector>

namespace writer {

// The signed installer with its tail block replaced by block (from EncodeTailBlock): the
// last certificate entry's signer gets the tail attribute, whose OCTET STRING holds zero
// bytes (at least one, so no UTF-8 mark can stand before the opening) and then the block,
// as many zero bytes as end the structure on an 8-byte boundary of the table and the file
// at 64 KiB or more, where the loader looks. An earlier tail attribute is dropped, other
// unsigned attributes (a nested signature, a timestamp) are kept, and so is everything
// before the last entry; the entry's length, the security directory's size and the
// checksum are written anew. tailOffset receives the block's file offset.
std::vector<uint8_t> TagSignedInstaller(const std::vector<uint8_t>& file, const std::vector<uint8_t>& block,
                                        uint64_t* tailOffset = nullptr);

// The parts of the tagging that need only the certificate table, for a caller that streams
// the rest of the file: the table's bytes before its last entry stay, the last entry
// becomes entry (its length written anew), and the table is then tableSize bytes long.
struct TaggedEntry {
    uint64_t lastEntry = 0;  // offset of the last entry in the table
    std::vector<uint8_t> entry;
    uint64_t tableSize = 0;
};
TaggedEntry TagCertificateTable(const std::vector<uint8_t>& tableBytes, uint64_t tableOffset,
                                const std::vector<uint8_t>& block);

// Throws what TagSignedInstaller throws for a file it cannot tag, from the headers alone:
// no .qelstub, no signature, a table out of place, bytes after the table.
void CheckTaggable(const pe::PeImage& image, uint64_t fileSize);

}  // namespace writer
