// The commands of qelpack and what they share: the parsed command line and the
// exit statuses. Each Run function prints its own output and errors.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace qelpack {

static const int EXIT_OK = 0;
static const int EXIT_FAILED = 1;  // bad input, damaged file, failed write
static const int EXIT_USAGE = 2;   // malformed command line

// Options as given: each name maps to its values in order; positional arguments apart.
struct Arguments {
    std::map<std::string, std::vector<std::string>> values;
    std::vector<std::string> positional;
    bool Has(const std::string& name) const { return values.count(name) != 0; }
    const std::string& Last(const std::string& name) const { return values.at(name).back(); }
};

int RunBuild(const Arguments& arguments);
int RunList(const Arguments& arguments);
int RunExtract(const Arguments& arguments);
int RunVerify(const Arguments& arguments);
int RunTag(const Arguments& arguments);

// "qelpack: SUBJECT: MESSAGE" on stderr; returns status.
int Report(const std::string& subject, const std::string& message, int status = EXIT_FAILED);
// "qelpack COMMAND: MESSAGE" and a hint at the help on stderr; returns EXIT_USAGE.
int Usage(const std::string& command, const std::string& message);

}  // namespace qelpack
