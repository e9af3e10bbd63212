// Tagging of a signed installer: puts the tail block at the very end of the file, inside the
// signature's certificate table, so that the loader finds it in the file's last bytes and
// the signature still holds (its hash leaves out the certificate table and the checksum).
// Host only; failures are thrown as InstallerError (Loader: the file; Options: the text).
#pragma once

#include "writer/installer_writer.h"

#include <cstdint>
#include <vector>

namespace writer {

// The signed installer with its tail block replaced by block (from EncodeTailBlock): the
// last certificate entry keeps its signature's DER structure, then zero bytes, then block,
// ending the file on an 8-byte boundary of the table (and at 64 KiB or more, where the
// loader looks); the entry's length, the security directory's size and the checksum follow.
// Whatever the entry held after the signature before is dropped.
std::vector<uint8_t> TagSignedInstaller(const std::vector<uint8_t>& file, const std::vector<uint8_t>& block,
                                        TailEncoding encoding, uint64_t* tailOffset = nullptr);

}  // namespace writer
