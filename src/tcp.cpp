// The TCP layer: ports, sequence number and data offset, then the payload.
#include "distpeek.h"
#include "erlang.h"
#include "utils.h"

int show_tcp(pinfo_t* pkt, const void* p, int len) {
    reader r(p, len < 0 ? 0 : size_t(len));
    uint16_t sport, dport;
    uint32_t seq;
    uint8_t off;
    if (!r.be16(sport) || !r.be16(dport) || !r.be32(seq) || !r.skip(4) || !r.u8(off)) return 0;
    size_t tcplen = size_t(off >> 4) * 4;
    if (r.len <= tcplen) return 0;
    pkt->sport = sport;
    pkt->dport = dport;
    pkt->seq = seq;
    show_erlang(pkt, r.p + tcplen, int(r.len - tcplen));
    return 0;
}
