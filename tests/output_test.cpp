// The report's output sink seen from outside: what a write error and a reader that
// goes away do to a run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "support/capture.h"
#include "support/expect.h"

namespace {

// A capture of `ticks` ticks on one connection, shown with -k: about 50 bytes of
// report per tick.
std::string tick_capture(const std::string& name, int ticks) {
    pcap_builder cap;
    tcp_dir d{{ip4(10, 0, 0, 1), 40000}, {ip4(10, 0, 0, 2), 4370}, 1};
    for (int i = 0; i < ticks; i++) cap.add_at(1000, uint32_t(i), d.segment(tick()));
    return cap.write(name);
}

std::string read_all(int fd) {
    std::string s;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) s.append(buf, size_t(n));
    return s;
}

// Waits for the child, at most `seconds` (a guard against a hang, not a measure);
// its status as the shell shows it (128 + signal), or -1 when it did not end.
int reap(pid_t pid, int seconds) {
    for (int waited = 0; waited < seconds * 100; waited++) {
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        struct timespec ts = {0, 10 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

struct full_case {
    const char* what;
    int ticks;
};

class FullDevice : public ::testing::TestWithParam<full_case> {};

// The report cannot be written: the reason on standard error and status 1, whether
// the error comes with the last write or in the middle of the capture.
TEST_P(FullDevice, WriteErrorEndsWithTheReasonAndStatusOne) {
    const auto [what, ticks] = GetParam();
    const std::string path = tick_capture(std::string("full-") + what + ".pcap", ticks);
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int full = open("/dev/full", O_WRONLY);
        if (full < 0) _exit(126);
        dup2(full, 1);
        dup2(err[1], 2);
        close(err[0]), close(err[1]), close(full);
        exec_distpeek({"-n", "-k", "-r", path});
    }
    close(err[1]);
    std::string text = read_all(err[0]);
    close(err[0]);
    EXPECT_EQ(reap(pid, 60), 1);
    EXPECT_EQ(text, "distpeek: write error: No space left on device\n");
}

INSTANTIATE_TEST_SUITE_P(Sizes, FullDevice,
                         ::testing::Values(full_case{"at_exit", 2}, full_case{"midway", 20000}),
                         [](const auto& info) { return std::string(info.param.what); });

class ClosedPipe : public ::testing::TestWithParam<bool> {};

// The reader takes one line and goes: distpeek ends by SIGPIPE, saying nothing, also
// when it was started with SIGPIPE ignored.
TEST_P(ClosedPipe, ReaderGoneEndsQuietlyBySigpipe) {
    const bool ignored = GetParam();
    // 50000 ticks make about 3 MB of report, far more than a pipe and the sink hold.
    const std::string path = tick_capture(ignored ? "pipe-ignored.pcap" : "pipe.pcap", 50000);
    int out[2], err[2];
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(err), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (ignored) signal(SIGPIPE, SIG_IGN);
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]), close(out[1]), close(err[0]), close(err[1]);
        exec_distpeek({"-n", "-k", "-r", path});
    }
    close(out[1]), close(err[1]);
    std::string first;
    char ch;
    while (read(out[0], &ch, 1) == 1 && ch != '\n') first += ch;
    close(out[0]);  // as `head -1` does
    EXPECT_EQ(first, "Distpeek 1.0 (Mar 18 2010)");
    std::string text = read_all(err[0]);
    close(err[0]);
    EXPECT_EQ(reap(pid, 60), 128 + SIGPIPE);
    EXPECT_EQ(text, "");
}

INSTANTIATE_TEST_SUITE_P(Disposition, ClosedPipe, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "sigpipe_ignored" : "sigpipe_default"; });

}  // namespace
