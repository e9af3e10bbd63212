// The certificate table's checks: its place, its entries' chain of 8-byte aligned lengths,
// and the DER length of the signature in the last entry.
#include "host/pe_certificate.h"

namespace pe {

// Finds where the signature in a PE file's certificate table ends. ReadCertificateTable places the
// table through the security directory, walks its entries to the last one and has DerElementLength
// measure the structure inside. A failed check sets problem and returns the table as filled so
// far, so a caller must look at present and problem before using the offsets.
bool DerElementLength(const uint8_t* bytes, size_t count, uint64_t* length) {
    if (count < 2) {
        return false;
    }
    const uint8_t first = bytes[1];
    uint64_t contents = 0;
    size_t header = 2;
    // Below 0x80 the byte is the length itself; otherwise its low seven bits count the big-endian
    // length bytes that follow. 30 82 01 0A means 266 bytes of contents behind a 4-byte header,
    // 270 in all.
    if (first < 0x80) {
        contents = first;
    } else {
        const size_t digits = first & 0x7F;
        // 0x80 is the indefinite form, which DER does not allow; four digits cover any file.
        if (digits == 0 || digits > 4 || count < 2 + digits) {
            return false;
        }
        for (size_t i = 0; i < digits; ++i) {
            contents = (contents << 8) | bytes[2 + i];
        }
        header += digits;
    }
    // header is at most count here, so the subtraction cannot wrap.
    if (contents > count - header) {
        return false;
    }
    *length = header + contents;
    return true;
}

CertificateTable ReadCertificateTable(const uint8_t* file, size_t size, const PeImage& image) {
    CertificateTable table;
    const PeDirectory directory = image.Directory(PE_DIRECTORY_SECURITY);
    if (directory.rva == 0 && directory.size == 0) {
        return table;
    }
    table.present = true;
    table.offset = directory.rva;
    table.size = directory.size;
    const uint64_t end = table.offset + table.size;
    // The minimum size also guarantees that the walk below visits at least one entry and sets
    // lastEntry.
    if (table.offset < image.RawEnd() || end > size || table.size < WIN_CERT_HEADER_BYTES) {
        table.problem = "the certificate table (offset " + std::to_string(table.offset) + ", " +
                        std::to_string(table.size) + " bytes) does not lie in the file after the sections";
        return table;
    }
    if (table.offset % 8 != 0) {
        table.problem = "the certificate table does not start on an 8-byte boundary";
        return table;
    }
    uint64_t at = table.offset;
    while (at < end) {
        if (end - at < WIN_CERT_HEADER_BYTES) {
            table.problem = "the certificate table ends inside an entry's header";
            return table;
        }
        const uint32_t length = GetLe32(file, at);
        // Refusing lengths below the header size also keeps the walk moving forward; a length of 0
        // would repeat the same entry forever.
        if (length < WIN_CERT_HEADER_BYTES || length > end - at) {
            table.problem = "a certificate entry's length (" + std::to_string(length) +
                            ") does not fit the certificate table";
            return table;
        }
        table.lastEntry = at;
        // A length of 13 advances by 16. The last entry's padding may step past end, which just
        // ends the loop.
        at += (static_cast<uint64_t>(length) + 7) & ~7ull;
    }
    const uint32_t lastLength = GetLe32(file, table.lastEntry);
    if (GetLe16(file, table.lastEntry + 4) != WIN_CERT_REVISION_2 ||
        GetLe16(file, table.lastEntry + 6) != WIN_CERT_TYPE_PKCS_SIGNED_DATA) {
        table.problem = "the last certificate entry is no Authenticode (PKCS#7 signed data) entry";
        return table;
    }
    const uint8_t* der = file + table.lastEntry + WIN_CERT_HEADER_BYTES;
    uint64_t derLength = 0;
    if (der[0] != 0x30 || !DerElementLength(der, lastLength - WIN_CERT_HEADER_BYTES, &derLength)) {
        table.problem = "the last certificate entry holds no whole PKCS#7 structure";
        return table;
    }
    table.signatureEnd = table.lastEntry + WIN_CERT_HEADER_BYTES + derLength;
    return table;
}

}  // namespace pe
