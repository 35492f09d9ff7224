// Writes the captures that the state measurements read (scripts/measure-bounds):
//   gen_captures scan N FILE    one segment on each of N four-tuples, as a port scan sends
//   gen_captures closed N FILE  N connections, each a handshake and one message, then closed
//   gen_captures open N FILE    the same, left open
// The frames come from the test support's builders; records are written as they are
// made, so a large capture costs the generator no memory.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/capture.h"
#include "support/expect.h"

namespace {

FILE* out = nullptr;
uint32_t clock_usec = 0;

void le32(uint32_t v) {
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    fwrite(b, 1, 4, out);
}

void header() {
    le32(0xa1b2c3d4);
    const uint8_t version[4] = {2, 0, 4, 0};
    fwrite(version, 1, 4, out);
    le32(0), le32(0), le32(65535), le32(1);
}

// One record, 10 microseconds after the previous one.
void record(const bytes& frame) {
    clock_usec += 10;
    le32(1000 + clock_usec / 1000000), le32(clock_usec % 1000000);
    le32(uint32_t(frame.size())), le32(uint32_t(frame.size()));
    fwrite(frame.data(), 1, frame.size(), out);
}

void flags_only(const tcp_dir& d, uint32_t seq, uint8_t flags) { record(eth_wrap(ip_tcp(d.src, d.dst, seq, {}, {}, 6, flags))); }

bytes satom(const std::string& s) { return bytes{115, uint8_t(s.size())} + str(s); }
bytes pid(const std::string& node, uint32_t id) { return bytes{103} + satom(node) + be32(id) + be32(0) + bytes{1}; }

// REG_SEND {6, From, '', Name} 7 whose distribution header brings the name into cache slot 0.
bytes small_message(uint32_t id) {
    bytes body = bytes{131, 68, 1, 0x08, 0, 3} + str("rex") + bytes{104, 4, 97, 6} + pid("a@h", id) +
                 bytes{115, 0, 82, 0} + bytes{97, 7};
    return be32(uint32_t(body.size())) + body;
}

// The client end of connection i: 1000 ports on each of many addresses.
endpoint client(long i) { return {ip4(10, 2, 0, 0) + uint32_t(i / 1000), uint16_t(20000 + i % 1000)}; }

void connection(long i, bool close) {
    const endpoint server{ip4(10, 0, 0, 1), 4370};
    tcp_dir a{client(i), server, 1000}, b{server, client(i), 5000};
    flags_only(a, a.seq - 1, 0x02);
    flags_only(b, b.seq - 1, 0x12);
    record(a.segment(hs_name(0x3ffff, "a@h")));
    record(b.segment(hs_status("ok")));
    record(b.segment(hs_challenge(0x3ffff, 7, "b@h")));
    record(a.segment(hs_reply(9, bytes(16, 0xab))));
    record(b.segment(hs_ack(bytes(16, 0xcd))));
    record(a.segment(small_message(uint32_t(i))));
    if (!close) return;
    flags_only(a, a.seq, 0x11);
    flags_only(b, b.seq, 0x11);
    flags_only(a, a.seq + 1, 0x10);
}

// Probe i: 1024 ports on each of many target addresses.
void probe(long i) {
    tcp_dir d{{ip4(10, 9, 9, 9), 40000}, {ip4(10, 1, 0, 0) + uint32_t(i >> 10), uint16_t(1 + (i & 1023))}, 77};
    record(d.segment(str("PROBE\r\n")));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: gen_captures scan|closed|open N FILE\n");
        return 1;
    }
    long n = strtol(argv[2], nullptr, 10);
    out = fopen(argv[3], "wb");
    if (!out || n <= 0) {
        fprintf(stderr, "gen_captures: bad count or file\n");
        return 1;
    }
    header();
    for (long i = 0; i < n; i++) {
        if (!strcmp(argv[1], "scan"))
            probe(i);
        else
            connection(i, !strcmp(argv[1], "closed"));
    }
    return fclose(out) == 0 ? 0 : 1;
}
