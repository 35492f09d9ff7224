// Test support: distpeek as a running subprocess whose report can be watched while it
// captures, then stopped by a signal.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct live_run {
    pid_t pid = -1;
    int out_fd = -1, err_fd = -1;
    std::string out, err;
    int status = -1;

    // Starts distpeek with args; false when it cannot be started.
    bool start(const std::vector<std::string>& args);
    // Reads the report until it holds `text` or `timeout_ms` have passed.
    bool wait_for(const std::string& text, int timeout_ms);
    // Waits until the process holds an open packet socket, that is until its capture
    // is open; the report of a live capture only goes out packet by packet.
    bool wait_capturing(int timeout_ms);
    // Sends the signal, reads the rest of both streams and reaps the process.
    int stop(int signo, int timeout_ms);
    ~live_run();
};
