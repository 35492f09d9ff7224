// With extended decoding the filter matches frames inside one or two VLAN tags; the
// user's expression is compiled once. The yardstick is the expression repeated once per
// tag depth, each copy behind its "vlan", run by the library on the same frames.
#include <gtest/gtest.h>

#include <pcap/pcap.h>

#include <string>
#include <vector>

#include "support/capture.h"
#include "support/expect.h"

namespace {

const endpoint server{ip4(10, 0, 0, 2), 4370};

struct tagged_frame {
    const char* what;
    std::vector<uint16_t> tags;  // tag protocol identifiers, outermost first
    uint16_t client_port;        // tells the items apart
    uint16_t server_port;
    bool shown;                  // distpeek reads into it when the filter passes it
};

const tagged_frame frames[] = {
    {"untagged", {}, 40001, 4370, true},
    {"untagged, other port", {}, 40002, 22, true},
    {"802.1Q", {0x8100}, 40003, 4370, true},
    {"802.1Q, other port", {0x8100}, 40004, 22, true},
    {"802.1ad then 802.1Q", {0x88a8, 0x8100}, 40005, 4370, true},
    {"802.1Q twice, other port", {0x8100, 0x8100}, 40006, 22, true},
    {"three tags", {0x8100, 0x8100, 0x8100}, 40007, 4370, false},
    {"old QinQ type", {0x9100}, 40008, 4370, false},
};

bytes frame_of(const tagged_frame& f) {
    bytes tags;
    for (size_t i = 0; i < f.tags.size(); i++)
        tags = tags + be16(uint32_t(5 + i)) + be16(i + 1 < f.tags.size() ? f.tags[i + 1] : 0x0800);
    bytes l3 = ip_tcp({ip4(10, 0, 0, 1), f.client_port}, {server.addr, f.server_port}, 1, tick());
    return f.tags.empty() ? eth_wrap(l3) : eth_wrap(tags + l3, f.tags[0]);
}

// Whether the expression repeated per tag depth passes the frame.
bool repeated_filter_passes(const std::string& text, const bytes& frame) {
    const std::string rep = "(" + text + ") or (vlan and ((" + text + ") or (vlan and (" + text + "))))";
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
    struct bpf_program prog;
    EXPECT_EQ(pcap_compile(dead, &prog, rep.c_str(), 1, PCAP_NETMASK_UNKNOWN), 0) << pcap_geterr(dead);
    struct pcap_pkthdr h = {};
    h.caplen = h.len = uint32_t(frame.size());
    bool pass = pcap_offline_filter(&prog, &h, frame.data()) != 0;
    pcap_freecode(&prog);
    pcap_close(dead);
    return pass;
}

TEST(VlanFilter, SameMatchesAsTheExpressionRepeatedPerTagDepth) {
    const std::vector<std::vector<std::string>> filters = {
        {}, {"port", "4370"}, {"not", "port", "4370"}, {"src", "host", "10.0.0.1", "and", "dst", "port", "22"},
        {"tcp[13]", "&", "8", "!=", "0"},
    };
    pcap_builder cap;
    for (const auto& f : frames) cap.add(frame_of(f));
    std::string path = cap.write("vlan.pcap");
    for (const auto& words : filters) {
        std::string text = "tcp";
        if (!words.empty()) {
            text += " and (";
            for (size_t i = 0; i < words.size(); i++) text += (i ? " " : "") + words[i];
            text += ")";
        }
        SCOPED_TRACE(text);
        std::string items;
        int passed = 0, ticks = 0;
        for (const auto& f : frames) {
            if (!repeated_filter_passes(text, frame_of(f))) continue;
            passed++;
            if (!f.shown) continue;
            ticks++;
            items += "[ 10.0.0.1:" + std::to_string(f.client_port) + " > 10.0.0.2:" + std::to_string(f.server_port) +
                     " ] 4\n  TICK\n\n";
        }
        std::vector<std::string> args = {"-e", "-n", "-t", "-k", "-r", path};
        args.insert(args.end(), words.begin(), words.end());
        auto r = run_distpeek(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out,
                  intro_file(path, text) + items + summary(passed, 0, 0, 0, 0, 4ul * ticks, ticks) + stream_summary());
    }
}

}  // namespace
