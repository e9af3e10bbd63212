// The progress bar of qelpack on stderr: one line "LABEL [#####.....]  42% 3.1 MiB/s,
// 0:12 left" redrawn in place, as wide as the terminal allows, so that it never wraps onto
// a second line, and cleared when the work is done.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace qelpack {

// The width of the terminal on fd; else the COLUMNS variable; else 80.
unsigned TerminalColumns(int fd);

class ProgressBar {
public:
    // A bar that draws nothing unless shown.
    explicit ProgressBar(bool shown) : shown_(shown) {}
    bool shown() const { return shown_; }

    // Draws label with done of total (a total of 0 counts as complete); an unchanged line
    // is not drawn again. The terminal's width is read at each call, so a resized window
    // gets a bar of its new width.
    void Show(const std::string& label, uint64_t done, uint64_t total);
    // Clears the line when something was drawn, so that what follows takes its place.
    void Finish();

private:
    bool shown_;
    std::string label_;  // of the pass being timed
    uint64_t done_ = 0;
    bool started_ = false;
    std::chrono::steady_clock::time_point start_;
    std::string drawn_;    // the last line written
    size_t drawnWidth_ = 0;
};

}  // namespace qelpack
