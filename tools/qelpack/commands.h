// The commands of qelpack and what they share: the parsed command line and the
// exit statuses. Each Run function prints its own output and errors.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace qelpack {

static const int EXIT_OK = 0;
static const int EXIT_FAILED = 1;  // a file or its contents: unreadable, damaged, refused, not written
static const int EXIT_USAGE = 2;   // the command line: unknown option, missing or bad value

// Options as given: each name maps to its values in order; positional arguments apart.
struct Arguments {
    std::map<std::string, std::vector<std::string>> values;
    std::vector<std::string> positional;
    bool Has(const std::string& name) const { return values.count(name) != 0; }
    const std::string& Last(const std::string& name) const { return values.at(name).back(); }
    // Every value of a repeatable option, in order; none when it is not given.
    std::vector<std::string> All(const std::string& name) const {
        return Has(name) ? values.at(name) : std::vector<std::string>();
    }
};

// A value on the command line that a command cannot take. Thrown by the value parsers;
// main prints "qelpack COMMAND: OPTION: MESSAGE" with the hint at the help and exits with
// EXIT_USAGE, so every bad value ends the same way, whichever command parses it.
class UsageError : public std::runtime_error {
public:
    UsageError(const std::string& option, const std::string& message)
        : std::runtime_error(message), option(option) {}
    std::string option;  // "--seed"; empty when the message names what is wrong itself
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
// Puts text on standard output, keeping the error of a failed write for the flush.
void PutOut(const char* text);
// Flushes stdout; false, with the system's reason, when something printed was not written.
bool FlushStandardOutput(std::string& reason);

}  // namespace qelpack
