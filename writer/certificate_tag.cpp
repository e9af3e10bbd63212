// The tail block inside the signature: the PKCS#7 structure of the last certificate entry
// gets one unsigned attribute of the signer, of this tool's own type, whose value (an
// OCTET STRING of zero bytes and then the block) is the structure's last element, so the
// block ends the structure, the entry, the table and the file. The attribute is the last
// element at every level (ContentInfo, [0], SignedData, signerInfos, the last SignerInfo,
// its unsignedAttrs), so each level is rebuilt as the bytes before its last element and
// that element rebuilt, with its length written anew.
#include "writer/certificate_tag.h"

#include "host/bytes.h"
#include "host/pe_resource.h"
#include "host/pe_certificate.h"

#include <cstring>

namespace writer {

namespace {

// OBJECT IDENTIFIER 2.25.279040337870048196239474571216234954370: a UUID-based type of this
// tool's tail attribute, under the arc that needs no registration.
const uint8_t TAIL_ATTRIBUTE_TYPE[] = {0x06, 0x14, 0x69, 0x83, 0xA3, 0xED, 0x9B, 0xB6, 0x8C, 0xFC, 0xF2,
                                       0x97, 0x9D, 0x84, 0xD8, 0xE8, 0xC4, 0xA5, 0xA9, 0xAC, 0xFD, 0x02};
const uint8_t DER_SEQUENCE = 0x30;
const uint8_t DER_SET = 0x31;
const uint8_t DER_OCTET_STRING = 0x04;
const uint8_t DER_OID = 0x06;
const uint8_t DER_CONTEXT_0 = 0xA0;
const uint8_t DER_UNSIGNED_ATTRIBUTES = 0xA1;  // [1] IMPLICIT SET OF Attribute

typedef std::vector<uint8_t> Bytes;

[[noreturn]] void Damaged(const std::string& what) {
    throw InstallerError(InstallerInput::Loader, "damaged signature: " + what);
}

// One element: where it starts, where its contents start, where it ends.
struct Element {
    size_t start = 0;
    size_t contents = 0;
    size_t end = 0;
    uint8_t tag = 0;
};

Element ReadElement(const Bytes& der, size_t at, size_t limit) {
    uint64_t length = 0;
    if (at >= limit || !pe::DerElementLength(der.data() + at, limit - at, &length)) {
        Damaged("the PKCS#7 structure's lengths do not nest");
    }
    Element element;
    element.start = at;
    element.tag = der[at];
    element.end = at + static_cast<size_t>(length);
    element.contents = at + 2 + ((der[at + 1] & 0x80) ? (der[at + 1] & 0x7F) : 0);
    return element;
}

// The elements inside one, which must fill its contents exactly.
std::vector<Element> Children(const Bytes& der, const Element& parent) {
    std::vector<Element> children;
    for (size_t at = parent.contents; at < parent.end;) {
        children.push_back(ReadElement(der, at, parent.end));
        at = children.back().end;
    }
    return children;
}

Bytes Encode(uint8_t tag, const Bytes& contents) {
    Bytes out = {tag};
    const size_t length = contents.size();
    if (length < 0x80) {
        out.push_back(static_cast<uint8_t>(length));
    } else {
        Bytes digits;
        for (size_t rest = length; rest != 0; rest >>= 8) digits.insert(digits.begin(), static_cast<uint8_t>(rest));
        out.push_back(static_cast<uint8_t>(0x80 | digits.size()));
        out.insert(out.end(), digits.begin(), digits.end());
    }
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

bool IsTailAttribute(const Bytes& der, const Element& attribute) {
    const size_t size = sizeof TAIL_ATTRIBUTE_TYPE;
    return attribute.tag == DER_SEQUENCE && attribute.end - attribute.contents >= size &&
           std::memcmp(&der[attribute.contents], TAIL_ATTRIBUTE_TYPE, size) == 0;
}

// The PKCS#7 structure split at the last element of every level, with the signer's
// unsigned attributes other than an earlier tail attribute kept apart.
struct Signature {
    std::vector<std::pair<uint8_t, Bytes>> levels;  // outermost first: tag, bytes before the last element
    Bytes otherAttributes;                          // the unsigned attributes to keep
};

Signature SplitSignature(const Bytes& der) {
    Signature split;
    Element element = ReadElement(der, 0, der.size());
    if (element.tag != DER_SEQUENCE || element.end != der.size()) {
        Damaged("the last certificate entry holds no PKCS#7 structure");
    }
    // ContentInfo { type, [0] { SignedData { ..., signerInfos { ..., SignerInfo } } } }
    const uint8_t expected[] = {DER_SEQUENCE, DER_CONTEXT_0, DER_SEQUENCE, DER_SET, DER_SEQUENCE};
    for (size_t level = 0; level < sizeof expected; ++level) {
        if (element.tag != expected[level]) {
            Damaged("the PKCS#7 structure is not signed data with a signer");
        }
        const std::vector<Element> children = Children(der, element);
        if (children.empty() || (level == 0 && children.front().tag != DER_OID)) {
            Damaged("the PKCS#7 structure is not signed data with a signer");
        }
        const bool signer = level + 1 == sizeof expected;
        const Element& last = children.back();
        const bool hasAttributes = signer && last.tag == DER_UNSIGNED_ATTRIBUTES;
        const size_t cut = signer && !hasAttributes ? element.end : last.start;
        split.levels.push_back({element.tag, Bytes(der.begin() + element.contents, der.begin() + cut)});
        if (signer) {
            if (hasAttributes) {
                for (const Element& attribute : Children(der, last)) {
                    if (!IsTailAttribute(der, attribute)) {
                        split.otherAttributes.insert(split.otherAttributes.end(), der.begin() + attribute.start,
                                                     der.begin() + attribute.end);
                    }
                }
            }
            break;
        }
        element = last;
    }
    return split;
}

// The structure again, its last unsigned attribute the tail attribute of the given value.
Bytes JoinSignature(const Signature& split, const Bytes& value) {
    Bytes attribute(TAIL_ATTRIBUTE_TYPE, TAIL_ATTRIBUTE_TYPE + sizeof TAIL_ATTRIBUTE_TYPE);
    const Bytes values = Encode(DER_SET, Encode(DER_OCTET_STRING, value));
    attribute.insert(attribute.end(), values.begin(), values.end());
    Bytes attributes = split.otherAttributes;
    const Bytes encoded = Encode(DER_SEQUENCE, attribute);
    attributes.insert(attributes.end(), encoded.begin(), encoded.end());
    Bytes element = Encode(DER_UNSIGNED_ATTRIBUTES, attributes);
    for (size_t i = split.levels.size(); i-- > 0;) {
        Bytes contents = split.levels[i].second;
        contents.insert(contents.end(), element.begin(), element.end());
        element = Encode(split.levels[i].first, contents);
    }
    return element;
}

}  // namespace

TaggedEntry TagCertificateTable(const std::vector<uint8_t>& tableBytes, uint64_t tableOffset,
                                const std::vector<uint8_t>& block) {
    // The table read on its own: an image whose only part is a table at offset 0.
    pe::PeImage alone;
    alone.directories.resize(pe::PE_DIRECTORY_SECURITY + 1);
    alone.directories[pe::PE_DIRECTORY_SECURITY] = {0, static_cast<uint32_t>(tableBytes.size())};
    alone.numberOfRvaAndSizes = pe::PE_DIRECTORY_SECURITY + 1;
    const pe::CertificateTable table = pe::ReadCertificateTable(tableBytes.data(), tableBytes.size(), alone);
    if (!table.problem.empty()) {
        Damaged(table.problem);
    }
    const size_t derStart = static_cast<size_t>(table.lastEntry + pe::WIN_CERT_HEADER_BYTES);
    const Signature split = SplitSignature(
        Bytes(tableBytes.begin() + derStart, tableBytes.begin() + static_cast<std::ptrdiff_t>(table.signatureEnd)));
    // Zero bytes before the block: at least one, as many as bring the end of the structure
    // to an 8-byte boundary of the table, and the file to the loader's 64 KiB window. A
    // length that needs one more byte of its own can skip a size, so sizes are tried upwards.
    const uint64_t unpadded = tableOffset + derStart + JoinSignature(split, block).size();
    // Longer contents take longer lengths (a few bytes at each level), so the search starts
    // short of the window.
    const uint64_t slack = 64;
    size_t zeros = unpadded + slack < TAIL_MIN_FILE_SIZE ? static_cast<size_t>(TAIL_MIN_FILE_SIZE - unpadded - slack) : 1;
    Bytes der;
    for (;; ++zeros) {
        Bytes value(zeros, 0);
        value.insert(value.end(), block.begin(), block.end());
        der = JoinSignature(split, value);
        const uint64_t end = tableOffset + derStart + der.size();
        if ((end - tableOffset) % 8 == 0 && end >= TAIL_MIN_FILE_SIZE) {
            break;
        }
    }
    TaggedEntry tagged;
    tagged.lastEntry = table.lastEntry;
    tagged.entry.assign(tableBytes.begin() + static_cast<std::ptrdiff_t>(table.lastEntry), tableBytes.begin() + derStart);
    tagged.entry.insert(tagged.entry.end(), der.begin(), der.end());
    if (tableOffset + table.lastEntry + tagged.entry.size() > 0xFFFFFFFFull) {
        throw InstallerError(InstallerInput::Loader, "the tagged file would be larger than 4 GiB");
    }
    pe::PutLe32(tagged.entry, 0, static_cast<uint32_t>(tagged.entry.size()));
    tagged.tableSize = table.lastEntry + tagged.entry.size();
    return tagged;
}

void CheckTaggable(const pe::PeImage& image, uint64_t fileSize) {
    if (image.FindSection(STUB_SECTION_NAME) == nullptr) {
        throw InstallerError(InstallerInput::Loader, "not an installer (no .qelstub section)");
    }
    const pe::PeDirectory directory = image.Directory(pe::PE_DIRECTORY_SECURITY);
    if (directory.rva == 0 && directory.size == 0) {
        throw InstallerError(InstallerInput::Loader,
                             "not signed; tag adds a tail block to a signed installer (give an unsigned one "
                             "its block with build --tail)");
    }
    const uint64_t end = static_cast<uint64_t>(directory.rva) + directory.size;
    if (directory.rva < image.RawEnd() || end > fileSize || directory.size < pe::WIN_CERT_HEADER_BYTES) {
        Damaged("the certificate table (offset " + std::to_string(directory.rva) + ", " +
                std::to_string(directory.size) + " bytes) does not lie in the file after the sections");
    }
    if (directory.rva % 8 != 0) {
        Damaged("the certificate table does not start on an 8-byte boundary");
    }
    if (end != fileSize) {
        throw InstallerError(InstallerInput::Loader,
                             std::to_string(fileSize - end) +
                                 " bytes follow the certificate table; the loader would not find a tail block there");
    }
}

std::vector<uint8_t> TagSignedInstaller(const std::vector<uint8_t>& file, const std::vector<uint8_t>& block,
                                        uint64_t* tailOffset) {
    pe::PeImage image;
    std::string error;
    if (!pe::ReadWholePeImage(file, image, error)) {
        throw InstallerError(InstallerInput::Loader, error);
    }
    CheckTaggable(image, file.size());
    const pe::PeDirectory directory = image.Directory(pe::PE_DIRECTORY_SECURITY);
    const TaggedEntry tagged = TagCertificateTable(
        std::vector<uint8_t>(file.begin() + directory.rva, file.begin() + directory.rva + directory.size),
        directory.rva, block);
    std::vector<uint8_t> out(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(directory.rva + tagged.lastEntry));
    out.insert(out.end(), tagged.entry.begin(), tagged.entry.end());
    const size_t security = image.optionalOffset + 96 + 8 * pe::PE_DIRECTORY_SECURITY;
    pe::PutLe32(out, security + 4, static_cast<uint32_t>(tagged.tableSize));
    pe::PutLe32(out, image.checkSumOffset, pe::ComputePeChecksum(out, image.checkSumOffset));
    if (tailOffset != nullptr) {
        *tailOffset = out.size() - block.size();
    }
    return out;
}

}  // namespace writer
