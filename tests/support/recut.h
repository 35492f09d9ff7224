// Test support: a saved capture rewritten with each direction's TCP byte stream cut
// into segments at other points (same bytes, same sequence numbers), optionally with
// neighbouring segments swapped, to show that what distpeek finds does not depend on
// where TCP cut the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct recut_plan {
    size_t min_seg = 1;  // segment sizes are drawn from [min_seg, max_seg]
    size_t max_seg = 64;
    uint32_t seed = 1;
    bool swap = false;  // also swap neighbouring segments of a direction, at random
};

// Reads an Ethernet capture and writes the rewritten one to a temporary file; returns
// its path (empty when the input cannot be read). Data segments that follow each other
// in one direction, the other direction silent, are joined and cut again, so the order
// of the two directions' data is kept; SYN, FIN and RST segments stay where they were;
// bare acknowledgements and frames that are not IPv4 TCP are left out.
std::string recut_capture(const std::string& in, const std::string& name, const recut_plan& plan);
