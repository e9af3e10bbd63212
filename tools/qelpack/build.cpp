// qelpack build: reads the inputs, assigns or reads the archive ids, has the installer
// writer make the installer, writes it atomically and prints each archive entry's line.
#include "tools/qelpack/commands.h"
#include "tools/qelpack/display.h"
#include "tools/qelpack/files.h"
#include "tools/qelpack/manifest_paths.h"
#include "tools/qelpack/name_check.h"
#include "tools/qelpack/runtime_texts.h"
#include "tools/qelpack/product_options.h"
#include "tools/qelpack/progress_bar.h"
#include "tools/qelpack/output_file.h"

#include "writer/branding.h"
#include "writer/installer_writer.h"
#include "host/pe_exports.h"
#include "host/text.h"
#include "writer/manifest.h"
#include "host/bytes.h"
#include "host/pe_resource.h"
#include "host/version_info.h"
#include "runtime/paths.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <set>

namespace qelpack {

namespace {

// Builds one installer from a loader, a runtime and an optional archive. RunBuild checks the
// options, reads loader and runtime, and gathers ArchiveItems from a folder (ItemsOfDirectory) or
// an id list (ItemsOfList). CheckManifestNames then refuses unusable names, and FileEntry turns
// each item into an entry for the writer. The manifest and licence go in front of these, the
// writer fills the output, and the id list goes out before the output takes its name. Items and
// entries share their index until the manifest is made, and an item's line decides how errors
// about it are reported.
struct ArchiveItem {
    EntryId id;
    // Opened exactly as given: a relative path from a list is taken from the working directory,
    // not from the list's own folder.
    std::string path;
    std::string name;  // the path under the installation folder, '/' between the parts
    unsigned line = 0;  // its line in --archive-list, 0 for --archive
};

// A path as part of a one-line message: its control characters escaped.
std::string Shown(const std::string& path) {
    return EscapeForDisplay(path);
}

// Reads the whole text as an unsigned 64-bit number, decimal or, after 0x, hexadecimal. A sign, a
// space, a suffix or an empty text is refused. After a refusal value may already hold the digits
// read so far, so callers must go by the result alone.
bool ParseNumber(const std::string& text, uint64_t& value) {
    if (text.empty()) return false;
    size_t at = 0;
    unsigned base = 10;
    // Something must follow the prefix: a bare 0x has only two characters, stays decimal and fails
    // at the x.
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
        // Tested before multiplying, as the product would wrap unnoticed. With base 10 and value
        // 1844674407370955161, a next digit of 5 just reaches UINT64_MAX, while a 6 lowers the
        // limit to 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - digit) / base) return false;
        value = value * base + digit;
    }
    return true;
}

// Reads a size with an optional K, M or G suffix in powers of 1024 and takes only 4096 to
// UINT32_MAX bytes. 64M gives 64 * 1048576 = 67108864. When the text is refused, bytes is left
// alone.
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
    // ParseNumber comes first because value is unset until it succeeds. Dividing the limit by the
    // scale keeps the product within 32 bits: for G the limit is 4294967295 / 1073741824 = 3, so
    // 3G fits and 4G is refused.
    if (!ParseNumber(text, value) || value > UINT32_MAX / scale || value * scale < 4096) return false;
    bytes = static_cast<uint32_t>(value * scale);
    return true;
}

// An id for a file of a directory: FNV-1a of its relative path, never a reserved id and
// never one already taken.
EntryId IdForPath(const std::string& relative, const std::set<uint64_t>& taken) {
    // Tries the plain path first, then adds a growing salt until the id is free. The first file to
    // claim a hash keeps it, so on a collision the ids depend on the order of the files; otherwise
    // a path gets the same id in every build.
    for (unsigned salt = 0;; ++salt) {
        // The line break keeps a salted key from equalling another file's path, since
        // ItemsOfDirectory refuses names that hold one before it asks for an id.
        const std::string key = salt == 0 ? relative : relative + "\n" + std::to_string(salt);
        uint64_t hash = 0xCBF29CE484222325ull;
        // The bytes are taken as unsigned: a signed char would sign-extend those above 127 and
        // flip the upper bits of the hash, and so change the ids.
        for (unsigned char c : key) {
            hash ^= c;
            hash *= 0x100000001B3ull;
        }
        // The halves are split the way Key joins them again, so the set can be filled with Key
        // values and asked with the hash.
        const EntryId id = {static_cast<DWORD>(hash), static_cast<DWORD>(hash >> 32)};
        if (!IsReservedId(id) && taken.count(hash) == 0) return id;
    }
}

// An archive entry whose data the writer reads from the file as it compresses, so that
// the archive is never held in memory. Only a PE image (it starts with "MZ") is read whole
// once, for its version resource, and let go again.
// The entry gets the file's read-only attribute when no one may write it, and the hidden
// one when asked to (for a name with a leading dot).
writer::Entry FileEntry(EntryId id, const std::string& path, bool hidden) {
    writer::Entry entry;
    entry.id = id;
    entry.attributes = IsReservedId(id) ? writer::RESERVED_ENTRY_ATTRIBUTES : 0;
    struct statx info;
    // Flag 0 follows symbolic links, so a link is packed as the file it points to. statx is needed
    // here because stat gives no creation time.
    if (statx(AT_FDCWD, path.c_str(), 0, STATX_TYPE | STATX_MTIME | STATX_BTIME | STATX_SIZE, &info) != 0) {
        throw FileError(path, "cannot open: " + ErrnoText(errno));
    }
    // Tested before fopen, which would wait on a named pipe until someone writes to it.
    if (!S_ISREG(info.stx_mode)) {
        throw FileError(path, S_ISDIR(info.stx_mode) ? "is a folder, not a file" : "is not a regular file");
    }
    // Reserved entries keep the writer's fixed attributes, whatever the file's permissions or
    // name.
    if (!IsReservedId(id)) {
        if ((info.stx_mode & 0222) == 0) entry.attributes |= FILE_ATTRIBUTE_READONLY;
        if (hidden) entry.attributes |= FILE_ATTRIBUTE_HIDDEN;
    }
    entry.lastWriteTime = FileTimeFromUnix(info.stx_mtime.tv_sec, info.stx_mtime.tv_nsec);
    // Some file systems record no creation time; the returned mask tells whether this one gave it.
    // If not, the last write time stands in.
    entry.creationTime = (info.stx_mask & STATX_BTIME) ? FileTimeFromUnix(info.stx_btime.tv_sec, info.stx_btime.tv_nsec)
                                                        : entry.lastWriteTime;
    char magic[2] = {};
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        throw FileError(path, "cannot open: " + ErrnoText(errno));
    }
    const size_t got = std::fread(magic, 1, sizeof magic, file);
    std::fclose(file);
    // A file shorter than two bytes cannot match and is packed as plain data. For an image the
    // size comes from the same read as the versions, so the two agree even if the file changed
    // after statx.
    if (got == 2 && magic[0] == 'M' && magic[1] == 'Z') {
        const writer::InputFile whole = ReadInputFile(path);
        pe::ReadFileVersions(whole.data, entry.productVersion, entry.fileVersion);
        entry.dataFileSize = whole.data.size();
    } else {
        entry.dataFileSize = info.stx_size;
    }
    // Only the path is kept, so the file has to stay in place until the writer has read it.
    entry.dataFile = path;
    return entry;
}

// Joins both halves into one number, so that ids can be keys of the sets and maps here. The
// widening cast must come before the shift, as shifting a 32-bit value by 32 is undefined.
uint64_t Key(EntryId id) {
    return (static_cast<uint64_t>(id.idHigh) << 32) | id.idLow;
}

// The archive of a folder: its files, and its empty folders for the manifest; entries that
// cannot be packed are added to refusals, so that one run names them all.
std::vector<ArchiveItem> ItemsOfDirectory(std::string directory, bool followExternal,
                                          const std::vector<std::string>& excludes,
                                          std::vector<std::string>& emptyFolders, std::vector<FileError>& refusals) {
    while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
    std::vector<ArchiveItem> items;
    std::set<uint64_t> taken;
    TreeListing listing = ListTree(directory, followExternal, excludes);
    // Nothing is thrown for these here: the caller must hand refusals on to CheckManifestNames,
    // which throws them.
    refusals.insert(refusals.end(), listing.refusals.begin(), listing.refusals.end());
    for (const std::string& relative : listing.files) {
        const std::string path = directory + "/" + relative;
        // build prints one line per entry and --archive-list reads them back line by line.
        if (relative.find_first_of("\r\n") != std::string::npos) {
            refusals.push_back(FileError(Shown(path), "the name holds a line break, which the id list that build "
                                                      "prints cannot carry; rename it"));
            continue;
        }
        const EntryId id = IdForPath(relative, taken);
        taken.insert(Key(id));
        items.push_back({id, path, relative, 0});
    }
    emptyFolders = listing.emptyFolders;
    return items;
}

// Reads lines made of an id, one space and a path, the form in which RunBuild writes its id list.
// Blank lines and those starting with # are skipped but still counted, so the numbers in messages
// match an editor's. Unlike the refusals of a folder, the first bad line throws and ends the
// reading.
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
        // Editors on Windows start UTF-8 files with a byte-order mark.
        if (number == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
        // getline leaves the carriage return of a CRLF line end in place. One is dropped here; a
        // further one stays in the path and is refused below.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const std::string where = "line " + std::to_string(number) + ": ";
        EntryId id;
        if (line.size() < 17 || !ParseEntryId(line.substr(0, 17), id)) {
            throw FileError(listPath, where + "malformed id '" + line.substr(0, line.find(' ')) +
                                          "' (expected HHHHHHHH:LLLLLLLL)");
        }
        // Characters 0 to 16 are the id, 17 is the space and the path starts at 18, so the
        // shortest valid line has 19 characters.
        if (line.size() < 19 || line[17] != ' ') {
            throw FileError(listPath, where + "expected 'HHHHHHHH:LLLLLLLL PATH'");
        }
        const auto seen = lineOf.find(Key(id));
        if (seen != lineOf.end()) {
            throw FileError(listPath, where + "id " + FormatEntryId(id) + " already given on line " +
                                          std::to_string(seen->second));
        }
        // Only the manifest's id is refused, as RunBuild makes that entry itself. Files with other
        // reserved ids may be listed; they are packed but left out of the manifest and of the name
        // check.
        if (id.idLow == ENTRY_ID_MANIFEST.idLow && id.idHigh == ENTRY_ID_MANIFEST.idHigh) {
            throw FileError(listPath, where + "id " + FormatEntryId(id) + " is the manifest's");
        }
        const std::string path = line.substr(18);
        // The length of 2 is needed: as a plain C string the literal would end at its NUL, and
        // only the carriage return would be searched for. A NUL let through would cut the path
        // short in the C calls that open the file.
        const size_t odd = path.find_first_of(std::string("\r\0", 2));
        if (odd != std::string::npos) {
            throw FileError(listPath, where + (path[odd] == '\r' ? "the path holds a line break (a carriage return)"
                                                                 : "the path holds a NUL byte"));
        }
        lineOf[Key(id)] = number;
        // path stays as written for opening the file, while name loses each leading ./ so that
        // ././bin/a.txt is installed as bin/a.txt.
        std::string name = path;
        while (name.size() > 2 && name[0] == '.' && name[1] == '/') name.erase(0, 2);
        items.push_back({id, path, name, number});
    }
    // The loop ends in the same way at the end of the file and on a read error. Without this test
    // a list that broke off halfway would give a smaller installer without a word.
    if (in.bad()) throw FileError(listPath, "cannot read");
    return items;
}

// Every name of the manifest under the runtime's rules; throws FileErrors naming each
// offender, and prints a warning for each path too long under the default folder.
void CheckManifestNames(const std::string& archivePath, const std::vector<ArchiveItem>& items,
                        const std::vector<std::string>& emptyFolders, const std::string& installDir,
                        std::vector<FileError>& refusals) {
    // A list's item is reported under the list with its line number, a folder's item under its own
    // path, so that each message points to where the name can be changed.
    std::vector<NamedItem> named;
    for (const ArchiveItem& item : items) {
        if (IsReservedId(item.id)) continue;
        if (item.line != 0) {
            const std::string where = "line " + std::to_string(item.line);
            named.push_back({archivePath, where + ": " + Shown(item.path) + ": ", where, item.name, false});
        } else {
            named.push_back({Shown(item.path), "", Shown(item.path), item.name, false});
        }
    }
    for (const std::string& folder : emptyFolders) {
        // The trailing slash tells a folder from a file in the messages.
        const std::string shown = Shown(archivePath + "/" + folder) + "/";
        named.push_back({shown, "", shown, folder, true});
    }
    std::vector<FileError> names = NameRefusals(named);
    refusals.insert(refusals.end(), names.begin(), names.end());
    // refusals may already hold entries from the folder walk or the test for an empty installer,
    // so this can throw even when the names themselves pass. The warnings come after it and are
    // printed only for a build that goes on.
    if (!refusals.empty()) throw FileErrors(refusals);
    for (const std::string& warning : LongPathWarnings(named, installDir)) {
        std::fprintf(stderr, "qelpack: warning: %s\n", warning.c_str());
    }
}

// The standard runtime: next to qelpack when installed, else in this build's win32 tree.
std::string DefaultRuntime() {
    char self[4096];
    // readlink adds no terminating NUL, so the string is built from the returned length. The
    // folder is then cut out with its slash: /opt/bin/qelpack gives /opt/bin/.
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length > 0) {
        std::string dir(self, static_cast<size_t>(length));
        dir = dir.substr(0, dir.rfind('/') + 1);
        if (access((dir + "qelruntime.dll").c_str(), R_OK) == 0) return dir + "qelruntime.dll";
    }
#ifdef QELPACK_BUILD_RUNTIME
    if (access(QELPACK_BUILD_RUNTIME, R_OK) == 0) return QELPACK_BUILD_RUNTIME;
#endif
    // An empty result means no readable runtime was found. RunBuild then asks for --runtime, and
    // IsStandardRuntime answers false.
    return "";
}

// True when runtime is the standard runtime that build packs by default, byte for byte.
bool IsStandardRuntime(const std::vector<uint8_t>& runtime) {
    const std::string standard = DefaultRuntime();
    if (standard.empty()) return false;
    // A standard runtime that cannot be read counts as no match and does not end the build, since
    // the runtime to be packed has already been read.
    try {
        return ReadWholeFile(standard) == runtime;
    } catch (const FileError&) {
        return false;
    }
}

}  // namespace

// A misuse of the options as a whole returns what Usage gives, a bad option value throws
// UsageError, which is left to the caller, and errors about files end in Report. The order
// matters: options first, then the inputs, and the output only once the checks on both have
// passed.
int RunBuild(const Arguments& args) {
    const auto started = std::chrono::steady_clock::now();
    for (const char* required : {"--loader", "--output"}) {
        if (!args.Has(required)) {
            return Usage("build", std::string("missing ") + (std::string(required) == "--output" ? "-o" : required));
        }
    }
    if (!args.positional.empty()) return Usage("build", "unexpected argument '" + args.positional[0] + "'");
    if (args.Has("--archive") && args.Has("--archive-list")) {
        return Usage("build", "give --archive or --archive-list, not both");
    }
    // Both take effect only through the entries made for an archive; without one they would be
    // dropped without notice.
    for (const char* option : {"--license", "--run-after"}) {
        if (args.Has(option) && !args.Has("--archive") && !args.Has("--archive-list")) {
            return Usage("build", std::string(option) + " needs --archive or --archive-list");
        }
    }
    if (args.Has("--tail-encoding") && !args.Has("--tail")) {
        return Usage("build", "--tail-encoding without --tail");
    }
    const std::string output = args.Last("--output");

    writer::InstallerOptions options;
    if (args.Has("--package-code")) {
        if (!ParsePackageCode(args.Last("--package-code"), options.packageCode)) {
            throw UsageError("--package-code", "malformed package code '" + args.Last("--package-code") +
                                                   "' (expected {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX})");
        }
        options.hasPackageCode = true;
    }
    if (args.Has("--seed")) {
        if (!ParseNumber(args.Last("--seed"), options.seed)) {
            throw UsageError("--seed", "malformed number '" + args.Last("--seed") + "'");
        }
        // Zero is a valid seed, so whether one was given needs a flag of its own.
        options.hasSeed = true;
    }
    for (const char* name : {"--stub-dict", "--arch-dict"}) {
        if (args.Has(name)) {
            uint32_t& size = std::string(name) == "--stub-dict" ? options.stubDictionarySize
                                                                  : options.archiveDictionarySize;
            if (!ParseBytes(args.Last(name), size)) {
                throw UsageError(name, "malformed size '" + args.Last(name) + "' (4096 to 4294967295 bytes)");
            }
        }
    }
    if (args.Has("--lclppb")) {
        const std::string text = args.Last("--lclppb");
        unsigned lc, lp, pb;
        char end;
        // The extra %c catches whatever follows the third number: 3,0,2 converts three items, but
        // 3,0,2x converts four and is refused. A value such as -1 wraps to a large unsigned number
        // and fails the ranges.
        if (std::sscanf(text.c_str(), "%u,%u,%u%c", &lc, &lp, &pb, &end) != 3 || lc > 8 || lp > 4 || pb > 4) {
            throw UsageError("--lclppb", "malformed '" + text + "' (expected LC,LP,PB with lc 0-8, lp and pb 0-4)");
        }
        // The separate ranges still let too much through: 4,2,0 passes them but adds up to 6.
        if (lc + lp > 4) {
            throw UsageError("--lclppb", "lc + lp is " + std::to_string(lc + lp) + "; the LZMA1 coder takes at most 4");
        }
        options.lc = lc;
        options.lp = lp;
        options.pb = pb;
    }
    if (args.Has("--args")) options.arguments = args.Last("--args");
    if (args.Has("--tail")) {
        // Records that --tail was given even when its text is empty.
        options.hasTail = true;
        options.tail = args.Last("--tail");
        const std::string encoding = args.Has("--tail-encoding") ? args.Last("--tail-encoding") : "ansi";
        if (encoding == "ansi") options.tailEncoding = writer::TailEncoding::Ansi;
        else if (encoding == "utf8") options.tailEncoding = writer::TailEncoding::Utf8;
        else if (encoding == "utf16") options.tailEncoding = writer::TailEncoding::Utf16;
        else throw UsageError("--tail-encoding", "unknown encoding '" + encoding + "' (ansi, utf8 or utf16)");
    }

    // Branding of the version resource; the icon is read with the other files below.
    writer::Branding branding;
    // Called only for options that are present. An absent one leaves its optional empty, and for
    // the product version the manifest then says 1.0.0.0.
    const auto version = [&](const char* name, std::optional<uint64_t>& into) {
        uint64_t value = 0;
        if (!writer::ParseVersionText(args.Last(name), value)) {
            throw UsageError(name, "malformed version '" + args.Last(name) +
                                       "' (expected one to four parts A[.B[.C[.D]]], each 0 to 65535)");
        }
        into = value;
        return EXIT_OK;
    };
    // The product's name and version, which the standard runtime's manifest carries too.
    if (args.Has("--product-name")) branding.productName = args.Last("--product-name");
    if (args.Has("--product-version") && version("--product-version", branding.productVersion) != EXIT_OK) {
        return EXIT_FAILED;
    }
    if (args.Has("--company")) branding.company = args.Last("--company");
    if (args.Has("--description")) branding.description = args.Last("--description");
    if (args.Has("--copyright")) branding.copyright = args.Last("--copyright");
    if (args.Has("--file-version") && version("--file-version", branding.fileVersion) != EXIT_OK) {
        return EXIT_FAILED;
    }

    // A branded installer is named after its own file, not the loader's.
    if (branding.Any()) branding.fileName = output.substr(output.rfind('/') + 1);
    const std::string loaderPath = args.Last("--loader");
    const std::string runtimePath = args.Has("--runtime") ? args.Last("--runtime") : DefaultRuntime();
    if (runtimePath.empty()) {
        return Usage("build", "missing --runtime (no standard runtime qelruntime.dll beside qelpack)");
    }
    writer::ManifestInfo manifest;
    writer::ManifestProductInfo product;
    {
        // By default the product is named after the archive: its folder, or its list's file.
        std::string stem = args.Has("--archive") ? args.Last("--archive")
                           : args.Has("--archive-list") ? args.Last("--archive-list") : "";
        while (stem.size() > 1 && stem.back() == '/') stem.pop_back();
        // Without a slash rfind gives npos, and npos + 1 is 0, so the whole text is kept. With
        // one, dist/My App/ ends up as My App.
        stem = stem.substr(stem.rfind('/') + 1);
        // Only a list's file name loses its extension, as a folder may well have a dot in its
        // name: lists/app-1.2.txt gives app-1.2. A dot in first place starts no extension, so
        // .files stays whole.
        if (args.Has("--archive-list") && stem.rfind('.') != std::string::npos && stem.rfind('.') > 0) {
            stem.resize(stem.rfind('.'));
        }
        manifest.productName = args.Has("--product-name") ? args.Last("--product-name") : stem;
        manifest.productVersion =
            branding.productVersion ? writer::FormatVersionText(*branding.productVersion) : "1.0.0.0";
        // The default folder ends in the product's name, so --product-name moves it too unless
        // --install-dir is given.
        manifest.installDir = args.Has("--install-dir") ? args.Last("--install-dir")
                                                          : writer::DEFAULT_INSTALL_ROOT + manifest.productName;
        if (args.Has("--archive") || args.Has("--archive-list")) ApplyProductOptions(args, manifest, product);
        // Must come after ApplyProductOptions, which is handed product to fill from the options,
        // and before BrandLoader uses branding. With asInvoker Windows starts the installer with
        // the user's own rights and shows no elevation prompt.
        if (product.userScope) branding.executionLevel = "asInvoker";
        if (args.Has("--run-after")) manifest.runAfter = writer::ManifestPathOf(args.Last("--run-after"));
    }
    std::string archivePath;
    std::vector<ArchiveItem> items;
    try {
        // The icon has to be in branding before BrandLoader runs on the next line.
        if (args.Has("--icon")) branding.icon = ReadWholeFile(args.Last("--icon"));
        const std::vector<uint8_t> loader = writer::BrandLoader(ReadWholeFile(loaderPath), branding);
        const writer::InputFile runtime = ReadInputFile(runtimePath);
        std::string runtimeProblem;
        if (!pe::CheckRuntimeLibrary(runtime.data.data(), runtime.data.size(), runtimeProblem)) {
            throw FileError(runtimePath, "not usable as --runtime: " + runtimeProblem);
        }
        // The standard runtime reads the build-time texts: one it refuses fails every run.
        const bool standardRuntime = !args.Has("--runtime") || IsStandardRuntime(runtime.data);
        if (standardRuntime) {
            const std::string folderFault = InstallDirFault(manifest.installDir);
            if (!folderFault.empty()) throw UsageError("--install-dir", folderFault);
            for (const char* text : {"--args", "--tail"}) {
                const std::string fault = args.Has(text) ? RuntimeOptionsFault(args.Last(text)) : "";
                if (!fault.empty()) throw UsageError(text, fault);
            }
            if (!args.Has("--archive") && !args.Has("--archive-list")) {
                throw UsageError("", "the standard runtime installs an archive: give --archive or --archive-list");
            }
        }
        // A runtime other than the standard one may go without an archive. items and archivePath
        // then stay empty, and the tests of archivePath below take that as no archive.
        std::vector<std::string> emptyFolders;
        std::vector<FileError> refusals;
        if (args.Has("--archive")) {
            archivePath = args.Last("--archive");
            items = ItemsOfDirectory(archivePath, args.Has("--follow-external-links"), args.All("--exclude"),
                                     emptyFolders, refusals);
        } else if (args.Has("--archive-list")) {
            archivePath = args.Last("--archive-list");
            items = ItemsOfList(archivePath);
        }
        // Reserved entries do not count as something to install. The refusal is only collected, so
        // that it shows together with those of the folder walk, which may be the reason why
        // nothing was left.
        if (standardRuntime && !args.Has("--allow-empty") && emptyFolders.empty() &&
            std::none_of(items.begin(), items.end(), [](const ArchiveItem& item) { return !IsReservedId(item.id); })) {
            refusals.push_back(FileError(archivePath, "nothing to install: no file and no folder (--allow-empty builds "
                                                      "such an installer anyway)"));
        }
        if (!archivePath.empty()) {
            CheckManifestNames(archivePath, items, emptyFolders, manifest.installDir, refusals);
            for (const std::string& folder : emptyFolders) manifest.folders.push_back(writer::ManifestPathOf(folder));
        }
        // The output replaces its file only at the end, so an input named as the output
        // would be lost without a word.
        std::vector<std::pair<std::string, std::string>> inputs = {{"--loader", loaderPath},
                                                                   {"--runtime", runtimePath}};
        if (args.Has("--archive-list")) inputs.push_back({"--archive-list", archivePath});
        if (args.Has("--icon")) inputs.push_back({"--icon", args.Last("--icon")});
        if (args.Has("--license")) inputs.push_back({"--license", args.Last("--license")});
        for (const ArchiveItem& item : items) {
            inputs.push_back({item.line ? "archive (line " + std::to_string(item.line) + " of " + archivePath + ")"
                                        : std::string("archive"),
                              item.path});
        }
        // When the two paths are spelled differently but SameFile matches them, the message adds
        // the input's path, as the output's alone would not explain the clash.
        for (const auto& input : inputs) {
            if (SameFile(output, input.second)) {
                throw FileError(output, "is also the " + input.first + " input" +
                                            (input.second == output ? "" : " " + input.second) +
                                            "; write the installer to another file");
            }
        }
        // Gets one entry per item in the same order. The manifest loop pairs entries[i] with
        // items[i], so nothing may be skipped or put in front before it has run.
        std::vector<writer::Entry> entries;
        for (const ArchiveItem& item : items) {
            try {
                const std::string last = item.name.substr(item.name.rfind('/') + 1);
                entries.push_back(FileEntry(item.id, item.path, args.Has("--dot-files-hidden") && last[0] == '.'));
            } catch (const FileError& error) {
                // The error of a folder's item already carries the right path. That of a list's
                // item is wrapped again, so that it leads to the line of the list.
                if (item.line == 0) throw;
                throw FileError(archivePath, "line " + std::to_string(item.line) + ": " + Shown(error.path) + ": " +
                                                 error.what());
            }
        }
        if (!archivePath.empty()) {
            // The manifest first: the files the runtime installs, reserved entries aside.
            std::vector<writer::ManifestFile> files;
            for (size_t i = 0; i < items.size(); ++i) {
                if (IsReservedId(items[i].id)) continue;
                files.push_back({&entries[i], writer::ManifestPathOf(items[i].name)});
            }
            // The licence, when given, right after it, where the runtime reads it; both are
            // made before either goes in, as files points into entries.
            std::vector<writer::Entry> head;
            if (args.Has("--license")) {
                head.push_back(writer::MakeLicenceEntry(ReadWholeFile(args.Last("--license"))));
                // The manifest states this size, so the licence entry has to be made before
                // MakeManifestEntry runs; the insert below then puts the manifest ahead of it.
                manifest.licenceSize = head.back().data.size();
            }
            head.insert(head.begin(), writer::MakeManifestEntry(manifest, files, product));
            // The runtime's own reader has the last word on the manifest it will read.
            const std::string refusal = ManifestRefusal(head.front().data);
            if (!refusal.empty()) throw FileError(archivePath, "the runtime would refuse it: " + refusal);
            // The order is now the manifest, the licence if there is one, then the items. From
            // here on an index into items no longer fits entries.
            entries.insert(entries.begin(), std::make_move_iterator(head.begin()), std::make_move_iterator(head.end()));
        }
        // --quiet wins over --progress. With neither, the bar shows only when standard error is a
        // terminal, which keeps it out of logs.
        ProgressBar progress(!args.Has("--quiet") && (args.Has("--progress") || isatty(STDERR_FILENO)));
        // The callback holds a reference to progress, which ends with this try block while options
        // lives on, so it must not be called after that.
        options.progress = [&progress](uint64_t done, uint64_t total) { progress.Show("compressing", done, total); };
        // Opened only now, so that a refused name, input or manifest ends the build before any
        // output is begun.
        OutputFile installer(output);
        writer::InstallerLayout installerLayout;
        try {
            writer::WriteInstallerTo(installer, loader, runtime, entries, options, &installerLayout);
        } catch (...) {
            // Ends the bar on the failing path too, before a handler below prints its message.
            progress.Finish();
            throw;
        }
        progress.Finish();
        // The id list goes out before the installer takes its name: when it cannot be
        // written, the installer is not written either, as with any other failure. A closed
        // pipe fails the write instead of ending the process with the temporary file left
        // behind; after a failure it stays ignored, so that the exit's own flush of what is
        // left cannot end the process either.
        std::string idLines;
        // This is the form ItemsOfList reads, so the list can be given back as --archive-list to
        // keep the ids. The manifest and the licence made above are not in items and so do not
        // appear.
        for (const ArchiveItem& item : items) idLines += FormatEntryId(item.id) + " " + item.path + "\n";
        const std::string idFile = args.Has("--list-ids") ? args.Last("--list-ids") : "";
        // An empty value of --list-ids means standard output, any other names a file. Without the
        // option the lines go nowhere.
        if (args.Has("--list-ids") && idFile.empty()) {
            struct sigaction ignore = {};
            struct sigaction previous = {};
            ignore.sa_handler = SIG_IGN;
            sigaction(SIGPIPE, &ignore, &previous);
            std::fputs(idLines.c_str(), stdout);
            std::string reason;
            if (!FlushStandardOutput(reason)) {
                throw FileError("standard output",
                                "cannot write the id list: " + reason + "; " + output + " not written");
            }
            sigaction(SIGPIPE, &previous, nullptr);
        } else if (!idFile.empty()) {
            // This too comes before Commit, so a list file that cannot be written stops the build
            // before the installer takes its name.
            WriteFileAtomically(idFile, std::vector<uint8_t>(idLines.begin(), idLines.end()), false);
        }
        installer.Commit(true);
        if (!args.Has("--quiet")) {
            // Reserved entries such as the manifest are left out of both the file count and the
            // bytes in, though they do add to the installer's size.
            uint64_t bytesIn = 0;
            size_t fileCount = 0;
            for (const writer::Entry& entry : entries) {
                if (IsReservedId(entry.id)) continue;
                bytesIn += entry.DataSize();
                ++fileCount;
            }
            // Measured from the start of RunBuild, so reading and checking the inputs count as
            // well as compressing.
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            // With 2000000 bytes in and an installer of 700000 the share is 35.0%. An input of 0
            // bytes prints 0.0 instead of dividing by zero, and a small one can pass 100%, as the
            // loader and the runtime count in the installer's size.
            std::fprintf(stderr,
                         "qelpack: %s: %s %s, package code %s\n"
                         "  %zu %s, %zu empty %s, %llu bytes in; installer %llu bytes (%.1f%% of the input), "
                         "%.1f s\n",
                         output.c_str(), manifest.productName.c_str(), manifest.productVersion.c_str(),
                         FormatPackageCode(installerLayout.packageCode).c_str(), fileCount,
                         fileCount == 1 ? "file" : "files", manifest.folders.size(),
                         manifest.folders.size() == 1 ? "folder" : "folders",
                         static_cast<unsigned long long>(bytesIn),
                         static_cast<unsigned long long>(installer.Size()),
                         bytesIn == 0 ? 0.0 : 100.0 * static_cast<double>(installer.Size()) / static_cast<double>(bytesIn),
                         seconds);
            NoteDerivedProductId(args, product);
        }
    } catch (const FileErrors& errors) {
        // Each refusal gets its own message, so the results of Report are dropped and the failure
        // is returned once at the end.
        for (const FileError& error : errors.errors) Report(error.path, error.what());
        return EXIT_FAILED;
    } catch (const FileError& error) {
        return Report(error.path, error.what());
    } catch (const writer::InstallerError& error) {
        // The writer tells only which input was at fault; the path to name for it is known here.
        // An archive error in a build without an archive is put on the output.
        switch (error.input) {
        case writer::InstallerInput::Loader: return Report(loaderPath, error.what());
        case writer::InstallerInput::Runtime: return Report(runtimePath, error.what());
        case writer::InstallerInput::Archive: return Report(archivePath.empty() ? output : archivePath, error.what());
        // The writer refuses a text given on the command line (--args, --tail).
        case writer::InstallerInput::Options: throw UsageError("", error.what());
        case writer::InstallerInput::Encoder: return Report(output, std::string("not written: ") + error.what());
        case writer::InstallerInput::Icon: return Report(args.Last("--icon"), error.what());
        }
    } catch (const std::bad_alloc&) {
        return Report(output, "not written: out of memory");
    }
    return EXIT_OK;
}

}  // namespace qelpack
