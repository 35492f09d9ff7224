// IPv6 with extended decoding: every link type, the extension headers that may stand
// before TCP, addresses in brackets on the header line; without extended decoding the
// frames are dropped as before.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/capture.h"
#include "support/tables.h"

namespace {

bytes addr6(std::initializer_list<uint16_t> groups) {  // eight groups
    bytes b;
    for (uint16_t g : groups) b = b + be16(g);
    return b;
}
const bytes LOOP = addr6({0, 0, 0, 0, 0, 0, 0, 1});                          // ::1
const bytes DOC = addr6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 0x2a});               // 2001:db8::1:0:0:2a

bytes name_msg() { return be16(13) + str("n") + be16(5) + be32(0x3ffff) + str("a@host"); }
const std::string NAME_LINE = "  MD5 name: ver=5 flags=0x0003ffff node=a@host\n\n";

bytes tcp(uint16_t sport, uint16_t dport, const bytes& payload) {
    return be16(sport) + be16(dport) + be32(1) + be32(0) + bytes{0x50, 0x18} + be16(65535) + be16(0) + be16(0) +
           payload;
}
// An IPv6 packet: the extension headers (each with its next-header byte still to be
// filled: the chain is built from `next` on) and the TCP segment.
bytes ip6(const bytes& src, const bytes& dst, const std::vector<std::pair<uint8_t, bytes>>& ext, const bytes& seg) {
    bytes rest = seg;
    uint8_t next = 6;
    for (auto it = ext.rbegin(); it != ext.rend(); ++it) {
        bytes h = it->second;
        h[0] = next;
        rest = h + rest;
        next = it->first;
    }
    return bytes{0x60, 0, 0, 0} + be16(uint32_t(rest.size())) + bytes{next, 64} + src + dst + rest;
}
bytes options(uint8_t units) { return bytes{0, units} + bytes(6 + 8 * size_t(units), 0); }  // hop-by-hop or dest
bytes fragment(uint16_t offset, bool more) {
    return bytes{0, 0} + be16(uint32_t(offset << 3 | (more ? 1 : 0))) + be32(7);
}

std::string report(uint32_t linktype, const bytes& frame, bool extended) {
    pcap_builder cap;
    cap.linktype = linktype;
    cap.add(frame);
    std::string path = cap.write("ip6.pcap");
    std::vector<std::string> args = {"-n", "-t", "-r", path};
    if (extended) args.insert(args.begin(), "-e");
    auto r = run_distpeek(args);
    EXPECT_EQ(r.status, 0) << r.err;
    // The items: what stands between the intro and the summary.
    std::string out = r.out.substr(std::min(r.out.size(), intro_file(path).size()));
    size_t end = out.find(" received by filter\n");
    end = end == std::string::npos ? out.size() : out.rfind('\n', end);
    return end == std::string::npos ? "" : out.substr(0, end + 1);
}

std::string shown(const std::string& src, const std::string& dst) {
    return "[ " + src + " > " + dst + " ] 15\n" + NAME_LINE;
}

}  // namespace

TEST(Ipv6, EveryLinkTypeReachesTheTcpPayload) {
    const bytes pkt = ip6(LOOP, DOC, {}, tcp(47012, 51234, name_msg()));
    const bytes mac = {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2};
    struct link_case {
        const char* what;
        uint32_t linktype;
        bytes frame;
    };
    const link_case cases[] = {
        {"Ethernet", 1, mac + be16(0x86dd) + pkt},
        {"802.1Q", 1, mac + be16(0x8100) + be16(7) + be16(0x86dd) + pkt},
        {"Linux cooked", 113, be16(0) + be16(772) + be16(6) + bytes(8, 0) + be16(0x86dd) + pkt},
        {"Linux cooked v2", 276, be16(0x86dd) + be16(0) + be32(1) + be16(772) + bytes{0, 6} + bytes(8, 0) + pkt},
        {"raw IP", 101, pkt},
        // (The capture library's filter knows the BSD values of the family.)
        {"loopback, family 24", 0, bytes{24, 0, 0, 0} + pkt},
        {"loopback, family 28", 0, bytes{28, 0, 0, 0} + pkt},
        {"loopback, family 30", 0, bytes{30, 0, 0, 0} + pkt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(report(c.linktype, c.frame, true), shown("[::1]:47012", "[2001:db8::1:0:0:2a]:51234"));
        // The classic decoding knows no IPv6.
        EXPECT_EQ(report(c.linktype, c.frame, false).find("MD5"), std::string::npos);
    }
}

// The capture library's "tcp" does not look past most extension headers, so these
// frames go to the link layer directly.
class Ipv6Headers : public TablesFixture {};

TEST_F(Ipv6Headers, ExtensionHeadersArePassedOverAndLaterFragmentsDropped) {
    conf->show_extended = 1;
    struct ext_case {
        const char* what;
        std::vector<std::pair<uint8_t, bytes>> ext;
        bool shown;
    };
    const ext_case cases[] = {
        {"hop-by-hop", {{0, options(0)}}, true},
        {"hop-by-hop, routing, destination options", {{0, options(1)}, {43, options(0)}, {60, options(2)}}, true},
        {"a first fragment", {{44, fragment(0, true)}}, true},
        {"a later fragment", {{44, fragment(3, false)}}, false},
        {"an unknown header", {{59, options(0)}}, false},
        {"nine headers", std::vector<std::pair<uint8_t, bytes>>(9, {60, options(0)}), false},
    };
    uint16_t port = 47012;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A connection of its own each time.
        bytes frame = bytes{2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2} + be16(0x86dd) +
                      ip6(LOOP, LOOP, c.ext, tcp(port, 51234, name_msg()));
        pinfo_t pkt;
        pkt.ph.caplen = pkt.ph.len = uint32_t(frame.size());
        show_frame(&pkt, 1, frame.data(), int(frame.size()));
        std::string expected = c.shown ? "[ [::1]:" + std::to_string(port) + " > [::1]:51234 ] 15\n" + NAME_LINE : "";
        EXPECT_EQ(take_output(), expected);
        port++;
    }
}

TEST(Ipv6, CutHeadersAndMismatchedTypesShowNothing) {
    const bytes mac = {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2};
    // Headers cut by the capture: nothing is shown and nothing is read past the frame.
    bytes whole = mac + be16(0x86dd) + ip6(LOOP, LOOP, {{0, options(1)}}, tcp(1, 2, name_msg()));
    for (size_t n : {14, 20, 40, 54, 60, 70, 80}) {
        std::string cut = report(1, bytes(whole.begin(), whole.begin() + long(n)), true);
        EXPECT_EQ(cut.find("MD5"), std::string::npos) << n;
    }
    // An IPv4 packet behind the IPv6 type, or the other way round, is no packet.
    bytes v4 = ip_tcp({ip4(10, 0, 0, 1), 1}, {ip4(10, 0, 0, 2), 2}, 1, name_msg());
    EXPECT_EQ(report(1, mac + be16(0x86dd) + v4, true).find("MD5"), std::string::npos);
    EXPECT_EQ(report(1, mac + be16(0x0800) + ip6(LOOP, LOOP, {}, tcp(1, 2, name_msg())), true).find("MD5"),
              std::string::npos);
}
