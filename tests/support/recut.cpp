/*
 * Reads the TCP segments of a saved Ethernet capture, joins those that continue each other into
 * runs, and writes each run out again cut at random points. The segments are walked once in file
 * order. A run ends at a control segment, a change of direction or a sequence number that does not
 * continue it, and the last run is flushed after the loop. All random draws come from one
 * generator seeded by the plan, so cuts and swaps repeat for the same input and plan.
 */
#include "support/recut.h"

#include <pcap/pcap.h>

#include <algorithm>
#include <random>
#include <vector>

#include "support/capture.h"

namespace {

struct tcp_seg {
    uint32_t sec, usec;
    endpoint src, dst;
    uint32_t seq;
    uint8_t flags;
    bytes payload;
};

bool same_dir(const tcp_seg& a, const tcp_seg& b) {
    return a.src.addr == b.src.addr && a.src.port == b.src.port && a.dst.addr == b.dst.addr &&
           a.dst.port == b.dst.port;
}

uint32_t get32(const u_char* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t get16(const u_char* p) { return uint16_t(p[0] << 8 | p[1]); }

// The IPv4 TCP segments of an Ethernet capture (the test's own trusted input).
bool read_segments(const std::string& path, std::vector<tcp_seg>& out) {
    char err[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline(path.c_str(), err);
    if (!p) return false;
    if (pcap_datalink(p) != DLT_EN10MB) {
        pcap_close(p);
        return false;
    }
    struct pcap_pkthdr* h;
    const u_char* d;
    while (pcap_next_ex(p, &h, &d) == 1) {
        size_t n = h->caplen;
        if (n < 14 + 20 || get16(d + 12) != 0x0800) continue;
        const u_char* ip = d + 14;
        size_t ihl = size_t(ip[0] & 15) * 4, total = get16(ip + 2);
        // The payload is bounded by the IP total length, not the captured length, so Ethernet
        // padding behind a short packet never counts as data. Packets the capture cut short are
        // dropped.
        if (ip[9] != 6 || 14 + total > n || total < ihl + 20) continue;
        const u_char* tcp = ip + ihl;
        size_t off = size_t(tcp[12] >> 4) * 4;
        if (ihl + off > total) continue;
        tcp_seg s;
        s.sec = uint32_t(h->ts.tv_sec);
        s.usec = uint32_t(h->ts.tv_usec);
        s.src = {get32(ip + 12), get16(tcp)};
        s.dst = {get32(ip + 16), get16(tcp + 2)};
        s.seq = get32(tcp + 4);
        s.flags = tcp[13];
        s.payload.assign(tcp + off, ip + total);
        out.push_back(std::move(s));
    }
    pcap_close(p);
    return true;
}

}  // namespace

std::string recut_capture(const std::string& in, const std::string& name, const recut_plan& plan) {
    std::vector<tcp_seg> segs;
    if (!read_segments(in, segs)) return {};
    std::mt19937 rng(plan.seed);
    // Needs min_seg of at least 1, so that each cut advances, and no larger than max_seg.
    std::uniform_int_distribution<size_t> size(plan.min_seg, plan.max_seg);
    pcap_builder cap;
    auto add = [&](const tcp_seg& s) {
        cap.add_at(s.sec, s.usec, eth_wrap(ip_tcp(s.src, s.dst, s.seq, s.payload, {}, 6, s.flags)));
    };
    std::vector<tcp_seg> run;  // data segments of one direction, one after the other
    auto flush = [&] {
        if (run.empty()) return;
        bytes all;
        std::vector<size_t> ends;  // where each original segment ended in `all`
        for (const auto& s : run) {
            all = all + s.payload;
            ends.push_back(all.size());
        }
        std::vector<tcp_seg> out;
        // With originals of 10 and 5 bytes, ends is {10, 15}; a piece of 4 bytes at 8 ends at 12,
        // so k moves to 1 and the piece takes the second segment's time. The last piece may be
        // shorter than min_seg.
        for (size_t at = 0, k = 0; at < all.size();) {
            size_t n = std::min(size(rng), all.size() - at);
            while (ends[k] < at + n) k++;  // stamped with the original holding its last byte
            tcp_seg s = run[k];
            s.seq = run.front().seq + uint32_t(at);
            s.flags = 0x18;
            s.payload.assign(all.begin() + std::ptrdiff_t(at), all.begin() + std::ptrdiff_t(at + n));
            out.push_back(std::move(s));
            at += n;
        }
        if (plan.swap)
            for (size_t i = 0; i + 1 < out.size(); i++)
                if (rng() % 2) {
                    // Only bytes and sequence number trade places; the times stay, so they still
                    // run in order.
                    std::swap(out[i].payload, out[i + 1].payload);
                    std::swap(out[i].seq, out[i + 1].seq);
                    // Steps over the pair just swapped, so no piece moves more than one place.
                    i++;
                }
        for (const auto& s : out) add(s);
        run.clear();
    };
    for (const auto& s : segs) {
        bool control = s.flags & 0x07;  // FIN, SYN or RST
        if (!control && s.payload.empty()) continue;
        // The sum wraps at 32 bits as TCP sequence numbers do. A retransmission or a gap fails
        // this test and starts a new run.
        bool follows = !run.empty() && same_dir(run.back(), s) &&
                       s.seq == run.back().seq + uint32_t(run.back().payload.size());
        if (control || !follows) flush();
        if (control) {
            add(s);
        } else {
            run.push_back(s);
        }
    }
    flush();
    return cap.write(name);
}
