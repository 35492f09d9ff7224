// The stream reader of extended decoding, end to end: the same items whatever the
// segments, held and retransmitted segments, joins in the middle of a connection, holes
// that never fill, and new connections on a four-tuple. The reference for a cut stream
// is the report of the same items, each in a segment of its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/capture.h"
#include "support/expect.h"
#include "support/recut.h"

namespace {

const endpoint A{ip4(10, 0, 0, 1), 40000};
const endpoint B{ip4(10, 0, 0, 2), 4370};
const std::string AB = "[ 10.0.0.1:40000 (a@h) > 10.0.0.2:4370 (b@h) ] ";
const std::string AB0 = "[ 10.0.0.1:40000 > 10.0.0.2:4370 ] ";  // before the pids named the nodes

bytes satom(const std::string& s) { return bytes{115, uint8_t(s.size())} + str(s); }
bytes pid(const std::string& node, uint32_t id) { return bytes{103} + satom(node) + be32(id) + be32(0) + bytes{1}; }
// LINK between a pid of a@h and one of b@h: L bytes on the wire.
bytes link(uint32_t id) { return dist_msg(bytes{104, 3, 97, 1} + pid("a@h", id) + pid("b@h", id + 1)); }
const size_t L = link(1).size();
std::string link_item(uint32_t id, const std::string& hdr = AB) {
    return hdr + std::to_string(L - 5) + "\n  LINK from: #Pid<a@h." + std::to_string(id) + ".0.1> to: #Pid<b@h." +
           std::to_string(id + 1) + ".0.1>\n\n";
}
// The summary after the packet count.
std::string counts(size_t msgs, unsigned long ticks = 0) {
    return summary(0, L * msgs, int(msgs), 0, 0, 4 * ticks, int(ticks)).substr(29);
}
// REG_SEND whose header brings `atom` into cache slot 0 when `define` is set and only
// refers to it otherwise; the registered name is the cached atom.
bytes cached_send(bool define, const std::string& atom) {
    bytes hdr = define ? bytes{1, 0x08, 0, uint8_t(atom.size())} + str(atom) : bytes{1, 0x00, 0};
    bytes body = bytes{131, 68} + hdr + bytes{104, 4, 97, 6} + pid("a@h", 9) + bytes{115, 0, 82, 0} + bytes{97, 7};
    return be32(uint32_t(body.size())) + body;
}

bytes digest(uint8_t v) { return bytes(16, v); }

// The whole handshake and the first messages of a connection, a -> b and b -> a.
struct item {
    int dir;  // 0: a -> b, 1: b -> a
    bytes wire;
};
std::vector<item> connection() {
    return {{0, hs_name(0x3ffff, "a@h")},        {1, hs_status("ok")},
            {1, hs_challenge(0x3ffff, 7, "b@h")}, {0, hs_reply(9, digest(0xab))},
            {1, hs_ack(digest(0xcd))},            {0, link(1)},
            {1, tick()},                          {0, tick()},
            {0, link(3)},                         {0, cached_send(true, "rex")},
            {0, cached_send(false, "")},          {0, link(5)}};
}

struct conn {
    tcp_dir d[2] = {{A, B, 1000}, {B, A, 5000}};
    pcap_builder cap;
    void syn() {
        cap.add(eth_wrap(ip_tcp(A, B, d[0].seq - 1, {}, {}, 6, 0x02)));
        cap.add(eth_wrap(ip_tcp(B, A, d[1].seq - 1, {}, {}, 6, 0x12)));
    }
    void seg(int dir, const bytes& payload) { cap.add(d[dir].segment(payload)); }
    // A segment at an offset of the direction's stream, which stays where it was.
    void seg_at(int dir, uint32_t off, const bytes& payload) {
        cap.add(eth_frame(d[dir].src, d[dir].dst, d[dir].seq + off, payload));
    }
    void fin(int dir) { cap.add(eth_wrap(ip_tcp(d[dir].src, d[dir].dst, d[dir].seq, {}, {}, 6, 0x11))); }
    // The report after the intro, without the packet count.
    std::string report(const std::vector<std::string>& flags = {"-e", "-k"}) {
        std::string path = cap.write("framing.pcap");
        std::vector<std::string> args = flags;
        args.insert(args.end(), {"-n", "-t", "-r", path});
        auto r = run_distpeek(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        std::string out = r.out.substr(std::min(r.out.size(), intro_file(path).size()));
        size_t at = out.find(" received by filter\n");
        size_t start = at == std::string::npos ? 0 : out.rfind('\n', at);
        start = start == std::string::npos ? 0 : start + 1;
        return at == std::string::npos ? out : out.erase(start, at + 20 - start);
    }
};

// Every item in a segment of its own.
std::string reference(const std::vector<item>& items) {
    conn c;
    for (const auto& i : items) c.seg(i.dir, i.wire);
    return c.report();
}

// The items of each direction in one stream, cut at the given offsets of a -> b's
// stream (b -> a's items stay whole), the directions taking turns as in `items`.
std::string cut_a(const std::vector<item>& items, const std::vector<size_t>& cuts) {
    conn c;
    bytes pending;
    size_t sent = 0;  // bytes of a -> b's stream given to segments
    size_t next_cut = 0;
    auto emit_a = [&](bool all) {
        while (next_cut < cuts.size() && cuts[next_cut] <= sent + pending.size()) {
            size_t n = cuts[next_cut++] - sent;
            if (n == 0) continue;
            c.seg(0, bytes(pending.begin(), pending.begin() + std::ptrdiff_t(n)));
            pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(n));
            sent += n;
        }
        if (all && !pending.empty()) {
            c.seg(0, pending);
            sent += pending.size();
            pending.clear();
        }
    };
    for (const auto& i : items) {
        if (i.dir == 0) {
            pending = pending + i.wire;
            emit_a(false);
        } else {
            emit_a(true);
            c.seg(1, i.wire);
        }
    }
    emit_a(true);
    return c.report();
}

size_t offset_of(const std::vector<item>& items, size_t index) {
    size_t off = 0;
    for (size_t i = 0; i < index; i++)
        if (items[i].dir == 0) off += items[i].wire.size();
    return off;
}

}  // namespace

TEST(StreamReader, ItemsCutAnywhereAreShownWholeOnce) {
    const auto items = connection();
    const std::string expected = reference(items);
    ASSERT_NE(expected.find("  MD5 reply:"), std::string::npos);
    ASSERT_NE(expected.find("to: rex"), std::string::npos);
    const size_t name = offset_of(items, 0), link1 = offset_of(items, 5), tick1 = offset_of(items, 7),
                 link3 = offset_of(items, 8);
    struct cut_case {
        std::string what;
        std::vector<size_t> cuts;
    };
    std::vector<cut_case> cases;
    for (size_t k = 1; k < 4; k++) cases.push_back({"length field cut after " + std::to_string(k), {link3 + k}});
    for (size_t k = 1; k < items[0].wire.size(); k++)
        cases.push_back({"name message cut at " + std::to_string(k), {name + k}});
    for (size_t k = 1; k < 4; k++) cases.push_back({"tick cut at " + std::to_string(k), {tick1 + k}});
    cases.push_back({"a message in one-byte segments", [&] {
                         std::vector<size_t> v;
                         for (size_t k = 1; k < L; k++) v.push_back(link1 + k);
                         return v;
                     }()});
    cases.push_back({"everything of a -> b in one segment", {}});
    for (const auto& c : cases) EXPECT_EQ(cut_a(items, c.cuts), expected) << c.what;
}

TEST(StreamReader, HeldAndRetransmittedSegmentsAddOnlyTheirNewBytes) {
    const bytes m = link(1) + tick() + link(3);
    ASSERT_EQ(m.size(), 86u);
    conn ref;
    ref.seg(0, link(1));
    ref.seg(0, tick());
    ref.seg(0, link(3));
    const std::string expected = ref.report();
    ASSERT_NE(expected.find("#Pid<a@h.3.0.1>"), std::string::npos);
    auto part = [&](size_t from, size_t to) { return bytes(m.begin() + long(from), m.begin() + long(to)); };
    struct order_case {
        std::string what;
        std::vector<std::pair<size_t, size_t>> segs;  // byte ranges of the stream, in capture order
    };
    const order_case cases[] = {
        {"neighbours swapped", {{0, 20}, {40, 86}, {20, 40}}},
        // The first segment of a direction fixes where its stream begins.
        {"the last segment before the others", {{0, 10}, {60, 86}, {10, 30}, {30, 60}}},
        {"a retransmission overlapping new bytes", {{0, 30}, {20, 60}, {50, 86}}},
        {"a segment wholly repeated", {{0, 30}, {0, 30}, {30, 86}, {30, 86}}},
        {"a held segment repeated", {{0, 10}, {50, 86}, {50, 86}, {10, 50}}},
    };
    // Also with the sequence numbers wrapping past 2^32 inside the stream.
    for (uint32_t start : {1000u, 0xffffffe0u})
        for (const auto& c : cases) {
            conn x;
            x.d[0].seq = start;
            for (auto [from, to] : c.segs) x.seg_at(0, uint32_t(from), part(from, to));
            EXPECT_EQ(x.report(), expected) << c.what << ", from " << start;
        }
}

TEST(StreamReader, JoinInTheMiddleOfAConnectionFindsTheNextItem) {
    // The capture begins 10 bytes into a message: those bytes are searched through, then
    // the messages after them are followed.
    const bytes m = link(1);
    conn x;
    x.seg(0, bytes(m.begin() + 10, m.end()) + link(3) + tick());
    x.seg(0, link(5));
    EXPECT_EQ(x.report(), link_item(3, AB0) + AB + "4\n  TICK\n\n" + link_item(5) + counts(2, 1) +
                              stream_summary(0, 0, L - 10));
}

TEST(StreamReader, HolesThatNeverFillAreCountedAndTheStreamRegained) {
    const bytes m = link(1) + link(3) + link(5) + link(7) + link(9);
    auto part = [&](size_t from, size_t to) { return bytes(m.begin() + long(from), m.begin() + long(to)); };
    struct hole_case {
        std::string what;
        std::vector<std::pair<size_t, size_t>> segs;
        std::vector<uint32_t> shown;
        unsigned long lost, skipped;
    };
    const hole_case cases[] = {
        // The length of the message in progress is known: the hole costs it alone.
        {"inside a message", {{0, L}, {L, L + 9}, {L + 19, 5 * L}}, {1, 5, 7, 9}, 1, 0},
        // The hole takes a length field: the stream is searched again after it.
        {"over a message boundary", {{0, L}, {L, 2 * L - 3}, {2 * L + 7, 5 * L}}, {1, 7, 9}, 1, L - 7},
        {"a whole message", {{0, L}, {2 * L, 5 * L}}, {1, 5, 7, 9}, 0, 0},
        // Held segments overlapping each other are read after the hole before them.
        {"before overlapping segments", {{0, L}, {L, L + 5}, {L + 15, 2 * L + 5}, {2 * L, 4 * L}}, {1, 5, 7}, 1, 0},
    };
    for (const auto& c : cases) {
        conn x;
        for (auto [from, to] : c.segs) x.seg_at(0, uint32_t(from), part(from, to));
        std::string items;
        for (uint32_t id : c.shown) items += link_item(id, id == 1 ? AB0 : AB);
        EXPECT_EQ(x.report(), items + counts(c.shown.size()) + stream_summary(1, c.lost, c.skipped)) << c.what;
    }
}

TEST(StreamReader, AHoleIsGivenUpWhenTooMuchIsHeld) {
    // The second message's end never comes; 65 segments wait behind it, then the hole
    // is taken as lost and they are read.
    conn x;
    const bytes second = link(3);
    x.seg_at(0, 0, link(1));
    x.seg_at(0, uint32_t(L), bytes(second.begin(), second.begin() + 20));
    std::string items = link_item(1, AB0);
    for (uint32_t i = 0; i < 65; i++) {
        x.seg_at(0, uint32_t(L * (i + 2)), link(10 + 2 * i));
        items += link_item(10 + 2 * i);
    }
    EXPECT_EQ(x.report(), items + counts(66) + stream_summary(1, 1, 0));
}

TEST(StreamReader, ASynStartsAFreshConnectionOnTheFourTuple) {
    // The first connection ends inside a length field and with an atom in its cache. The
    // second one (its handshake left out, so that only the SYN can have emptied the
    // cache) finds a fresh framing and an empty cache.
    conn x;
    x.syn();
    x.seg(0, hs_name(0x3ffff, "a@h"));
    x.seg(1, hs_status("ok"));
    x.seg(1, hs_challenge(0x3ffff, 7, "b@h"));
    x.seg(0, hs_reply(9, digest(0xab)));
    x.seg(1, hs_ack(digest(0xcd)));
    x.seg(0, cached_send(true, "rex"));
    x.seg(0, bytes{0, 0, 1});
    x.d[0].seq = 90000;
    x.d[1].seq = 70000;
    x.syn();
    x.seg(0, cached_send(false, ""));
    const std::string BA = "[ 10.0.0.2:4370 (b@h) > 10.0.0.1:40000 (a@h) ] ";
    EXPECT_EQ(x.report(),
              AB0 + "12\n  MD5 name: ver=5 flags=0x0003ffff node=a@h\n\n"
              "[ 10.0.0.2:4370 > 10.0.0.1:40000 (a@h) ] 5\n  MD5 status: ok\n\n"
              "[ 10.0.0.2:4370 > 10.0.0.1:40000 (a@h) ] 16\n"
              "  MD5 challenge: ver=5 flags=0x0003ffff challenge=0x00000007 node=b@h\n\n" +
                  AB + "23\n  MD5 reply: challenge=0x00000009 digest=abababababababababababababababab\n\n" + BA +
                  "19\n  MD5 ack: digest=cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd\n\n" + AB +
                  "33\n  REG_SEND from: #Pid<a@h.9.0.1> to: rex\n  7\n\n" + AB +
                  "29\n  REG_SEND from: #Pid<a@h.9.0.1> to: #A<0>\n  7\n\n" +
                  summary(0, 38 + 34, 2, 12 + 5 + 16 + 23 + 19, 5, 0, 0).substr(29) + stream_summary(0, 1, 0));
}

TEST(StreamReader, AFinReleasesWhatTheDirectionHeld) {
    // The message cut by the FIN is dropped; the other direction goes on.
    conn x;
    const bytes m = link(3);
    x.seg(0, link(1));
    x.seg(0, bytes(m.begin(), m.begin() + 30));
    x.fin(0);
    x.seg(1, tick());
    EXPECT_EQ(x.report(), link_item(1, AB0) + "[ 10.0.0.2:4370 (b@h) > 10.0.0.1:40000 (a@h) ] 4\n  TICK\n\n" +
                              counts(1, 1) + stream_summary(0, 1, 0));
}

// At the bound the least recently active direction is forgotten; one that comes back is
// a new direction. Both modes show the same items; extended decoding counts the forgotten.
TEST(StreamReader, TheBoundForgetsTheLeastRecentlyActiveDirection) {
    const endpoint C{ip4(10, 0, 0, 3), 40001}, D{ip4(10, 0, 0, 4), 40002};
    tcp_dir dirs[3] = {{A, B, 1000}, {C, B, 2000}, {D, B, 3000}};
    pcap_builder cap;
    std::string items;
    for (int i : {0, 1, 0, 2, 1}) {  // the third forgets the second, which comes back and forgets the first
        cap.add(dirs[i].segment(tick()));
        items += "[ 10.0.0." + std::to_string(dirs[i].src.addr & 0xff) + ":" + std::to_string(dirs[i].src.port) +
                 " > 10.0.0.2:4370 ] 4\n  TICK\n\n";
    }
    const std::string path = cap.write("bound.pcap");
    for (bool extended : {false, true}) {
        SCOPED_TRACE(extended ? "-e" : "classic");
        std::vector<std::string> args = {"-k", "-n", "-t", "--max-streams=2", "-r", path};
        if (extended) args.insert(args.begin(), "-e");
        auto r = run_distpeek(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, intro_file(path) + items + summary(5, 0, 0, 0, 0, 20, 5) +
                             (extended ? stream_summary(0, 0, 0, 2) : ""));
    }
}

// Real captures rewritten with other cuts and orders show the same items.
TEST(StreamReader, TheBundledCaptureRecutShowsTheSameReport) {
    const std::string sample = std::string(SOURCE_DIR) + "/samples/otp25.pcap";
    const std::vector<std::string> flags = {"-e", "-k", "-n", "-t", "port", "9100", "or", "port", "9101"};
    auto body = [&](const std::string& path) {
        std::vector<std::string> args = flags;
        args.insert(args.end() - 5, {"-r", path});
        auto r = run_distpeek(args);
        EXPECT_EQ(r.status, 0) << r.err;
        size_t start = r.out.find("\n\n");
        size_t at = r.out.find(" received by filter\n");
        size_t line = r.out.rfind('\n', at);
        return r.out.substr(start, line - start) + r.out.substr(at + 20);
    };
    const std::string expected = body(sample);
    ASSERT_NE(expected.find("SPAWN_REPLY"), std::string::npos);
    const recut_plan plans[] = {
        {1, 7, 1, false},  {1, 7, 2, false},  {1, 64, 3, false},    {1, 64, 4, false},
        {1, 1500, 5, false}, {1, 64, 6, true}, {1, 1500, 7, true}, {1, 7, 8, true},
    };
    for (const auto& p : plans) {
        std::string path = recut_capture(sample, "recut.pcap", p);
        ASSERT_FALSE(path.empty());
        EXPECT_EQ(body(path), expected) << "segments of " << p.min_seg << ".." << p.max_seg << ", seed " << p.seed
                                        << (p.swap ? ", neighbours swapped" : "");
    }
}

TEST(StreamReader, OtherTrafficShowsNothingAndIsNotCountedAsSkipped) {
    // 300 KB of pseudo-random bytes in segments of 1400 on one connection, and zeros on
    // another: no item, and nothing counted against the protocol's streams.
    conn x;
    uint32_t v = 12345;
    for (int i = 0; i < 220; i++) {
        bytes seg(1400);
        for (auto& b : seg) b = uint8_t((v = v * 1103515245 + 12345) >> 24);
        x.seg(0, seg);
        x.seg(1, bytes(1400, 0));
    }
    EXPECT_EQ(x.report({"-e"}), counts(0) + stream_summary());
}

TEST(StreamReader, AConnectionOfAnEndpointWithItselfEnds) {
    // Its one stream is both directions: a FIN, and a RST, free it once.
    for (uint8_t end : {uint8_t(0x11), uint8_t(0x14)}) {
        conn x;
        x.d[0].dst = x.d[0].src;
        x.seg(0, link(1));
        x.cap.add(eth_wrap(ip_tcp(x.d[0].src, x.d[0].src, x.d[0].seq, {}, {}, 6, end)));
        x.seg(0, link(3));
        std::string out = x.report({"-e"});
        EXPECT_NE(out.find("#Pid<a@h.1.0.1>"), std::string::npos) << out;
    }
}
