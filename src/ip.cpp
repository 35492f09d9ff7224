// The IPv4 layer: version, header length, total length and protocol.
#include "distpeek.h"
#include "utils.h"

int show_ip(pinfo_t* pkt, const void* p, int caplen) {
    reader r(p, caplen < 0 ? 0 : size_t(caplen));
    uint8_t verlen, proto;
    uint16_t total;
    if (!r.peek(0, verlen) || (verlen >> 4) != 4) return 0;
    size_t iplen = size_t(verlen & 0x0f) * 4;
    if (!r.skip(2) || !r.be16(total) || !r.skip(5) || !r.u8(proto) || !r.skip(2) ||
        !r.be32(pkt->saddr) || !r.be32(pkt->daddr)) {
        pkt->saddr = pkt->daddr = 0;
        return 0;
    }
    if (proto != 6) {
        pkt->saddr = pkt->daddr = 0;
        return 0;
    }
    // The datagram ends at its total length: padding after it is not TCP data.
    size_t len = total < r.len ? total : r.len;
    if (iplen > len) return 0;
    pkt->missing = total > r.len ? uint32_t(total - r.len) : 0;
    show_tcp(pkt, r.p + iplen, int(len - iplen));
    return 0;
}
