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

    // Starts distpeek with args, its standard input from in_fd when given, through the
    // command `front` when given (see exec_distpeek); false when it cannot be started.
    bool start(const std::vector<std::string>& args, int in_fd = -1, const std::vector<std::string>& front = {});
    // Waits until the process handles signo, that is until its stop handlers are set.
    bool wait_handling(int signo, int timeout_ms);
    // Reads the report until it holds `text` or `timeout_ms` have passed.
    bool wait_for(const std::string& text, int timeout_ms);
    // Waits until the process holds an open packet socket, that is until its capture
    // is open; the report of a live capture only goes out packet by packet.
    bool wait_capturing(int timeout_ms);
    // Until the program waits in poll(2) for packets, its capture set up to the end (a
    // socket exists before the capture's activation is done). False at the timeout.
    bool wait_polling(int timeout_ms);
    // Sends the signal, reads the rest of both streams and reaps the process.
    int stop(int signo, int timeout_ms);
    ~live_run();
};
