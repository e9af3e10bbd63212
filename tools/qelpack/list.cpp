// qelpack list and verify: both inspect the whole file first; list prints what it found
// (as text or JSON), verify checks it against the installer's layout rules and prints the
// first fault.
#include "tools/qelpack/commands.h"
#include "tools/qelpack/files.h"
#include "tools/qelpack/examine.h"
#include "tools/qelpack/layout_check.h"

#include "writer/installer_writer.h"

#include <cstdio>
#include <cstring>
#include <map>

namespace qelpack {

namespace {

// The header is packed, so its GUID is copied out before it is used.
PackageGuid CodeOf(const PackageHeader& header) {
    PackageGuid code;
    std::memcpy(&code, reinterpret_cast<const uint8_t*>(&header) + offsetof(PackageHeader, packageCode), sizeof code);
    return code;
}

std::string Hex32(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
    return out + "\"";
}

std::string AttributesText(DWORD attributes) {
    std::string text = Hex32(attributes).substr(6);
    std::string names;
    if (attributes & FILE_ATTRIBUTE_READONLY) names += " read-only";
    if (attributes & FILE_ATTRIBUTE_HIDDEN) names += " hidden";
    if (attributes & FILE_ATTRIBUTE_SYSTEM) names += " system";
    if (attributes & FILE_ATTRIBUTE_ARCHIVE) names += " archive";
    return "0x" + text + names;
}

bool InspectOrReport(const std::string& path, FileInfo& info, int& status) {
    try {
        const std::vector<uint8_t> file = ReadWholeFile(path);
        std::string error;
        if (!InspectFile(path, file, info, error)) {
            status = Report(path, error);
            return false;
        }
    } catch (const FileError& error) {
        status = Report(error.path, error.what());
        return false;
    } catch (const std::bad_alloc&) {
        status = Report(path, "out of memory");
        return false;
    }
    return true;
}

void PrintText(const std::string& path, const FileInfo& info) {
    if (info.isImage) {
        std::printf("%s: PE32 image, %llu bytes, %zu sections\n", path.c_str(),
                    static_cast<unsigned long long>(info.fileSize), info.image.sections.size());
        std::printf("  %-8s  %10s  %10s  %10s  %10s\n", "section", "file offset", "raw size", "virt. addr",
                    "virt. size");
        for (const writer::PeSection& s : info.image.sections) {
            std::printf("  %-8s  %10s  %10u  %10s  %10u\n", s.name.c_str(), Hex32(s.pointerToRawData).c_str(),
                        s.sizeOfRawData, Hex32(s.virtualAddress).c_str(), s.virtualSize);
        }
        if (info.hasPackageCodeString) std::printf("  version resource PackageCode: %s\n", info.packageCodeString.c_str());
        if (info.hasArgumentsString) {
            std::printf("  version resource Arguments: \"%s\" (room of %zu)\n", info.argumentsString.c_str(),
                        info.argumentsRoom);
        }
        if (info.hasTail) {
            std::printf("  tail block (%s): \"%s\"\n", info.tailEncoding.c_str(), info.tailText.c_str());
        }
    } else {
        std::printf("%s: a bare package, %llu bytes\n", path.c_str(), static_cast<unsigned long long>(info.fileSize));
    }
    for (const PackageInfo& p : info.packages) {
        const std::string title = info.isImage ? p.section + " package" : "package";
        std::printf("\n%s at file offset %s\n", title.c_str(), Hex32(static_cast<uint32_t>(p.offset)).c_str());
        if (p.startRead) {
            const PackageHeader& h = p.header;
            std::printf("  tag             %s\n", HexBytes(h.packageTag, sizeof h.packageTag).c_str());
            std::printf("  format version  %u.%u (%s)\n", h.formatVersion >> 16, h.formatVersion & 0xFFFF,
                        Hex32(h.formatVersion).c_str());
            std::printf("  flags           %s\n", Hex32(h.flags).c_str());
            std::printf("  size            %llu\n", static_cast<unsigned long long>(h.packageSize));
            std::printf("  package code    %s\n", writer::FormatPackageCode(CodeOf(h)).c_str());
            std::printf("  check pair      %s %s (%s)\n", Hex32(p.check.check0).c_str(), Hex32(p.check.check1).c_str(),
                        p.checkHolds ? "holds" : "fails");
            std::printf("  lc/lp/pb        %u/%u/%u (properties byte 0x%02X)\n", p.lc, p.lp, p.pb, p.properties[0]);
            std::printf("  dictionary      %u\n", p.dictionarySize);
        }
        std::printf("  entries         %zu\n", p.entries.size());
        if (!p.entries.empty()) {
            std::printf("  %-17s  %10s  %-19s  %-19s  %-22s  %-15s  %s\n", "id", "size", "last write (UTC)",
                        "created (UTC)", "attributes", "product", "file version");
        }
        for (const EntryHeader& e : p.entries) {
            std::printf("  %-17s  %10llu  %-19s  %-19s  %-22s  %-15s  %s\n",
                        writer::FormatEntryId({e.idLow, e.idHigh}).c_str(), static_cast<unsigned long long>(e.size),
                        FormatFileTime(e.lastWriteTime).c_str(), FormatFileTime(e.creationTime).c_str(),
                        AttributesText(e.attributes).c_str(), FormatVersion(e.productVersion).c_str(),
                        FormatVersion(e.fileVersion).c_str());
        }
        if (p.result != 0) {
            std::printf("  damaged: %s: %s\n", ResultName(p.result).c_str(), p.problem.c_str());
        }
    }
}

void PrintJson(const std::string& path, const FileInfo& info) {
    std::string out = "{\"file\":" + JsonString(path) + ",\"size\":" + std::to_string(info.fileSize) +
                      ",\"kind\":" + JsonString(info.isImage ? "pe32" : "package");
    if (info.isImage) {
        out += ",\"sections\":[";
        for (size_t i = 0; i < info.image.sections.size(); ++i) {
            const writer::PeSection& s = info.image.sections[i];
            out += (i ? "," : "") + std::string("{\"name\":") + JsonString(s.name) +
                   ",\"pointerToRawData\":" + std::to_string(s.pointerToRawData) +
                   ",\"sizeOfRawData\":" + std::to_string(s.sizeOfRawData) +
                   ",\"virtualAddress\":" + std::to_string(s.virtualAddress) +
                   ",\"virtualSize\":" + std::to_string(s.virtualSize) +
                   ",\"characteristics\":" + std::to_string(s.characteristics) + "}";
        }
        out += "]";
        out += ",\"versionPackageCode\":" + (info.hasPackageCodeString ? JsonString(info.packageCodeString) : "null");
        out += ",\"versionArguments\":" + (info.hasArgumentsString ? JsonString(info.argumentsString) : "null");
        out += ",\"tail\":" + (info.hasTail ? "{\"encoding\":" + JsonString(info.tailEncoding) +
                                                ",\"text\":" + JsonString(info.tailText) + "}"
                                          : std::string("null"));
    }
    out += ",\"packages\":[";
    for (size_t i = 0; i < info.packages.size(); ++i) {
        const PackageInfo& p = info.packages[i];
        const PackageHeader& h = p.header;
        out += (i ? "," : "") + std::string("{\"section\":") + JsonString(p.section) +
               ",\"offset\":" + std::to_string(p.offset);
        if (p.startRead) {
            out += ",\"tag\":" + JsonString(HexBytes(h.packageTag, sizeof h.packageTag)) +
                   ",\"formatVersion\":" + std::to_string(h.formatVersion) + ",\"flags\":" + std::to_string(h.flags) +
                   ",\"packageSize\":" + std::to_string(h.packageSize) +
                   ",\"packageCode\":" + JsonString(writer::FormatPackageCode(CodeOf(h))) +
                   ",\"check0\":" + std::to_string(p.check.check0) + ",\"check1\":" + std::to_string(p.check.check1) +
                   ",\"checkHolds\":" + (p.checkHolds ? "true" : "false") + ",\"lc\":" + std::to_string(p.lc) +
                   ",\"lp\":" + std::to_string(p.lp) + ",\"pb\":" + std::to_string(p.pb) +
                   ",\"dictionarySize\":" + std::to_string(p.dictionarySize);
        }
        out += ",\"entries\":[";
        for (size_t k = 0; k < p.entries.size(); ++k) {
            const EntryHeader& e = p.entries[k];
            out += (k ? "," : "") + std::string("{\"id\":") + JsonString(writer::FormatEntryId({e.idLow, e.idHigh})) +
                   ",\"size\":" + std::to_string(e.size) +
                   ",\"creationTime\":" + std::to_string(FileTimeValue(e.creationTime)) +
                   ",\"lastWriteTime\":" + std::to_string(FileTimeValue(e.lastWriteTime)) +
                   ",\"attributes\":" + std::to_string(e.attributes) +
                   ",\"productVersion\":" + JsonString(FormatVersion(e.productVersion)) +
                   ",\"fileVersion\":" + JsonString(FormatVersion(e.fileVersion)) + "}";
        }
        out += "],\"result\":" + std::to_string(p.result) +
               ",\"problem\":" + (p.result ? JsonString(ResultName(p.result) + ": " + p.problem) : "null") + "}";
    }
    out += "]}\n";
    std::fputs(out.c_str(), stdout);
}

// The first fault of an inspected file, or an empty text.
std::string FirstFault(const FileInfo& info) {
    for (const PackageInfo& p : info.packages) {
        if (p.result != 0) {
            return p.section + ": " + ResultName(p.result) + ": " + p.problem;
        }
        if (p.streamEnd != p.header.packageSize) {
            return p.section + ": " + ResultName(ERROR_INVALID_DATA) + ": packageSize says " +
                   std::to_string(p.header.packageSize) + " but the stream ends after " + std::to_string(p.streamEnd) +
                   " bytes";
        }
        std::map<std::pair<DWORD, DWORD>, size_t> firstOf;
        for (size_t i = 0; i < p.entries.size(); ++i) {
            const EntryHeader& e = p.entries[i];
            const auto seen = firstOf.emplace(std::make_pair(e.idLow, e.idHigh), i + 1);
            if (!seen.second) {
                return p.section + ": entries " + std::to_string(seen.first->second) + " and " + std::to_string(i + 1) +
                       " share the id " + writer::FormatEntryId({e.idLow, e.idHigh}) +
                       "; a reader finds only the first";
            }
        }
        if (p.header.flags != 0) {
            return p.section + ": " + ResultName(ERROR_INVALID_DATA) + ": flags is " + Hex32(p.header.flags) +
                   ", not 0";
        }
    }
    if (!info.isImage) {
        return "";
    }
    const PackageInfo* stub = nullptr;
    const PackageInfo* arch = nullptr;
    for (const PackageInfo& p : info.packages) {
        if (p.section == writer::STUB_SECTION_NAME) stub = &p;
        if (p.section == writer::ARCHIVE_SECTION_NAME) arch = &p;
    }
    if (stub == nullptr || arch == nullptr) {
        return std::string("no ") + (stub == nullptr ? ".qelstub" : ".qelarch") + " section";
    }
    bool hasRuntime = false;
    for (const EntryHeader& e : stub->entries) {
        hasRuntime = hasRuntime || (e.idLow == ENTRY_ID_RUNTIME_LIBRARY.idLow && e.idHigh == ENTRY_ID_RUNTIME_LIBRARY.idHigh);
    }
    if (!hasRuntime) {
        return ".qelstub: " + ResultName(ERROR_READ_FAULT) + ": no entry FFFFFFFF:FFFF000F, the runtime library";
    }
    if (stub->virtualSize != stub->header.packageSize) {
        return ".qelstub: section VirtualSize " + std::to_string(stub->virtualSize) + " is not the package's length " +
               std::to_string(stub->header.packageSize);
    }
    const std::string layoutFault = PackageLayoutFault(info, *stub, *arch);
    if (!layoutFault.empty()) {
        return layoutFault;
    }
    if (std::memcmp(&stub->header.packageCode, &arch->header.packageCode, sizeof(PackageGuid)) != 0) {
        return "the two packages carry different package codes";
    }
    const std::string code = writer::FormatPackageCode(CodeOf(stub->header));
    if (!info.hasPackageCodeString || info.packageCodeString != code) {
        return "the version resource's PackageCode is not the packages' " + code;
    }
    return "";
}

}  // namespace

int RunList(const Arguments& args) {
    if (args.positional.size() != 1) return Usage("list", "expected one FILE");
    const std::string path = args.positional[0];
    FileInfo info;
    int status = EXIT_OK;
    if (!InspectOrReport(path, info, status)) return status;
    if (args.Has("--json")) {
        PrintJson(path, info);
    } else {
        PrintText(path, info);
    }
    for (const PackageInfo& p : info.packages) {
        if (p.result != 0) {
            return Report(path, PackageTitle(p) + " is damaged: " + ResultName(p.result) + ": " + p.problem);
        }
    }
    return EXIT_OK;
}

int RunVerify(const Arguments& args) {
    if (args.positional.size() != 1) return Usage("verify", "expected one FILE");
    const std::string path = args.positional[0];
    FileInfo info;
    int status = EXIT_OK;
    if (!InspectOrReport(path, info, status)) return status;
    const std::string fault = FirstFault(info);
    if (!fault.empty()) return Report(path, fault);
    std::string summary;
    for (const PackageInfo& p : info.packages) {
        summary += (summary.empty() ? "" : ", ") + p.section + " " + std::to_string(p.entries.size()) +
                   (p.entries.size() == 1 ? " entry" : " entries");
    }
    std::printf("%s: sound (%s)\n", path.c_str(), summary.c_str());
    return EXIT_OK;
}

}  // namespace qelpack
