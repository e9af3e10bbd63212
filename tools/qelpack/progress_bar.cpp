// The progress bar (see progress_bar.h).
#include "tools/qelpack/progress_bar.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace qelpack {

namespace {

const size_t MIN_CELLS = 10;
const size_t MAX_CELLS = 50;  // wider bars tell no more
const size_t FRAME = 7;       // "[" + "] " + "100%"

// " 12.3 MiB/s, 0:07 left" once the rate is worth telling; "" before.
std::string RateText(uint64_t done, uint64_t total, double seconds) {
    if (seconds < 0.5 || done == 0) return "";
    const double rate = static_cast<double>(done) / seconds;
    const char* units[] = {"B/s", "KiB/s", "MiB/s", "GiB/s"};
    double shown = rate;
    int unit = 0;
    while (shown >= 1024 && unit < 3) {
        shown /= 1024;
        ++unit;
    }
    char text[64];
    const double left = done >= total ? 0 : static_cast<double>(total - done) / rate;
    const unsigned long whole = static_cast<unsigned long>(left + 0.5);
    std::snprintf(text, sizeof text, " %.1f %s, %lu:%02lu left", shown, units[unit], whole / 60, whole % 60);
    return text;
}

// The line for a terminal columns wide, without the carriage return; the rate goes first
// when the line is short of room.
std::string Layout(const std::string& label, uint64_t done, uint64_t total, unsigned columns, const std::string& rate) {
    const unsigned percent = total == 0 ? 100 : static_cast<unsigned>(std::min(done, total) * 100 / total);
    char number[8];
    std::snprintf(number, sizeof number, "%3u%%", percent);
    if (!rate.empty()) {
        const std::string line = Layout(label, done, total, columns > rate.size() ? columns - static_cast<unsigned>(rate.size()) : 0, "");
        if (line.size() >= FRAME + MIN_CELLS) return line + rate;
    }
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
    const auto now = std::chrono::steady_clock::now();
    // A new pass (another label, or a count that went back) starts its own clock.
    if (label != label_ || done < done_ || !started_) {
        start_ = now;
        started_ = true;
        label_ = label;
    }
    done_ = done;
    const std::string rate = RateText(done, total, std::chrono::duration<double>(now - start_).count());
    const std::string line = Layout(label, done, total, TerminalColumns(STDERR_FILENO), rate);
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
    // The bar clears itself: what follows starts on the line it took.
    if (shown_ && !drawn_.empty()) {
        std::fputs(("\r" + std::string(drawnWidth_, ' ') + "\r").c_str(), stderr);
        std::fflush(stderr);
    }
    drawn_.clear();
    drawnWidth_ = 0;
    started_ = false;
}

}  // namespace qelpack
