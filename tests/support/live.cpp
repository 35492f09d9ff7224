/*
 * Runs distpeek as a child that stays alive while a test waits for output or for a state visible
 * in /proc, then signals it and collects its status. start comes first, then the waits, then stop;
 * the destructor kills a child that was not stopped. The waits and stop append to the same out and
 * err strings, and keep emptying both pipes so that the child does not block on a full one.
 */
#include "support/live.h"

#include "support/capture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace {

// A monotonic clock, so that setting the system time does not move a deadline.
long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// Reads what is there; false at end of file.
bool drain(int fd, std::string& into) {
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, size_t(n));
            continue;
        }
        return n < 0;  // EAGAIN: more may come; 0: closed
    }
}

}  // namespace

bool live_run::start(const std::vector<std::string>& args, int in_fd, const std::vector<std::string>& front) {
    int o[2], e[2];
    if (pipe(o) || pipe(e)) return false;
    pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        if (in_fd >= 0) dup2(in_fd, 0);
        dup2(o[1], 1);
        dup2(e[1], 2);
        close(o[0]), close(o[1]), close(e[0]), close(e[1]);
        exec_distpeek(args, front);
    }
    // Without this the parent would hold the write ends itself and drain would never report end of
    // file.
    close(o[1]), close(e[1]);
    out_fd = o[0], err_fd = e[0];
    // Affects only the parent's read ends; the child's writes still block as usual.
    fcntl(out_fd, F_SETFL, O_NONBLOCK);
    fcntl(err_fd, F_SETFL, O_NONBLOCK);
    return true;
}

bool live_run::wait_for(const std::string& text, int timeout_ms) {
    long end = now_ms() + timeout_ms;
    for (;;) {
        bool open = drain(out_fd, out);
        drain(err_fd, err);
        // Searches all output since start, so text that came before this call matches at once. The
        // test precedes the deadline check, so a timeout of 0 still looks once.
        if (out.find(text) != std::string::npos) return true;
        long left = end - now_ms();
        if (!open || left <= 0) return false;
        struct pollfd p = {out_fd, POLLIN, 0};
        // poll watches only standard output; the 50 ms cap makes sure standard error is drained
        // regularly too.
        poll(&p, 1, int(left < 50 ? left : 50));
    }
}

bool live_run::wait_capturing(int timeout_ms) {
    long end = now_ms() + timeout_ms;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (;;) {
        // Read anew each round, since the child may open its packet socket at any time. The child
        // is capturing once one of its descriptors links to an inode in this set.
        std::set<std::string> packet_inodes;
        std::ifstream net("/proc/net/packet");
        std::string line;
        std::getline(net, line);  // column names; the inode is the last column
        while (std::getline(net, line)) {
            std::istringstream cols(line);
            std::string col, last;
            while (cols >> col) last = col;
            if (!last.empty()) packet_inodes.insert(last);
        }
        if (DIR* d = opendir(fds.c_str())) {
            bool found = false;
            while (struct dirent* e = readdir(d)) {
                char target[256];
                std::string link = fds + "/" + e->d_name;
                ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
                if (n <= 0) continue;
                target[n] = 0;
                std::string t(target);
                // "socket:[12345]" has 14 characters; skipping 8 and taking 14 - 9 = 5 leaves
                // 12345.
                if (t.rfind("socket:[", 0) == 0 && packet_inodes.count(t.substr(8, t.size() - 9))) found = true;
            }
            closedir(d);
            if (found) return true;
        }
        drain(out_fd, out);
        drain(err_fd, err);
        if (now_ms() >= end) return false;
        struct pollfd p = {out_fd, POLLIN, 0};
        poll(&p, 1, 20);
    }
}

bool live_run::wait_polling(int timeout_ms) {
    long end = now_ms() + timeout_ms;
    const std::string syscall = "/proc/" + std::to_string(pid) + "/syscall";
    for (;;) {
        std::ifstream f(syscall);
        std::string nr;
        // The first field is the number of the system call the child is blocked in. It is no
        // number while the child runs, and stays empty if the file cannot be read; both mean
        // another round.
        f >> nr;
        if (nr == "7" || nr == "271") return true;  // poll, ppoll (x86-64)
        drain(out_fd, out);
        drain(err_fd, err);
        if (now_ms() >= end) return false;
        struct pollfd p = {out_fd, POLLIN, 0};
        poll(&p, 1, 20);
    }
}

bool live_run::wait_handling(int signo, int timeout_ms) {
    long end = now_ms() + timeout_ms;
    const std::string status = "/proc/" + std::to_string(pid) + "/status";
    for (;;) {
        std::ifstream f(status);
        std::string line;
        while (std::getline(f, line)) {
            if (line.rfind("SigCgt:", 0) != 0) continue;
            unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
            // Signal n is bit n - 1 of the caught mask: SIGTERM, 15, is 0x4000. Before the bit is
            // set, the signal would not reach a handler.
            if (mask & (1ULL << (signo - 1))) return true;
        }
        drain(out_fd, out);
        drain(err_fd, err);
        if (now_ms() >= end) return false;
        struct pollfd p = {out_fd, POLLIN, 0};
        poll(&p, 1, 20);
    }
}

int live_run::stop(int signo, int timeout_ms) {
    // Also covers a second call. kill with 0 or -1 would signal a whole group of processes instead
    // of one child.
    if (pid <= 0) return -1;
    kill(pid, signo);
    long end = now_ms() + timeout_ms;
    bool out_open = true, err_open = true;
    // End of file on both pipes is taken as the child's end. Waiting for the process first could
    // hang if it were blocked writing to a full pipe.
    while ((out_open || err_open) && now_ms() < end) {
        if (out_open) out_open = drain(out_fd, out);
        if (err_open) err_open = drain(err_fd, err);
        struct pollfd p[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
        poll(p, 2, 50);
    }
    int st = 0;
    if (out_open || err_open) kill(pid, SIGKILL);  // did not end in time
    waitpid(pid, &st, 0);
    // The process is reaped and its number may be reused, so the destructor must not signal it
    // again.
    pid = -1;
    status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status;
}

live_run::~live_run() {
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    if (out_fd >= 0) close(out_fd);
    if (err_fd >= 0) close(err_fd);
}
