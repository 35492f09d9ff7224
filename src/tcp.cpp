// The TCP layer: ports, sequence number, data offset and flags, then the payload.
#include "distpeek.h"
#include "framing.h"
#include "reader.h"

int show_tcp(pinfo_t* pkt, const void* p, int len) {
    reader r(p, len < 0 ? 0 : size_t(len));
    uint16_t sport, dport;
    uint32_t seq;
    uint8_t off, flags = 0;
    if (!r.be16(sport) || !r.be16(dport) || !r.be32(seq) || !r.skip(4) || !r.u8(off)) return 0;
    if (!r.u8(flags)) flags = 0;
    size_t tcplen = size_t(off >> 4) * 4;
    if (r.len < tcplen) return 0;
    pkt->sport = sport;
    pkt->dport = dport;
    pkt->seq = seq;
    pkt->tcpflags = flags;
    show_segment(pkt, r.p + tcplen, r.len - tcplen, pkt->missing);
    return 0;
}
