// End-to-end: the JSON Lines report (-j) of captures built from bytes, each line
// parsed by an outside JSON parser and compared in its canonical form; and the
// handshake outcome of every way a handshake ends, in the -e text and as JSON.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/capture.h"
#include "support/expect.h"
#include "support/json_lines.h"
#include "support/terms.h"

namespace {

// Builds captures of Erlang distribution traffic byte by byte, runs the distpeek program on them
// and compares its output with expectations written out by hand. A connection object holds the
// sequence numbers of both directions and one growing capture: a test queues items in wire order,
// and a run then writes the capture and starts the program. JSON output is brought to sorted keys
// and fixed spacing before it is compared, so the order in which the program writes fields does
// not matter. The outcome test walks a table of event lists and builds packets and expected text
// side by side, so that names learnt and bytes counted stay in step.
bytes satom(const std::string& s) { return bytes{119, uint8_t(s.size())} + str(s); }  // SMALL_ATOM_UTF8_EXT
bytes newer_ref(const bytes& node, uint32_t cr, const std::vector<uint32_t>& words) {
    bytes b = bytes{90} + be16(uint32_t(words.size())) + node + be32(cr);
    for (uint32_t w : words) b = b + be32(w);
    return b;
}

// One tag byte that closes a proper list after its last element. Standing alone it is the empty
// list, which is how the spawn request's options come to print as [].
const bytes NIL{106};
// Takes 18 bytes: the tag, 5 for the atom and three 4-byte numbers. The expected lengths and the
// error position further down are worked out from this size.
const bytes PA = new_pid(satom("a@h"), 1, 2, 3);
const bytes PB = new_pid(satom("b@h"), 4, 5, 6);
// Needs more than 32 bits on purpose: it prints as 55966662589 in decimal, while its low half
// alone would be 132087741.
constexpr uint64_t V6_FLAGS = 0x0000000d07df7fbdull;

enum { AB = 0, BA = 1 };

// Both directions of one connection, a (10.0.0.1:40000) to b (10.0.0.2:4370), one
// item per segment, one second apart from 1000 s on.
struct conn {
    // Each direction counts its own sequence numbers, from 1000 and from 5000, so a segment of one
    // side never moves the other side's counter.
    tcp_dir d[2] = {{{ip4(10, 0, 0, 1), 40000}, {ip4(10, 0, 0, 2), 4370}, 1000},
                    {{ip4(10, 0, 0, 2), 4370}, {ip4(10, 0, 0, 1), 40000}, 5000}};
    pcap_builder cap;
    void send(int dir, const bytes& b) { cap.add(d[dir].segment(b)); }
    // Sends a packet without payload at the direction's current sequence number. A later packet of
    // the same direction has to follow on from the counter, which is why a FIN moves it by one; an
    // RST takes up no number and leaves it alone.
    void flags(int dir, uint8_t f) {
        cap.add(eth_wrap(ip_tcp(d[dir].src, d[dir].dst, d[dir].seq, {}, {}, 6, f)));
        if (f & 0x01) d[dir].seq++;  // a FIN takes a sequence number
    }
    // 0x11 is FIN with ACK, and 0x14 below is RST with ACK; only the first has bit 0x01 set.
    void fin(int dir) { flags(dir, 0x11); }
    void rst(int dir) { flags(dir, 0x14); }
    // Writes what has been queued so far, so the items must be sent before the call. Inside the
    // body the parameter hides the member function of the same name.
    run_result run(const std::vector<std::string>& flags, const std::string& name) {
        std::vector<std::string> args = flags;
        args.insert(args.end(), {"-r", cap.write(name)});
        return run_distpeek(args);
    }
};

// A parse error is recorded with EXPECT because ASSERT cannot be used in a function that returns a
// value. The caller's comparison therefore still runs, on whatever text the parser returned.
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
    // Control tuple {6, from, cookie, to} followed by the message term. The last element is a
    // string holding 1 and a tab, expected as the list [1, 9] and not as quoted text. The 55 bytes
    // of terms make a body of 58 with the three header bytes, and "len" is the body less its first
    // byte: 57.
    c.send(AB, dist_msg(tuple(4) + sint(6) + PA + atom("") + atom("caf\xe9\"\n") + tuple(3) +
                        binary({0xff, 0x00, 'a', '"', '\\'}) + satom("\xc0\x80") + string({1, '\t'})));
    c.send(BA, dist_msg(tuple(4) + sint(19) + PB + satom("reg") + newer_ref(satom("b@h"), 9, {10, 11, 12})));
    c.send(BA, dist_msg(tuple(4) + sint(29) + newer_ref(satom("b@h"), 9, {1}) + PB + PB + tuple(3) + satom("m") +
                        satom("f") + sint(1) + NIL + list(1) + satom("arg") + NIL));
    // A code the program has no name for is still a well-formed message: it keeps its number, gets
    // the op UNKNOWN and counts in the summary.
    c.send(AB, dist_msg(tuple(2) + sint(99) + satom("x")));
    // The second pid breaks off inside its node atom, which claims 200 bytes where none follow.
    // The expected error is 22, the offset in the control tuple where that pid starts: 2 for the
    // tuple, 2 for the code and 18 for the first pid.
    c.send(AB, dist_msg(tuple(3) + sint(22) + PA + bytes{88, 119, 200}));
    // A status of hostile bytes on a second connection to b, and a port mapper request.
    tcp_dir other{{ip4(10, 0, 0, 3), 40001}, {ip4(10, 0, 0, 2), 4370}, 1};
    // The expected line gives b its node name although this connection never carried it, so a name
    // belongs to the address and port and not to the connection. The sender stays unnamed, since a
    // status holds no name.
    c.cap.add(other.segment(hs_status("n\xff\x01")));
    tcp_dir epmd{{ip4(10, 0, 0, 1), 50000}, {ip4(10, 0, 0, 2), 4369}, 1};
    // The request is preceded by its own 2-byte length, 2 for the request code and the one letter,
    // and that is the "len" of the line.
    c.cap.add(epmd.segment(be16(2) + bytes{122, 'b'}));
    auto r = c.run({"-j", "-k"}, "json-kinds.pcap");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The plain form is for lines before an endpoint's name is known, the form with an underscore
    // for lines after it. The item that carries a name is itself shown without it: the name
    // message has a unnamed as its source, the next line has a named.
    const std::string A = R"("src": {"addr": "10.0.0.1", "port": 40000})";
    const std::string A_ = R"("src": {"addr": "10.0.0.1", "node": "a@h", "port": 40000})";
    const std::string B = R"("src": {"addr": "10.0.0.2", "port": 4370})";
    const std::string B_ = R"("src": {"addr": "10.0.0.2", "node": "b@h\u00ff\"\u0001\\\u00e9\u00ed\u00a0\u0080", "port": 4370})";
    // Drops the first four characters, the quote and src, and puts the quote and dst in their
    // place, so one constant serves for both ends.
    auto dst = [](std::string src) { return "\"dst" + src.substr(4); };
    // 1000 s after the epoch is 00:16:40, so item 0 has second 40 and item 12 second 52. The sum
    // does not carry into minutes, so it holds up to item 19.
    auto ts = [](int s) { return "\"ts\": \"1970-01-01T00:16:" + std::to_string(40 + s) + ".000000Z\""; };
    // Keys stand in alphabetical order because the canonical form sorts them. In the summary the
    // six handshake items add up to 20 + 5 + 33 + 23 + 19 + 6 = 106 bytes. The messages count five
    // bytes more than each "len", the length field and the first body byte: 226 + 5 * 5 = 251.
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
    // The name message is hidden by -h, yet the expected line names a as a@h. Hidden items are
    // thus still read and still counted, as the 20 handshake bytes in the summary show.
    c.send(AB, hs_v6_name(V6_FLAGS, 1, "a@h"));
    c.send(AB, tick());
    c.send(AB, dist_msg(tuple(4) + sint(6) + PA + atom("") + satom("reg") + satom("hello")));
    // Without -k the tick gives no line but is counted. The message was the third packet, hence
    // second 42, and -t does not remove that stamp.
    auto r = c.run({"-j", "-h", "-p", "-t"}, "json-toggles.pcap");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(canonical(r.out),
              R"({"code": 6, "dst": {"addr": "10.0.0.2", "port": 4370}, "from": "#Pid<a@h.1.2.3>", "kind": "message", "len": 39, "op": "REG_SEND", "src": {"addr": "10.0.0.1", "node": "a@h", "port": 40000}, "to": "reg", "ts": "1970-01-01T00:16:42.000000Z"})" "\n"
              R"({"bytes_skipped": 0, "gaps": 0, "handshake_bytes": 20, "handshakes": 1, "handshakes_cut_off": 0, "handshakes_refused": 0, "kind": "summary", "memory_drops": 0, "message_bytes": 44, "messages": 1, "packets_dropped": 0, "packets_received": 3, "partial_items_dropped": 0, "stream_directions_forgotten": 0, "tick_bytes": 4, "ticks": 1, "tls_connections": 0})" "\n");
}

// A message whose printed term would pass what a line keeps in memory (16 MiB): its
// parts up to there, "cut", and still one valid line.
TEST(JsonLines, HugeTermIsCutAndStaysValid) {
    conn c;
    // An element takes two bytes on the wire, so the 18 MiB of text come from only 12 MiB of
    // input. With fewer than about 5.6 million elements the text would fit into 16 MiB and nothing
    // would be cut.
    const uint32_t n = 6 * 1024 * 1024;  // "0, " each: 18 MiB of text
    bytes elems;
    elems.reserve(size_t(n) * 2);
    for (uint32_t i = 0; i < n; i++) elems.insert(elems.end(), {97, 0});
    const bytes m = dist_msg(tuple(3) + sint(22) + PA + PB + list(n) + elems + NIL);
    c.send(AB, tick());  // the stream's framing is known from a tick on
    // An IPv4 packet cannot exceed 65535 bytes with its headers, so the message goes out in pieces
    // of 60000, about 210 of them, which the program has to put together again.
    for (size_t at = 0; at < m.size(); at += 60000)
        c.send(AB, bytes(m.begin() + long(at), m.begin() + long(std::min(m.size(), at + 60000))));
    auto r = c.run({"-j"}, "json-huge.pcap");
    EXPECT_EQ(r.status, 0) << r.err;
    auto lines = parse_json_lines(r.out);
    ASSERT_TRUE(lines.ok) << lines.error.substr(0, 300);
    // The tick sent first has no line without -k, so the first line is the message.
    const std::string line = lines.canonical.substr(0, lines.canonical.find('\n'));
    EXPECT_NE(line.find("\"cut\": true"), std::string::npos) << line.substr(0, 300);
    EXPECT_NE(line.find("\"from\": \"#Pid<a@h.1.2.3>\""), std::string::npos);
    size_t msg = line.find("\"msg\": \"[0, 0, 0, ");
    ASSERT_NE(msg, std::string::npos);
    // The search pattern up to and including the opening quote is 8 characters long, so msg + 8 is
    // where the text starts. The next quote ends it, because a list of zeros contains no quote
    // itself.
    size_t end = line.find('"', msg + 8);
    EXPECT_LE(end - msg - 8, size_t(16 * 1024 * 1024));
    // The lower bound keeps the test from passing when the term is dropped or cut far too early.
    EXPECT_GT(end - msg - 8, size_t(15 * 1024 * 1024));
}

// ---- handshake outcomes -----------------------------------------------------------------

namespace {

// One event of a handshake: a message from a ('A') or b ('B'), or a FIN or RST.
struct hs_event {
    char from;
    char what;  // n name, s status, c challenge, r reply, a ack, F FIN, R RST
    // The status text, used by 's' events alone; the default lets the others be written with two
    // values.
    std::string word = "";
};

struct outcome_case {
    const char* what;
    std::vector<std::string> flags;
    std::vector<hs_event> events;
    // An index into events, counted from 0. It also gives the expected time stamp, as packets are
    // one second apart: index 4 means second 44. It is ignored when failed is empty.
    size_t decided_at;    // the event after which the failed item comes
    std::string failed;   // its text, empty for none
    std::string outcome;  // its JSON outcome
    bool b_named;         // b's node name is known when it fails
    unsigned long refused, cut_off;
};

// Names are passed in as known or not, because the same endpoint is printed without its name
// before the handshake item that carries it and with it afterwards.
std::string endpoint_text(int dir, bool a_named, bool b_named) {
    std::string a = "10.0.0.1:40000 " + std::string(a_named ? "(a@h) " : "");
    std::string b = "10.0.0.2:4370 " + std::string(b_named ? "(b@h) " : "");
    return "[ " + (dir == AB ? a + "> " + b : b + "> " + a) + "] ";
}

// A digest of 16 bytes prints as 32 hex digits, so bytes of 0xaa give 32 times the letter a and
// bytes of 0xcc 32 times c.
const std::string DIGEST_AB(32, 'a'), DIGEST_CD(32, 'c');

}  // namespace

// Every way a handshake ends, from crafted bytes: the -e text report in full (the failed
// item after the message or the end of the connection that decides it, the summary's
// counts), and the failed item as a JSON line.
TEST(HandshakeOutcomes, EachEndingInTextAndJson) {
    const hs_event name{'A', 'n'}, challenge{'B', 'c'}, reply{'A', 'r'}, ack{'B', 'a'};
    auto st = [](char from, const char* word) { return hs_event{from, 's', word}; };
    const hs_event fin_a{'A', 'F'}, fin_b{'B', 'F'}, rst_a{'A', 'R'}, rst_b{'B', 'R'};
    const std::string cookie = "  HANDSHAKE FAILED: a@h refused by b@h: challenge reply not accepted (cookie mismatch?)\n";
    // A refusing status decides at once, before the connection closes, whereas a missing ack shows
    // only when the connection ends: b's FIN or RST after the reply is event 4. After alive it is
    // a's answer that decides, true going on and false ending it, though the outcome is still
    // called alive. A handshake that simply stops with the capture is neither refused nor cut off.
    const outcome_case cases[] = {
        {"accepted", {}, {name, st('B', "ok"), challenge, reply, ack, fin_a, fin_b}, 0, "", "", true, 0, 0},
        {"accepted, simultaneous", {}, {name, st('B', "ok_simultaneous"), challenge, reply, ack}, 0, "", "", true, 0, 0},
        {"accepted after alive and true", {}, {name, st('B', "alive"), st('A', "true"), challenge, reply, ack, rst_a}, 0, "", "", true, 0, 0},
        {"cookie mismatch", {}, {name, st('B', "ok"), challenge, reply, fin_b, fin_a}, 4, cookie, "cookie", true, 1, 0},
        {"cookie mismatch, handshakes hidden", {"-h"}, {name, st('B', "ok"), challenge, reply, rst_b}, 4, cookie, "cookie", true, 1, 0},
        {"nok", {}, {name, st('B', "nok"), fin_b}, 1,
         "  HANDSHAKE FAILED: a@h refused by 10.0.0.2:4370: status nok (simultaneous connection attempt)\n", "nok", false, 1, 0},
        {"not_allowed", {}, {name, st('B', "not_allowed"), rst_b}, 1,
         "  HANDSHAKE FAILED: a@h refused by 10.0.0.2:4370: status not_allowed (not allowed to connect)\n", "not_allowed", false, 1, 0},
        {"alive, then false", {}, {name, st('B', "alive"), st('A', "false"), fin_a}, 2,
         "  HANDSHAKE FAILED: a@h refused by 10.0.0.2:4370: status alive (already connected)\n", "alive", false, 1, 0},
        {"cut off after the challenge", {}, {name, st('B', "ok"), challenge, rst_a}, 3,
         "  HANDSHAKE FAILED: a@h to b@h: cut off after the challenge (connection closed)\n", "cut_off", true, 0, 1},
        {"still going when the capture ends", {}, {name, st('B', "ok")}, 0, "", "", false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        conn w;
        bool shown = std::find(c.flags.begin(), c.flags.end(), "-h") == c.flags.end();
        bool a_named = false, b_named = false;
        std::string items;
        unsigned long hand_bytes = 0;
        int hands = 0;
        for (size_t i = 0; i < c.events.size(); i++) {
            const hs_event& e = c.events[i];
            int dir = e.from == 'A' ? AB : BA;
            bytes m;
            std::string text;
            switch (e.what) {
            case 'n':
                m = hs_v6_name(V6_FLAGS, 1, "a@h");
                text = "  MD5 name: ver=6 flags=0x0000000d07df7fbd creation=0x00000001 node=a@h\n";
                break;
            case 's':
                m = hs_status(e.word);
                text = "  MD5 status: " + e.word + "\n";
                break;
            case 'c':
                m = hs_v6_challenge(V6_FLAGS, 2, 3, "b@h");
                text = "  MD5 challenge: ver=6 flags=0x0000000d07df7fbd challenge=0x00000002 creation=0x00000003 node=b@h\n";
                break;
            case 'r':
                m = hs_reply(0x01020304, bytes(16, 0xaa));
                text = "  MD5 reply: challenge=0x01020304 digest=" + DIGEST_AB + "\n";
                break;
            case 'a':
                m = hs_ack(bytes(16, 0xcc));
                text = "  MD5 ack: digest=" + DIGEST_CD + "\n";
                break;
            case 'F': w.fin(dir); break;
            case 'R': w.rst(dir); break;
            }
            if (!m.empty()) {
                w.send(dir, m);
                hands++;
                hand_bytes += m.size();
                // The text is built before the names are updated, so the item that carries a name
                // is shown without it. Hidden handshakes add no text, but their number and bytes
                // are counted above all the same, as the summary expects.
                if (shown) items += endpoint_text(dir, a_named, b_named) + std::to_string(m.size()) + "\n" + text + "\n";
                a_named = a_named || e.what == 'n';
                b_named = b_named || e.what == 'c';
            }
            // The failed item follows the text of the deciding event, or stands alone when that
            // event is a FIN or RST. It is expected even with -h.
            if (!c.failed.empty() && i == c.decided_at) items += c.failed + "\n";
        }
        const std::string path = w.cap.write("outcome.pcap");
        std::vector<std::string> args = {"-e", "-n", "-t"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        args.insert(args.end(), {"-r", path});
        auto t = run_distpeek(args);
        EXPECT_EQ(t.status, 0);
        EXPECT_EQ(t.out, intro_file(path) + items + summary(int(w.cap.records.size()), 0, 0, hand_bytes, hands, 0, 0) +
                             stream_summary(0, 0, 0, 0, 0, c.refused, c.cut_off));
        // The same as a JSON line, at the time of the packet that decided it.
        auto j = run_distpeek({"-j", "-r", path});
        const std::string lines = canonical(j.out);
        std::string failed_line;
        for (size_t at = 0; at < lines.size();) {
            size_t end = lines.find('\n', at);
            std::string line = lines.substr(at, end - at);
            // Appends and does not stop at the first match, so a failure reported twice makes the
            // comparison fail. Advancing by end + 1 relies on each canonical line ending in a line
            // feed.
            if (line.find("\"kind\": \"handshake_failed\"") != std::string::npos) failed_line += line + "\n";
            at = end + 1;
        }
        std::string want;
        if (!c.failed.empty()) {
            std::string reason = c.failed.substr(c.failed.find(c.outcome == "cut_off" ? ": cut off" : "d by ") + 2);
            reason = reason.substr(reason.find(": ") + 2);
            reason.pop_back();
            // The text puts the last step inside the sentence, while the JSON has it in a field of
            // its own, "last", so the reason is given here directly.
            if (c.outcome == "cut_off") reason = "cut off (connection closed)";
            // The source is a, which began the handshake, even when a packet from b decides the
            // outcome.
            want = R"({"dst": {"addr": "10.0.0.2", )" + std::string(c.b_named ? R"("node": "b@h", )" : "") +
                   R"("port": 4370}, "kind": "handshake_failed", )" +
                   (c.outcome == "cut_off" ? R"("last": "challenge", )" : "") + R"("outcome": ")" + c.outcome +
                   R"(", "reason": ")" + reason +
                   R"(", "src": {"addr": "10.0.0.1", "node": "a@h", "port": 40000}, "ts": "1970-01-01T00:16:)" +
                   std::to_string(40 + c.decided_at) + ".000000Z\"}\n";
        }
        EXPECT_EQ(failed_line, want);
        // The two counts are neighbours once the keys are sorted, so one search covers both. The
        // closing comma keeps an expected 1 from matching 10.
        EXPECT_NE(lines.find("\"handshakes_cut_off\": " + std::to_string(c.cut_off) + ", \"handshakes_refused\": " +
                             std::to_string(c.refused) + ","),
                  std::string::npos);
    }
}
