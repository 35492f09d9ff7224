// libFuzzer target: arbitrary bytes as the payloads of one TCP connection, through the
// whole recognition and display path (classification, reassembly, handshakes, control
// messages and terms).
//
// Input format:
//   byte 0        switches: bit 0 payloads (-p), bit 1 handshakes, bit 2 ticks,
//                 bit 3 extended decoding (-e; ignored when the environment sets
//                 DISTPEEK_FUZZ_CLASSIC, to fuzz the classic decoding alone),
//                 bit 4 JSON Lines (-j, with extended decoding only)
//                 bit 5 statistics (-S)
//   then segments, each
//     2 bytes     big-endian header: bit 15 the direction (0: a -> b, 1: b -> a),
//                 bit 14 a gap of one byte before the segment (its sequence number
//                 skips ahead), bit 13 a control byte follows, bits 0-12 the payload
//                 length (cut to what is left)
//     1 byte      when bit 13 is set: bits 0-2 the TCP flags FIN, SYN and RST, bits
//                 3-7 times 8 the bytes the sequence number steps back before the
//                 segment (a retransmission overlapping what came before)
//     n bytes     the TCP payload
// Sequence numbers are consecutive per direction (but for the gaps and steps back).
// The end of each input ends the run, as the end of a file does; the tables are then
// emptied, so every input starts from fresh streams and nodes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_setup_once();
    static const bool classic_only = getenv("DISTPEEK_FUZZ_CLASSIC") != nullptr;
    if (size < 1) return 0;
    fuzz_switches(data[0], !classic_only);

    pinfo_t dir[2];
    dir[0].saddr = 0x0a000001, dir[0].sport = 40000, dir[0].daddr = 0x0a000002, dir[0].dport = 4370;
    dir[1].saddr = 0x0a000002, dir[1].sport = 4370, dir[1].daddr = 0x0a000001, dir[1].dport = 40000;
    dir[0].seq = 1000;
    dir[1].seq = 0xfffff000u;  // wraps past 2^32 within a long input

    size_t pos = 1;
    while (pos + 2 <= size) {
        unsigned h = (unsigned(data[pos]) << 8) | data[pos + 1];
        pos += 2;
        uint8_t control = 0;
        if ((h & 0x2000) && pos < size) control = data[pos++];
        size_t n = h & 0x1fff;
        if (n > size - pos) n = size - pos;
        pinfo_t& p = dir[h >> 15];
        if (h & 0x4000) p.seq += 1;
        p.seq -= uint32_t(control >> 3) * 8;
        p.tcpflags = control & 0x07;
        show_segment(&p, data + pos, n, 0);
        p.seq += uint32_t(n) + ((control & (tcp_syn | tcp_fin)) ? 1 : 0);  // SYN and FIN take a number
        pos += n;
    }
    fuzz_end_run();
    return 0;
}
