// qelpack build's progress bar: bytes compressed of both packages' decoded streams, drawn
// on stderr in place (a carriage return before each redraw), as extract draws its own.
#pragma once

#include <cstdint>
#include <string>

namespace qelpack {

class BuildProgress {
public:
    explicit BuildProgress(bool shown) : shown_(shown) {}
    // Redraws when the line changes.
    void Update(uint64_t done, uint64_t total);
    // Ends the line, when one was drawn.
    void Finish();

private:
    bool shown_;
    std::string drawn_;
};

}  // namespace qelpack
