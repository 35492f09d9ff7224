// The output sink: buffering, the flushing rule's two sides and the write errors.
#include "output.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

sink_t sink;

void out_open(int fd) {
    sink.fd = fd;
    sink.len = 0;
    struct stat st;
    sink.watched = isatty(fd) || (fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)));
}

namespace {

[[noreturn]] void write_failed(int err) {
    sink.len = 0;
    if (err == EPIPE) {
        // Whoever read the report has gone: end as a pipeline expects, by the signal,
        // even when it was ignored or blocked on the way in.
        signal(SIGPIPE, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        sigprocmask(SIG_UNBLOCK, &set, nullptr);
        raise(SIGPIPE);
        _exit(1);
    }
    fprintf(stderr, "distpeek: write error: %s\n", strerror(err));
    _exit(1);
}

void write_all(const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(sink.fd, p, n);
        if (w > 0) {
            p += w;
            n -= size_t(w);
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Standard output was left non-blocking: wait until it takes more.
            struct pollfd pfd = {sink.fd, POLLOUT, 0};
            poll(&pfd, 1, -1);
        } else {
            write_failed(w < 0 ? errno : EIO);
        }
    }
}

}  // namespace

// Appends to the current capture's string, up to max_captured bytes in all.
static void capture_append(const char* p, size_t n) {
    size_t have = sink.into->size();
    sink.into->append(p, have < max_captured ? std::min(n, max_captured - have) : 0);
}

void out_flush() {
    size_t n = sink.len;
    sink.len = 0;
    if (sink.into) {
        capture_append(sink.buf + sink.mark, n - sink.mark);
        n = sink.mark;
        sink.mark = 0;
    }
    write_all(sink.buf, n);
}

void out_write_long(const char* p, size_t n) {
    out_flush();
    if (n < sizeof sink.buf) {
        memcpy(sink.buf, p, n);
        sink.len = n;
    } else if (sink.into) {
        capture_append(p, n);
    } else {
        write_all(p, n);
    }
}

namespace {

// Moves what the current capture holds in the buffer to its string.
void take_captured() {
    if (!sink.into) return;
    capture_append(sink.buf + sink.mark, sink.len - sink.mark);
    sink.len = sink.mark;
}

}  // namespace

sink_capture::sink_capture(std::string& to) : outer_into(sink.into), outer_mark(sink.mark) {
    take_captured();
    sink.into = &to;
    sink.mark = sink.len;
}

sink_capture::~sink_capture() {
    take_captured();
    sink.into = outer_into;
    // A flush while this capture was on sent the bytes before it to the report.
    sink.mark = std::min(outer_mark, sink.len);
}
