// Test support: the report caught in memory. The output sink writes to a memory file
// while one of these lives, and to the previous descriptor again afterwards.
#pragma once

#include <string>

struct caught_report {
    int fd = -1;
    int saved_fd = -1;

    caught_report();
    ~caught_report();
    caught_report(const caught_report&) = delete;
    caught_report& operator=(const caught_report&) = delete;
    // The report written so far; clears it.
    std::string take();
};
