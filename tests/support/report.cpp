/*
 * Points the output sink at a memory file while the object lives; each take flushes the sink,
 * reads the file from its start and empties it.
 */
#include "support/report.h"

#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>

#include "output.h"

caught_report::caught_report() {
    fd = memfd_create("report", 0);
    if (fd < 0) throw std::runtime_error("memfd_create failed");
    saved_fd = sink.fd;
    out_flush();
    out_open(fd);
}

caught_report::~caught_report() {
    sink.len = 0;  // what was not taken is dropped
    out_open(saved_fd);
    close(fd);
}

std::string caught_report::take() {
    out_flush();
    std::string s;
    char buf[65536];
    off_t at = 0;
    for (ssize_t n; (n = pread(fd, buf, sizeof buf, at)) > 0; at += n) s.append(buf, size_t(n));
    // pread leaves the write offset alone, so without the seek the next report would start behind
    // a hole of zeros.
    if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) throw std::runtime_error("cannot clear the report");
    return s;
}
