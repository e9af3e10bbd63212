// Inspection of installers and packages for qelpack list, extract and verify. A package's
// start is judged by the core's CheckPackageStart, and its entries are walked by the
// loader's own reader session over the file, so that a damaged package ends with the code
// the loader would report; the decoder's finished state tells a clean end after the last
// entry from a failure. The tail block is found by the core's search too.
#include "tools/qelpack/examine.h"

#include "cmdline/tail_block.h"
#include "package/reader.h"
#include "package/start.h"
#include "host/ids.h"
#include "host/version_info.h"
#include "host/text.h"
#include "host/pe_resource.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>

namespace qelpack {

uint64_t FileTimeValue(FILETIME time) {
    return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

std::string FormatFileTime(FILETIME time) {
    const uint64_t value = FileTimeValue(time);
    if (value == 0) {
        return "-";
    }
    const int64_t seconds = static_cast<int64_t>(value / 10000000ull) - 11644473600ll;
    const time_t t = static_cast<time_t>(seconds);
    struct tm parts;
    if (gmtime_r(&t, &parts) == nullptr) {
        return std::to_string(value);
    }
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

std::string FormatVersion(uint64_t version) {
    return std::to_string(version >> 48) + "." + std::to_string((version >> 32) & 0xFFFF) + "." +
           std::to_string((version >> 16) & 0xFFFF) + "." + std::to_string(version & 0xFFFF);
}

std::string PackageTitle(const PackageInfo& package) {
    return package.section == "package" ? "the package" : package.section + " package";
}

namespace {

// A name for the file at path that passes through the stand-in unchanged: the stand-in
// takes UTF-16 and reads a backslash as a separator, as Windows does, so a host name that
// holds one or is not UTF-8 would reach another file. The file is opened here and named by
// its descriptor; where that fails, the name is the path itself.
struct HostFileName {
    explicit HostFileName(const std::string& original) : descriptor(open(original.c_str(), O_RDONLY | O_CLOEXEC)) {
        path = descriptor >= 0 ? "/proc/self/fd/" + std::to_string(descriptor) : original;
    }
    ~HostFileName() {
        if (descriptor >= 0) close(descriptor);
    }
    HostFileName(const HostFileName&) = delete;
    HostFileName& operator=(const HostFileName&) = delete;

    int descriptor;
    std::string path;
};

PackageInfo& MarkDamaged(PackageInfo& info, DWORD result, const std::string& problem) {
    info.result = result;
    info.problem = problem;
    return info;
}

// The message for a start that CheckPackageStart refused: its first failed check.
std::string StartProblem(const PackageStart& split, DWORD result) {
    if (split.faults & PACKAGE_START_WRONG_MAGIC) {
        return "wrong package magic (not \"obx3\")";
    }
    if (split.faults & PACKAGE_START_WRONG_VERSION) {
        return "format version is not 9.61 (0x0009003D)";
    }
    return result == ERROR_DECRYPTION_FAILED ? "check pair fails and the package is marked enciphered"
                                             : "check pair fails";
}

// The message for properties that PrepareDecoder refused (ERROR_DLL_INIT_FAILED).
std::string PropertiesProblem(const PackageInfo& info) {
    DecoderState parsed = {};
    if (ParseDecoderProperties(&parsed, info.properties, PROPERTIES_SIZE) != 0) {
        return "properties byte " + std::to_string(info.properties[0]) + " is 225 or more";
    }
    if (parsed.lc + parsed.lp > DECODER_LCLP_LIMIT) {
        return "lc + lp is above 4, which the decoder does not take";
    }
    return "the decoder refuses the properties";
}

// The dictionary that PrepareDecoder reserves for these properties (a size of 0 takes 1).
uint32_t DictionaryToReserve(const PackageInfo& info) {
    DecoderState parsed = {};
    return ParseDecoderProperties(&parsed, info.properties, PROPERTIES_SIZE) == 0 ? parsed.dictionarySize
                                                                                   : info.dictionarySize;
}

// Why a decoding call of the reader failed: the window stays empty only after a refill
// that found nothing more in the file; any other failure is the decoder's own.
std::string DecodeProblem(const PackageReader* reader) {
    return reader->input.fill == reader->input.start ? "the file ends before the stream's end marker"
                                                     : "LZMA_DATA_ERROR";
}

// Walks the decoded stream with the reader session: each header, then its data skipped.
// The reader gives ERROR_READ_FAULT at the clean end after the last entry too; the decoder
// tells that apart: it met the end marker without decoding a byte of the next header. A
// failure is placed by how far the decoder got, which may be past the bytes asked for: the
// decoder can find a fault in the symbol after them within the same call.
void WalkEntries(PackageReader* reader, PackageInfo& info) {
    const DecoderState* decoder = reader->decoder;
    for (;;) {
        const uint64_t before = decoder->stream.total_out;
        EntryHeader entry;
        DWORD result = ReadEntryHeader(reader, &entry);
        const uint64_t decoded = decoder->stream.total_out - before;
        if (result == ERROR_READ_FAULT && decoder->remainLength == DECODER_FINISHED && decoded == 0) {
            info.streamEnd = PACKAGE_STREAM_OFFSET + decoder->stream.total_in;
            return;
        }
        if (result == ERROR_INVALID_DATA || (decoded == ENTRY_HEADER_SIZE && entry.magic != ENTRY_MAGIC)) {
            MarkDamaged(info, ERROR_INVALID_DATA,
                 "entry " + std::to_string(info.entries.size() + 1) + " has a wrong header magic");
            return;
        }
        if (result != 0 && decoded < ENTRY_HEADER_SIZE) {
            const std::string where = "in the header of entry " + std::to_string(info.entries.size() + 1);
            MarkDamaged(info, result, decoder->remainLength == DECODER_FINISHED
                                   ? "the stream ends " + where
                                   : "decoder failure " + where + ": " + DecodeProblem(reader));
            return;
        }
        info.entries.push_back(entry);
        if (result == 0) {
            result = SkipEntryData(reader, &entry);
        }
        if (result == 0) {
            continue;
        }
        // Written as a difference: a declared size near 2^64 must not wrap the sum.
        const bool inData = decoder->stream.total_out - before - ENTRY_HEADER_SIZE < entry.size;
        const std::string where = inData ? "in the data of entry " + FormatEntryId({entry.idLow, entry.idHigh})
                                         : "in the header of entry " + std::to_string(info.entries.size() + 1);
        if (result == ERROR_HANDLE_EOF) {
            MarkDamaged(info, result, "the stream ends " + where);
        } else if (result == ERROR_READ_FAULT) {
            MarkDamaged(info, result, "decoder failure " + where + ": " + DecodeProblem(reader));
        } else {
            MarkDamaged(info, result, "skipping the data of entry " + FormatEntryId({entry.idLow, entry.idHigh}) +
                                   " failed");
        }
        return;
    }
}

// The walk that reports its progress, by the compressed bytes read so far, for the one walk
// at a time that qelpack runs.
struct ProgressOfWalk {
    const PackageReader* reader = nullptr;
    const CheckProgress* progress = nullptr;
    std::string section;
    uint64_t total = 0;
} walking;

void ReportWalk() {
    if (walking.reader != nullptr && walking.reader->decoder != nullptr) {
        (*walking.progress)(walking.section, std::min<uint64_t>(walking.reader->decoder->stream.total_in, walking.total),
                            walking.total);
    }
}

// The reader's follower during the walk: each entry and each chunk reports; it never stops.
bool WalkEntryBegins(void*, const EntryHeader*, LPCWSTR) {
    ReportWalk();
    return true;
}

bool WalkChunk(void*, const BYTE*, DWORD) {
    ReportWalk();
    return true;
}

}  // namespace

PackageInfo InspectPackage(const std::string& path, const std::vector<uint8_t>& file, uint64_t offset,
                           const std::string& section, const CheckProgress& progress) {
    PackageInfo info;
    info.offset = offset;
    const uint64_t size = file.size();
    if (offset > size || size - offset < PACKAGE_STREAM_OFFSET) {
        return MarkDamaged(info, ERROR_HANDLE_EOF, "the file ends inside the package's first 77 bytes");
    }
    info.startRead = true;
    PackageStart split;
    const DWORD start = CheckPackageStart(file.data() + offset, PACKAGE_STREAM_OFFSET, &split);
    info.header = split.header;
    info.check = split.check;
    std::memcpy(info.properties, split.properties, sizeof info.properties);
    info.checkHolds = (split.faults & PACKAGE_START_CHECK_FAILS) == 0;
    LONG lc = 0, lp = 0, pb = 0;
    SplitPropertiesByte(info.properties[0], &lc, &lp, &pb);
    info.lc = static_cast<unsigned>(lc);
    info.lp = static_cast<unsigned>(lp);
    info.pb = static_cast<unsigned>(pb);
    info.dictionarySize = pe::GetLe32(info.properties, 1);
    if (start != 0) {
        return MarkDamaged(info, start, StartProblem(split, start));
    }

    // The loader's own reader session over the file, so that what the loader would refuse
    // (a dictionary it cannot reserve included) fails here with the same code.
    PackageReader* reader = CreatePackageReader();
    if (reader == nullptr) {
        return MarkDamaged(info, ERROR_NOT_ENOUGH_MEMORY, "no memory for a reader");
    }
    const HostFileName name(path);
    const DWORD opened = OpenPackage(reader, textconv::Utf8ToUtf16Replacing(name.path).c_str(), static_cast<DWORD>(offset));
    if (opened == ERROR_DLL_INIT_FAILED) {
        MarkDamaged(info, opened, PropertiesProblem(info));
    } else if (opened == ERROR_NOT_ENOUGH_MEMORY) {
        MarkDamaged(info, opened, "no memory for the dictionary of " + std::to_string(DictionaryToReserve(info)) + " bytes");
    } else if (opened != 0) {
        MarkDamaged(info, opened, "the reader cannot open the package in the file");
    } else {
        if (progress) {
            const uint64_t size = info.header.packageSize;
            walking = {reader, &progress, section, size > PACKAGE_STREAM_OFFSET ? size - PACKAGE_STREAM_OFFSET : 0};
            reader->follower = {WalkEntryBegins, WalkChunk, nullptr, nullptr};
            ReportWalk();
        }
        WalkEntries(reader, info);
        walking.reader = nullptr;
        if (progress && info.result == 0) {
            progress(section, walking.total, walking.total);
        }
    }
    DestroyPackageReader(reader);
    return info;
}

namespace {

// UTF-16LE units at any byte address, up to the first NUL, as UTF-8.
std::string Utf16ToUtf8(const uint8_t* units, size_t count) {
    std::u16string wide;
    for (size_t i = 0; i < count; ++i) {
        const char16_t unit = static_cast<char16_t>(pe::GetLe16(units, 2 * i));
        if (unit == 0) {
            break;
        }
        wide.push_back(unit);
    }
    return textconv::Utf16ToUtf8(wide);
}

}  // namespace

bool FindTailIn(const uint8_t* bytes, uint64_t size, std::string& encoding, std::string& text) {
    ULONGLONG start = 0;
    if (!FindTailWindow(size, &start)) {
        return false;
    }
    const TailBlock block = FindTailBlock(bytes + start, static_cast<DWORD>(size - start));
    if (block.encoding == TAIL_NONE) {
        return false;
    }
    if (block.encoding == TAIL_UTF8) {
        encoding = "utf8";
        text.assign(reinterpret_cast<const char*>(block.text), block.bytes);
    } else if (block.encoding == TAIL_ANSI) {
        encoding = "ansi";
        std::u16string wide;
        for (size_t i = 0; i < block.bytes; ++i) {
            wide.push_back(static_cast<char16_t>(textconv::DecodeCp1252(block.text[i])));
        }
        text = textconv::Utf16ToUtf8(wide);
    } else {
        encoding = "utf16";
        text = Utf16ToUtf8(block.text, block.bytes / 2);
    }
    return true;
}

bool InspectFile(const std::string& path, const std::vector<uint8_t>& file, FileInfo& info, std::string& error,
                 const CheckProgress& progress) {
    info = FileInfo();
    info.fileSize = file.size();
    std::string peError;
    if (pe::ReadWholePeImage(file, info.image, peError)) {
        info.isImage = true;
        std::vector<const pe::PeSection*> found;
        for (const pe::PeSection& section : info.image.sections) {
            if (section.name == STUB_SECTION_NAME || section.name == ARCHIVE_SECTION_NAME) {
                found.push_back(&section);
            }
        }
        if (found.empty()) {
            error = "a PE32 image without .qelstub and .qelarch sections (not an installer)";
            return false;
        }
        std::stable_sort(found.begin(), found.end(), [](const pe::PeSection* a, const pe::PeSection* b) {
            return a->pointerToRawData < b->pointerToRawData;
        });
        for (const pe::PeSection* section : found) {
            PackageInfo package = InspectPackage(path, file, section->pointerToRawData, section->name, progress);
            package.section = section->name;
            package.rawSize = section->sizeOfRawData;
            package.virtualSize = section->virtualSize;
            info.packages.push_back(package);
        }
        size_t offset = 0;
        size_t length = 0;
        if (pe::FindVersionResource(file.data(), file.size(), &offset, &length) && offset <= file.size() &&
            length <= file.size() - offset) {
            pe::VersionString value;
            if (pe::FindVersionString(file.data() + offset, length, u"PackageCode", value)) {
                info.hasPackageCodeString = true;
                info.packageCodeString = Utf16ToUtf8(file.data() + offset + value.valueOffset, value.units);
            }
            if (pe::FindVersionString(file.data() + offset, length, u"Arguments", value)) {
                info.hasArgumentsString = true;
                info.argumentsRoom = value.units;
                info.argumentsString = Utf16ToUtf8(file.data() + offset + value.valueOffset, value.units);
            }
            info.branding = ReadBrandingInfo(file.data() + offset, length);
        }
        info.hasTail = FindTailIn(file.data(), file.size(), info.tailEncoding, info.tailText);
        return true;
    }
    if (file.size() >= 2 && file[0] == 'M' && file[1] == 'Z') {
        error = peError;
        return false;
    }
    if (file.size() >= 20 && pe::GetLe32(file.data(), 16) == PACKAGE_MAGIC) {
        PackageInfo package = InspectPackage(path, file, 0, "package", progress);
        package.section = "package";
        package.rawSize = file.size();
        package.virtualSize = file.size();
        info.packages.push_back(package);
        return true;
    }
    error = "neither a PE32 image nor a package";
    return false;
}

}  // namespace qelpack
