// The configuration record, the per-packet record, the counters and the capture run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <pcap/pcap.h>

// An IP address: 16 bytes in network order, an IPv4 address as ::ffff:a.b.c.d. Made
// from an IPv4 address in host byte order as well.
struct ipaddr_t {
    uint8_t b[16] = {};

    ipaddr_t() = default;
    ipaddr_t(uint32_t v4) {  // NOLINT: an IPv4 address stands for itself
        b[10] = b[11] = 0xff;
        for (int i = 0; i < 4; i++) b[12 + i] = uint8_t(v4 >> (24 - 8 * i));
    }
    bool is_v4() const {
        for (int i = 0; i < 10; i++)
            if (b[i]) return false;
        return b[10] == 0xff && b[11] == 0xff;
    }
    uint32_t v4() const {
        return uint32_t(b[12]) << 24 | uint32_t(b[13]) << 16 | uint32_t(b[14]) << 8 | b[15];
    }
    bool operator==(const ipaddr_t&) const = default;
};

// The four-tuple of one direction of a TCP connection. The packet record and the
// stream record both begin with it, so a packet is its own lookup key.
struct flow_t {
    ipaddr_t saddr;
    ipaddr_t daddr;
    uint16_t sport = 0;
    uint16_t dport = 0;
};

struct config_t {
    pcap_t* pcap = nullptr;
    const char* filter = nullptr;
    char device[64] = {};
    int mtu = 0;
    int show_timestamps = 0;
    int show_handshakes = 0;
    int show_payload = 0;
    int show_ticks = 0;
    int show_numeric = 0;
    int show_extended = 0;     // -e: decode the protocol as current releases speak it
    int count = 0;
    const char* file = nullptr;  // -r: read a saved capture instead of the interface
};

struct pinfo_t : flow_t {
    uint32_t seq = 0;
    uint8_t tcpflags = 0;
    uint32_t missing = 0;  // bytes of the IP datagram that the capture did not keep
    const uint8_t* p = nullptr;
    struct pcap_pkthdr ph = {};
};

extern config_t c;
extern config_t* conf;
extern const char* version;
extern const char* build_date;
extern char ebuf[PCAP_ERRBUF_SIZE];
extern volatile int done;

extern int paycount, handcount, tickcount;
extern unsigned long paybytes, handbytes, tickbytes;
// Segments, messages, atoms and records dropped because memory could not be had; any
// makes the run fail.
extern unsigned long memory_drops;

void init_defaults(config_t* cfg);
// The usage text, on standard error unless told otherwise; exits with exitcode.
[[noreturn]] void usage(int exitcode, FILE* to = stderr);
void parse_args(int argc, char** argv);
int distpeek();
// Reads and shows packets until the end, a stop or the count; -1 on a read error, whose
// text the library keeps.
[[nodiscard]] int loop_pcap(int link);
void cancel(int signo);
void show_intro();
void show_summary();
// Frames of the given link type, down to the TCP payload.
void show_frame(pinfo_t* pkt, int link, const uint8_t* p, int len);
// The whole program: what main runs.
int distpeek_main(int argc, char** argv);

// Dissection layers: each takes the packet record, its header and the bytes from there.
int show_eth(pinfo_t* pkt, const void* p, int len);
int show_ip(pinfo_t* pkt, const void* p, int caplen);
int show_tcp(pinfo_t* pkt, const void* p, int len);
