// libFuzzer target: arbitrary bytes as whole captured frames of one link type, through
// the link, IP and TCP layers into the stream reader and the display.
//
// Input format:
//   byte 0        switches: bit 0 payloads (-p), bit 1 handshakes, bit 2 ticks,
//                 bit 3 extended decoding (-e)
//   byte 1        the link type: its value modulo the number of types below
//   then frames, each
//     2 bytes     big-endian length (cut to what is left)
//     n bytes     the captured frame
// The end of each input ends the run, as the end of a file does; the tables are then
// emptied, so every input starts from fresh streams and nodes.
#include <fcntl.h>
#include <pcap/dlt.h>

#include <cstddef>
#include <cstdint>

#include "distpeek.h"
#include "erlang.h"
#include "framing.h"
#include "nodes.h"
#include "output.h"
#include "streams.h"

namespace {

constexpr int links[] = {DLT_EN10MB, DLT_LINUX_SLL, DLT_LINUX_SLL2, DLT_RAW, DLT_NULL};

void setup_once() {
    static bool ready = false;
    if (ready) return;
    ready = true;
    init_defaults(conf);
    conf->show_numeric = 1;  // no name resolution
    conf->show_timestamps = 0;
    out_open(open("/dev/null", O_WRONLY));
    streams_init();
    nodes_init();
    hosts_init();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    setup_once();
    if (size < 2) return 0;
    uint8_t sw = data[0];
    conf->show_payload = sw & 1;
    conf->show_handshakes = (sw >> 1) & 1;
    conf->show_ticks = (sw >> 2) & 1;
    conf->show_extended = (sw >> 3) & 1;
    int link = links[data[1] % std::size(links)];
    size_t pos = 2;
    uint32_t sec = 1000;
    while (pos + 2 <= size) {
        size_t n = (size_t(data[pos]) << 8) | data[pos + 1];
        pos += 2;
        if (n > size - pos) n = size - pos;
        pinfo_t pkt;
        pkt.ph.ts.tv_sec = sec++;
        pkt.ph.caplen = pkt.ph.len = uint32_t(n);
        pkt.p = data + pos;
        show_frame(&pkt, link, data + pos, int(n));
        pos += n;
    }
    if (conf->show_extended) end_streams();
    out_flush();
    streams_cleanup();
    nodes_cleanup();
    stream = nullptr;
    return 0;
}
