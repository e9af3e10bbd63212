// Checked reading of a PE file's certificate table (host only), where an Authenticode
// signature lives: the table the security directory names (its "RVA" is a file offset),
// its WIN_CERTIFICATE entries, and the end of the signature's DER structure inside the last
// entry, behind which a tool may keep bytes of its own without breaking the signature.
#pragma once

#include "host/pe_resource.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace pe {

const uint16_t WIN_CERT_REVISION_2 = 0x0200;
const uint16_t WIN_CERT_TYPE_PKCS_SIGNED_DATA = 0x0002;
const uint32_t WIN_CERT_HEADER_BYTES = 8;  // dwLength, wRevision, wCertificateType

struct CertificateTable {
    bool present = false;      // the security directory names a table
    uint64_t offset = 0;       // file offset of the table
    uint64_t size = 0;         // its size as the directory gives it
    uint64_t lastEntry = 0;    // file offset of the last WIN_CERTIFICATE
    uint64_t signatureEnd = 0; // file offset just after the DER structure of the last entry
    std::string problem;       // empty when the table is sound
};

// The certificate table of a parsed image: absent when the directory is {0, 0}; with a
// problem when it does not lie in the file after the sections' raw data, is not on an
// 8-byte boundary, its entries do not chain to its end, or its last entry holds no
// PKCS#7 signed-data structure.
CertificateTable ReadCertificateTable(const uint8_t* file, size_t size, const PeImage& image);

// The length of the DER element (tag, length, contents) at bytes, which must lie within
// count bytes; false for an indefinite, over-long or cut-short length.
bool DerElementLength(const uint8_t* bytes, size_t count, uint64_t* length);

}  // namespace pe
