// qelpack extract: checks the whole file first (nothing is written from a damaged one),
// then writes the wanted entries through the loader's own reader session over the host
// stand-in, FindEntry and ExtractEntryData for each. The progress bar (progress_bar.h)
// and the manifest's CRC-32 check follow the reader as its ReaderFollower. The stand-in
// keeps attributes in memory only, so afterwards the file gets the entry's last-write time
// as its real modification time and its attributes in the form Wine reads them. An archive
// with a manifest is written as it would be installed, under its paths (manifest_layout.h),
// unless --raw asks for the layout by section and id.
#include "tools/qelpack/commands.h"
#include "tools/qelpack/files.h"
#include "tools/qelpack/examine.h"
#include "tools/qelpack/progress_bar.h"
#include "tools/qelpack/manifest_layout.h"
#include "tools/qelpack/manifest_paths.h"
#include "tools/qelpack/signature.h"

#include "runtime/manifest.h"

#include "package/crc32.h"
#include "package/reader.h"
#include "host/ids.h"
#include "host/text.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>

namespace qelpack {

namespace {

// What the progress bar counts while entries are written, as the reader tells it: only the
// chunks of extracted entries count, not those of entries skipped on the way. The same
// chunks give the CRC-32 of the entry just extracted, so no file is read back.
struct ExtractProgress {
    ProgressBar* bar = nullptr;
    std::string label;
    uint64_t total = 0;     // bytes of the wanted entries
    uint64_t done = 0;
    bool skipping = false;  // the current entry is only skipped
    DWORD crc = CRC32_INITIAL;  // of the current extracted entry's data so far
} progress;

void DrawProgress() {
    progress.bar->Show(progress.label, progress.done, progress.total);
}

// The reader's follower; it never stops the reader.
bool EntryBegins(void*, const EntryHeader*, LPCWSTR path) {
    progress.skipping = path == nullptr;
    progress.crc = CRC32_INITIAL;
    DrawProgress();
    return true;
}

bool FollowChunk(void*, const BYTE* bytes, DWORD count) {
    if (!progress.skipping) {
        progress.done += count;
        progress.crc = UpdateCrc32(progress.crc, bytes, count);
    }
    DrawProgress();
    return true;
}

// Read-only as the Unix write bits; hidden and system where Wine keeps them, in the
// user.DOSATTRIB extended attribute (best effort: not every file system has them).
void ApplyAttributes(const std::string& path, DWORD attributes) {
    if (attributes & FILE_ATTRIBUTE_READONLY) {
        struct stat st;
        if (stat(path.c_str(), &st) == 0) chmod(path.c_str(), st.st_mode & ~0222);
    }
    const DWORD dos = attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    if (dos != 0) {
        char value[16];
        const int length = std::snprintf(value, sizeof value, "0x%x", dos);
        setxattr(path.c_str(), "user.DOSATTRIB", value, static_cast<size_t>(length), 0);
    } else {
        removexattr(path.c_str(), "user.DOSATTRIB");
    }
}

struct Plan {
    const PackageInfo* package;
    std::vector<EntryId> ids;  // in package order, each once
    std::vector<ManifestTarget> installed;  // by manifest path: ids[i]'s file; empty for the raw layout
};

bool SameId(const EntryHeader& e, EntryId id) {
    return e.idLow == id.idLow && e.idHigh == id.idHigh;
}

// The file offset of the installer's .qelarch section, from its headers alone; false with
// a reason when it has none.
bool FindArchiveOffset(const std::string& path, uint64_t& offset, std::string& error) {
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (in == nullptr) {
        error = "cannot open: " + ErrnoText(errno);
        return false;
    }
    std::vector<uint8_t> head(1 << 16);
    head.resize(std::fread(head.data(), 1, head.size(), in));
    std::fclose(in);
    pe::PeImage image;
    const pe::PeSection* section = nullptr;
    if (!pe::ReadPeHeaders(head.data(), head.size(), image) ||
        (section = image.FindSection(ARCHIVE_SECTION_NAME)) == nullptr) {
        error = "not an installer with a .qelarch section";
        return false;
    }
    offset = section->pointerToRawData;
    return true;
}

// The files named by their manifest paths or globs: the manifest is read first, then the
// archive is decoded once, front to back, as far as the last wanted file; there is no
// checking pass before it (the manifest's CRC-32 checks each file as it is written).
bool PlanByPaths(const std::string& path, const std::vector<std::string>& patterns, PackageInfo& archive,
                 Plan& plan, std::string& error) {
    archive.section = ARCHIVE_SECTION_NAME;
    if (!FindArchiveOffset(path, archive.offset, error)) return false;
    archive.entries.push_back({});
    archive.entries[0].idLow = ENTRY_ID_MANIFEST.idLow;
    archive.entries[0].idHigh = ENTRY_ID_MANIFEST.idHigh;
    std::vector<uint8_t> bytes;
    if (!ReadManifestEntry(path, archive.offset, bytes)) {
        error = ".qelarch package: no manifest can be read from it (--raw extracts the entries by id)";
        return false;
    }
    const std::string refusal = ManifestRefusal(bytes);
    if (!refusal.empty()) {
        error = ".qelarch package: the runtime would refuse its manifest: " + refusal;
        return false;
    }
    Manifest manifest;
    ParseManifest(bytes.data(), static_cast<DWORD>(bytes.size()), &manifest);
    std::vector<bool> used(patterns.size(), false);
    plan.package = &archive;
    for (DWORD i = 0; i < manifest.fileCount; ++i) {
        const ManifestFile& file = manifest.files[i];
        std::string relative = Utf8Of(file.path);
        std::replace(relative.begin(), relative.end(), '\\', '/');
        bool want = false;
        for (size_t k = 0; k < patterns.size(); ++k) {
            if (GlobMatches(patterns[k], relative)) want = used[k] = true;
        }
        if (!want) continue;
        plan.ids.push_back({file.idLow, file.idHigh});
        plan.installed.push_back({{file.idLow, file.idHigh}, relative, file.size, file.crc});
        progress.total += file.size;
    }
    FreeManifest(&manifest);
    for (size_t k = 0; k < patterns.size(); ++k) {
        if (!used[k]) {
            error = "its manifest lists no file that matches '" + patterns[k] + "'";
            return false;
        }
    }
    return true;
}

}  // namespace

namespace {

// Writes the planned entries, each package in one forward pass of its reader.
int WritePlans(const std::string& path, const std::string& output, const std::vector<Plan>& plans, ProgressBar& bar) {
    // A failure while writing (a full disk, say) takes back the files of this run.
    std::vector<std::string> written;
    std::vector<std::string> folders;  // made by this run, for the manifest layout
    auto takeBack = [&written, &folders]() {
        for (const std::string& file : written) unlink(file.c_str());
        for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) rmdir(folder->c_str());
    };
    for (const Plan& plan : plans) {
        const std::string folder = plan.installed.empty() ? output + "/" + plan.package->section : output;
        try {
            MakeDirectories(folder);
        } catch (const FileError& failure) {
            takeBack();
            return Report(failure.path, failure.what());
        }
        PackageReader* reader = CreatePackageReader();
        if (reader == nullptr) {
            takeBack();
            return Report(path, "out of memory");
        }
        reader->follower = {EntryBegins, FollowChunk, nullptr, nullptr};
        DWORD result = OpenPackage(reader, textconv::Utf8ToUtf16Replacing(path).c_str(), static_cast<DWORD>(plan.package->offset));
        std::string failed;
        for (size_t i = 0; result == 0 && i < plan.ids.size(); ++i) {
            const EntryId id = plan.ids[i];
            const std::string name = FormatEntryId(id);
            std::string target = folder + "/" + name;
            target[target.size() - 9] = '-';
            progress.label = "extracting " + plan.package->section + "/" + name.substr(0, 8) + "-" + name.substr(9);
            if (!plan.installed.empty()) {
                target = folder + "/" + plan.installed[i].path;
                progress.label = "extracting " + plan.installed[i].path;
                std::string problem;
                if (!MakeParentFolders(folder, plan.installed[i].path, folders, problem)) {
                    DestroyPackageReader(reader);
                    takeBack();
                    bar.Finish();
                    return Report(path, "extracting " + plan.installed[i].path + " failed: " + problem);
                }
            }
            chmod(target.c_str(), 0666 & ~0022);  // an earlier read-only copy is replaced
            EntryHeader header = {};
            result = FindEntry(reader, &header, id.idLow, id.idHigh);
            if (result == 0) {
                written.push_back(target);
                result = ExtractEntryData(reader, &header, textconv::Utf8ToUtf16Replacing(target).c_str());
            }
            DrawProgress();
            // The package checks nothing of the entry data; the manifest's CRC-32 does.
            if (result == 0 && !plan.installed.empty() && progress.crc != plan.installed[i].crc) {
                result = ERROR_INVALID_DATA;
            }
            if (result != 0) {
                failed = plan.installed.empty() ? name : plan.installed[i].path;
                break;
            }
            SetModificationTime(target, header.lastWriteTime);
            ApplyAttributes(target, header.attributes);
        }
        DestroyPackageReader(reader);
        if (result != 0) {
            takeBack();
            bar.Finish();
            return Report(path, "extracting " + (failed.empty() ? plan.package->section : failed) + " failed: " +
                                    ResultName(result));
        }
    }
    progress.done = progress.total;
    DrawProgress();
    bar.Finish();
    return EXIT_OK;
}

}  // namespace

int RunExtract(const Arguments& args) {
    if (args.positional.empty()) return Usage("extract", "expected FILE [PATH_OR_GLOB]...");
    if (!args.Has("--output")) return Usage("extract", "missing -o DIR");
    const std::string path = args.positional[0];
    std::string output = args.Last("--output");
    while (output.size() > 1 && output.back() == '/') output.pop_back();
    if (args.positional.size() > 1 && (args.Has("--raw") || args.Has("--id") || args.Has("--section"))) {
        return Usage("extract", "paths name files of the manifest; give them without --raw, --id or --section");
    }
    std::vector<EntryId> wanted;
    if (args.Has("--id")) {
        for (const std::string& text : args.values.at("--id")) {
            EntryId id;
            if (!ParseEntryId(text, id)) {
                throw UsageError("--id", "malformed id '" + text + "' (expected HHHHHHHH:LLLLLLLL)");
            }
            wanted.push_back(id);
        }
    }

    if (args.Has("--section")) {
        const std::string section = args.Last("--section");
        if (section != STUB_SECTION_NAME && section != ARCHIVE_SECTION_NAME && section != "package") {
            throw UsageError("--section", "unknown section '" + section + "' (.qelstub, .qelarch, or package for a "
                                                                           "bare package file)");
        }
    }
    ProgressBar bar(!args.Has("--quiet") && (args.Has("--progress") || isatty(STDERR_FILENO)));
    progress.bar = &bar;

    std::vector<Plan> plans;
    PackageInfo archive;
    if (args.positional.size() > 1) {
        std::vector<std::string> patterns;
        for (size_t i = 1; i < args.positional.size(); ++i) {
            std::string pattern = args.positional[i];
            std::replace(pattern.begin(), pattern.end(), '\\', '/');
            patterns.push_back(pattern);
        }
        Plan plan{nullptr, {}, {}};
        std::string problem;
        if (!PlanByPaths(path, patterns, archive, plan, problem)) return Report(path, problem);
        plans.push_back(plan);
        return WritePlans(path, output, plans, bar);
    }

    std::vector<uint8_t> file;
    FileInfo info;
    try {
        file = ReadWholeFile(path);
    } catch (const FileError& error) {
        return Report(error.path, error.what());
    }
    std::string error;
    // The checking pass decodes everything once before anything is written; on a large
    // installer it takes as long as the writing, so it has its bar too.
    const bool inspected = InspectFile(path, file, info, error, [&bar](const std::string& section, uint64_t done,
                                                                       uint64_t total) {
        bar.Show("checking " + section, done, total);
    });
    bar.Finish();
    if (!inspected) return Report(path, error);
    if (info.isImage) InspectSignature(file, info);
    file.clear();
    file.shrink_to_fit();

    std::vector<const PackageInfo*> packages;
    for (const PackageInfo& p : info.packages) {
        if (!args.Has("--section") || p.section == args.Last("--section")) packages.push_back(&p);
    }
    if (packages.empty()) return Report(path, "has no " + args.Last("--section") + " section");
    for (const PackageInfo* p : packages) {
        if (p->result != 0) {
            return Report(path, PackageTitle(*p) + " is damaged: " + ResultName(p->result) + ": " + p->problem);
        }
    }
    WarnOfChecksum(path, info);

    std::set<std::pair<DWORD, DWORD>> found;
    for (const PackageInfo* p : args.Has("--raw") ? std::vector<const PackageInfo*>() : packages) {
        ManifestLayout layout;
        if (!ReadManifestLayout(path, *p, layout, error)) return Report(path, PackageTitle(*p) + ": " + error);
        if (!layout.present) continue;
        // Only the files the installer installs; its own parts need --raw.
        Plan plan{p, {}, {}};
        for (const ManifestTarget& file : layout.files) {
            bool want = wanted.empty();
            for (EntryId id : wanted) want = want || (id.idLow == file.id.idLow && id.idHigh == file.id.idHigh);
            if (!want) continue;
            plan.ids.push_back(file.id);
            plan.installed.push_back(file);
            found.insert({file.id.idLow, file.id.idHigh});
            progress.total += file.size;
        }
        for (EntryId id : wanted) {
            if (!found.count({id.idLow, id.idHigh})) {
                return Report(path, "its manifest lists no file " + FormatEntryId(id) +
                                        " (--raw extracts every entry by id)");
            }
        }
        plans.push_back(plan);
        break;
    }
    for (const PackageInfo* p : plans.empty() ? packages : std::vector<const PackageInfo*>()) {
        Plan plan{p, {}, {}};
        std::set<std::pair<DWORD, DWORD>> taken;
        for (const EntryHeader& e : p->entries) {
            bool want = wanted.empty();
            for (EntryId id : wanted) want = want || SameId(e, id);
            if (want && taken.insert({e.idLow, e.idHigh}).second) {
                plan.ids.push_back({e.idLow, e.idHigh});
                found.insert({e.idLow, e.idHigh});
                progress.total += e.size;
            }
        }
        if (!plan.ids.empty()) plans.push_back(plan);
    }
    for (EntryId id : wanted) {
        if (!found.count({id.idLow, id.idHigh})) {
            return Report(path, "has no entry " + FormatEntryId(id));
        }
    }

    return WritePlans(path, output, plans, bar);
}

}  // namespace qelpack
