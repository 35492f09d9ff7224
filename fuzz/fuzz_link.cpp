// libFuzzer target: arbitrary bytes as whole captured frames of one link type, through
// the link, IP and TCP layers into the stream reader and the display.
//
// Input format:
//   byte 0        switches: bit 0 payloads (-p), bit 1 handshakes, bit 2 ticks,
//                 bit 3 extended decoding (-e), bit 4 JSON Lines (-j, with -e only),
//                 bit 5 statistics (-S)
//   byte 1        the link type: its value modulo the number of types below
//   then frames, each
//     2 bytes     big-endian length (cut to what is left)
//     n bytes     the captured frame
// The end of each input ends the run, as the end of a file does; the tables are then
// emptied, so every input starts from fresh streams and nodes.
#include <pcap/dlt.h>

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "common.h"

namespace {

constexpr int links[] = {DLT_EN10MB, DLT_LINUX_SLL, DLT_LINUX_SLL2, DLT_RAW, DLT_NULL};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_setup_once();
    if (size < 2) return 0;
    fuzz_switches(data[0], true);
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
    fuzz_end_run();
    return 0;
}
