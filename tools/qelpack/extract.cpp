// qelpack extract: checks the whole file first (nothing is written from a damaged one),
// then writes the wanted entries through the loader's own reader session over the host
// stand-in, FindEntry and ExtractEntryData for each, with a progress bar fed by the
// reader's ProgressTarget (its receive function and callback; no window). The stand-in
// keeps attributes in memory only, so afterwards the file gets the entry's last-write time
// as its real modification time and its attributes in the form Wine reads them. An archive
// with a manifest is written as it would be installed, under its paths (manifest_layout.h),
// unless --raw asks for the layout by section and id.
#include "tools/qelpack/commands.h"
#include "tools/qelpack/files.h"
#include "tools/qelpack/examine.h"
#include "tools/qelpack/manifest_layout.h"

#include "package/reader.h"
#include "writer/installer_writer.h"
#include "host/text.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>

namespace qelpack {

namespace {

// What the progress bar shows; the callback takes the posted messages and redraws.
struct ProgressBar {
    bool shown = false;
    std::string label;
    uint64_t total = 0;     // bytes of the wanted entries
    uint64_t done = 0;
    bool skipping = false;  // the current operation is a skip, whose bytes do not count
    unsigned width = 0;
    std::string drawn;      // the last line written, so that an unchanged one is not redrawn
} bar;

// The reader's messages, as they come: the bar counts the chunks of extracted entries only.
void ReceiveProgress(UINT message, LPARAM value) {
    if (message == PKM_ITEM_NAME) {
        const char16_t* name = reinterpret_cast<const char16_t*>(value);
        bar.skipping = name != nullptr && std::u16string(name) == u"---";
    } else if (message == PKM_PROGRESS && !bar.skipping) {
        bar.done += static_cast<uint64_t>(value);
    }
}

// The reader's callback after each burst of messages: redraws the bar; never cancels.
LONG DrawProgress() {
    if (bar.shown) {
        const unsigned cells = 30;
        const uint64_t done = std::min(bar.done, bar.total);
        const unsigned filled = bar.total ? static_cast<unsigned>(done * cells / bar.total) : cells;
        const unsigned percent = bar.total ? static_cast<unsigned>(done * 100 / bar.total) : 100;
        std::string line = "\r" + bar.label + " [" + std::string(filled, '#') + std::string(cells - filled, '.') +
                           "] " + std::to_string(percent) + "%";
        if (line == bar.drawn) {
            return 1;
        }
        bar.drawn = line;
        const unsigned length = static_cast<unsigned>(line.size());
        if (length < bar.width) line += std::string(bar.width - length, ' ');
        bar.width = length;
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
    }
    return 1;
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

}  // namespace

int RunExtract(const Arguments& args) {
    if (args.positional.size() != 1) return Usage("extract", "expected one FILE");
    if (!args.Has("--output")) return Usage("extract", "missing -o DIR");
    const std::string path = args.positional[0];
    std::string output = args.Last("--output");
    while (output.size() > 1 && output.back() == '/') output.pop_back();
    std::vector<EntryId> wanted;
    if (args.Has("--id")) {
        for (const std::string& text : args.values.at("--id")) {
            EntryId id;
            if (!writer::ParseEntryId(text, id)) {
                return Report("--id", "malformed id '" + text + "' (expected HHHHHHHH:LLLLLLLL)");
            }
            wanted.push_back(id);
        }
    }

    std::vector<uint8_t> file;
    FileInfo info;
    try {
        file = ReadWholeFile(path);
    } catch (const FileError& error) {
        return Report(error.path, error.what());
    }
    std::string error;
    if (!InspectFile(path, file, info, error)) return Report(path, error);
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

    std::vector<Plan> plans;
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
            bar.total += file.size;
        }
        for (EntryId id : wanted) {
            if (!found.count({id.idLow, id.idHigh})) {
                return Report(path, "its manifest lists no file " + writer::FormatEntryId(id) +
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
                bar.total += e.size;
            }
        }
        if (!plan.ids.empty()) plans.push_back(plan);
    }
    for (EntryId id : wanted) {
        if (!found.count({id.idLow, id.idHigh})) {
            return Report(path, "has no entry " + writer::FormatEntryId(id));
        }
    }

    bar.shown = !args.Has("--quiet") && (args.Has("--progress") || isatty(STDERR_FILENO));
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
        reader->progress.receive = ReceiveProgress;
        reader->progress.callback = DrawProgress;
        DWORD result = OpenPackage(reader, textconv::Utf8ToUtf16Replacing(path).c_str(), static_cast<DWORD>(plan.package->offset));
        std::string failed;
        for (size_t i = 0; result == 0 && i < plan.ids.size(); ++i) {
            const EntryId id = plan.ids[i];
            const std::string name = writer::FormatEntryId(id);
            std::string target = folder + "/" + name;
            target[target.size() - 9] = '-';
            bar.label = plan.package->section + "/" + name.substr(0, 8) + "-" + name.substr(9);
            if (!plan.installed.empty()) {
                target = folder + "/" + plan.installed[i].path;
                bar.label = plan.installed[i].path;
                std::string problem;
                if (!MakeParentFolders(folder, plan.installed[i].path, folders, problem)) {
                    DestroyPackageReader(reader);
                    takeBack();
                    if (bar.shown) std::fputs("\n", stderr);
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
            if (result == 0 && !plan.installed.empty() && !FileHasCrc(target, plan.installed[i].crc)) {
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
            if (bar.shown) std::fputs("\n", stderr);
            return Report(path, "extracting " + (failed.empty() ? plan.package->section : failed) + " failed: " +
                                    ResultName(result));
        }
    }
    if (bar.shown) {
        bar.done = bar.total;
        DrawProgress();
        std::fputs("\n", stderr);
    }
    return EXIT_OK;
}

}  // namespace qelpack
