// The progress bar (see progress_bar.h).
#include "tools/qelpack/progress_bar.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace qelpack {

namespace {

const size_t MIN_CELLS = 10;
const size_t MAX_CELLS = 50;  // wider bars tell no more
const size_t FRAME = 7;       // "[" + "] " + "100%"

// The line for a terminal columns wide, without the carriage return.
std::string Layout(const std::string& label, uint64_t done, uint64_t total, unsigned columns) {
    const unsigned percent = total == 0 ? 100 : static_cast<unsigned>(std::min(done, total) * 100 / total);
    char number[8];
    std::snprintf(number, sizeof number, "%3u%%", percent);
    // The last column stays free: a terminal that wraps on it would start a new line.
    const size_t usable = columns > 1 ? columns - 1 : 0;
    if (usable < FRAME + MIN_CELLS + 1) {
        return number;
    }
    std::string shown = label;
    const size_t labelRoom = usable - FRAME - MIN_CELLS - 1;  // 1: the blank after the label
    if (shown.size() > labelRoom) {
        // The end of the label tells one entry from the next; its start is cut.
        shown = labelRoom > 3 ? "..." + shown.substr(shown.size() - (labelRoom - 3)) : "";
    }
    const size_t cells = std::min(MAX_CELLS, usable - FRAME - (shown.empty() ? 0 : shown.size() + 1));
    const size_t filled = total == 0 ? cells : static_cast<size_t>(std::min(done, total) * cells / total);
    return (shown.empty() ? "" : shown + " ") + "[" + std::string(filled, '#') + std::string(cells - filled, '.') +
           "] " + number;
}

}  // namespace

unsigned TerminalColumns(int fd) {
    struct winsize size;
    if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    if (const char* columns = std::getenv("COLUMNS")) {
        const long value = std::strtol(columns, nullptr, 10);
        if (value > 0 && value < 10000) return static_cast<unsigned>(value);
    }
    return 80;
}

void ProgressBar::Show(const std::string& label, uint64_t done, uint64_t total) {
    if (!shown_) {
        return;
    }
    const std::string line = Layout(label, done, total, TerminalColumns(STDERR_FILENO));
    if (line == drawn_) {
        return;
    }
    // Blanks over what is left of a longer line before.
    std::string out = "\r" + line;
    if (line.size() < drawnWidth_) out += std::string(drawnWidth_ - line.size(), ' ');
    drawn_ = line;
    drawnWidth_ = line.size();
    std::fputs(out.c_str(), stderr);
    std::fflush(stderr);
}

void ProgressBar::Finish() {
    if (shown_ && !drawn_.empty()) {
        std::fputs("\n", stderr);
        std::fflush(stderr);
    }
    drawn_.clear();
    drawnWidth_ = 0;
}

}  // namespace qelpack
