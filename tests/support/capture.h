// Test support: building frames and capture files from bytes, and running the real
// binary on them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/terms.h"

constexpr uint32_t ip4(int a, int b, int c, int d) {
    return (uint32_t(a) << 24) | (uint32_t(b) << 16) | (uint32_t(c) << 8) | uint32_t(d);
}

struct endpoint {
    uint32_t addr;
    uint16_t port;
};

// An IPv4 header (with optional options, a multiple of 4 bytes) and a TCP header of
// 20 bytes carrying `payload`.
bytes ip_tcp(endpoint src, endpoint dst, uint32_t seq, const bytes& payload,
             const bytes& ip_options = {}, uint8_t proto = 6, uint8_t tcp_flags = 0x18);
// The same inside an Ethernet II frame.
bytes eth_frame(endpoint src, endpoint dst, uint32_t seq, const bytes& payload);
bytes eth_wrap(const bytes& l3, uint16_t ethertype = 0x0800);

// One direction of a TCP connection that keeps its sequence number.
struct tcp_dir {
    endpoint src, dst;
    uint32_t seq;
    bytes segment(const bytes& payload) {  // an Ethernet frame; advances seq
        bytes f = eth_frame(src, dst, seq, payload);
        seq += uint32_t(payload.size());
        return f;
    }
};

struct pcap_record {
    uint32_t sec, usec;
    bytes data;
    uint32_t caplen;  // bytes kept of data (<= data.size())
    uint32_t len;     // length on the wire
};

struct pcap_builder {
    uint32_t linktype = 1;
    uint32_t snaplen = 65535;
    std::vector<pcap_record> records;
    uint32_t next_sec = 1000;

    // Appends a frame stamped one second after the previous one, or at sec/usec.
    void add(const bytes& frame);
    void add_at(uint32_t sec, uint32_t usec, const bytes& frame, int caplen = -1);
    bytes file() const;            // the classic pcap file
    std::string write(const std::string& name) const;  // to a temporary file; its path
};

// A path in the test's temporary directory.
std::string temp_path(const std::string& name);

struct run_result {
    int status = -1;
    std::string out;
    std::string err;
};

// In a child process: becomes distpeek with args (TZ=UTC); never returns. With a
// command in front (e.g. setpriv and its options), that command runs distpeek.
[[noreturn]] void exec_distpeek(const std::vector<std::string>& args, const std::vector<std::string>& front = {});

// Runs distpeek with args (TZ=UTC), capturing standard output and standard error.
run_result run_distpeek(const std::vector<std::string>& args, const std::string& stdin_data = {},
                        const std::vector<std::string>& front = {});

// The report texts distpeek writes around the items when reading a file.
std::string intro_file(const std::string& path, const std::string& filter = "tcp");
std::string summary(int packets, unsigned long paybytes, int pay, unsigned long handbytes,
                    int hand, unsigned long tickbytes, int ticks);
// The lines extended decoding adds to the summary: what the stream reader lost, the
// stream directions forgotten at the bound, the TLS connections it cannot read, and
// the handshakes refused and cut off.
std::string stream_summary(unsigned long gaps = 0, unsigned long lost = 0, unsigned long skipped = 0,
                           unsigned long forgotten = 0, unsigned long tls = 0, unsigned long refused = 0,
                           unsigned long cut_off = 0);

// The whole content of a file (empty when it cannot be read).
std::string slurp(const std::string& path);
