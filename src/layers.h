// The per-packet records and the layers that fill them, from the captured frame down to
// the TCP payload: link (eth.cpp), IP (ip.cpp), TCP (tcp.cpp).
#pragma once

#include <cstdint>
#include <cstring>
#include <pcap/pcap.h>

#include "reader.h"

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
    // (16 bytes compared at once; the defaulted form compares them one by one.)
    bool operator==(const ipaddr_t& o) const { return memcmp(b, o.b, sizeof b) == 0; }
};

// The four-tuple of one direction of a TCP connection. The packet record and the
// stream record both begin with it, so a packet is its own lookup key.
struct flow_t {
    ipaddr_t saddr;
    ipaddr_t daddr;
    uint16_t sport = 0;
    uint16_t dport = 0;
};

// The size on the wire of a distribution message (its length fields included; all its
// fragments for a fragmented one).
struct msg_wire_t {
    uint64_t bytes = 0;
    bool fragmented = false;
};

struct pinfo_t : flow_t {
    uint32_t seq = 0;
    uint8_t tcpflags = 0;
    uint32_t missing = 0;  // bytes of the IP datagram that the capture did not keep
    const uint8_t* p = nullptr;
    struct pcap_pkthdr ph = {};
    msg_wire_t wire;  // of the distribution message being shown, set by its dispatch
};

// Frames of the given link type, down to the TCP payload.
void show_frame(pinfo_t* pkt, int link, const uint8_t* p, int len);

// Dissection layers: each takes the packet record, its header and the bytes from there.
int show_eth(pinfo_t* pkt, const void* p, int len);
int show_ip(pinfo_t* pkt, const void* p, int caplen);
int show_tcp(pinfo_t* pkt, const void* p, int len);

// The link types a capture may have: the type, whether only the extended decoding reads
// it, and the layer that reads its frames.
struct link_type {
    int dlt;
    bool extended_only;
    void (*show)(pinfo_t* pkt, reader frame);
};
// The row of a link type; null for a type not read.
const link_type* find_link_type(int dlt);
