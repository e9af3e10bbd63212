// qelpack list and verify: both inspect the whole file first; list prints what it found
// (as text or JSON), verify checks it against the installer's layout rules and prints the
// first fault.
#include "tools/qelpack/commands.h"
#include "tools/qelpack/manifest_paths.h"
#include "tools/qelpack/display.h"
#include "tools/qelpack/files.h"
#include "tools/qelpack/examine.h"
#include "tools/qelpack/signature.h"
#include "tools/qelpack/layout_check.h"

#include "host/ids.h"

#include <algorithm>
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

// The shape of list --json's object; raised whenever a field changes its meaning or goes.
const int JSON_SCHEMA = 1;

// A FILETIME as ISO 8601 UTC, "YYYY-MM-DDTHH:MM:SSZ" with the 100 ns fraction when there
// is one; null for 0 (no time) and past the year 9999, which the form cannot write.
std::string JsonTime(FILETIME time) {
    const uint64_t value = FileTimeValue(time);
    const uint64_t seconds = value / 10000000u;
    const uint64_t fraction = value % 10000000u;
    // Days since 1970-01-01 (1601-01-01 is 134774 days before it), then the civil date.
    const int64_t days = static_cast<int64_t>(seconds / 86400) - 134774;
    const unsigned secondOfDay = static_cast<unsigned>(seconds % 86400);
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t dayOfEra = z - era * 146097;
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    const unsigned day = static_cast<unsigned>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    const unsigned month = static_cast<unsigned>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    if (value == 0 || year > 9999) {
        return "null";
    }
    char text[48];
    std::snprintf(text, sizeof text, "\"%04u-%02u-%02uT%02u:%02u:%02u", static_cast<unsigned>(year), month, day,
                  secondOfDay / 3600, secondOfDay / 60 % 60, secondOfDay % 60);
    std::string out = text;
    if (fraction != 0) {
        std::snprintf(text, sizeof text, ".%07u", static_cast<unsigned>(fraction));
        std::string digits = text;
        while (digits.back() == '0') digits.pop_back();
        out += digits;
    }
    return out + "Z\"";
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

uint64_t IdKey(const EntryHeader& e) {
    return (static_cast<uint64_t>(e.idHigh) << 32) | e.idLow;
}

bool InspectOrReport(const std::string& path, FileInfo& info, int& status) {
    try {
        const std::vector<uint8_t> file = ReadWholeFile(path);
        std::string error;
        if (!InspectFile(path, file, info, error)) {
            status = Report(path, error);
            return false;
        }
        if (info.isImage) InspectSignature(file, info);
    } catch (const FileError& error) {
        status = Report(error.path, error.what());
        return false;
    } catch (const std::bad_alloc&) {
        status = Report(path, "out of memory");
        return false;
    }
    return true;
}

void PrintText(const std::string& path, const FileInfo& info, const std::map<uint64_t, std::string>& names) {
    if (info.isImage) {
        std::printf("%s: PE32 image, %llu bytes, %zu sections\n", EscapeForDisplay(path).c_str(),
                    static_cast<unsigned long long>(info.fileSize), info.image.sections.size());
        std::printf("  %-8s  %10s  %10s  %10s  %10s\n", "section", "file offset", "raw size", "virt. addr",
                    "virt. size");
        for (const pe::PeSection& s : info.image.sections) {
            std::printf("  %-8s  %10s  %10u  %10s  %10u\n", EscapeForDisplay(s.name).c_str(), Hex32(s.pointerToRawData).c_str(),
                        s.sizeOfRawData, Hex32(s.virtualAddress).c_str(), s.virtualSize);
        }
        std::fputs(BrandingLines(info.branding).c_str(), stdout);
        // Texts from the file are escaped: a line break in them would break the layout.
        if (info.hasPackageCodeString) {
            std::printf("  version resource PackageCode: %s\n", EscapeForDisplay(info.packageCodeString).c_str());
        }
        if (info.hasArgumentsString) {
            std::printf("  version resource Arguments: \"%s\" (room of %zu UTF-16 units)\n",
                        EscapeForDisplay(info.argumentsString).c_str(), info.argumentsRoom);
        }
        if (info.hasTail) {
            std::printf("  tail block (%s): \"%s\"\n", info.tailEncoding.c_str(), EscapeForDisplay(info.tailText).c_str());
        }
        std::printf("  signature: %s\n", SignatureText(info).c_str());
        if (info.hasHiddenTail) {
            std::printf("  tail block that the loader does not see (%s): \"%s\"\n",
                        info.certificates.present ? "before the signature" : "zero bytes after it",
                        info.hiddenTailText.c_str());
        }
    } else {
        std::printf("%s: a bare package, %llu bytes\n", EscapeForDisplay(path).c_str(),
                    static_cast<unsigned long long>(info.fileSize));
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
            std::printf("  package code    %s\n", FormatPackageCode(CodeOf(h)).c_str());
            std::printf("  check pair      %s %s (%s)\n", Hex32(p.check.check0).c_str(), Hex32(p.check.check1).c_str(),
                        p.checkHolds ? "holds" : "fails");
            std::printf("  lc/lp/pb        %u/%u/%u (properties byte 0x%02X)\n", p.lc, p.lp, p.pb, p.properties[0]);
            std::printf("  dictionary      %u\n", p.dictionarySize);
        }
        std::printf("  entries         %zu\n", p.entries.size());
        if (!p.entries.empty()) {
            std::printf("  %-17s  %10s  %-19s  %-19s  %-22s  %-15s  %-15s  %s\n", "id", "size", "last write (UTC)",
                        "created (UTC)", "attributes", "product", "file version", "path");
        }
        for (const EntryHeader& e : p.entries) {
            const auto name = p.section == ARCHIVE_SECTION_NAME ? names.find(IdKey(e)) : names.end();
            std::printf("  %-17s  %10llu  %-19s  %-19s  %-22s  %-15s  %-15s  %s\n",
                        FormatEntryId({e.idLow, e.idHigh}).c_str(), static_cast<unsigned long long>(e.size),
                        FormatFileTime(e.lastWriteTime).c_str(), FormatFileTime(e.creationTime).c_str(),
                        AttributesText(e.attributes).c_str(), FormatVersion(e.productVersion).c_str(),
                        FormatVersion(e.fileVersion).c_str(), name != names.end() ? name->second.c_str() : "-");
        }
        if (p.result != 0) {
            std::printf("  damaged: %s: %s\n", ResultName(p.result).c_str(), p.problem.c_str());
        }
    }
}

void PrintJson(const std::string& path, const FileInfo& info, const std::map<uint64_t, std::string>& names) {
    std::string out = "{\"schema\":" + std::to_string(JSON_SCHEMA) + ",\"file\":" + JsonString(path) + ",\"size\":" + std::to_string(info.fileSize) +
                      ",\"kind\":" + JsonString(info.isImage ? "pe32" : "package");
    if (info.isImage) {
        out += ",\"sections\":[";
        for (size_t i = 0; i < info.image.sections.size(); ++i) {
            const pe::PeSection& s = info.image.sections[i];
            out += (i ? "," : "") + std::string("{\"name\":") + JsonString(s.name) +
                   ",\"pointerToRawData\":" + std::to_string(s.pointerToRawData) +
                   ",\"sizeOfRawData\":" + std::to_string(s.sizeOfRawData) +
                   ",\"virtualAddress\":" + std::to_string(s.virtualAddress) +
                   ",\"virtualSize\":" + std::to_string(s.virtualSize) +
                   ",\"characteristics\":" + std::to_string(s.characteristics) + "}";
        }
        out += "]";
        out += BrandingJson(info.branding, JsonString);
        out += ",\"versionPackageCode\":" + (info.hasPackageCodeString ? JsonString(info.packageCodeString) : "null");
        out += ",\"versionArguments\":" + (info.hasArgumentsString ? JsonString(info.argumentsString) : "null");
        out += ",\"tail\":" + (info.hasTail ? "{\"encoding\":" + JsonString(info.tailEncoding) +
                                                ",\"text\":" + JsonString(info.tailText) + "}"
                                          : std::string("null"));
        out += std::string(",\"signed\":") + (info.certificates.present ? "true" : "false");
        out += ",\"certificateTable\":" +
               (info.certificates.present ? "{\"offset\":" + std::to_string(info.certificates.offset) +
                                                ",\"size\":" + std::to_string(info.certificates.size) + "}"
                                          : std::string("null"));
        out += ",\"hiddenTail\":" + (info.hasHiddenTail ? JsonString(info.hiddenTailText) : std::string("null"));
    }
    out += ",\"packages\":[";
    for (size_t i = 0; i < info.packages.size(); ++i) {
        const PackageInfo& p = info.packages[i];
        const PackageHeader& h = p.header;
        out += (i ? "," : "") + std::string("{\"section\":") + JsonString(p.section) +
               ",\"offset\":" + std::to_string(p.offset);
        if (p.startRead) {
            out += ",\"tag\":" + JsonString(HexBytes(h.packageTag, sizeof h.packageTag)) +
                   ",\"formatVersion\":" +
                   JsonString(std::to_string(h.formatVersion >> 16) + "." + std::to_string(h.formatVersion & 0xFFFF)) +
                   ",\"flags\":" + std::to_string(h.flags) +
                   ",\"packageSize\":" + std::to_string(h.packageSize) +
                   ",\"packageCode\":" + JsonString(FormatPackageCode(CodeOf(h))) +
                   ",\"check0\":" + std::to_string(p.check.check0) + ",\"check1\":" + std::to_string(p.check.check1) +
                   ",\"checkHolds\":" + (p.checkHolds ? "true" : "false") + ",\"lc\":" + std::to_string(p.lc) +
                   ",\"lp\":" + std::to_string(p.lp) + ",\"pb\":" + std::to_string(p.pb) +
                   ",\"dictionarySize\":" + std::to_string(p.dictionarySize);
        }
        out += ",\"entries\":[";
        for (size_t k = 0; k < p.entries.size(); ++k) {
            const EntryHeader& e = p.entries[k];
            out += (k ? "," : "") + std::string("{\"id\":") + JsonString(FormatEntryId({e.idLow, e.idHigh})) +
                   ",\"size\":" + std::to_string(e.size) +
                   ",\"creationTime\":" + JsonTime(e.creationTime) +
                   ",\"creationFileTime\":" + JsonString(std::to_string(FileTimeValue(e.creationTime))) +
                   ",\"lastWriteTime\":" + JsonTime(e.lastWriteTime) +
                   ",\"lastWriteFileTime\":" + JsonString(std::to_string(FileTimeValue(e.lastWriteTime))) +
                   ",\"attributes\":" + std::to_string(e.attributes) +
                   ",\"productVersion\":" + JsonString(FormatVersion(e.productVersion)) +
                   ",\"fileVersion\":" + JsonString(FormatVersion(e.fileVersion));
            const auto name = p.section == ARCHIVE_SECTION_NAME ? names.find(IdKey(e)) : names.end();
            out += ",\"path\":" + (name != names.end() ? JsonString(name->second) : std::string("null")) + "}";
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
                       " share the id " + FormatEntryId({e.idLow, e.idHigh}) +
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
        if (p.section == STUB_SECTION_NAME) stub = &p;
        if (p.section == ARCHIVE_SECTION_NAME) arch = &p;
    }
    if (stub == nullptr || arch == nullptr) {
        return std::string("no ") + (stub == nullptr ? STUB_SECTION_NAME : ARCHIVE_SECTION_NAME) + " section";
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
    const std::string code = FormatPackageCode(CodeOf(stub->header));
    if (!info.hasPackageCodeString || info.packageCodeString != code) {
        return "the version resource's PackageCode is not the packages' " + code;
    }
    return "";
}

}  // namespace

namespace {

int ListOne(const Arguments& args, const std::string& path) {
    FileInfo info;
    int status = EXIT_OK;
    if (!InspectOrReport(path, info, status)) return status;
    std::map<uint64_t, std::string> names;
    for (const PackageInfo& p : info.packages) {
        if (p.section == ARCHIVE_SECTION_NAME) names = ReadManifestPaths(path, p.offset);
    }
    if (args.Has("--json")) {
        PrintJson(path, info, names);
    } else {
        PrintText(path, info, names);
        for (const PackageInfo& p : info.packages) {
            const std::string product = p.section == ARCHIVE_SECTION_NAME ? ReadProductLine(path, p.offset) : "";
            if (!product.empty()) std::printf("%s\n", EscapeForDisplay(product).c_str());
        }
    }
    for (const PackageInfo& p : info.packages) {
        if (p.result != 0) {
            return Report(path, PackageTitle(p) + " is damaged: " + ResultName(p.result) + ": " + p.problem);
        }
    }
    WarnOfChecksum(path, info);
    return EXIT_OK;
}

int VerifyOne(const std::string& path) {
    FileInfo info;
    int status = EXIT_OK;
    if (!InspectOrReport(path, info, status)) return status;
    std::string fault = FirstFault(info);
    if (fault.empty()) fault = WholeFileFault(path, info);
    // A sound file whose manifest the runtime would refuse installs nothing.
    for (const PackageInfo& p : info.packages) {
        std::vector<uint8_t> manifest;
        if (!fault.empty() || p.section != ARCHIVE_SECTION_NAME || p.entries.empty() ||
            p.entries[0].idLow != ENTRY_ID_MANIFEST.idLow || p.entries[0].idHigh != ENTRY_ID_MANIFEST.idHigh) {
            continue;
        }
        const std::string refusal =
            ReadManifestEntry(path, p.offset, manifest) ? ManifestRefusal(manifest) : "its manifest cannot be read";
        if (!refusal.empty()) fault = "the runtime would refuse it: " + refusal;
    }
    if (!fault.empty()) return Report(path, fault);
    std::string summary;
    for (const PackageInfo& p : info.packages) {
        summary += (summary.empty() ? "" : ", ") + p.section + " " + std::to_string(p.entries.size()) +
                   (p.entries.size() == 1 ? " entry" : " entries");
    }
    // The tail's text is never covered by a signature: anyone may change it.
    const std::string tail = !info.hasTail ? "no tail block"
                             : info.certificates.present ? "a tail block (outside the signature)"
                                                         : "a tail block";
    std::printf("%s: sound (%s), %s, %s\n", path.c_str(), summary.c_str(),
                info.certificates.present ? "signed" : "not signed", tail.c_str());
    return EXIT_OK;
}

}  // namespace

// Several files: each is told on its own; the status is the worst of them.
int RunList(const Arguments& args) {
    if (args.positional.empty()) return Usage("list", "expected FILE...");
    if (args.Has("--json") && args.positional.size() > 1) {
        return Usage("list", "--json takes one FILE (one JSON object per run)");
    }
    int status = EXIT_OK;
    for (const std::string& path : args.positional) status = std::max(status, ListOne(args, path));
    return status;
}

int RunVerify(const Arguments& args) {
    if (args.positional.empty()) return Usage("verify", "expected FILE...");
    int status = EXIT_OK;
    for (const std::string& path : args.positional) status = std::max(status, VerifyOne(path));
    return status;
}

}  // namespace qelpack
