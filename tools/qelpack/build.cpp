// qelpack build: reads the inputs, assigns or reads the archive ids, has the installer
// writer make the installer, writes it atomically and prints each archive entry's line.
#include "tools/qelpack/commands.h"
#include "tools/qelpack/files.h"
#include "tools/qelpack/build_progress.h"
#include "tools/qelpack/output_file.h"

#include "writer/installer_writer.h"
#include "writer/pe_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>

namespace qelpack {

namespace {

struct ArchiveItem {
    EntryId id;
    std::string path;
};

bool ParseNumber(const std::string& text, uint64_t& value) {
    if (text.empty()) return false;
    size_t at = 0;
    unsigned base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        at = 2;
    }
    value = 0;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        unsigned digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return false;
        if (value > (UINT64_MAX - digit) / base) return false;
        value = value * base + digit;
    }
    return true;
}

bool ParseBytes(const std::string& input, uint32_t& bytes) {
    std::string text = input;
    uint64_t scale = 1;
    if (!text.empty()) {
        const char last = text.back();
        if (last == 'K' || last == 'k') scale = 1u << 10;
        if (last == 'M' || last == 'm') scale = 1u << 20;
        if (last == 'G' || last == 'g') scale = 1u << 30;
        if (scale != 1) text.pop_back();
    }
    uint64_t value;
    if (!ParseNumber(text, value) || value > UINT32_MAX / scale || value * scale < 4096) return false;
    bytes = static_cast<uint32_t>(value * scale);
    return true;
}

// An id for a file of a directory: FNV-1a of its relative path, never a reserved id and
// never one already taken.
EntryId IdForPath(const std::string& relative, const std::set<uint64_t>& taken) {
    for (unsigned salt = 0;; ++salt) {
        const std::string key = salt == 0 ? relative : relative + "\n" + std::to_string(salt);
        uint64_t hash = 0xCBF29CE484222325ull;
        for (unsigned char c : key) {
            hash ^= c;
            hash *= 0x100000001B3ull;
        }
        const EntryId id = {static_cast<DWORD>(hash), static_cast<DWORD>(hash >> 32)};
        if (!writer::IsReservedId(id) && taken.count(hash) == 0) return id;
    }
}

// An archive entry whose data the writer reads from the file as it compresses, so that
// the archive is never held in memory. Only a PE image (it starts with "MZ") is read whole
// once, for its version resource, and let go again.
writer::Entry FileEntry(EntryId id, const std::string& path) {
    writer::Entry entry;
    entry.id = id;
    entry.attributes = writer::IsReservedId(id) ? writer::RESERVED_ENTRY_ATTRIBUTES : 0;
    struct statx info;
    if (statx(AT_FDCWD, path.c_str(), 0, STATX_MTIME | STATX_BTIME | STATX_SIZE, &info) != 0) {
        throw FileError(path, "cannot open: " + ErrnoText(errno));
    }
    entry.lastWriteTime = FileTimeFromUnix(info.stx_mtime.tv_sec, info.stx_mtime.tv_nsec);
    entry.creationTime = (info.stx_mask & STATX_BTIME) ? FileTimeFromUnix(info.stx_btime.tv_sec, info.stx_btime.tv_nsec)
                                                        : entry.lastWriteTime;
    char magic[2] = {};
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        throw FileError(path, "cannot open: " + ErrnoText(errno));
    }
    const size_t got = std::fread(magic, 1, sizeof magic, file);
    std::fclose(file);
    if (got == 2 && magic[0] == 'M' && magic[1] == 'Z') {
        const writer::InputFile whole = ReadInputFile(path);
        writer::ReadFileVersions(whole.data, entry.productVersion, entry.fileVersion);
        entry.dataFileSize = whole.data.size();
    } else {
        entry.dataFileSize = info.stx_size;
    }
    entry.dataFile = path;
    return entry;
}

uint64_t Key(EntryId id) {
    return (static_cast<uint64_t>(id.idHigh) << 32) | id.idLow;
}

std::vector<ArchiveItem> ItemsOfDirectory(std::string directory) {
    while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
    std::vector<ArchiveItem> items;
    std::set<uint64_t> taken;
    for (const std::string& relative : ListFilesUnder(directory)) {
        const EntryId id = IdForPath(relative, taken);
        taken.insert(Key(id));
        items.push_back({id, directory + "/" + relative});
    }
    return items;
}

std::vector<ArchiveItem> ItemsOfList(const std::string& listPath) {
    std::ifstream in(listPath, std::ios::binary);
    if (!in) {
        ReadWholeFile(listPath);  // throws the reason
        throw FileError(listPath, "cannot read");
    }
    std::vector<ArchiveItem> items;
    std::map<uint64_t, unsigned> lineOf;
    std::string line;
    unsigned number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const std::string where = "line " + std::to_string(number) + ": ";
        EntryId id;
        if (line.size() < 17 || !writer::ParseEntryId(line.substr(0, 17), id)) {
            throw FileError(listPath, where + "malformed id '" + line.substr(0, line.find(' ')) +
                                          "' (expected HHHHHHHH:LLLLLLLL)");
        }
        if (line.size() < 19 || line[17] != ' ') {
            throw FileError(listPath, where + "expected 'HHHHHHHH:LLLLLLLL PATH'");
        }
        const auto seen = lineOf.find(Key(id));
        if (seen != lineOf.end()) {
            throw FileError(listPath, where + "id " + writer::FormatEntryId(id) + " already given on line " +
                                          std::to_string(seen->second));
        }
        lineOf[Key(id)] = number;
        items.push_back({id, line.substr(18)});
    }
    if (in.bad()) throw FileError(listPath, "cannot read");
    return items;
}

}  // namespace

int RunBuild(const Arguments& args) {
    for (const char* required : {"--loader", "--runtime", "--output"}) {
        if (!args.Has(required)) {
            return Usage("build", std::string("missing ") + (std::string(required) == "--output" ? "-o" : required));
        }
    }
    if (!args.positional.empty()) return Usage("build", "unexpected argument '" + args.positional[0] + "'");
    if (args.Has("--archive") && args.Has("--archive-list")) {
        return Usage("build", "give --archive or --archive-list, not both");
    }
    if (args.Has("--tail-encoding") && !args.Has("--tail")) {
        return Usage("build", "--tail-encoding without --tail");
    }
    const std::string output = args.Last("--output");

    writer::InstallerOptions options;
    if (args.Has("--package-code")) {
        if (!writer::ParsePackageCode(args.Last("--package-code"), options.packageCode)) {
            return Report("--package-code", "malformed package code '" + args.Last("--package-code") +
                                                "' (expected {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX})");
        }
        options.hasPackageCode = true;
    }
    if (args.Has("--seed")) {
        if (!ParseNumber(args.Last("--seed"), options.seed)) {
            return Report("--seed", "malformed number '" + args.Last("--seed") + "'");
        }
        options.hasSeed = true;
    }
    for (const char* name : {"--stub-dict", "--arch-dict"}) {
        if (args.Has(name)) {
            uint32_t& size = std::string(name) == "--stub-dict" ? options.stubDictionarySize
                                                                  : options.archiveDictionarySize;
            if (!ParseBytes(args.Last(name), size)) {
                return Report(name, "malformed size '" + args.Last(name) + "' (4096 to 4294967295 bytes)");
            }
        }
    }
    if (args.Has("--lclppb")) {
        const std::string text = args.Last("--lclppb");
        unsigned lc, lp, pb;
        char end;
        if (std::sscanf(text.c_str(), "%u,%u,%u%c", &lc, &lp, &pb, &end) != 3 || lc > 8 || lp > 4 || pb > 4) {
            return Report("--lclppb", "malformed '" + text + "' (expected LC,LP,PB with lc 0-8, lp and pb 0-4)");
        }
        if (lc + lp > 4) {
            return Report("--lclppb", "lc + lp is " + std::to_string(lc + lp) + "; the LZMA1 coder takes at most 4");
        }
        options.lc = lc;
        options.lp = lp;
        options.pb = pb;
    }
    if (args.Has("--args")) options.arguments = args.Last("--args");
    if (args.Has("--tail")) {
        options.hasTail = true;
        options.tail = args.Last("--tail");
        const std::string encoding = args.Has("--tail-encoding") ? args.Last("--tail-encoding") : "ansi";
        if (encoding == "ansi") options.tailEncoding = writer::TailEncoding::Ansi;
        else if (encoding == "utf8") options.tailEncoding = writer::TailEncoding::Utf8;
        else if (encoding == "utf16") options.tailEncoding = writer::TailEncoding::Utf16;
        else return Report("--tail-encoding", "unknown encoding '" + encoding + "' (ansi, utf8 or utf16)");
    }

    const std::string loaderPath = args.Last("--loader");
    const std::string runtimePath = args.Last("--runtime");
    std::string archivePath;
    std::vector<ArchiveItem> items;
    try {
        const std::vector<uint8_t> loader = ReadWholeFile(loaderPath);
        const writer::InputFile runtime = ReadInputFile(runtimePath);
        if (args.Has("--archive")) {
            archivePath = args.Last("--archive");
            items = ItemsOfDirectory(archivePath);
        } else if (args.Has("--archive-list")) {
            archivePath = args.Last("--archive-list");
            items = ItemsOfList(archivePath);
        }
        // The output replaces its file only at the end, so an input named as the output
        // would be lost without a word.
        std::vector<std::pair<std::string, std::string>> inputs = {{"--loader", loaderPath},
                                                                   {"--runtime", runtimePath}};
        if (args.Has("--archive-list")) inputs.push_back({"--archive-list", archivePath});
        for (const ArchiveItem& item : items) inputs.push_back({"archive", item.path});
        for (const auto& input : inputs) {
            if (SameFile(output, input.second)) {
                throw FileError(output, "is also the " + input.first + " input" +
                                            (input.second == output ? "" : " " + input.second) +
                                            "; write the installer to another file");
            }
        }
        std::vector<writer::Entry> entries;
        for (const ArchiveItem& item : items) {
            entries.push_back(FileEntry(item.id, item.path));
        }
        BuildProgress progress(!args.Has("--quiet") && (args.Has("--progress") || isatty(STDERR_FILENO)));
        options.progress = [&progress](uint64_t done, uint64_t total) { progress.Update(done, total); };
        OutputFile installer(output);
        try {
            writer::WriteInstallerTo(installer, loader, runtime, entries, options);
        } catch (...) {
            progress.Finish();
            throw;
        }
        progress.Finish();
        installer.Commit(true);
    } catch (const FileError& error) {
        return Report(error.path, error.what());
    } catch (const writer::InstallerError& error) {
        switch (error.input) {
        case writer::InstallerInput::Loader: return Report(loaderPath, error.what());
        case writer::InstallerInput::Runtime: return Report(runtimePath, error.what());
        case writer::InstallerInput::Archive: return Report(archivePath.empty() ? output : archivePath, error.what());
        case writer::InstallerInput::Options: return Report(output, std::string("not written: ") + error.what());
        }
    } catch (const std::bad_alloc&) {
        return Report(output, "not written: out of memory");
    }
    for (const ArchiveItem& item : items) {
        std::printf("%s %s\n", writer::FormatEntryId(item.id).c_str(), item.path.c_str());
    }
    return EXIT_OK;
}

}  // namespace qelpack
