// qelpack, the installer-building tool: the command line, its help texts and the dispatch
// to the four commands.
#include "tools/qelpack/commands.h"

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
    "\n"
    "Run 'qelpack COMMAND --help' for the options of a command.\n"
    "Exit status: 0 success, 1 bad input or a damaged file, 2 a malformed command line.\n";

const char BUILD_HELP[] =
    "Usage: qelpack build --loader LOADER.EXE --runtime RUNTIME.DLL\n"
    "                     [--archive DIR | --archive-list FILE] [OPTION]... -o INSTALLER.EXE\n"
    "Make an installer: the runtime library becomes the only entry (FFFFFFFF:FFFF000F) of\n"
    "the .qelstub package, the archive files the entries of .qelarch. For every archive\n"
    "entry one line 'HHHHHHHH:LLLLLLLL PATH' is printed, the form --archive-list reads.\n"
    "\n"
    "  --loader FILE          the loader image (PE32, without .qelstub and .qelarch)\n"
    "  --runtime FILE         the runtime library\n"
    "  --archive DIR          every regular file under DIR, in sorted path order; the ids\n"
    "                         come from a hash of each relative path\n"
    "  --archive-list FILE    lines 'HHHHHHHH:LLLLLLLL PATH', in this order; relative paths\n"
    "                         from the current folder; '#' lines and blank lines skipped\n"
    "  --args TEXT            build-time arguments in the loader's version resource\n"
    "                         (at most 63 characters)\n"
    "  --tail TEXT            build-time arguments in a block at the end of the file\n"
    "  --tail-encoding ENC    ansi (Windows-1252, the default), utf8 or utf16\n"
    "  --package-code GUID    the package code, {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX};\n"
    "                         default: a new one\n"
    "  --seed N               make the output reproducible: tags, check words and the\n"
    "                         default package code come from N\n"
    "  --stub-dict BYTES      dictionary size of .qelstub (default 64M)\n"
    "  --arch-dict BYTES      dictionary size of .qelarch (default 16M)\n"
    "  --lclppb LC,LP,PB      LZMA literal context, literal position and position bits\n"
    "                         (default 3,0,2; lc + lp at most 4)\n"
    "  -o, --output FILE      the installer; written whole or not at all\n"
    "  -h, --help             show this help\n"
    "\n"
    "BYTES takes the suffixes K, M and G (powers of 1024).\n";

const char LIST_HELP[] =
    "Usage: qelpack list [--json] FILE\n"
    "Show the sections of an installer, the header of each package (tag, format version,\n"
    "flags, size, package code, check pair, lc/lp/pb, dictionary) and every entry (id,\n"
    "size, times, attributes, product and file version). FILE may also be a bare package.\n"
    "\n"
    "  --json        one JSON object on stdout, for scripts\n"
    "  -h, --help    show this help\n";

const char EXTRACT_HELP[] =
    "Usage: qelpack extract FILE [--section .qelstub|.qelarch] [--id HHHHHHHH:LLLLLLLL]... -o DIR\n"
    "Write entries into DIR/.qelstub/HHHHHHHH-LLLLLLLL and DIR/.qelarch/HHHHHHHH-LLLLLLLL,\n"
    "with their last-write times; read-only entries lose the write permission. Without\n"
    "--id every entry is written. A progress bar is shown when stderr is a terminal.\n"
    "\n"
    "  --section NAME      only this package\n"
    "  --id ID             only this entry (repeatable)\n"
    "  --progress          show the progress bar even when stderr is not a terminal\n"
    "  --quiet             never show it\n"
    "  -o, --output DIR    the folder to write into (created if missing)\n"
    "  -h, --help          show this help\n";

const char VERIFY_HELP[] =
    "Usage: qelpack verify FILE\n"
    "Decode every entry of both packages and check the installer's layout; print the\n"
    "first fault with its result code, e.g. 'ERROR_INVALID_DATA (13)'. Exit status 0\n"
    "only when everything is sound.\n"
    "\n"
    "  -h, --help    show this help\n";

struct CommandSpec {
    const char* name;
    const char* help;
    std::set<std::string> valued;  // options that take a value
    std::set<std::string> flags;
    int (*run)(const Arguments&);
};

const CommandSpec COMMANDS[] = {
    {"build", BUILD_HELP,
     {"--loader", "--runtime", "--archive", "--archive-list", "--args", "--tail", "--tail-encoding",
      "--package-code", "--seed", "--stub-dict", "--arch-dict", "--lclppb", "--output"},
     {},
     qelpack::RunBuild},
    {"list", LIST_HELP, {}, {"--json"}, qelpack::RunList},
    {"extract", EXTRACT_HELP, {"--section", "--id", "--output"}, {"--progress", "--quiet"}, qelpack::RunExtract},
    {"verify", VERIFY_HELP, {}, {}, qelpack::RunVerify},
};

using qelpack::Usage;

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(MAIN_HELP, stderr);
        return qelpack::EXIT_USAGE;
    }
    const std::string command = argv[1];
    if (command == "-h" || command == "--help" || command == "help") {
        for (const CommandSpec& candidate : COMMANDS) {
            if (command == "help" && argc > 2 && argv[2] == std::string(candidate.name)) {
                std::fputs(candidate.help, stdout);
                return qelpack::EXIT_OK;
            }
        }
        std::fputs(MAIN_HELP, stdout);
        return qelpack::EXIT_OK;
    }
    const CommandSpec* chosen = nullptr;
    for (const CommandSpec& candidate : COMMANDS) {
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
            std::fputs(chosen->help, stdout);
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
            if (hasValue) return Usage(command, "option " + word + " takes no value");
            arguments.values[word].push_back("");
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
    for (const auto& option : arguments.values) {
        if (option.second.size() > 1 && option.first != "--id") {
            return Usage(command, "option " + option.first + " given more than once");
        }
    }
    return chosen->run(arguments);
}
