// qelpack tag: gives a signed installer its tail block at the very end of the file, inside
// the signature (writer/certificate_tag), where the loader finds it and the signature still
// holds; an earlier block there is replaced. Written atomically, like build's output.
#include "tools/qelpack/commands.h"
#include "tools/qelpack/examine.h"
#include "tools/qelpack/files.h"
#include "tools/qelpack/runtime_texts.h"

#include "writer/certificate_tag.h"
#include "writer/installer_writer.h"

#include <cstdio>

namespace qelpack {

int RunTag(const Arguments& args) {
    if (args.positional.size() != 1) return Usage("tag", "expected one FILE");
    if (!args.Has("--tail")) return Usage("tag", "missing --tail TEXT");
    const std::string path = args.positional[0];
    writer::TailEncoding encoding = writer::TailEncoding::Ansi;
    if (args.Has("--tail-encoding")) {
        const std::string name = args.Last("--tail-encoding");
        if (name == "ansi") encoding = writer::TailEncoding::Ansi;
        else if (name == "utf8") encoding = writer::TailEncoding::Utf8;
        else if (name == "utf16") encoding = writer::TailEncoding::Utf16;
        else return Usage("tag", "unknown --tail-encoding '" + name + "' (ansi, utf8 or utf16)");
    }
    try {
        const std::vector<uint8_t> file = ReadWholeFile(path);
        // An archive with a manifest is the standard runtime's, which reads the tail text as
        // its options: a text it refuses would fail every run.
        FileInfo info;
        std::string problem;
        if (InspectFile(path, file, info, problem)) {
            for (const PackageInfo& p : info.packages) {
                if (p.section == ".qelarch" && !p.entries.empty() && p.entries[0].idLow == ENTRY_ID_MANIFEST.idLow &&
                    p.entries[0].idHigh == ENTRY_ID_MANIFEST.idHigh) {
                    const std::string fault = RuntimeOptionsFault(args.Last("--tail"));
                    if (!fault.empty()) return Usage("tag", "--tail: " + fault);
                }
            }
        }
        const std::vector<uint8_t> block = writer::EncodeTailBlock(args.Last("--tail"), encoding);
        const std::vector<uint8_t> tagged = writer::TagSignedInstaller(file, block);
        WriteFileAtomically(path, tagged, true);
    } catch (const FileError& error) {
        return Report(error.path, error.what());
    } catch (const writer::InstallerError& error) {
        return Report(path, std::string("not changed: ") + error.what());
    } catch (const std::bad_alloc&) {
        return Report(path, "not changed: out of memory");
    }
    return EXIT_OK;
}

}  // namespace qelpack
