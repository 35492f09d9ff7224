// Stop signals end a run that waits in a read of standard input: the report so far, the
// stop newline and the whole summary, status 0.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/capture.h"
#include "support/expect.h"
#include "support/live.h"

namespace {

// True once the process waits in a read.
bool waiting_in_read(pid_t pid, int timeout_ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
        std::ifstream f("/proc/" + std::to_string(pid) + "/syscall");
        std::string nr;
        if (f >> nr && nr == "0") return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

struct stop_case {
    int signo;
    bool fifo;  // a named pipe given as the file, else a pipe on standard input
};

class StopWhileReadingAPipe : public ::testing::TestWithParam<stop_case> {};

TEST_P(StopWhileReadingAPipe, EndsWithTheSummary) {
    const auto [signo, fifo] = GetParam();
    pcap_builder cap;
    cap.add(eth_frame({ip4(10, 0, 0, 1), 40000}, {ip4(10, 0, 0, 2), 4370}, 1, tick()));
    const bytes file = cap.file();
    // The writer stays open: without the signal the read would wait for ever.
    int p[2] = {-1, -1};
    std::string name = "-";
    if (fifo) {
        name = temp_path("capture.fifo");
        unlink(name.c_str());
        ASSERT_EQ(mkfifo(name.c_str(), 0600), 0);
        p[1] = open(name.c_str(), O_RDWR);
    } else {
        ASSERT_EQ(pipe(p), 0);
    }
    ASSERT_EQ(write(p[1], file.data(), file.size()), ssize_t(file.size()));
    live_run dp;
    ASSERT_TRUE(dp.start({"-n", "-t", "-k", "-r", name}, p[0]));
    if (p[0] >= 0) close(p[0]);
    ASSERT_TRUE(dp.wait_handling(signo, 10000)) << dp.err;
    // The handlers are set once the file header is read; the next wait is for a record
    // after the one written, so everything written has been read.
    ASSERT_TRUE(waiting_in_read(dp.pid, 10000));
    EXPECT_EQ(dp.stop(signo, 5000), 0) << "137 means it was still waiting 5 s after the signal";
    close(p[1]);
    EXPECT_EQ(dp.err, "");
    EXPECT_EQ(dp.out, intro_file(name) + "[ 10.0.0.1:40000 > 10.0.0.2:4370 ] 4\n  TICK\n\n" + "\n" +
                          summary(1, 0, 0, 0, 0, 4, 1));
}

INSTANTIATE_TEST_SUITE_P(Signals, StopWhileReadingAPipe,
                         ::testing::Values(stop_case{SIGINT, false}, stop_case{SIGTERM, false},
                                           stop_case{SIGHUP, false}, stop_case{SIGTERM, true}),
                         [](const auto& info) {
                             return std::string(sigabbrev_np(info.param.signo)) + (info.param.fifo ? "_fifo" : "");
                         });

}  // namespace
