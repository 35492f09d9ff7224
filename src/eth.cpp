// The link layer: Ethernet II frames (and, with extended decoding, VLAN tags, IPv6,
// Linux cooked captures, raw IP and BSD loopback) down to the IP header.
#include <pcap/dlt.h>

#include "distpeek.h"
#include "reader.h"

namespace {

constexpr uint16_t ethertype_ipv4 = 0x0800;
constexpr uint16_t ethertype_ipv6 = 0x86dd;
constexpr uint16_t ethertype_vlan = 0x8100;   // 802.1Q
constexpr uint16_t ethertype_qinq = 0x88a8;   // 802.1ad
constexpr int max_vlan_tags = 2;

// Whether a protocol type leads to IP: IPv4, and IPv6 with extended decoding.
bool ip_type(uint16_t type) { return type == ethertype_ipv4 || (type == ethertype_ipv6 && conf->show_extended); }

// The IP packet of a frame whose protocol type is `type`, when its version agrees.
void show_typed_ip(pinfo_t* pkt, uint16_t type, reader r) {
    uint8_t ver;
    if (!r.peek(0, ver) || (ver >> 4) != (type == ethertype_ipv6 ? 6 : 4)) return;
    show_ip(pkt, r.here(), int(r.left()));
}

// BSD loopback address families, in either byte order: AF_INET is 2 everywhere; AF_INET6
// is 10 on Linux, 24, 28 or 30 on the BSDs and macOS.
bool loopback_ip(const uint8_t* fam) {
    uint8_t v = 0;
    if (fam[1] == 0 && fam[2] == 0 && fam[3] == 0)
        v = fam[0];
    else if (fam[0] == 0 && fam[1] == 0 && fam[2] == 0)
        v = fam[3];
    return v == 2 || v == 10 || v == 24 || v == 28 || v == 30;
}

// The frame of each link type, down to the IP header.
void show_eth_frame(pinfo_t* pkt, reader r) { show_eth(pkt, r.here(), int(r.left())); }

void show_raw_frame(pinfo_t* pkt, reader r) { show_ip(pkt, r.here(), int(r.left())); }

void show_null_frame(pinfo_t* pkt, reader r) {
    // A 4-byte address family in the capturing host's byte order.
    const uint8_t* fam;
    if (!r.bytes(4, fam)) return;
    if (loopback_ip(fam)) show_ip(pkt, r.here(), int(r.left()));
}

// Cooked captures: where the protocol type stands and how long the header is.
template <size_t type_offset, size_t header_len>
void show_cooked_frame(pinfo_t* pkt, reader r) {
    reader t = r;
    uint16_t type;
    if (t.skip(type_offset) && t.be16(type) && ip_type(type) && r.skip(header_len)) show_typed_ip(pkt, type, r);
}

constexpr link_type links[] = {
    {DLT_EN10MB, false, show_eth_frame},
    {DLT_RAW, true, show_raw_frame},  // saved as link type 101, read back as this one
    {DLT_NULL, true, show_null_frame},
    {DLT_LINUX_SLL, true, show_cooked_frame<14, 16>},
    {DLT_LINUX_SLL2, true, show_cooked_frame<0, 20>},
};

}  // namespace

int show_eth(pinfo_t* pkt, const void* p, int len) {
    reader r(p, len < 0 ? 0 : size_t(len));
    uint16_t type;
    if (!r.skip(12) || !r.be16(type)) return 0;
    // VLAN tags sit between the addresses and the real type; only extended decoding looks past them.
    for (int tags = 0; conf->show_extended && tags < max_vlan_tags &&
                       (type == ethertype_vlan || type == ethertype_qinq);
         tags++) {
        if (!r.skip(2) || !r.be16(type)) return 0;
    }
    if (ip_type(type)) show_typed_ip(pkt, type, r);
    return 0;
}

const link_type* find_link_type(int dlt) {
    for (const auto& l : links)
        if (l.dlt == dlt) return &l;
    return nullptr;
}

void show_frame(pinfo_t* pkt, int link, const uint8_t* p, int len) {
    const link_type* l = find_link_type(link);
    if (l && (!l->extended_only || conf->show_extended)) l->show(pkt, reader(p, len < 0 ? 0 : size_t(len)));
}
