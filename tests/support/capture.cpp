/*
 * Assembles Ethernet, IPv4 and TCP frames from bytes, packs them into pcap files, and runs the
 * distpeek binary as a child process to collect its output and exit status. A frame goes from
 * ip_tcp through eth_wrap into a pcap_builder, whose write stores the bytes from file in one
 * temporary directory shared by the whole process. The path it returns can then be passed to
 * run_distpeek. The summary functions build report text from counts.
 */
#include "support/capture.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>


bytes ip_tcp(endpoint src, endpoint dst, uint32_t seq, const bytes& payload, const bytes& ip_options,
             uint8_t proto, uint8_t tcp_flags) {
    // The first IP byte joins version 4 with this length in 4-byte words: 20 / 4 gives 0x45
    // without options, 24 / 4 gives 0x46 with 4 option bytes. Both checksum fields are written as
    // zero.
    size_t ihl = 20 + ip_options.size();
    bytes tcp = be16(src.port) + be16(dst.port) + be32(seq) + be32(0) + bytes{0x50, tcp_flags} + be16(65535) +
                be16(0) + be16(0);
    size_t total = ihl + tcp.size() + payload.size();
    bytes ip = bytes{uint8_t(0x40 | (ihl / 4)), 0} + be16(uint32_t(total)) + be16(1) + be16(0x4000) +
               bytes{64, proto} + be16(0) + be32(src.addr) + be32(dst.addr) + ip_options;
    return ip + tcp + payload;
}

bytes eth_wrap(const bytes& l3, uint16_t ethertype) {
    bytes mac = {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2};
    return mac + be16(ethertype) + l3;
}

bytes eth_frame(endpoint src, endpoint dst, uint32_t seq, const bytes& payload) {
    return eth_wrap(ip_tcp(src, dst, seq, payload));
}

void pcap_builder::add(const bytes& frame) { add_at(next_sec, 0, frame); }

void pcap_builder::add_at(uint32_t sec, uint32_t usec, const bytes& frame, int caplen) {
    // A negative caplen keeps the whole frame. A 100-byte frame added at second 1005 with caplen
    // 60 is recorded with 60 bytes kept and a wire length of 100, and the next add stamps 1006.
    uint32_t cap = caplen < 0 ? uint32_t(frame.size()) : uint32_t(caplen);
    records.push_back({sec, usec, frame, cap, uint32_t(frame.size())});
    next_sec = sec + 1;
}

// Low byte first on any host: 0xa1b2c3d4 becomes d4 c3 b2 a1, from which a pcap reader learns the
// byte order of the file.
static void le32(bytes& b, uint32_t v) {
    for (int i = 0; i < 4; i++) b.push_back(uint8_t(v >> (8 * i)));
}

bytes pcap_builder::file() const {
    bytes f;
    le32(f, 0xa1b2c3d4);
    f.push_back(2), f.push_back(0), f.push_back(4), f.push_back(0);
    le32(f, 0);
    le32(f, 0);
    le32(f, snaplen);
    le32(f, linktype);
    for (const auto& r : records) {
        le32(f, r.sec);
        le32(f, r.usec);
        le32(f, r.caplen);
        le32(f, r.len);
        // The record holds the full frame, which is cut only here; caplen must not exceed
        // data.size(), or the range would run past its end.
        f.insert(f.end(), r.data.begin(), r.data.begin() + r.caplen);
    }
    return f;
}

namespace {

// The test process's temporary directory: made at the first use, removed with all it
// holds when the process ends. A forked child leaves through exec or _exit and so
// never removes it.
struct temp_dir {
    std::string path;
    pid_t owner = 0;
    ~temp_dir() {
        std::error_code ec;
        if (!path.empty() && getpid() == owner) std::filesystem::remove_all(path, ec);
    }
};

const std::string& temp_base() {
    static temp_dir dir;
    if (dir.path.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        // mkdtemp replaces the X characters in place, so it needs a writable string. An empty
        // TMPDIR counts as unset.
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/distpeek-tests-XXXXXX";
        if (!mkdtemp(tmpl.data())) {
            perror("mkdtemp");
            std::abort();
        }
        dir.path = tmpl;
        dir.owner = getpid();
    }
    return dir.path;
}

}  // namespace

std::string temp_path(const std::string& name) { return temp_base() + "/" + name; }

std::string pcap_builder::write(const std::string& name) const {
    std::string path = temp_path(name);
    bytes f = file();
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is returned.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(f.data()), std::streamsize(f.size()));
    return path;
}

static std::string slurp_fd(int fd) {
    std::string s;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, size_t(n));
    return s;
}

// argv borrows the strings of args and front, so they must live until execv. With a front, its
// first element is the path executed, without a PATH search, and DISTPEEK_BIN is not added: front
// has to name it.
void exec_distpeek(const std::vector<std::string>& args, const std::vector<std::string>& front) {
    std::vector<char*> argv;
    for (const auto& a : front) argv.push_back(const_cast<char*>(a.c_str()));
    if (front.empty()) argv.push_back(const_cast<char*>("distpeek"));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    setenv("TZ", "UTC", 1);
    execv(front.empty() ? DISTPEEK_BIN : front[0].c_str(), argv.data());
    // Reached only when execv fails; _exit skips the destructors and stdio buffers inherited from
    // the parent.
    _exit(127);
}

run_result run_distpeek(const std::vector<std::string>& args, const std::string& stdin_data,
                        const std::vector<std::string>& front) {
    int out[2], err[2], in[2];
    if (pipe(out) || pipe(err) || pipe(in)) return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // The child must drop its copy of in[1], or it would keep its own standard input open and
        // never see end of file.
        close(in[0]), close(in[1]), close(out[0]), close(out[1]), close(err[0]), close(err[1]);
        exec_distpeek(args, front);
    }
    close(in[0]), close(out[1]), close(err[1]);
    // Input, output and errors move at the same time because a pipe holds a limited amount: if the
    // input were written in full first, the child could block on full output while the parent
    // blocks on full input. Closing in[1] ends the child's input, also when stdin_data is empty.
    std::thread feeder([&] {
        size_t off = 0;
        while (off < stdin_data.size()) {
            ssize_t n = ::write(in[1], stdin_data.data() + off, stdin_data.size() - off);
            if (n <= 0) break;
            off += size_t(n);
        }
        close(in[1]);
    });
    run_result r;
    std::thread errt([&] { r.err = slurp_fd(err[0]); });
    r.out = slurp_fd(out[0]);
    errt.join();
    feeder.join();
    close(out[0]), close(err[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    // Exit code 3 gives 3; death by signal 9 gives 128 + 9 = 137.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

std::string intro_file(const std::string& path, const std::string& filter) {
    return "Distpeek 1.0 (Mar 18 2010)\nreading file " + path + "\nusing filter \"" + filter +
           "\"\noption -? gets help\ntype ^C to quit\n\n";
}

static std::string plural(long n) { return n == 1 ? "" : "s"; }

// Only the counted nouns follow their number, and zero takes the plural: "0 packets", "1 packet",
// but "1 bytes in 1 erlang message".
std::string summary(int packets, unsigned long paybytes, int pay, unsigned long handbytes, int hand,
                    unsigned long tickbytes, int ticks) {
    return std::to_string(packets) + " packet" + plural(packets) + " received by filter\n" +
           "0 packets dropped by kernel\n" + std::to_string(paybytes) + " bytes in " + std::to_string(pay) +
           " erlang message" + plural(pay) + " received\n" + std::to_string(handbytes) + " bytes in " +
           std::to_string(hand) + " erlang handshake" + plural(hand) + " received\n" +
           std::to_string(tickbytes) + " bytes in " + std::to_string(ticks) + " erlang tick" + plural(ticks) +
           " received\n";
}

std::string stream_summary(unsigned long gaps, unsigned long lost, unsigned long skipped, unsigned long forgotten,
                           unsigned long tls, unsigned long refused, unsigned long cut_off) {
    return std::to_string(gaps) + " gap" + plural(long(gaps)) + " in TCP streams, " + std::to_string(lost) +
           " partial item" + plural(long(lost)) + " dropped\n" + std::to_string(skipped) + " byte" +
           plural(long(skipped)) + " skipped to regain the stream\n" + std::to_string(forgotten) +
           " stream direction" + plural(long(forgotten)) + " forgotten\n" + std::to_string(tls) + " TLS connection" +
           plural(long(tls)) + " not decoded\n" + std::to_string(refused) + " handshake" + plural(long(refused)) +
           " refused, " + std::to_string(cut_off) + " cut off\n";
}

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}
