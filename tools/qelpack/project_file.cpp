// The file is read with toml++; each top-level key becomes the option of its name, with
// the value as the command line would give it.
#include "tools/qelpack/project_file.h"

#include "tools/qelpack/files.h"

#include <toml++/toml.h>

namespace qelpack {

namespace {

std::string Where(const toml::node& node) {
    return "line " + std::to_string(node.source().begin.line) + ": ";
}

// A value as command-line text: strings as they are, integers in decimal.
std::string TextOf(const toml::node& node, const std::string& key) {
    if (const auto* text = node.as_string()) return text->get();
    if (const auto* number = node.as_integer()) return std::to_string(number->get());
    throw FileError("", Where(node) + key + " takes a string");
}

std::string Relative(const std::string& folder, const std::string& path) {
    return path.empty() || path[0] == '/' || folder.empty() ? path : folder + "/" + path;
}

}  // namespace

void MergeProjectFile(const std::string& path, const OptionSet& options, Arguments& args) {
    const std::vector<uint8_t> bytes = ReadWholeFile(path);
    const std::string text(bytes.begin(), bytes.end());
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash == 0 ? 1 : slash);
    toml::table table;
    try {
        table = toml::parse(text, path);
    } catch (const toml::parse_error& error) {
        throw FileError(path, "line " + std::to_string(error.source().begin.line) + ": " +
                                  std::string(error.description()));
    }
    try {
        for (const auto& [name, node] : table) {
            const std::string key(name.str());
            const std::string option = "--" + key;
            const bool onCommandLine = args.Has(option);
            if (options.flags.count(option)) {
                const auto* flag = node.as_boolean();
                if (flag == nullptr) throw FileError("", Where(node) + key + " takes true or false");
                if (flag->get() && !onCommandLine) args.values[option].push_back("");
                continue;
            }
            if (!options.valued.count(option)) {
                throw FileError("", Where(node) + "unknown key '" + key + "' (keys are the long options of build "
                                                                         "without their dashes)");
            }
            std::vector<std::string> values;
            if (const auto* list = node.as_array()) {
                if (!options.repeatable.count(option)) {
                    throw FileError("", Where(node) + key + " takes one value, not a list");
                }
                for (const toml::node& item : *list) values.push_back(TextOf(item, key));
            } else {
                values.push_back(TextOf(node, key));
            }
            if (onCommandLine) continue;
            for (std::string& value : values) {
                if (options.paths.count(option)) value = Relative(folder, value);
                args.values[option].push_back(value);
            }
        }
    } catch (const FileError& error) {
        throw FileError(path, error.what());
    }
}

}  // namespace qelpack
