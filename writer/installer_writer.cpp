// Installer writer: checks the loader image, writes both packages, places them as the last
// two sections, patches the version resource's strings, appends the tail block and
// recomputes the checksum. The generator behind tags, check words and a default package
// code is splitmix64, so one seed gives one installer.
#include "writer/installer_writer.h"

#include "host/bytes.h"
#include "host/pe_resource.h"
#include "host/version_info.h"
#include "writer/section_layout.h"
#include "host/text.h"

#include <cstring>
#include <random>

namespace writer {

namespace {

struct Generator {
    uint64_t state;
    uint64_t Next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    void Fill(uint8_t* bytes, size_t count) {
        for (size_t i = 0; i < count; i += 8) {
            uint64_t word = Next();
            for (size_t j = 0; j < 8 && i + j < count; ++j) {
                bytes[i + j] = static_cast<uint8_t>(word >> (8 * j));
            }
        }
    }
};

uint64_t RandomSeed() {
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32) ^ device();
}

[[noreturn]] void Refuse(InstallerInput input, const std::string& message) {
    throw InstallerError(input, message);
}

// Writes text and then NULs into the whole room of a version string.
void FillVersionString(std::vector<uint8_t>& image, size_t at, size_t units, const std::u16string& text) {
    for (size_t i = 0; i < units; ++i) {
        pe::PutLe16(image, at + 2 * i, i < text.size() ? text[i] : 0);
    }
}

struct ResourceStrings {
    bool hasArguments = false;
    pe::VersionString arguments;
    bool hasPackageCode = false;
    pe::VersionString packageCode;
    size_t resourceOffset = 0;
};

ResourceStrings LocateResourceStrings(const std::vector<uint8_t>& loader) {
    ResourceStrings found;
    size_t offset = 0;
    size_t length = 0;
    if (!pe::FindVersionResource(loader.data(), loader.size(), &offset, &length) ||
        offset > loader.size() || length > loader.size() - offset) {
        return found;
    }
    found.resourceOffset = offset;
    found.hasArguments = pe::FindVersionString(loader.data() + offset, length, u"Arguments", found.arguments);
    found.hasPackageCode = pe::FindVersionString(loader.data() + offset, length, u"PackageCode", found.packageCode);
    return found;
}

void WriteSectionHeader(ByteSink& sink, size_t at, const char* name, uint32_t virtualSize, uint32_t virtualAddress,
                        uint32_t rawSize, uint32_t rawPointer) {
    std::vector<uint8_t> header(pe::PE_SECTION_HEADER_SIZE, 0);
    std::memcpy(&header[0], name, 8);  // all 8 bytes, no NUL
    pe::PutLe32(header, 8, virtualSize);
    pe::PutLe32(header, 12, virtualAddress);
    pe::PutLe32(header, 16, rawSize);
    pe::PutLe32(header, 20, rawPointer);
    pe::PutLe32(header, 36, INSTALLER_SECTION_CHARACTERISTICS);
    sink.Patch(at, header.data(), header.size());
}

// Appends one package to sink and gives its length.
void WritePackageInto(ByteSink& sink, const std::vector<Entry>& entries, const InstallerOptions& options,
                      uint32_t dictionarySize, const uint8_t* tag, uint32_t check0, const PackageGuid& code,
                      const char* what, uint64_t doneBefore, uint64_t total, uint64_t& packageSize) {
    PackageOptions package;
    if (options.progress) {
        package.progress = [&options, doneBefore, total](uint64_t taken) { options.progress(doneBefore + taken, total); };
    }
    package.lc = options.lc;
    package.lp = options.lp;
    package.pb = options.pb;
    package.dictionarySize = dictionarySize;
    std::memcpy(package.packageTag, tag, sizeof package.packageTag);
    package.check0 = check0;
    package.packageCode = code;
    std::string error;
    if (!WritePackageTo(entries, package, sink, packageSize, error)) {
        Refuse(InstallerInput::Encoder, std::string("cannot write the ") + what + " package: " + error);
    }
}

// The loader's section whose raw data ends the file's raw data: the padding before .qelstub
// goes into it.
size_t LastRawSection(const pe::PeImage& image, uint64_t rawEnd) {
    for (size_t i = 0; i < image.sections.size(); ++i) {
        const pe::PeSection& section = image.sections[i];
        if (section.sizeOfRawData != 0 &&
            static_cast<uint64_t>(section.pointerToRawData) + section.sizeOfRawData == rawEnd) {
            return i;
        }
    }
    Refuse(InstallerInput::Loader, "no section's raw data ends the file's raw data");
}

}  // namespace

std::vector<uint8_t> EncodeTailBlock(const std::string& text, TailEncoding encoding) {
    std::u32string points;
    if (!textconv::Utf8ToCodePoints(reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                                    textconv::Malformed::Refuse, points)) {
        Refuse(InstallerInput::Options, "--tail text is not valid UTF-8");
    }
    if (text.find("<|") != std::string::npos) {
        Refuse(InstallerInput::Options,
             "--tail text contains \"<|\": the loader takes the last \"<|\" as the block's opening, "
             "so everything before it would be lost");
    }
    std::vector<uint8_t> block;
    switch (encoding) {
    case TailEncoding::Ansi:
        block = {'<', '|'};
        for (char32_t cp : points) {
            uint8_t byte;
            if (!textconv::EncodeCp1252(cp, byte)) {
                Refuse(InstallerInput::Options, "--tail text has the character U+" + HexText(cp, cp > 0xFFFF ? 6 : 4) +
                                                  ", which Windows-1252 cannot encode; use --tail-encoding utf8 or utf16");
            }
            block.push_back(byte);
        }
        block.push_back('|');
        block.push_back('>');
        break;
    case TailEncoding::Utf8:
        block = {0xEF, 0xBB, 0xBF, '<', '|'};
        block.insert(block.end(), text.begin(), text.end());
        block.push_back('|');
        block.push_back('>');
        break;
    case TailEncoding::Utf16: {
        std::u16string units = u"<|" + textconv::CodePointsToUtf16(points) + u"|>";
        for (char16_t unit : units) {
            block.push_back(static_cast<uint8_t>(unit));
            block.push_back(static_cast<uint8_t>(unit >> 8));
        }
        break;
    }
    }
    if (block.size() > TAIL_BLOCK_LIMIT) {
        Refuse(InstallerInput::Options, "--tail text is too long: the block would be " + std::to_string(block.size()) +
                                          " bytes, the loader finds one of at most " +
                                          std::to_string(TAIL_BLOCK_LIMIT));
    }
    return block;
}

Entry MakeArchiveEntry(EntryId id, const InputFile& file) {
    Entry entry;
    entry.id = id;
    entry.data = file.data;
    entry.creationTime = file.creationTime;
    entry.lastWriteTime = file.lastWriteTime;
    entry.attributes = IsReservedId(id) ? RESERVED_ENTRY_ATTRIBUTES : 0;
    pe::ReadFileVersions(file.data, entry.productVersion, entry.fileVersion);
    return entry;
}

std::vector<uint8_t> WriteInstaller(const std::vector<uint8_t>& loader, const InputFile& runtime,
                                    const std::vector<Entry>& archive, const InstallerOptions& options,
                                    InstallerLayout* layout) {
    std::vector<uint8_t> out;
    VectorSink sink(out);
    WriteInstallerTo(sink, loader, runtime, archive, options, layout);
    return out;
}

void WriteInstallerTo(ByteSink& sink, const std::vector<uint8_t>& loader, const InputFile& runtime,
                      const std::vector<Entry>& archive, const InstallerOptions& options, InstallerLayout* layout) {
    // The loader: a PE32 image with room for two more section headers and nothing after
    // its last section.
    pe::PeImage image;
    std::string error;
    if (!pe::ReadWholePeImage(loader, image, error)) {
        Refuse(InstallerInput::Loader, error);
    }
    for (const char* name : {STUB_SECTION_NAME, ARCHIVE_SECTION_NAME}) {
        if (image.FindSection(name) != nullptr) {
            Refuse(InstallerInput::Loader, std::string("already has a ") + name + " section (an installer, not a loader)");
        }
    }
    const size_t count = image.sections.size();
    const uint64_t tableEnd = image.sectionTableOffset + pe::PE_SECTION_HEADER_SIZE * (count + 2);
    uint64_t headerLimit = image.sizeOfHeaders;
    for (const pe::PeSection& section : image.sections) {
        if (section.sizeOfRawData != 0) {
            headerLimit = std::min<uint64_t>(headerLimit, section.pointerToRawData);
        }
    }
    if (tableEnd > headerLimit) {
        Refuse(InstallerInput::Loader, "no room in the header area for two more section headers (" +
                                         std::to_string(tableEnd) + " bytes needed, " +
                                         std::to_string(headerLimit) + " there)");
    }
    for (uint64_t i = image.sectionTableOffset + pe::PE_SECTION_HEADER_SIZE * count; i < tableEnd; ++i) {
        if (loader[i] != 0) {
            Refuse(InstallerInput::Loader, "no room for two more section headers: the bytes after the section table are in use");
        }
    }
    if (count + 2 > 0xFFFF) {
        Refuse(InstallerInput::Loader, "too many sections");
    }
    if (image.Directory(pe::PE_DIRECTORY_SECURITY).size != 0) {
        Refuse(InstallerInput::Loader, "carries a signature; sign the installer after building it, not the loader");
    }
    const uint64_t rawEnd = image.RawEnd();
    if (loader.size() > rawEnd) {
        Refuse(InstallerInput::Loader, "has " + std::to_string(loader.size() - rawEnd) +
                                         " bytes after its last section (symbols, a signature or a tail block)");
    }

    ResourceStrings strings = LocateResourceStrings(loader);
    if (!strings.hasPackageCode || strings.packageCode.units < 38) {
        Refuse(InstallerInput::Loader, "its version resource has no PackageCode string with room for a package code");
    }
    std::u16string arguments;
    if (!textconv::Utf8ToUtf16(options.arguments, arguments)) {
        Refuse(InstallerInput::Options, "--args text is not valid UTF-8");
    }
    if (!arguments.empty()) {
        if (!strings.hasArguments || strings.arguments.units == 0) {
            Refuse(InstallerInput::Loader, "its version resource has no Arguments string to hold --args");
        }
        const size_t room = strings.arguments.units - 1;
        if (arguments.size() > room) {
            Refuse(InstallerInput::Options, "--args text is " + std::to_string(arguments.size()) +
                                              " UTF-16 units long; the loader's Arguments room holds " +
                                              std::to_string(room + 1) + " units, " + std::to_string(room) +
                                              " of them usable (one is the closing NUL)");
        }
    }
    std::vector<uint8_t> tail;
    if (options.hasTail) {
        tail = EncodeTailBlock(options.tail, options.tailEncoding);
    }

    // Tags and check words first, so that giving a package code changes nothing else.
    Generator generator{options.hasSeed ? options.seed : RandomSeed()};
    uint8_t stubTag[16];
    uint8_t archiveTag[16];
    uint32_t stubCheck;
    uint32_t archiveCheck;
    do {
        generator.Fill(stubTag, sizeof stubTag);
        generator.Fill(archiveTag, sizeof archiveTag);
        uint64_t checks = generator.Next();
        stubCheck = static_cast<uint32_t>(checks);
        archiveCheck = static_cast<uint32_t>(checks >> 32);
    } while (stubCheck == archiveCheck || std::memcmp(stubTag, archiveTag, sizeof stubTag) == 0);
    PackageGuid code = options.packageCode;
    if (!options.hasPackageCode) {
        generator.Fill(reinterpret_cast<uint8_t*>(&code), sizeof code);
        code.data3 = static_cast<WORD>((code.data3 & 0x0FFF) | 0x4000);  // a random GUID
        code.data4[0] = static_cast<BYTE>((code.data4[0] & 0x3F) | 0x80);
    }

    Entry library;
    library.id = ENTRY_ID_RUNTIME_LIBRARY;
    library.data = runtime.data;
    library.creationTime = runtime.creationTime;
    library.lastWriteTime = runtime.lastWriteTime;
    library.attributes = RESERVED_ENTRY_ATTRIBUTES;
    pe::ReadFileVersions(runtime.data, library.productVersion, library.fileVersion);

    const uint32_t stubDictionary = options.stubDictionarySize != 0
                                        ? options.stubDictionarySize
                                        : FittingDictionarySize(ENTRY_HEADER_SIZE + runtime.data.size(), DEFAULT_STUB_DICTIONARY);
    const uint32_t archDictionary = options.archiveDictionarySize != 0
                                        ? options.archiveDictionarySize
                                        : FittingDictionarySize(DecodedStreamSize(archive), DEFAULT_ARCHIVE_DICTIONARY);
    const uint64_t stubStream = DecodedStreamSize({library});
    const uint64_t archStream = DecodedStreamSize(archive);

    // The loader goes first, with its strings filled; the headers that depend on the
    // packages' sizes are patched once both are written.
    std::vector<uint8_t> head(loader);
    const std::string codeAscii = FormatPackageCode(code);
    const std::u16string codeText(codeAscii.begin(), codeAscii.end());
    FillVersionString(head, strings.resourceOffset + strings.packageCode.valueOffset, strings.packageCode.units,
                      codeText);
    if (!arguments.empty()) {
        FillVersionString(head, strings.resourceOffset + strings.arguments.valueOffset, strings.arguments.units,
                          arguments);
    }
    const size_t previous = LastRawSection(image, rawEnd);
    const pe::PeSection& before = image.sections[previous];
    const uint64_t stubPointer =
        PlacePackageSections(before.pointerToRawData, before.sizeOfRawData, 0, 0, image.fileAlignment).stubPointer;
    sink.Append(head.data(), head.size());
    sink.AppendZeros(stubPointer - head.size());

    uint64_t stubSize = 0;
    WritePackageInto(sink, {library}, options, stubDictionary, stubTag, stubCheck, code, STUB_SECTION_NAME, 0,
                     stubStream + archStream, stubSize);
    const SectionPlacement placement =
        PlacePackageSections(before.pointerToRawData, before.sizeOfRawData, stubSize, 0, image.fileAlignment);
    sink.AppendZeros(placement.archivePointer - sink.Size());
    uint64_t archSize = 0;
    WritePackageInto(sink, archive, options, archDictionary, archiveTag, archiveCheck, code, ARCHIVE_SECTION_NAME, stubStream,
                     stubStream + archStream, archSize);

    const uint64_t padding = placement.previousRawSize - before.sizeOfRawData;
    const uint64_t stubRaw = placement.stubRawSize;
    const uint64_t archRaw = pe::AlignUp(archSize, image.fileAlignment);
    const uint64_t archPointer = placement.archivePointer;
    sink.AppendZeros(archPointer + archRaw - sink.Size());

    const uint64_t sectionAlignment = image.sectionAlignment;
    uint64_t nextVa = pe::AlignUp(image.sizeOfImage, sectionAlignment);
    for (const pe::PeSection& section : image.sections) {
        uint64_t extent = section.virtualSize != 0 ? section.virtualSize : section.sizeOfRawData;
        nextVa = std::max(nextVa, pe::AlignUp(static_cast<uint64_t>(section.virtualAddress) + extent, sectionAlignment));
    }
    const uint64_t stubVa = nextVa;
    const uint64_t archVa = pe::AlignUp(stubVa + stubSize, sectionAlignment);
    const uint64_t imageEnd = pe::AlignUp(archVa + archRaw, sectionAlignment);
    const uint64_t initialized = static_cast<uint64_t>(image.sizeOfInitializedData) + padding + stubRaw + archRaw;
    if (archPointer + archRaw > 0xFFFFFFFFull || imageEnd > 0xFFFFFFFFull || initialized > 0xFFFFFFFFull) {
        Refuse(InstallerInput::Archive, "the installer would be larger than a PE32 image can be (4 GiB)");
    }

    const size_t table = image.sectionTableOffset + pe::PE_SECTION_HEADER_SIZE * count;
    sink.PatchLe32(image.sectionTableOffset + pe::PE_SECTION_HEADER_SIZE * previous + 16,
                   static_cast<uint32_t>(placement.previousRawSize));
    WriteSectionHeader(sink, table, STUB_SECTION_NAME, static_cast<uint32_t>(stubSize),
                       static_cast<uint32_t>(stubVa), static_cast<uint32_t>(stubRaw),
                       static_cast<uint32_t>(stubPointer));
    WriteSectionHeader(sink, table + pe::PE_SECTION_HEADER_SIZE, ARCHIVE_SECTION_NAME, static_cast<uint32_t>(archRaw),
                       static_cast<uint32_t>(archVa), static_cast<uint32_t>(archRaw),
                       static_cast<uint32_t>(archPointer));
    sink.PatchLe16(image.ntOffset + 6, static_cast<uint16_t>(count + 2));
    sink.PatchLe32(image.optionalOffset + 8, static_cast<uint32_t>(initialized));
    sink.PatchLe32(image.optionalOffset + 56, static_cast<uint32_t>(imageEnd));

    uint64_t tailOffset = 0;
    if (options.hasTail) {
        tailOffset = AppendTailBlock(sink, tail, options.tailEncoding);
    }

    sink.PatchLe32(image.checkSumOffset, SinkPeChecksum(sink, image.checkSumOffset));

    if (layout != nullptr) {
        layout->packageCode = code;
        layout->stubOffset = stubPointer;
        layout->stubSize = stubSize;
        layout->archiveOffset = archPointer;
        layout->archiveSize = archSize;
        layout->tailOffset = tailOffset;
    }
}

}  // namespace writer
