// End to end: captures written from bytes, read back by the real binary, and the whole
// report compared.
#include <gtest/gtest.h>

#include <pcap/pcap.h>

#include <fstream>
#include <string>

#include "support/capture.h"
#include "support/expect.h"

namespace {

// Every capture here is built from these two endpoints, apart from the filter test's third one. A
// and B below are their printed forms, written out by hand, so an address or port changed here
// must be changed there too.
const endpoint ea{ip4(10, 0, 0, 1), 40000};
const endpoint eb{ip4(10, 0, 0, 2), 4370};
const std::string A = "10.0.0.1:40000";
const std::string B = "10.0.0.2:4370";

std::string named(const std::string& ep, const std::string& node) { return ep + " (" + node + ")"; }
// len is the length the tool prints, which is not one fixed measure. A handshake counts from its
// two length bytes, so status ok is 2 + 1 + 2 = 5. A distribution message leaves out its first 5
// bytes, so 104 on the wire prints as 99.
std::string hdr(const std::string& src, const std::string& dst, int len) {
    return "[ " + src + " > " + dst + " ] " + std::to_string(len) + "\n";
}
std::string tick_item(const std::string& src, const std::string& dst) { return hdr(src, dst, 4) + "  TICK\n\n"; }

// The bytes run from a0 to af, and digest_text is their hex form. The two must stay in step, since
// the reply and ack lines are compared with that text.
bytes digest() {
    bytes d;
    for (int i = 0; i < 16; i++) d.push_back(uint8_t(0xa0 + i));
    return d;
}
const char* digest_text = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";

// Filler that no framing test accepts.
bytes filler(size_t n, char first = '0') {
    bytes b;
    // first sets the digit the run starts from and the digits wrap after 9, so filler(6, '5') is
    // 567890. A different start gives messages that can be told apart in the report.
    for (size_t i = 0; i < n; i++) b.push_back(uint8_t('0' + (first - '0' + int(i)) % 10));
    return b;
}

// A message of N = 100: 104 bytes on the wire, a body of 99.
bytes msg100() { return dist_msg(filler(97)); }
// The caller must keep from + n within b.size(), as the iterators are not checked. Slices that
// should rebuild a message must meet exactly, such as 0..40, 40..80 and 80..104 of msg100.
bytes slice(const bytes& b, size_t from, size_t n) { return bytes(b.begin() + long(from), b.begin() + long(from + n)); }

struct Run {
    std::string path;
    run_result r;
};

// args is taken by value because the file option is appended to it. The filter words go last,
// after all options. The path is kept in the result because the expected intro and error texts
// contain it.
Run run(const pcap_builder& cap, const std::string& name, std::vector<std::string> args,
        const std::vector<std::string>& filter = {}) {
    Run x;
    x.path = cap.write(name);
    args.push_back("-r");
    args.push_back(x.path);
    args.insert(args.end(), filter.begin(), filter.end());
    x.r = run_distpeek(args);
    return x;
}

// A macro rather than a function, so a failure is reported at the line of the test. The three
// checks are not fatal, so a wrong status still shows the output. The intro is built from the path
// alone, so runs with filter words need their own comparison.
#define EXPECT_REPORT(x, items, summ)                  \
    do {                                               \
        EXPECT_EQ((x).r.status, 0);                    \
        EXPECT_EQ((x).r.err, "");                      \
        EXPECT_EQ((x).r.out, intro_file((x).path) + (items) + (summ)); \
    } while (0)

// The five handshake messages of a connection from a to b, then a tick each way.
pcap_builder full_handshake() {
    // Each direction numbers its own bytes, so the two starting values are unrelated. segment()
    // moves the sequence number on, so the calls must be made in the order the data is sent.
    tcp_dir a{ea, eb, 1000}, b{eb, ea, 7000};
    pcap_builder cap;
    cap.add(a.segment(hs_name(0x000d07fc, "a@alpha")));
    cap.add(b.segment(hs_status("ok")));
    cap.add(b.segment(hs_challenge(0x000d07fc, 0x01020304, "b@beta")));
    cap.add(a.segment(hs_reply(0xdeadbeef, digest())));
    cap.add(b.segment(hs_ack(digest())));
    cap.add(a.segment(tick()));
    cap.add(b.segment(tick()));
    return cap;
}

TEST(EndToEndHandshake, AllFormsShownAndNamesLearntForBothDirections) {
    auto x = run(full_handshake(), "handshake.pcap", {"-n", "-t", "-k"});
    std::string an = named(A, "a@alpha"), bn = named(B, "b@beta");
    // A name is added to an endpoint only after the message that carries it has been shown: the
    // name message prints a bare A, and the challenge a bare B. The summary takes packets, then
    // bytes and count of distribution messages, handshakes and ticks. Here the handshakes give 16
    // + 5 + 19 + 23 + 19 = 82 bytes, and two ticks give 8.
    EXPECT_REPORT(x,
                  hdr(A, B, 16) + "  MD5 name: ver=5 flags=0x000d07fc node=a@alpha\n\n" +
                      hdr(B, an, 5) + "  MD5 status: ok\n\n" +
                      hdr(B, an, 19) + "  MD5 challenge: ver=5 flags=0x000d07fc challenge=0x01020304 node=b@beta\n\n" +
                      hdr(an, bn, 23) + "  MD5 reply: challenge=0xdeadbeef digest=" + digest_text + "\n\n" +
                      hdr(bn, an, 19) + "  MD5 ack: digest=" + digest_text + "\n\n" +
                      tick_item(an, bn) + tick_item(bn, an),
                  summary(7, 0, 0, 82, 5, 8, 2));
}

// With -h the handshake items vanish, but both ticks still carry the node names and the summary
// equals that of the full report. Hiding must therefore affect printing alone, not parsing or
// counting.
TEST(EndToEndHandshake, HiddenHandshakesStillCountAndLearnNames) {
    auto x = run(full_handshake(), "hidden.pcap", {"-n", "-t", "-k", "-h"});
    std::string an = named(A, "a@alpha"), bn = named(B, "b@beta");
    EXPECT_REPORT(x, tick_item(an, bn) + tick_item(bn, an), summary(7, 0, 0, 82, 5, 8, 2));
}

// The second name message is still printed under the old name, as it is learnt after printing; the
// tick is the first item with the new one. The sizes are 9 fixed bytes plus the name: 16 + 15 =
// 31.
TEST(EndToEndHandshake, LaterNameMessageReplacesTheName) {
    tcp_dir a{ea, eb, 1};
    pcap_builder cap;
    cap.add(a.segment(hs_name(1, "a@alpha")));
    cap.add(a.segment(hs_name(1, "z@zeta")));
    cap.add(a.segment(tick()));
    auto x = run(cap, "rename.pcap", {"-n", "-t", "-k"});
    EXPECT_REPORT(x,
                  hdr(A, B, 16) + "  MD5 name: ver=5 flags=0x00000001 node=a@alpha\n\n" +
                      hdr(named(A, "a@alpha"), B, 15) + "  MD5 name: ver=5 flags=0x00000001 node=z@zeta\n\n" +
                      tick_item(named(A, "z@zeta"), B),
                  summary(3, 0, 0, 31, 2, 4, 1));
}

// Acceptance is looser than a list of exact words, since oz passes, yet a familiar start is not
// enough, since okokok and tru fail. A refused text prints nothing and adds nothing to the
// handshake totals, but its packet is counted.
TEST(EndToEndHandshake, StatusMessages) {
    struct {
        std::string text;
        bool shown;
    } cases[] = {
        {"ok", true},        {"nok", true},         {"true", true},
        {"alive", true},     {"false", true},       {"not_allowed", true},
        {"ok_simultaneous", true}, {"oz", true},    {"up", false},
        {"okokok", false},   {"tru", false},        {"nope", false},
    };
    tcp_dir b{eb, ea, 50};
    pcap_builder cap;
    std::string items;
    unsigned long bytes_seen = 0;
    int count = 0;
    for (const auto& c : cases) {
        bytes m = hs_status(c.text);
        // Refused messages are sent in the same stream as accepted ones, so the test also shows
        // that an unrecognised segment does not upset the reading of the next.
        cap.add(b.segment(m));
        if (c.shown) {
            items += hdr(B, A, int(m.size())) + "  MD5 status: " + c.text + "\n\n";
            bytes_seen += m.size();
            count++;
        }
    }
    // Twelve packets are read, of which eight are shown. Each status takes 3 bytes plus its text,
    // which makes 71 bytes in all.
    auto x = run(cap, "status.pcap", {"-n", "-t"});
    EXPECT_REPORT(x, items, summary(int(std::size(cases)), 0, 0, bytes_seen, count, 0, 0));
}

// Handshake messages cut by the end of their segment show and learn only what is there.
TEST(EndToEndHandshake, CutHandshakesShowOnlyWhatIsThere) {
    // keep is the number of bytes sent, with 0 meaning the whole message. A name message has 9
    // bytes before the name, so 14 leaves a@alp and 7 stops inside the flags. A challenge has 13,
    // so 16 leaves b@b. An empty line means the header is printed with no detail under it.
    struct {
        const char* what;
        bytes msg;
        size_t keep;
        std::string line;
        std::string learnt;
    } cases[] = {
        {"name cut", hs_name(3, "a@alpha"), 14, "  MD5 name: ver=5 flags=0x00000003 node=a@alp\n", "a@alp"},
        {"flags cut", hs_name(3, "a@alpha"), 7, "", ""},
        {"challenge cut", hs_challenge(3, 0x01020304, "b@beta"), 11, "", ""},
        {"challenge name cut", hs_challenge(3, 0x01020304, "b@beta"), 16,
         "  MD5 challenge: ver=5 flags=0x00000003 challenge=0x01020304 node=b@b\n", "b@b"},
        {"short name", hs_name(3, "a.b"), 0, "  MD5 name: ver=5 flags=0x00000003 node=a.b\n", "a.b"},
        {"reply cut", hs_reply(0xdeadbeef, digest()), 20, "", ""},
        {"ack cut", hs_ack(digest()), 18, "", ""},
        {"status cut", hs_status("not_allowed"), 7, "  MD5 status: not_\n", ""},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tcp_dir a{ea, eb, 10};
        bytes part = c.keep ? slice(c.msg, 0, c.keep) : c.msg;
        pcap_builder cap;
        cap.add(a.segment(part));
        // The tick shows that a cut handshake is not continued from the next segment: it is read
        // as a new item. Its header also tells whether a name was learnt from the part that
        // arrived.
        cap.add(a.segment(tick()));
        auto x = run(cap, "cut" + std::to_string(i++) + ".pcap", {"-n", "-t", "-k"});
        std::string src = c.learnt.empty() ? A : named(A, c.learnt);
        // The header gives the bytes present, while the summary gives the full size of the
        // message. For the first case these are 14 and 16.
        EXPECT_REPORT(x, hdr(A, B, int(part.size())) + c.line + "\n" + tick_item(src, B),
                      summary(2, 0, 0, c.msg.size(), 1, 4, 1));
    }
}

// ---- ticks, segments, sequence numbers --------------------------------------------

pcap_builder ticks() {
    tcp_dir a{ea, eb, 1}, b{eb, ea, 2};
    pcap_builder cap;
    cap.add(a.segment(tick()));
    cap.add(b.segment(tick()));
    cap.add(a.segment(bytes{0, 0, 0, 0, 0}));  // not a tick
    return cap;
}

// Without -k nothing is printed, yet both runs give the same totals. The five zero bytes count as
// a packet but not as a tick, hence three packets and two ticks.
TEST(EndToEndTicks, ShownOnlyWithTheSwitchButAlwaysCounted) {
    auto shown = run(ticks(), "ticks-k.pcap", {"-n", "-t", "-k"});
    EXPECT_REPORT(shown, tick_item(A, B) + tick_item(B, A), summary(3, 0, 0, 0, 0, 8, 2));
    auto hidden = run(ticks(), "ticks.pcap", {"-n", "-t"});
    EXPECT_REPORT(hidden, "", summary(3, 0, 0, 0, 0, 8, 2));
}

// The first header prints 24, the length from that message to the end of the segment, and the
// second prints 19. The summary adds the messages' own sizes, 5 + 19 = 24, so the overlap is not
// counted twice.
TEST(EndToEndSegments, TwoHandshakeMessagesInOneSegment) {
    tcp_dir b{eb, ea, 9};
    pcap_builder cap;
    cap.add(b.segment(hs_status("ok") + hs_challenge(5, 0x01020304, "b@beta")));
    cap.add(b.segment(tick()));
    auto x = run(cap, "two-hs.pcap", {"-n", "-t", "-k"});
    EXPECT_REPORT(x,
                  hdr(B, A, 24) + "  MD5 status: ok\n\n" + hdr(B, A, 19) +
                      "  MD5 challenge: ver=5 flags=0x00000005 challenge=0x01020304 node=b@beta\n\n" +
                      tick_item(named(B, "b@beta"), A),
                  summary(2, 0, 0, 24, 2, 4, 1));
}

TEST(EndToEndSegments, MessageThenTheStartOfAnotherThenATick) {
    tcp_dir a{ea, eb, 1};
    // m1 is 19 bytes and m2 is 104. The first segment holds m1 and 30 bytes of m2; the second
    // holds the other 74 and a tick.
    bytes m1 = dist_msg(filler(12)), m2 = msg100();
    bytes seg1 = m1 + slice(m2, 0, 30);
    bytes seg2 = slice(m2, 30, 74) + tick();
    pcap_builder cap;
    cap.add(a.segment(seg1));
    cap.add(a.segment(seg2));
    auto x = run(cap, "mixed.pcap", {"-n", "-t", "-k"});
    // A message shown from its segment runs to the segment's end.
    bytes body1(seg1.begin() + 5, seg1.end());
    // The first item prints 49 - 5 = 44 bytes, taking in the start of m2. A message put together
    // from several segments prints its own 99 bytes instead, and the tick after it is still
    // recognised. The summary counts 19 + 104 bytes.
    EXPECT_REPORT(x,
                  undecoded_item(hdr(A, B, int(body1.size())), body1) +
                      undecoded_item(hdr(A, B, 99), dist_body(m2)) + tick_item(A, B),
                  summary(2, m1.size() + m2.size(), 2, 0, 0, 4, 1));
}

// Four zero bytes are a tick only as the whole rest of a segment.
TEST(EndToEndSegments, TickBeforeMoreBytesEndsTheSegment) {
    tcp_dir a{ea, eb, 1};
    bytes m1 = dist_msg(filler(12));
    bytes seg = m1 + tick() + hs_status("ok");
    pcap_builder cap;
    cap.add(a.segment(seg));
    auto x = run(cap, "midtick.pcap", {"-n", "-t", "-k"});
    // The printed body is 28 - 5 = 23 bytes and includes the tick and the status as raw data.
    // Neither is counted on its own, so the totals hold only the 19 bytes of m1.
    bytes body(seg.begin() + 5, seg.end());
    EXPECT_REPORT(x, undecoded_item(hdr(A, B, int(body.size())), body), summary(1, m1.size(), 1, 0, 0, 0, 0));
}

TEST(EndToEndSegments, MessageReassembledFromThreeSegments) {
    tcp_dir a{ea, eb, 4000000000u};  // the sequence numbers wrap on the way
    bytes m = msg100();
    pcap_builder cap;
    cap.add_at(100, 1, a.segment(slice(m, 0, 40)));
    cap.add_at(101, 2, a.segment(slice(m, 40, 40)));
    // The item bears the time of the segment that completes the message: 5 * 3600 + 7 seconds and
    // 250 microseconds print as 05:00:07.000250. The slices of 40, 40 and 24 bytes make up the
    // 104.
    cap.add_at(5 * 3600 + 7, 250, a.segment(slice(m, 80, 24)));
    auto x = run(cap, "three.pcap", {"-n"});
    EXPECT_REPORT(x, "05:00:07.000250 " + undecoded_item(hdr(A, B, 99), dist_body(m)),
                  summary(3, 104, 1, 0, 0, 0, 0));
}

TEST(EndToEndSegments, RetransmissionsAreIgnored) {
    pcap_builder cap;
    cap.add(eth_frame(ea, eb, 100, tick()));
    cap.add(eth_frame(ea, eb, 100, tick()));                      // the same again
    // After the first tick the next expected number is 104. This segment covers 102 to 107, but as
    // it starts too early it is dropped whole, new bytes included.
    cap.add(eth_frame(ea, eb, 102, bytes{0, 0} + tick()));        // older start, reaching past 104
    cap.add(eth_frame(ea, eb, 100, hs_name(1, "a@alpha")));       // old data, even if recognisable
    // This tick is accepted at 104, which shows that none of the three dropped segments moved the
    // expected number. All five packets are counted, but only two ticks.
    cap.add(eth_frame(ea, eb, 104, tick()));
    auto x = run(cap, "retrans.pcap", {"-n", "-t", "-k"});
    EXPECT_REPORT(x, tick_item(A, B) + tick_item(A, B), summary(5, 0, 0, 0, 0, 8, 2));
}

// The lost message still counts as one message of 104 bytes, since the total comes from the
// announced length when the message starts. Its tail at 184 is plain filler, so it is not taken
// for a new item and prints nothing.
TEST(EndToEndSegments, GapDiscardsTheHalfReceivedMessage) {
    bytes m = msg100();
    pcap_builder cap;
    cap.add(eth_frame(ea, eb, 100, slice(m, 0, 40)));
    cap.add(eth_frame(ea, eb, 180, tick()));                 // 40 bytes missed: a new item
    cap.add(eth_frame(ea, eb, 184, slice(m, 80, 24)));       // the tail of the lost message
    cap.add(eth_frame(ea, eb, 208, tick()));
    auto x = run(cap, "gap.pcap", {"-n", "-t", "-k"});
    EXPECT_REPORT(x, tick_item(A, B) + tick_item(A, B), summary(4, 104, 1, 0, 0, 8, 2));
}

TEST(EndToEndSegments, LengthWithTopBitSetEndsTheSegment) {
    tcp_dir a{ea, eb, 1};
    // This is 4 + 3 + 4 = 11 bytes, and with the tick the segment has 15, so the body shown is 10.
    // The summary adds the announced length plus its 4 length bytes, 0x80000004, and the tick
    // inside the segment is not counted.
    bytes m = be32(0x80000000u) + bytes{131, 68, 0} + filler(4);
    bytes seg = m + tick();
    pcap_builder cap;
    cap.add(a.segment(seg));
    // A tick in its own segment is recognised, so the reader does not go on waiting for the huge
    // length announced before it.
    cap.add(a.segment(tick()));
    auto x = run(cap, "topbit.pcap", {"-n", "-t", "-k"});
    bytes body(seg.begin() + 5, seg.end());
    EXPECT_REPORT(x, undecoded_item(hdr(A, B, int(body.size())), body) + tick_item(A, B),
                  summary(2, 0x80000004ul, 1, 0, 0, 4, 1));
}

// A message announcing more than 256 MiB is counted; its bytes are consumed and
// nothing is shown for it, while the other direction goes on.
TEST(EndToEndSegments, HugeAnnouncedMessageIsCountedAndSkipped) {
    const uint32_t n = 300u * 1024 * 1024;
    tcp_dir a{ea, eb, 1}, b{eb, ea, 1};
    pcap_builder cap;
    cap.add(a.segment(be32(n) + bytes{131, 68, 0} + filler(33)));
    cap.add(a.segment(tick()));
    // The tick, this name and the message after it all fall within the announced 300 MiB, so they
    // are swallowed as its data: not shown, not counted and no name learnt. Only b's tick appears,
    // as each direction keeps its own state.
    cap.add(a.segment(hs_name(1, "a@alpha")));
    cap.add(a.segment(dist_msg(filler(20))));
    cap.add(b.segment(tick()));
    auto x = run(cap, "huge.pcap", {"-n", "-t", "-k"});
    EXPECT_REPORT(x, tick_item(B, A), summary(5, n + 4ul, 1, 0, 0, 4, 1));
}

// ---- the dissection layers ----------------------------------------------------------

bytes ipv6_tcp(const bytes& payload) {
    // ip_tcp is reused for its TCP part. With no options its IPv4 header is 20 bytes, which the
    // erase below removes. The IPv6 header then gives the TCP length, next header 6 for TCP, hop
    // limit 64, and ::1 as both source and destination.
    bytes tcp = ip_tcp(ea, eb, 1, payload);
    tcp.erase(tcp.begin(), tcp.begin() + 20);  // the TCP header and payload only
    bytes addr(16, 0);
    addr[15] = 1;
    return bytes{0x60, 0, 0, 0} + be16(uint32_t(tcp.size())) + bytes{6, 64} + addr + addr + tcp;
}

TEST(EndToEndFrames, OnlyIPv4TcpOverEthernetIsDissected) {
    pcap_builder cap;
    cap.add(eth_wrap(bytes{0, 1, 8, 0, 6, 4, 0, 1} + bytes(20, 0), 0x0806));       // ARP
    cap.add(eth_wrap(ipv6_tcp(tick()), 0x86dd));                                    // IPv6 TCP
    // The four bytes after the 0x8100 type are the VLAN tag, id 5, and the inner type 0x0800 for
    // IPv4. The segment inside is a valid tick, so the tag alone keeps it out.
    cap.add(eth_wrap(bytes{0, 5, 8, 0} + ip_tcp(ea, eb, 1, tick()), 0x8100));      // VLAN tag
    // The last argument is the IP protocol number; 17 marks the packet as UDP although its
    // contents are laid out as TCP. Only the IPv6 frame and the plain one reach the packet count
    // of 2.
    cap.add(eth_wrap(ip_tcp(ea, eb, 1, tick(), {}, 17)));                          // UDP
    cap.add(eth_frame(ea, eb, 1, tick()));
    auto x = run(cap, "frames.pcap", {"-n", "-t", "-k"});
    // The filter lets the IPv6 segment through; the dissector drops it.
    EXPECT_REPORT(x, tick_item(A, B), summary(2, 0, 0, 0, 0, 4, 1));
}

TEST(EndToEndFrames, IpOptionsPutTcpAfterThem) {
    pcap_builder cap;
    // Eight bytes of options make the IP header 28 bytes long: a four-byte option, three
    // no-operation bytes and an end marker. Code that assumed 20 bytes would look for the TCP
    // header inside the options.
    cap.add(eth_wrap(ip_tcp(ea, eb, 1, hs_status("ok"), bytes{0x94, 4, 0, 0, 1, 1, 1, 0})));
    cap.add(eth_frame(ea, eb, 6, tick()));
    auto x = run(cap, "options.pcap", {"-n", "-t", "-k"});
    EXPECT_REPORT(x, hdr(A, B, 5) + "  MD5 status: ok\n\n" + tick_item(A, B), summary(2, 0, 0, 5, 1, 4, 1));
}

TEST(EndToEndFrames, EthernetPaddingIsNotPayload) {
    pcap_builder cap;
    // The headers take 14 + 20 + 20 = 54 bytes and the tick 4, which leaves two bytes of padding.
    // Were they taken as payload, the six bytes would no longer be a tick and the next segment, at
    // 5, would look like old data.
    cap.add(eth_frame(ea, eb, 1, tick()) + bytes{0xaa, 0xaa});          // padded to 60 bytes
    cap.add(eth_frame(ea, eb, 5, hs_status("ok")) + bytes{0x55});       // 59 + 1
    cap.add(eth_frame(ea, eb, 10, tick()));
    auto x = run(cap, "padding.pcap", {"-n", "-t", "-k"});
    EXPECT_REPORT(x, tick_item(A, B) + hdr(A, B, 5) + "  MD5 status: ok\n\n" + tick_item(A, B),
                  summary(3, 0, 0, 5, 1, 8, 2));
}

TEST(EndToEndFrames, CaptureCutShortHandsOverOnlyCapturedBytes) {
    tcp_dir a{ea, eb, 1};
    bytes m = msg100();
    pcap_builder cap;
    // The frame is built whole and shortened only when added, so the sequence number moves on by
    // the full 16 bytes. The reader thus sees the next segment start later than the data it was
    // given.
    bytes f = a.segment(hs_name(1, "a@alpha"));
    cap.add_at(10, 0, f, int(f.size()) - 2);   // the name loses its last two bytes
    cap.add(a.segment(tick()));                // later than expected: fine for a new item
    f = a.segment(slice(m, 0, 40));
    cap.add_at(20, 0, f, int(f.size()) - 10);  // the message starts with 30 bytes
    cap.add(a.segment(slice(m, 40, 40)));      // later than expected: the message is dropped
    cap.add(a.segment(slice(m, 80, 24)));
    cap.add(a.segment(tick()));
    auto x = run(cap, "caplen.pcap", {"-n", "-t", "-k"});
    std::string an = named(A, "a@alp");
    // Sizes in the summary are the announced ones: 16 for the name message although 14 bytes are
    // shown, and 104 for the message that was dropped. The two later slices are filler and print
    // nothing.
    EXPECT_REPORT(x, hdr(A, B, 14) + "  MD5 name: ver=5 flags=0x00000001 node=a@alp\n\n" + tick_item(an, B) +
                         tick_item(an, B),
                  summary(6, 104, 1, 16, 1, 8, 2));
}

// ---- time stamps and the count ------------------------------------------------------

pcap_builder stamped_ticks() {
    pcap_builder cap;
    // The numbers 1, 5 and 9 follow on by the four bytes of a tick. With repeated numbers the
    // later ticks would be dropped as retransmissions.
    cap.add_at(86399, 999999, eth_frame(ea, eb, 1, tick()));
    cap.add_at(86400, 0, eth_frame(ea, eb, 5, tick()));
    cap.add_at(1700000000, 123456, eth_frame(ea, eb, 9, tick()));
    return cap;
}

TEST(EndToEndTime, StampsAreTimeOfDayInTheLocalZone) {
    // The expected texts are UTC times of day, so the program must run with UTC as its local zone.
    // The date is not shown: second 86400 prints as 00:00:00, and 1700000000 leaves 80000 seconds
    // in its day, which is 22:13:20.
    auto on = run(stamped_ticks(), "stamps.pcap", {"-n", "-k"});
    EXPECT_REPORT(on,
                  "23:59:59.999999 " + tick_item(A, B) + "00:00:00.000000 " + tick_item(A, B) +
                      "22:13:20.123456 " + tick_item(A, B),
                  summary(3, 0, 0, 0, 0, 12, 3));
    auto off = run(stamped_ticks(), "nostamps.pcap", {"-n", "-k", "-t"});
    EXPECT_REPORT(off, tick_item(A, B) + tick_item(A, B) + tick_item(A, B), summary(3, 0, 0, 0, 0, 12, 3));
}

pcap_builder three_messages() {
    tcp_dir a{ea, eb, 1};
    pcap_builder cap;
    cap.add(a.segment(dist_msg(filler(5))));
    cap.add(a.segment(tick()));
    // Starting at 5 gives this message other bytes than the first, so a report that showed the
    // wrong one would not match.
    cap.add(a.segment(dist_msg(filler(6, '5'))));
    return cap;
}

TEST(EndToEndCount, StopsAfterThePacketThatReachesTheCount) {
    bytes m1 = dist_msg(filler(5)), m2 = dist_msg(filler(6, '5'));
    std::string i1 = undecoded_item(hdr(A, B, int(m1.size()) - 5), dist_body(m1));
    std::string i2 = undecoded_item(hdr(A, B, int(m2.size()) - 5), dist_body(m2));
    auto one = run(three_messages(), "count1.pcap", {"-n", "-t", "-k", "-c", "1"});
    EXPECT_REPORT(one, i1, summary(1, m1.size(), 1, 0, 0, 0, 0));
    // The tick between the messages does not use up the count: with -c 2 the run reads three
    // packets and shows both messages. With -c 1 it stops before the tick, so the tick is missing
    // from the totals too.
    auto two = run(three_messages(), "count2.pcap", {"-n", "-t", "-k", "-c", "2"});
    EXPECT_REPORT(two, i1 + tick_item(A, B) + i2, summary(3, m1.size() + m2.size(), 2, 0, 0, 4, 1));
    // 0 is no limit; the largest count is one too.
    for (const char* count : {"0", "2147483647"}) {
        auto all = run(three_messages(), "countall.pcap", {"-n", "-t", "-k", "-c", count});
        EXPECT_REPORT(all, i1 + tick_item(A, B) + i2, summary(3, m1.size() + m2.size(), 2, 0, 0, 4, 1));
    }
}

// The limit is tested after a whole packet, so -c 1 still shows both messages of the first
// segment. The segment has 12 + 10 = 22 bytes; the first item prints 22 - 5 = 17 and the second 5.
// The next packet is not read.
TEST(EndToEndCount, AllItemsOfTheLastPacketAreShown) {
    tcp_dir a{ea, eb, 1};
    bytes m1 = dist_msg(filler(5)), m2 = dist_msg(filler(3));
    pcap_builder cap;
    cap.add(a.segment(m1 + m2));
    cap.add(a.segment(dist_msg(filler(4))));
    auto x = run(cap, "countseg.pcap", {"-n", "-t", "-c", "1"});
    bytes both = m1 + m2;
    EXPECT_REPORT(x,
                  undecoded_item(hdr(A, B, int(both.size()) - 5), bytes(both.begin() + 5, both.end())) +
                      undecoded_item(hdr(A, B, int(m2.size()) - 5), dist_body(m2)),
                  summary(1, both.size(), 2, 0, 0, 0, 0));
}

// ---- the filter and the file -------------------------------------------------------

TEST(EndToEndFilter, FilterWordsSelectPacketsAndAreCounted) {
    endpoint other{ip4(10, 0, 0, 3), 5000};
    pcap_builder cap;
    cap.add(eth_frame(ea, eb, 1, tick()));
    cap.add(eth_frame(ea, other, 1, tick()));
    cap.add(eth_frame(eb, ea, 1, tick()));
    auto x = run(cap, "filter.pcap", {"-n", "-t", "-k"}, {"port", "4370"});
    // The filter words are joined by spaces and placed inside "tcp and (...)", which the intro
    // prints, so the parts are compared one by one here. Port 4370 matches as source or
    // destination, which leaves out the packet to port 5000, and the packet total counts just the
    // two that pass.
    EXPECT_EQ(x.r.status, 0);
    EXPECT_EQ(x.r.err, "");
    EXPECT_EQ(x.r.out, intro_file(x.path, "tcp and (port 4370)") + tick_item(A, B) + tick_item(B, A) +
                           summary(2, 0, 0, 0, 0, 8, 2));
}

TEST(EndToEndFilter, FilterThatDoesNotCompile) {
    pcap_builder cap;
    cap.add(eth_frame(ea, eb, 1, tick()));
    auto x = run(cap, "badfilter.pcap", {"-n"}, {"port", "port"});
    // The library's own text for this expression.
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
    struct bpf_program prog;
    ASSERT_NE(pcap_compile(dead, &prog, "tcp and (port port)", 1, PCAP_NETMASK_UNKNOWN), 0);
    // The text lives in a buffer of the pcap handle, so it is copied into a string before
    // pcap_close. Compiling the same expression here avoids fixing wording that may differ between
    // libpcap versions.
    std::string text = pcap_geterr(dead);
    pcap_close(dead);
    EXPECT_EQ(x.r.status, 1);
    // The intro is printed before the filter is compiled, so it is there even on failure. No
    // summary follows.
    EXPECT_EQ(x.r.out, intro_file(x.path, "tcp and (port port)"));
    EXPECT_EQ(x.r.err, "can't compile filter: " + text + "\n");
}

// Returns the library's own message for a path, so that the tests do not depend on its wording.
// The result is empty if the file opens.
std::string open_error(const std::string& path) {
    char e[PCAP_ERRBUF_SIZE] = "";
    pcap_t* p = pcap_open_offline(path.c_str(), e);
    if (p) pcap_close(p);
    return e;
}

TEST(EndToEndFile, FileThatCannotBeOpened) {
    std::string missing = temp_path("no-such-file.pcap");
    std::string garbage = temp_path("garbage.pcap");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the program reads the file.
    std::ofstream(garbage) << "this is not a capture file at all";
    for (const auto& path : {missing, garbage}) {
        SCOPED_TRACE(path);
        auto r = run_distpeek({"-n", "-r", path});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, intro_file(path));
        EXPECT_EQ(r.err, "can't open " + path + ": " + open_error(path) + "\n");
        // Without this check, a path that opened here would give an empty text, and the comparison
        // above would no longer test a real error.
        EXPECT_NE(open_error(path), "");
    }
}

// The file has a header and no packets. That is not an error: the status is 0 and the summary is
// printed with zeros throughout.
TEST(EndToEndFile, EmptyCaptureGivesIntroAndSummary) {
    pcap_builder cap;
    auto x = run(cap, "empty.pcap", {"-n"});
    EXPECT_REPORT(x, "", summary(0, 0, 0, 0, 0, 0, 0));
}

TEST(EndToEndFile, OtherLinkTypesAreReadButNotShown) {
    pcap_builder cap;
    // The tick would be recognised in an Ethernet frame. Here the packet is counted as read, but
    // the tick total stays at 0 even though -k is given.
    cap.linktype = 101;  // raw IP, dissected only with extended decoding
    cap.add(ip_tcp(ea, eb, 1, tick()));
    auto x = run(cap, "raw.pcap", {"-n", "-k"});
    EXPECT_REPORT(x, "", summary(1, 0, 0, 0, 0, 0, 0));
}

}  // namespace
