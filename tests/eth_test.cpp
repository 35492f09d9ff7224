// Link layers: Ethernet always; VLAN tags, cooked, raw IP and BSD loopback captures
// only with extended decoding.
#include <gtest/gtest.h>

#include "support/capture.h"

namespace {

const endpoint A{ip4(10, 0, 0, 1), 40000};
const endpoint B{ip4(10, 0, 0, 2), 4370};

// The length field counts what follows it: 1 tag byte, 2 for the version, 4 for the flags and 6
// for the node make 13, so the message takes 15 bytes in all.
bytes name_msg() { return be16(13) + str("n") + be16(5) + be32(0x3ffff) + str("a@host"); }

const std::string item =
    "[ 10.0.0.1:40000 > 10.0.0.2:4370 ] 15\n"
    "  MD5 name: ver=5 flags=0x0003ffff node=a@host\n\n";

struct link_case {
    const char* what;
    uint32_t linktype;
    bytes frame;
};

bytes ip_packet() { return ip_tcp(A, B, 1, name_msg()); }
bytes mac() { return {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2}; }

// The same IPv4 packet behind each link header. A VLAN tag puts two bytes of tag data before the
// next type field; the cooked header has its protocol last of 16 bytes, the v2 header first of 20.
// The loopback family, 2, is stored little-endian.
std::vector<link_case> extended_links() {
    return {
        {"802.1Q", 1, mac() + be16(0x8100) + be16(7) + be16(0x0800) + ip_packet()},
        {"802.1ad+802.1Q", 1, mac() + be16(0x88a8) + be16(7) + be16(0x8100) + be16(8) + be16(0x0800) + ip_packet()},
        {"Linux cooked", 113, be16(0) + be16(772) + be16(6) + bytes(8, 0) + be16(0x0800) + ip_packet()},
        {"Linux cooked v2", 276, be16(0x0800) + be16(0) + be32(1) + be16(772) + bytes{0, 6} + bytes(8, 0) + ip_packet()},
        {"raw IP", 101, ip_packet()},
        {"BSD loopback", 0, bytes{2, 0, 0, 0} + ip_packet()},
    };
}

std::string run_on(const link_case& c, bool extended) {
    pcap_builder cap;
    cap.linktype = c.linktype;
    cap.add(c.frame);
    std::string path = cap.write("link.pcap");
    std::vector<std::string> args = {"-n", "-t", "-r", path};
    if (extended) args.insert(args.begin(), "-e");
    auto r = run_distpeek(args);
    // A dropped frame is no error: the exit status is 0 for these too.
    EXPECT_EQ(r.status, 0) << c.what;
    // Whether the capture filter passes a frame depends on its link layer; what is
    // shown and counted after it is what these tests are about.
    std::string out = r.out.substr(intro_file(path).size());
    // Cuts out the whole packet count line; 20 is the length of the searched text with its
    // newline. With no newline before it, the line opens the output and the cut starts at 0.
    size_t at = out.find(" received by filter\n");
    size_t start = out.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    return out.erase(start, at + 20 - start);
}

// The summary's first line is the packet count, which run_on removes from the real output, so it
// is dropped here as well.
std::string counts(unsigned long handbytes, int hand, bool extended = false) {
    std::string s = summary(0, 0, 0, handbytes, hand, 0, 0) + (extended ? stream_summary() : "");
    return s.substr(s.find('\n') + 1);
}

}  // namespace

TEST(LinkLayers, ExtendedDecodingReachesTheTcpPayload) {
    for (const auto& c : extended_links())
        EXPECT_EQ(run_on(c, true), item + counts(15, 1, true)) << c.what;
}

TEST(LinkLayers, ClassicDecodingDropsAllButPlainEthernet) {
    for (const auto& c : extended_links())
        EXPECT_EQ(run_on(c, false), counts(0, 0)) << c.what;
    // The same payload in plain Ethernet is shown without -e, so the zero counts above come from
    // the link headers alone.
    EXPECT_EQ(run_on({"Ethernet", 1, eth_wrap(ip_packet())}, false), item + counts(15, 1));
}

TEST(LinkLayers, TruncatedOrForeignLinkHeadersAreDropped) {
    // Apart from the two cut frames, each carries a whole IPv4 packet, so only the header can
    // cause the drop: a third tag, or a protocol field saying IPv6.
    const std::vector<link_case> bad = {
        {"VLAN tag cut", 1, mac() + be16(0x8100) + be16(7)},
        {"three VLAN tags", 1,
         mac() + be16(0x8100) + be16(1) + be16(0x8100) + be16(2) + be16(0x8100) + be16(3) + be16(0x0800) + ip_packet()},
        {"cooked, IPv6", 113, be16(0) + be16(772) + be16(6) + bytes(8, 0) + be16(0x86dd) + ip_packet()},
        {"cooked, cut", 113, be16(0) + be16(772)},
    };
    for (const auto& c : bad) EXPECT_EQ(run_on(c, true), counts(0, 0, true)) << c.what;
}
