// qelpack, the installer-building tool: the command line, its help texts and the dispatch
// to the commands; a bad option value and a failed write to standard output end every
// command the same way.
#include "tools/qelpack/commands.h"
#include "tools/qelpack/files.h"
#include "tools/qelpack/project_file.h"
#include "tools/qelpack/version.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

namespace {

using qelpack::Arguments;

const char MAIN_HELP[] =
    "Usage: qelpack COMMAND [OPTION]...\n"
    "Build installers from the loader image and inspect them.\n"
    "\n"
    "Commands:\n"
    "  build     make an installer from a loader, a runtime library and an archive\n"
    "  list      show the sections, packages and entries of an installer\n"
    "  extract   write the entries of an installer into a folder\n"
    "  verify    decode every entry of an installer and report the first fault\n"
    "  tag       put a tail block at the end of a signed installer, keeping the signature\n"
    "\n"
    "Run 'qelpack COMMAND --help' for the options of a command, 'qelpack --version' for\n"
    "the version.\n"
    "Exit status: 0 success; 1 a problem with a file or its contents (unreadable, damaged,\n"
    "refused, not written, standard output included); 2 a mistake on the command line (an\n"
    "unknown command or option, a missing or malformed value).\n";

const char BUILD_HELP[] =
    "Usage: qelpack build --loader LOADER.EXE [--runtime RUNTIME.DLL]\n"
    "                     [--archive DIR | --archive-list FILE] [OPTION]... -o INSTALLER.EXE\n"
    "  or:  qelpack build PROJECT.toml [OPTION]...\n"
    "Make an installer: the runtime library becomes the only entry (FFFFFFFF:FFFF000F) of\n"
    "the .qelstub package, the archive files the entries of .qelarch. A summary goes to\n"
    "stderr (files, folders, bytes in, installer bytes, ratio, time, product, package\n"
    "code). With --list-ids, one line 'HHHHHHHH:LLLLLLLL PATH' per archive entry goes to\n"
    "stdout (--list-ids=FILE: into FILE), the form --archive-list reads.\n"
    "With an archive, the first entry of .qelarch is its manifest (FFFFFFFF:FFFF0001):\n"
    "the product, the default folder and each file's path, size and CRC-32.\n"
    "\n"
    "  --loader FILE          the loader image (PE32, without .qelstub and .qelarch)\n"
    "  --runtime FILE         the runtime library (default: the standard runtime,\n"
    "                         qelruntime.dll beside qelpack or in its build tree)\n"
    "  --archive DIR          every regular file under DIR, in sorted path order; the ids\n"
    "                         come from a hash of each relative path. A symbolic link\n"
    "                         counts as the file or folder it leads to inside DIR; links\n"
    "                         leading outside, dangling links, loops, FIFOs, devices and\n"
    "                         sockets are refused\n"
    "  --follow-external-links  also follow links that lead outside DIR\n"
    "  --exclude PATTERN      leave out the paths under DIR that match (repeatable): '*'\n"
    "                         any name part, '?' one character, '**' any depth, as in\n"
    "                         '**/*.pyc' or 'build/**'\n"
    "  --dot-files-hidden     files whose name starts with a dot get the hidden attribute\n"
    "                         (a file without write permission is always read-only)\n"
    "  --allow-empty          build an installer whose archive holds no file or folder\n"
    "  --archive-list FILE    lines 'HHHHHHHH:LLLLLLLL PATH', in this order; relative paths\n"
    "                         from the current folder; '#' lines and blank lines skipped;\n"
    "                         UTF-8, with or without a byte-order mark; each PATH is\n"
    "                         also the file's name when installed\n"
    "  --product-name NAME    the product: the version resource's ProductName and the\n"
    "                         archive's manifest (default in the manifest: the name of\n"
    "                         the --archive folder or of the list file)\n"
    "  --product-version A.B.C.D  ProductVersion, the fixed product version and the\n"
    "                         manifest's version (default in the manifest: 1.0.0.0)\n"
    "  --install-dir DIR      the default installation folder, a full path once the known\n"
    "                         folder variables (%ProgramFiles%, %LOCALAPPDATA%, ...) are\n"
    "                         expanded on the target (default: %ProgramFiles%\\NAME)\n"
    "  --license FILE         a licence agreement (UTF-8 text) that the setup window\n"
    "                         shows first; Install only once it is accepted\n"
    "  --run-after PATH       a file of the archive (its path as installed) that the\n"
    "                         window's last page offers to start, ticked\n"
    "  --args TEXT            build-time arguments in the loader's version resource: a\n"
    "                         room of 64 UTF-16 units, 63 usable (a character outside\n"
    "                         the Basic Multilingual Plane takes two)\n"
    "  --tail TEXT            build-time arguments in a block at the end of the file\n"
    "  --tail-encoding ENC    ansi (Windows-1252, the default), utf8 or utf16\n"
    "  --package-code GUID    the package code, {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX};\n"
    "                         default: a new one\n"
    "  --seed N               make the output reproducible: tags, check words and the\n"
    "                         default package code come from N\n"
    "  --stub-dict BYTES      dictionary size of .qelstub (default: the smallest power of\n"
    "                         two of at least 4K that holds its stream, at most 64M)\n"
    "  --arch-dict BYTES      dictionary size of .qelarch (default: the same, at most 16M)\n"
    "  --lclppb LC,LP,PB      LZMA literal context, literal position and position bits\n"
    "                         (default 3,0,2; lc + lp at most 4)\n"
    "  --company TEXT         branding: CompanyName; also the product's Publisher\n"
    "  --product-id GUID      the product's id, the same for every version, so that one\n"
    "                         upgrades another (default: derived from the publisher and\n"
    "                         the product name, and printed)\n"
    "  --url URL              the product's web page in the list of installed programs\n"
    "  --scope machine|user   install for every user (default; administrator rights,\n"
    "                         HKLM, the common Start menu) or for the user who runs it\n"
    "                         (no elevation, HKCU, the default folder under the user's\n"
    "                         local application data\\Programs)\n"
    "  --shortcut NAME=PATH   a Start-menu shortcut NAME (in the product's folder) to the\n"
    "                         archive's file PATH (repeatable)\n"
    "  --desktop-shortcut NAME  a desktop shortcut to the program of --shortcut NAME, or\n"
    "                         NAME=PATH (repeatable)\n"
    "  --description TEXT     branding: FileDescription\n"
    "  --copyright TEXT       branding: LegalCopyright\n"
    "  --file-version A.B.C.D branding: FileVersion and the fixed file version\n"
    "  --icon FILE.ico        branding: replaces the loader's icon group (any number of\n"
    "                         images)\n"
    "  -o, --output FILE      the installer; written whole or not at all (not when the\n"
    "                         id list cannot be written to standard output)\n"
    "  --list-ids[=FILE]      print the id list (to stdout, or into FILE)\n"
    "  --progress             show the progress bar even when stderr is not a terminal\n"
    "  --quiet                never show it, nor the summary\n"
    "  -h, --help             show this help\n"
    "\n"
    "BYTES takes the suffixes K, M and G (powers of 1024).\n"
    "\n"
    "PROJECT.toml gives any of these options as keys without their dashes, e.g.\n"
    "  product-name = \"Acme\"    exclude = [\"**/*.pyc\"]    quiet = true\n"
    "paths relative to the file's folder; options on the command line override it.\n";

const char LIST_HELP[] =
    "Usage: qelpack list [--json] FILE...\n"
    "Show the sections of an installer, the header of each package (tag, format version,\n"
    "flags, size, package code, check pair, lc/lp/pb, dictionary) and every entry (id,\n"
    "size, times, attributes, product and file version), and whether it is signed. FILE\n"
    "may also be a bare package. Control characters in texts from the file are shown as\n"
    "escapes (\\n, \\x01).\n"
    "\n"
    "  --json        one JSON object on stdout, for scripts: field \"schema\" gives its\n"
    "                version; times are ISO 8601 UTC, with the raw FILETIME as a string\n"
    "  -h, --help    show this help\n";

const char EXTRACT_HELP[] =
    "Usage: qelpack extract FILE [--raw] [--section .qelstub|.qelarch] [--id HHHHHHHH:LLLLLLLL]... -o DIR\n"
    "  or:  qelpack extract FILE PATH_OR_GLOB... -o DIR\n"
    "Write the files of an archive with a manifest under their installed paths\n"
    "(DIR/docs/license.txt), as the installer would, after the installer's checks of the\n"
    "manifest and its paths; with --raw, or without a manifest, write the entries into\n"
    "DIR/.qelstub/HHHHHHHH-LLLLLLLL and DIR/.qelarch/HHHHHHHH-LLLLLLLL. Files get their\n"
    "last-write times; read-only entries lose the write permission. Without --id every\n"
    "entry is written. A progress bar, as wide as the terminal, is shown for the checking\n"
    "pass and the writing when stderr is a terminal.\n"
    "\n"
    "  PATH_OR_GLOB        files of the manifest by their paths ('docs/a.txt', 'docs/**',\n"
    "                      '*.txt'), decoded in one pass with no checking pass before it\n"
    "  --raw               by section and id, the installer's own parts included\n"
    "  --section NAME      only this package (.qelstub, .qelarch; package for a bare one)\n"
    "  --id ID             only this entry (repeatable)\n"
    "  --progress          show the progress bar even when stderr is not a terminal\n"
    "  --quiet             never show it\n"
    "  -o, --output DIR    the folder to write into (created if missing)\n"
    "  -h, --help          show this help\n";

const char VERIFY_HELP[] =
    "Usage: qelpack verify FILE...\n"
    "Decode every entry of both packages and check the installer's layout, its PE\n"
    "checksum, the packed runtime library and a signature's certificate table; print the\n"
    "first fault with its result code, e.g. 'ERROR_INVALID_DATA (13)'. Exit status 0\n"
    "only when everything is sound; the line then says whether the file is signed and\n"
    "has a tail block. Several files are verified one by one; the status is the worst.\n"
    "\n"
    "  -h, --help    show this help\n";

const char TAG_HELP[] =
    "Usage: qelpack tag FILE --tail TEXT [--tail-encoding ansi|utf8|utf16]\n"
    "Give a signed installer a tail block at the very end of the file, where the loader\n"
    "finds it: as an unsigned attribute that ends the signature's PKCS#7 structure. An\n"
    "earlier block there is replaced. The signature stays valid: it does not cover its\n"
    "unsigned attributes. Sign first, then tag.\n"
    "\n"
    "  --tail TEXT            the block's text\n"
    "  --tail-encoding ENC    ansi (Windows-1252, the default), utf8 or utf16\n"
    "  -h, --help             show this help\n";

// One row of the command table: a command, its help and the options it takes.
struct CommandRow {
    const char* name;
    const char* help;
    std::set<std::string> valued;  // options that take a value
    std::set<std::string> flags;
    int (*run)(const Arguments&);
};

const CommandRow COMMANDS[] = {
    {"build", BUILD_HELP,
     {"--loader", "--runtime", "--archive", "--archive-list", "--args", "--tail", "--tail-encoding",
      "--package-code", "--seed", "--stub-dict", "--arch-dict", "--lclppb", "--output",
      "--product-name", "--product-version", "--install-dir", "--company", "--description", "--copyright",
      "--file-version", "--icon", "--exclude", "--product-id", "--url", "--scope", "--shortcut", "--desktop-shortcut",
      "--license", "--run-after"},
     {"--follow-external-links", "--progress", "--quiet", "--dot-files-hidden", "--allow-empty", "--list-ids"},
     qelpack::RunBuild},
    {"list", LIST_HELP, {}, {"--json"}, qelpack::RunList},
    {"extract", EXTRACT_HELP, {"--section", "--id", "--output"}, {"--progress", "--quiet", "--raw"}, qelpack::RunExtract},
    {"verify", VERIFY_HELP, {}, {}, qelpack::RunVerify},
    {"tag", TAG_HELP, {"--tail", "--tail-encoding"}, {}, qelpack::RunTag},
};

using qelpack::Usage;

int Dispatch(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(MAIN_HELP, stderr);
        return qelpack::EXIT_USAGE;
    }
    const std::string command = argv[1];
    if (command == "-h" || command == "--help" || command == "help") {
        for (const CommandRow& candidate : COMMANDS) {
            if (command == "help" && argc > 2 && argv[2] == std::string(candidate.name)) {
                qelpack::PutOut(candidate.help);
                return qelpack::EXIT_OK;
            }
        }
        qelpack::PutOut(MAIN_HELP);
        return qelpack::EXIT_OK;
    }
    if (command == "--version") {
        if (argc > 2) {
            std::fputs("qelpack: --version takes no arguments\nTry 'qelpack --help'.\n", stderr);
            return qelpack::EXIT_USAGE;
        }
        std::printf("qelpack %s\n", qelpack::VERSION);
        return qelpack::EXIT_OK;
    }
    const CommandRow* chosen = nullptr;
    for (const CommandRow& candidate : COMMANDS) {
        if (command == candidate.name) chosen = &candidate;
    }
    if (chosen == nullptr) {
        std::fprintf(stderr, "qelpack: unknown command '%s'\nTry 'qelpack --help'.\n", command.c_str());
        return qelpack::EXIT_USAGE;
    }
    Arguments arguments;
    bool optionsEnd = false;
    for (int i = 2; i < argc; ++i) {
        std::string word = argv[i];
        if (optionsEnd || word.size() < 2 || word[0] != '-') {
            arguments.positional.push_back(word);
            continue;
        }
        if (word == "--") {
            optionsEnd = true;
            continue;
        }
        if (word == "-h" || word == "--help") {
            qelpack::PutOut(chosen->help);
            return qelpack::EXIT_OK;
        }
        std::string value;
        bool hasValue = false;
        const size_t equals = word.find('=');
        if (word.compare(0, 2, "--") == 0 && equals != std::string::npos) {
            value = word.substr(equals + 1);
            word = word.substr(0, equals);
            hasValue = true;
        }
        if (word == "-o") word = "--output";
        if (chosen->flags.count(word)) {
            // --list-ids=FILE writes the id list to a file instead of standard output.
            if (hasValue && (word != "--list-ids" || value.empty())) {
                return Usage(command, "option " + word + " takes no value");
            }
            arguments.values[word].push_back(hasValue ? value : "");
        } else if (chosen->valued.count(word)) {
            if (!hasValue) {
                if (i + 1 >= argc) return Usage(command, "option " + word + " needs a value");
                value = argv[++i];
            }
            // Only the two texts may be empty; an empty path would mean the root or nothing.
            if (value.empty() && word != "--args" && word != "--tail") {
                return Usage(command, "option " + word + " needs a value");
            }
            arguments.values[word].push_back(value);
        } else {
            return Usage(command, "unknown option " + word);
        }
    }
    // build PROJECT.toml: the file's options below those of the command line.
    if (command == "build" && !arguments.positional.empty() && arguments.positional[0].size() > 5 &&
        arguments.positional[0].compare(arguments.positional[0].size() - 5, 5, ".toml") == 0) {
        qelpack::OptionSet options = {chosen->valued, chosen->flags, {"--exclude", "--shortcut", "--desktop-shortcut"},
                                      {"--loader", "--runtime", "--archive", "--archive-list", "--icon", "--output",
                                       "--license"}};
        try {
            qelpack::MergeProjectFile(arguments.positional[0], options, arguments);
        } catch (const qelpack::FileError& error) {
            return qelpack::Report(error.path, error.what());
        }
        arguments.positional.erase(arguments.positional.begin());
    }
    for (const auto& option : arguments.values) {
        const bool repeatable = option.first == "--id" || option.first == "--exclude" || option.first == "--shortcut" ||
                                option.first == "--desktop-shortcut";
        if (option.second.size() > 1 && !repeatable) {
            return Usage(command, "option " + option.first + " given more than once");
        }
    }
    try {
        return chosen->run(arguments);
    } catch (const qelpack::UsageError& error) {
        return Usage(command, error.option.empty() ? error.what() : error.option + ": " + error.what());
    }
}

}  // namespace

int main(int argc, char** argv) {
    // A help text or a listing that fits the buffer reaches the device in the final flush,
    // whose failure keeps its reason (a write in between would leave only the error flag).
    static char outputBuffer[1 << 16];
    std::setvbuf(stdout, outputBuffer, _IOFBF, sizeof outputBuffer);
    const int status = Dispatch(argc, argv);
    // What a command printed is part of its result (build's id list is what users keep):
    // output that did not all arrive is a failure, even after the rest succeeded.
    std::string reason;
    if (!qelpack::FlushStandardOutput(reason) && status == qelpack::EXIT_OK) {
        return qelpack::Report("standard output", "cannot write: " + reason);
    }
    return status;
}
