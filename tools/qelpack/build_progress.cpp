// The build's progress line: "compressing [####......] 42%", redrawn only when it changes.
#include "tools/qelpack/build_progress.h"

#include <algorithm>
#include <cstdio>

namespace qelpack {

void BuildProgress::Update(uint64_t done, uint64_t total) {
    if (!shown_) {
        return;
    }
    const unsigned cells = 30;
    done = std::min(done, total);
    const unsigned filled = total ? static_cast<unsigned>(done * cells / total) : cells;
    const unsigned percent = total ? static_cast<unsigned>(done * 100 / total) : 100;
    const std::string line = "\rcompressing [" + std::string(filled, '#') + std::string(cells - filled, '.') + "] " +
                             std::to_string(percent) + "%";
    if (line == drawn_) {
        return;
    }
    drawn_ = line;
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

void BuildProgress::Finish() {
    if (!drawn_.empty()) {
        std::fputs("\n", stderr);
        std::fflush(stderr);
        drawn_.clear();
    }
}

}  // namespace qelpack
