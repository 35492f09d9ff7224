// End-to-end: the JSON Lines report (-j) of captures built from bytes, each line
// parsed by an outside JSON parser and compared in its canonical form; and the
// handshake outcome of every way a handshake ends, in the -e text and as JSON.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/capture.h"
#include "support/expect.h"
#include "support/json_lines.h"
#include "support/terms.h"

namespace {

bytes satom(const std::string& s) { return bytes{119, uint8_t(s.size())} + str(s); }  // SMALL_ATOM_UTF8_EXT
bytes newer_ref(const bytes& node, uint32_t cr, const std::vector<uint32_t>& words) {
    bytes b = bytes{90} + be16(uint32_t(words.size())) + node + be32(cr);
    for (uint32_t w : words) b = b + be32(w);
    return b;
}

const bytes NIL{106};
const bytes PA = new_pid(satom("a@h"), 1, 2, 3);
const bytes PB = new_pid(satom("b@h"), 4, 5, 6);
constexpr uint64_t V6_FLAGS = 0x0000000d07df7fbdull;

enum { AB = 0, BA = 1 };

// Both directions of one connection, a (10.0.0.1:40000) to b (10.0.0.2:4370), one
// item per segment, one second apart from 1000 s on.
struct conn {
    tcp_dir d[2] = {{{ip4(10, 0, 0, 1), 40000}, {ip4(10, 0, 0, 2), 4370}, 1000},
                    {{ip4(10, 0, 0, 2), 4370}, {ip4(10, 0, 0, 1), 40000}, 5000}};
    pcap_builder cap;
    void send(int dir, const bytes& b) { cap.add(d[dir].segment(b)); }
    void flags(int dir, uint8_t f) {
        cap.add(eth_wrap(ip_tcp(d[dir].src, d[dir].dst, d[dir].seq, {}, {}, 6, f)));
        if (f & 0x01) d[dir].seq++;  // a FIN takes a sequence number
    }
    void fin(int dir) { flags(dir, 0x11); }
    void rst(int dir) { flags(dir, 0x14); }
    run_result run(const std::vector<std::string>& flags, const std::string& name) {
        std::vector<std::string> args = flags;
        args.insert(args.end(), {"-r", cap.write(name)});
        return run_distpeek(args);
    }
};

std::string canonical(const std::string& jsonl) {
    auto r = parse_json_lines(jsonl);
    EXPECT_TRUE(r.ok) << r.error;
    return r.canonical;
}

}  // namespace

// One connection with every kind of item, hostile bytes in the handshake's node name
// and status, in atoms and in a binary; a port mapper request beside it. Every line
// parses, and each is what distpeek read, field by field.
TEST(JsonLines, EveryKindOfItemParsesFieldByField) {
    conn c;
    c.send(AB, hs_v6_name(V6_FLAGS, 0x11223344, "a@h"));
    c.send(BA, hs_status("ok"));
    c.send(BA, hs_v6_challenge(V6_FLAGS, 0xdeadbeef, 0x55667788, "b@h\xff\"\x01\\\xc3\xa9\xed\xa0\x80"));
    c.send(AB, hs_reply(0x01020304, bytes(16, 0xab)));
    c.send(BA, hs_ack(bytes(16, 0xcd)));
    c.send(AB, tick());
    c.send(AB, dist_msg(tuple(4) + sint(6) + PA + atom("") + atom("caf\xe9\"\n") + tuple(3) +
                        binary({0xff, 0x00, 'a', '"', '\\'}) + satom("\xc0\x80") + string({1, '\t'})));
    c.send(BA, dist_msg(tuple(4) + sint(19) + PB + satom("reg") + newer_ref(satom("b@h"), 9, {10, 11, 12})));
    c.send(BA, dist_msg(tuple(4) + sint(29) + newer_ref(satom("b@h"), 9, {1}) + PB + PB + tuple(3) + satom("m") +
                        satom("f") + sint(1) + NIL + list(1) + satom("arg") + NIL));
    c.send(AB, dist_msg(tuple(2) + sint(99) + satom("x")));
    c.send(AB, dist_msg(tuple(3) + sint(22) + PA + bytes{88, 119, 200}));
    // A status of hostile bytes on a second connection to b, and a port mapper request.
    tcp_dir other{{ip4(10, 0, 0, 3), 40001}, {ip4(10, 0, 0, 2), 4370}, 1};
    c.cap.add(other.segment(hs_status("n\xff\x01")));
    tcp_dir epmd{{ip4(10, 0, 0, 1), 50000}, {ip4(10, 0, 0, 2), 4369}, 1};
    c.cap.add(epmd.segment(be16(2) + bytes{122, 'b'}));
    auto r = c.run({"-j", "-k"}, "json-kinds.pcap");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::string A = R"("src": {"addr": "10.0.0.1", "port": 40000})";
    const std::string A_ = R"("src": {"addr": "10.0.0.1", "node": "a@h", "port": 40000})";
    const std::string B = R"("src": {"addr": "10.0.0.2", "port": 4370})";
    const std::string B_ = R"("src": {"addr": "10.0.0.2", "node": "b@h\u00ff\"\u0001\\\u00e9\u00ed\u00a0\u0080", "port": 4370})";
    auto dst = [](std::string src) { return "\"dst" + src.substr(4); };
    auto ts = [](int s) { return "\"ts\": \"1970-01-01T00:16:" + std::to_string(40 + s) + ".000000Z\""; };
    const std::string want =
        R"({"creation": 287454020, )" + dst(B) + R"(, "flags": 55966662589, "kind": "handshake", "len": 20, "node": "a@h", )" + A + ", " + ts(0) + R"(, "type": "name", "version": 6})" "\n" +
        "{" + dst(A_) + R"(, "kind": "handshake", "len": 5, )" + B + R"(, "status": "ok", )" + ts(1) + R"(, "type": "status"})" "\n" +
        R"({"challenge": 3735928559, "creation": 1432778632, )" + dst(A_) + R"(, "flags": 55966662589, "kind": "handshake", "len": 33, "node": "b@h\u00ff\"\u0001\\\u00e9\u00ed\u00a0\u0080", )" + B + ", " + ts(2) + R"(, "type": "challenge", "version": 6})" "\n" +
        R"({"challenge": 16909060, "digest": "abababababababababababababababab", )" + dst(B_) + R"(, "kind": "handshake", "len": 23, )" + A_ + ", " + ts(3) + R"(, "type": "reply"})" "\n" +
        R"({"digest": "cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd", )" + dst(A_) + R"(, "kind": "handshake", "len": 19, )" + B_ + ", " + ts(4) + R"(, "type": "ack"})" "\n" +
        "{" + dst(B_) + R"(, "kind": "tick", "len": 4, )" + A_ + ", " + ts(5) + "}\n" +
        R"({"code": 6, )" + dst(B_) + R"(, "from": "#Pid<a@h.1.2.3>", "kind": "message", "len": 57, "msg": "{<<255,0,97,34,92>>, '\u00c0\\200', [1, 9]}", "op": "REG_SEND", )" + A_ + ", " + R"("to": "'caf\u00e9\"\\n'", )" + ts(6) + "}\n" +
        R"({"code": 19, )" + dst(A_) + R"(, "from": "#Pid<b@h.4.5.6>", "kind": "message", "len": 53, "op": "MONITOR", "ref": "#Ref<b@h.10.11.12.9>", )" + B_ + ", " + R"("to": "reg", )" + ts(7) + "}\n" +
        R"({"args": "[arg]", "code": 29, )" + dst(A_) + R"(, "from": "#Pid<b@h.4.5.6>", "gl": "#Pid<b@h.4.5.6>", "kind": "message", "len": 80, "mfa": "m:f/1", "op": "SPAWN_REQUEST", "opts": "[]", "req": "#Ref<b@h.1.9>", )" + B_ + ", " + ts(8) + "}\n" +
        R"({"code": 99, )" + dst(B_) + R"(, "kind": "message", "len": 9, "op": "UNKNOWN", )" + A_ + ", " + ts(9) + "}\n" +
        "{" + dst(B_) + R"(, "error": 22, "hex": "4400680361165877036140680000000100000002000000035877c8", "kind": "message", "len": 27, )" + A_ + ", " + ts(10) + "}\n" +
        "{" + dst(B_) + R"(, "kind": "handshake", "len": 6, "src": {"addr": "10.0.0.3", "port": 40001}, "status": "n\u00ff\u0001", )" + ts(11) + R"(, "type": "status"})" "\n" +
        R"({"dst": {"addr": "10.0.0.2", "port": 4369}, "kind": "epmd", "len": 2, "src": {"addr": "10.0.0.1", "port": 50000}, "text": "EPMD PORT_PLEASE2_REQ: node=b", )" + ts(12) + "}\n" +
        R"({"bytes_skipped": 0, "gaps": 0, "handshake_bytes": 106, "handshakes": 6, "handshakes_cut_off": 0, "handshakes_refused": 0, "kind": "summary", "memory_drops": 0, "message_bytes": 251, "messages": 5, "packets_dropped": 0, "packets_received": 13, "partial_items_dropped": 0, "stream_directions_forgotten": 0, "tick_bytes": 4, "ticks": 1, "tls_connections": 0})" "\n";
    EXPECT_EQ(canonical(r.out), want);
}

// What the toggles hide is left out of the lines too: handshakes (-h), the message
// term (-p), ticks (without -k); time stamps are always there.
TEST(JsonLines, TogglesLeaveOutWhatTheyHide) {
    conn c;
    c.send(AB, hs_v6_name(V6_FLAGS, 1, "a@h"));
    c.send(AB, tick());
    c.send(AB, dist_msg(tuple(4) + sint(6) + PA + atom("") + satom("reg") + satom("hello")));
    auto r = c.run({"-j", "-h", "-p", "-t"}, "json-toggles.pcap");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(canonical(r.out),
              R"({"code": 6, "dst": {"addr": "10.0.0.2", "port": 4370}, "from": "#Pid<a@h.1.2.3>", "kind": "message", "len": 39, "op": "REG_SEND", "src": {"addr": "10.0.0.1", "node": "a@h", "port": 40000}, "to": "reg", "ts": "1970-01-01T00:16:42.000000Z"})" "\n"
              R"({"bytes_skipped": 0, "gaps": 0, "handshake_bytes": 20, "handshakes": 1, "handshakes_cut_off": 0, "handshakes_refused": 0, "kind": "summary", "memory_drops": 0, "message_bytes": 44, "messages": 1, "packets_dropped": 0, "packets_received": 3, "partial_items_dropped": 0, "stream_directions_forgotten": 0, "tick_bytes": 4, "ticks": 1, "tls_connections": 0})" "\n");
}
