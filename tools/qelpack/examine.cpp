// Inspection of installers and packages for qelpack list, extract and verify. The package
// start is checked in the order the loader's reader checks it, and the decoded stream is
// walked header by header, so that a damaged package ends with the same code the loader
// would report; unlike the reader, liblzma's own end-of-stream result tells a clean end
// after the last entry from a failure.
#include "tools/qelpack/examine.h"

#include "writer/installer_writer.h"
#include "platform/host_seam.h"
#include "host/text.h"
#include "host/pe_resource.h"

#include <lzma.h>

#include <algorithm>
#include <cstdlib>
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

std::string HexBytes(const uint8_t* bytes, size_t count) {
    static const char HEX[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text.push_back(HEX[bytes[i] >> 4]);
        text.push_back(HEX[bytes[i] & 0xF]);
    }
    return text;
}

namespace {

std::string LzmaName(lzma_ret ret) {
    switch (ret) {
    case LZMA_DATA_ERROR: return "LZMA_DATA_ERROR";
    case LZMA_BUF_ERROR: return "the file ends before the stream's end marker";
    case LZMA_MEM_ERROR: return "LZMA_MEM_ERROR";
    case LZMA_OPTIONS_ERROR: return "LZMA_OPTIONS_ERROR";
    default: return "liblzma result " + std::to_string(static_cast<int>(ret));
    }
}

// The reader's allocator takes a 32-bit count, so a dictionary that liblzma rounds up past
// 4 GiB fails there with ERROR_NOT_ENOUGH_MEMORY; this one refuses the same blocks.
void* LimitedAlloc(void* /*opaque*/, size_t nmemb, size_t size) {
    const size_t limit = 0xFFFFFFFFu;
    if (size != 0 && nmemb > limit / size) {
        return nullptr;
    }
    return std::malloc(nmemb * size);
}

void LimitedFree(void* /*opaque*/, void* block) {
    std::free(block);
}

const lzma_allocator LIMITED_ALLOCATOR = {LimitedAlloc, LimitedFree, nullptr};

PackageInfo& Fail(PackageInfo& info, DWORD result, const std::string& problem) {
    info.result = result;
    info.problem = problem;
    return info;
}

// Walks the decoded stream: 64-byte headers, each followed by its data.
struct StreamWalk {
    PackageInfo& info;
    uint8_t header[ENTRY_HEADER_SIZE];
    size_t headerFill = 0;
    uint64_t dataLeft = 0;
    bool inData = false;

    // false when a header is damaged (info.result set).
    bool Take(const uint8_t* bytes, size_t count) {
        while (count > 0) {
            if (inData) {
                const size_t step = static_cast<size_t>(std::min<uint64_t>(dataLeft, count));
                dataLeft -= step;
                bytes += step;
                count -= step;
                inData = dataLeft != 0;
                continue;
            }
            const size_t step = std::min(count, ENTRY_HEADER_SIZE - headerFill);
            std::memcpy(header + headerFill, bytes, step);
            headerFill += step;
            bytes += step;
            count -= step;
            if (headerFill == ENTRY_HEADER_SIZE) {
                EntryHeader entry;
                std::memcpy(&entry, header, sizeof entry);
                headerFill = 0;
                if (entry.magic != ENTRY_MAGIC) {
                    Fail(info, ERROR_INVALID_DATA, "entry " + std::to_string(info.entries.size() + 1) +
                                                       " has a wrong header magic");
                    return false;
                }
                info.entries.push_back(entry);
                dataLeft = entry.size;
                inData = dataLeft != 0;
            }
        }
        return true;
    }

    std::string Where() const {
        if (inData) {
            const EntryHeader& last = info.entries.back();
            return "in the data of entry " + writer::FormatEntryId({last.idLow, last.idHigh});
        }
        return "in the header of entry " + std::to_string(info.entries.size() + 1);
    }
};

}  // namespace

PackageInfo InspectPackage(const std::vector<uint8_t>& file, uint64_t offset) {
    PackageInfo info;
    info.offset = offset;
    const uint64_t size = file.size();
    if (offset > size || size - offset < PACKAGE_STREAM_OFFSET) {
        return Fail(info, ERROR_HANDLE_EOF, "the file ends inside the package's first 77 bytes");
    }
    info.startRead = true;
    const uint8_t* start = file.data() + offset;
    std::memcpy(&info.header, start, sizeof info.header);
    std::memcpy(&info.check, start + PACKAGE_HEADER_SIZE, sizeof info.check);
    std::memcpy(info.properties, start + PACKAGE_HEADER_SIZE + CHECK_PAIR_SIZE, sizeof info.properties);
    info.checkHolds = (info.check.check0 ^ info.check.check1) == PLAIN_PACKAGE_MARK;
    const unsigned d = info.properties[0];
    info.pb = d / 45;
    info.lp = (d % 45) / 9;
    info.lc = d % 9;
    info.dictionarySize = writer::GetLe32(info.properties, 1);

    if (info.header.magic != PACKAGE_MAGIC) {
        return Fail(info, ERROR_INVALID_DATA, "wrong package magic (not \"obx3\")");
    }
    if (info.header.formatVersion != PACKAGE_FORMAT_VERSION) {
        return Fail(info, ERROR_INVALID_DATA, "format version is not 9.61 (0x0009003D)");
    }
    if (!info.checkHolds) {
        if (info.header.flags & PACKAGE_FLAG_ENCRYPTED) {
            return Fail(info, ERROR_DECRYPTION_FAILED, "check pair fails and the package is marked enciphered");
        }
        return Fail(info, ERROR_INVALID_DATA, "check pair fails");
    }
    if (d >= PROPERTIES_BYTE_LIMIT) {
        return Fail(info, ERROR_DLL_INIT_FAILED, "properties byte " + std::to_string(d) + " is 225 or more");
    }
    if (info.lc + info.lp > 4) {
        return Fail(info, ERROR_DLL_INIT_FAILED, "lc + lp is above 4, which the decoder does not take");
    }

    lzma_options_lzma options;
    std::memset(&options, 0, sizeof options);
    options.dict_size = std::max<uint32_t>(info.dictionarySize, 1);
    options.lc = info.lc;
    options.lp = info.lp;
    options.pb = info.pb;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream stream = LZMA_STREAM_INIT;
    stream.allocator = &LIMITED_ALLOCATOR;
    lzma_ret ret = lzma_raw_decoder(&stream, filters);
    if (ret == LZMA_MEM_ERROR) {
        lzma_end(&stream);
        return Fail(info, ERROR_NOT_ENOUGH_MEMORY,
                    "no memory for the dictionary of " + std::to_string(options.dict_size) + " bytes");
    }
    if (ret != LZMA_OK) {
        lzma_end(&stream);
        return Fail(info, ERROR_DLL_INIT_FAILED, "the decoder refuses the properties: " + LzmaName(ret));
    }
    stream.next_in = start + PACKAGE_STREAM_OFFSET;
    stream.avail_in = static_cast<size_t>(size - offset - PACKAGE_STREAM_OFFSET);
    StreamWalk walk{info, {}, 0, 0, false};
    std::vector<uint8_t> buffer(65536);
    for (;;) {
        stream.next_out = buffer.data();
        stream.avail_out = buffer.size();
        ret = lzma_code(&stream, LZMA_FINISH);
        if (!walk.Take(buffer.data(), buffer.size() - stream.avail_out)) {
            break;
        }
        if (ret == LZMA_STREAM_END) {
            if (walk.inData) {
                Fail(info, ERROR_HANDLE_EOF, "the stream ends " + walk.Where());
            } else if (walk.headerFill != 0) {
                Fail(info, ERROR_READ_FAULT, "the stream ends " + walk.Where());
            } else {
                info.streamEnd = PACKAGE_STREAM_OFFSET + stream.total_in;
            }
            break;
        }
        if (ret != LZMA_OK) {
            Fail(info, ret == LZMA_MEM_ERROR ? ERROR_NOT_ENOUGH_MEMORY : ERROR_READ_FAULT,
                 "decoder failure " + walk.Where() + ": " + LzmaName(ret));
            break;
        }
    }
    lzma_end(&stream);
    return info;
}

namespace {

// UTF-16LE units at any byte address, up to the first NUL, as UTF-8.
std::string Utf16ToUtf8(const uint8_t* units, size_t count) {
    std::u16string wide;
    for (size_t i = 0; i < count; ++i) {
        const char16_t unit = static_cast<char16_t>(writer::GetLe16(units, 2 * i));
        if (unit == 0) {
            break;
        }
        wide.push_back(unit);
    }
    return textconv::Utf16ToUtf8(wide);
}

// The tail block as the loader finds it: in the file's last 64 KiB window (start rounded
// down to 65,536, first byte not examined), the last opening before the closing.
void FindTail(const std::vector<uint8_t>& file, FileInfo& info) {
    const size_t size = file.size();
    if (size < 65536) {
        return;
    }
    const size_t begin = (size - 65536) & ~static_cast<size_t>(0xFFFF);
    const size_t end = size;
    const uint8_t* b = file.data();
    if (b[end - 2] == 0x7C && b[end - 1] == 0x3E) {
        for (size_t s = end - 2; s >= begin + 3; --s) {
            if (b[s - 2] == 0x3C && b[s - 1] == 0x7C) {
                const bool utf8 = s >= begin + 6 && b[s - 5] == 0xEF && b[s - 4] == 0xBB && b[s - 3] == 0xBF;
                info.hasTail = true;
                info.tailEncoding = utf8 ? "utf8" : "ansi";
                if (utf8) {
                    info.tailText.assign(reinterpret_cast<const char*>(b + s), end - 2 - s);
                } else {
                    std::u16string wide;
                    for (size_t i = s; i < end - 2; ++i) {
                        wide.push_back(static_cast<char16_t>(writer::DecodeCp1252(b[i])));
                    }
                    info.tailText = textconv::Utf16ToUtf8(wide);
                }
                return;
            }
        }
        return;
    }
    if (writer::GetLe16(b, end - 4) == 0x7C && writer::GetLe16(b, end - 2) == 0x3E) {
        for (size_t s = end - 4; s > begin + 4; s -= 2) {
            if (writer::GetLe16(b, s - 4) == 0x3C && writer::GetLe16(b, s - 2) == 0x7C) {
                info.hasTail = true;
                info.tailEncoding = "utf16";
                info.tailText = Utf16ToUtf8(b + s, (end - 4 - s) / 2);
                return;
            }
        }
    }
}

}  // namespace

bool InspectFile(const std::vector<uint8_t>& file, FileInfo& info, std::string& error) {
    info = FileInfo();
    info.fileSize = file.size();
    std::string peError;
    if (writer::ParsePeImage(file, info.image, peError)) {
        info.isImage = true;
        std::vector<const writer::PeSection*> found;
        for (const writer::PeSection& section : info.image.sections) {
            if (section.name == writer::STUB_SECTION_NAME || section.name == writer::ARCHIVE_SECTION_NAME) {
                found.push_back(&section);
            }
        }
        if (found.empty()) {
            error = "a PE32 image without .qelstub and .qelarch sections (not an installer)";
            return false;
        }
        std::stable_sort(found.begin(), found.end(), [](const writer::PeSection* a, const writer::PeSection* b) {
            return a->pointerToRawData < b->pointerToRawData;
        });
        for (const writer::PeSection* section : found) {
            PackageInfo package = InspectPackage(file, section->pointerToRawData);
            package.section = section->name;
            package.rawSize = section->sizeOfRawData;
            package.virtualSize = section->virtualSize;
            info.packages.push_back(package);
        }
        size_t offset = 0;
        size_t length = 0;
        if (pe::FindVersionResource(file.data(), file.size(), &offset, &length) && offset <= file.size() &&
            length <= file.size() - offset) {
            writer::VersionString value;
            if (writer::FindVersionString(file.data() + offset, length, u"PackageCode", value)) {
                info.hasPackageCodeString = true;
                info.packageCodeString = Utf16ToUtf8(file.data() + offset + value.valueOffset, value.units);
            }
            if (writer::FindVersionString(file.data() + offset, length, u"Arguments", value)) {
                info.hasArgumentsString = true;
                info.argumentsRoom = value.units;
                info.argumentsString = Utf16ToUtf8(file.data() + offset + value.valueOffset, value.units);
            }
        }
        FindTail(file, info);
        return true;
    }
    if (file.size() >= 2 && file[0] == 'M' && file[1] == 'Z') {
        error = peError;
        return false;
    }
    if (file.size() >= 20 && writer::GetLe32(file.data(), 16) == PACKAGE_MAGIC) {
        PackageInfo package = InspectPackage(file, 0);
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
