// The package sections' layout rules, checked against the section table as the file has it.
#include "tools/qelpack/layout_check.h"

#include "host/bytes.h"
#include "host/ids.h"

namespace qelpack {

namespace {

// True when a section other than the one at offset has raw data ending exactly at offset.
bool RawDataEndsAt(const pe::PeImage& image, uint64_t offset) {
    for (const pe::PeSection& section : image.sections) {
        if (section.sizeOfRawData != 0 && section.pointerToRawData != offset &&
            static_cast<uint64_t>(section.pointerToRawData) + section.sizeOfRawData == offset) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string PackageLayoutFault(const FileInfo& info, const PackageInfo& stub, const PackageInfo& arch) {
    for (const PackageInfo* p : {&stub, &arch}) {
        if (p->offset % PACKAGE_RAW_ALIGNMENT != 0) {
            return p->section + ": PointerToRawData " + "0x" + HexText(p->offset, 1) + " is not a multiple of 0x1000";
        }
    }
    if (!RawDataEndsAt(info.image, stub.offset)) {
        return stub.section + ": the raw data of the section before it does not reach " + "0x" + HexText(stub.offset, 1) +
               " (bytes outside every section, which a signature does not cover)";
    }
    const uint64_t stubRaw = pe::AlignUp(stub.header.packageSize, PACKAGE_RAW_ALIGNMENT);
    if (stub.rawSize != stubRaw) {
        return stub.section + ": raw size " + std::to_string(stub.rawSize) +
               " is not the package's length rounded up to 0x1000 (" + std::to_string(stubRaw) + ")";
    }
    if (arch.offset != stub.offset + stub.rawSize) {
        return arch.section + ": does not start where .qelstub's raw data ends";
    }
    const uint64_t fileAlignment = info.image.fileAlignment != 0 ? info.image.fileAlignment : 0x200;
    if (arch.rawSize != pe::AlignUp(arch.header.packageSize, fileAlignment)) {
        return arch.section + ": raw size " + std::to_string(arch.rawSize) +
               " is not the package's length rounded up to the file alignment " + "0x" + HexText(fileAlignment, 1);
    }
    return "";
}

}  // namespace qelpack
