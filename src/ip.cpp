// The IP layer: IPv4 (version, header length, total length and protocol) and, with
// extended decoding, IPv6 (payload length and the chain of extension headers).
#include "distpeek.h"
#include "reader.h"

namespace {

constexpr uint8_t proto_tcp = 6;

// IPv6 extension headers that may stand before TCP.
constexpr uint8_t ext_hop_by_hop = 0;
constexpr uint8_t ext_routing = 43;
constexpr uint8_t ext_fragment = 44;
constexpr uint8_t ext_dest_options = 60;
constexpr int max_ext_headers = 8;

bool read_addr(reader& r, ipaddr_t& a) {
    const uint8_t* b;
    if (!r.bytes(16, b)) return false;
    for (int i = 0; i < 16; i++) a.b[i] = b[i];
    return true;
}

int show_ip6(pinfo_t* pkt, const void* p, int caplen) {
    reader r(p, caplen < 0 ? 0 : size_t(caplen));
    uint16_t paylen;
    uint8_t next;
    ipaddr_t src, dst;
    if (!r.skip(4) || !r.be16(paylen) || !r.u8(next) || !r.skip(1) || !read_addr(r, src) || !read_addr(r, dst))
        return 0;
    // The datagram ends at its payload length (a jumbogram's is 0: as far as captured).
    size_t total = paylen ? size_t(paylen) + 40 : r.len;
    size_t captured = r.len;
    if (total < r.len) r.len = total;
    for (int n = 0; next != proto_tcp; n++) {
        uint8_t hdrlen;
        if (n == max_ext_headers || !r.peek(1, hdrlen)) return 0;
        if (next == ext_fragment) {
            // Only a first fragment holds the TCP header; the rest are not reassembled.
            uint16_t offset;
            if (!r.u8(next) || !r.skip(1) || !r.be16(offset) || (offset >> 3) != 0 || !r.skip(4)) return 0;
        } else if (next == ext_hop_by_hop || next == ext_routing || next == ext_dest_options) {
            if (!r.u8(next) || !r.skip(size_t(hdrlen) * 8 + 7)) return 0;
        } else {
            return 0;
        }
    }
    pkt->saddr = src;
    pkt->daddr = dst;
    pkt->missing = total > captured ? uint32_t(total - captured) : 0;
    show_tcp(pkt, r.here(), int(r.left()));
    return 0;
}

}  // namespace

int show_ip(pinfo_t* pkt, const void* p, int caplen) {
    reader r(p, caplen < 0 ? 0 : size_t(caplen));
    uint8_t verlen, proto;
    uint16_t total;
    uint32_t saddr, daddr;
    if (!r.peek(0, verlen)) return 0;
    if ((verlen >> 4) == 6) return conf->show_extended ? show_ip6(pkt, p, caplen) : 0;
    if ((verlen >> 4) != 4) return 0;
    size_t iplen = size_t(verlen & 0x0f) * 4;
    if (!r.skip(2) || !r.be16(total) || !r.skip(5) || !r.u8(proto) || !r.skip(2) || !r.be32(saddr) ||
        !r.be32(daddr) || proto != proto_tcp)
        return 0;
    pkt->saddr = saddr;
    pkt->daddr = daddr;
    // The datagram ends at its total length: padding after it is not TCP data.
    size_t len = total < r.len ? total : r.len;
    if (iplen > len) return 0;
    pkt->missing = total > r.len ? uint32_t(total - r.len) : 0;
    show_tcp(pkt, r.p + iplen, int(len - iplen));
    return 0;
}
