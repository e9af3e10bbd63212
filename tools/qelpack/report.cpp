// qelpack's two message forms on stderr, shared by the commands and the command line.
#include "tools/qelpack/commands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qelpack {

int Report(const std::string& subject, const std::string& message, int status) {
    std::fprintf(stderr, "qelpack: %s: %s\n", subject.c_str(), message.c_str());
    return status;
}

int Usage(const std::string& command, const std::string& message) {
    std::fprintf(stderr, "qelpack %s: %s\nTry 'qelpack %s --help'.\n", command.c_str(), message.c_str(),
                 command.c_str());
    return EXIT_USAGE;
}

namespace {

// The error of the first write to standard output that failed before the final flush: a
// text longer than the buffer is written out while it is put, and the flush then has no
// errno left to tell.
int& EarlierOutputError() {
    static int error = 0;
    return error;
}

}  // namespace

void PutOut(const char* text) {
    errno = 0;
    if (std::fputs(text, stdout) < 0 && EarlierOutputError() == 0) EarlierOutputError() = errno;
}

bool FlushStandardOutput(std::string& reason) {
    // An earlier write that failed has left its errno; a clean stream starts from none.
    if (!std::ferror(stdout)) errno = 0;
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) {
        return true;
    }
    const int error = errno != 0 ? errno : EarlierOutputError();
    reason = error != 0 ? std::strerror(error) : "write error";
    return false;
}

}  // namespace qelpack
