// End-to-end: with extended decoding, the port mapper's requests and replies, the
// names it announces, and connections of TLS distribution, from captures built from
// bytes, through the real binary, comparing its whole report.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/capture.h"
#include "support/expect.h"

namespace {

const endpoint CLIENT = {ip4(10, 0, 0, 1), 40001};
const endpoint EPMD = {ip4(10, 0, 0, 2), 4369};

// The frames of a capture and what its summary counts.
struct capture_run {
    pcap_builder cap;
    int packets = 0, hands = 0, msgs = 0;
    unsigned long hand_bytes = 0, msg_bytes = 0;
    // Writes the capture, runs the binary on it and compares exit status, standard error and the
    // full standard output, so items must hold the expected items in printing order. The counters
    // must be complete before the call: conn::frame raises packets, while msgs, hands and their
    // byte counts are set by the test.
    void expect(const std::string& items, unsigned long tls = 0, unsigned long skipped = 0) {
        std::string path = cap.write("epmd.pcap");
        auto r = run_distpeek({"-e", "-n", "-t", "-r", path});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, intro_file(path) + items + summary(packets, msg_bytes, msgs, hand_bytes, hands, 0, 0) +
                             stream_summary(0, 0, skipped, 0, tls));
    }
};

// One TCP connection, both directions, in a capture.
struct conn {
    // A reference, so several connections can share one capture; their frames land in it in the
    // order of the calls.
    capture_run& run;
    endpoint c, s;
    // The next sequence number of each direction: index 0 is client to server, index 1 the way
    // back.
    uint32_t seq[2] = {1000, 5000};

    conn(capture_run& r, endpoint client, endpoint server) : run(r), c(client), s(server) {}
    void frame(int dir, const bytes& payload, uint8_t flags) {
        run.cap.add(eth_wrap(ip_tcp(dir ? s : c, dir ? c : s, seq[dir], payload, {}, 6, flags)));
        // SYN (0x02) and FIN (0x01) take up one sequence number besides the payload, so after
        // syn() the client's first data byte is 1001. Without this the data would overlap the
        // SYN's number.
        seq[dir] += uint32_t(payload.size()) + ((flags & 0x03) ? 1 : 0);
        run.packets++;
    }
    void syn() {
        frame(0, {}, 0x02);
        frame(1, {}, 0x12);
    }
    // Payload in segments of at most `cut` bytes.
    void send(int dir, const bytes& payload, size_t cut = SIZE_MAX) {
        // With the default cut the first pass takes the whole payload and i becomes SIZE_MAX,
        // which ends the loop. An empty payload sends no frame, and a cut of 0 would loop forever.
        for (size_t i = 0; i < payload.size(); i += cut)
            frame(dir, bytes(payload.begin() + long(i), payload.begin() + long(std::min(payload.size(), i + cut))),
                  0x18);
    }
    void fin(int dir) { frame(dir, {}, 0x11); }
};

// A len of 0 leaves the number out, as the TLS items need. The names belong to c and s, not to
// source and destination, so dir swaps them together with the addresses.
std::string hdr(int dir, size_t len, const std::string& cname = "", const std::string& sname = "",
                endpoint c = CLIENT, endpoint s = EPMD) {
    auto ep = [](endpoint e, const std::string& name) {
        std::string a = std::to_string(e.addr >> 24) + "." + std::to_string((e.addr >> 16) & 255) + "." +
                        std::to_string((e.addr >> 8) & 255) + "." + std::to_string(e.addr & 255);
        return a + ":" + std::to_string(e.port) + " " + (name.empty() ? "" : "(" + name + ") ");
    };
    std::string from = ep(dir ? s : c, dir ? sname : cname), to = ep(dir ? c : s, dir ? cname : sname);
    return "[ " + from + "> " + to + "]" + (len ? " " + std::to_string(len) : "") + "\n";
}

// Requests start with a two-byte length that does not count itself; the expected header lines show
// the body's length alone.
bytes req(const bytes& body) { return be16(uint32_t(body.size())) + body; }
// Port, type, protocol, highest and lowest version, name, extra: ALIVE2_REQ and PORT2_RESP.
bytes node_info(uint16_t port, const std::string& name, const bytes& extra = {}) {
    // For "n1" without extra this is 14 bytes: seven fields or strings of two bytes. With the
    // request's tag 120 in front it makes the 15 of the ALIVE2_REQ header lines.
    return be16(port) + bytes{77, 0} + be16(6) + be16(5) + be16(uint32_t(name.size())) + str(name) +
           be16(uint32_t(extra.size())) + extra;
}

struct epmd_case {
    std::string what;
    // An empty reply means that the server sends nothing; text then holds the request's item
    // alone.
    bytes request, reply;
    std::string text;  // the two items
};

}  // namespace

TEST(PortMapper, EveryRequestAndReplyWholeAndCutIntoSingleBytes) {
    const bytes alive = req(bytes{120} + node_info(47011, "n1"));
    const bytes port_please = req(bytes{122} + str("n1"));
    // Replies carry no length prefix, so their header lines show the full size. The two extra
    // bytes appear in the report as their count, extra=2, not as their values.
    const bytes port_ok = bytes{119, 0} + node_info(47011, "n1", {1, 2});
    const bytes names = be32(4369) + str("name n1 at port 47011\nname n2 at port 47012\n");
    const std::vector<epmd_case> cases = {
        {"ALIVE2_REQ, ALIVE2_X_RESP", alive, bytes{118, 0} + be32(1797946729),
         hdr(0, 15) + "  EPMD ALIVE2_REQ: node=n1 port=47011 type=77 proto=0 high=6 low=5\n\n" + hdr(1, 6) +
             "  EPMD ALIVE2_X_RESP: result=0 creation=1797946729\n\n"},
        {"ALIVE2_RESP of older releases", alive, bytes{121, 1} + be16(3),
         hdr(0, 15) + "  EPMD ALIVE2_REQ: node=n1 port=47011 type=77 proto=0 high=6 low=5\n\n" + hdr(1, 4) +
             "  EPMD ALIVE2_RESP: result=1 creation=3\n\n"},
        {"PORT_PLEASE2_REQ, PORT2_RESP with an extra field", port_please, port_ok,
         hdr(0, 3) + "  EPMD PORT_PLEASE2_REQ: node=n1\n\n" + hdr(1, port_ok.size()) +
             "  EPMD PORT2_RESP: result=0 node=n1 port=47011 type=77 proto=0 high=6 low=5 extra=2\n\n"},
        {"PORT2_RESP, not found", port_please, bytes{119, 1},
         hdr(0, 3) + "  EPMD PORT_PLEASE2_REQ: node=n1\n\n" + hdr(1, 2) + "  EPMD PORT2_RESP: result=1\n\n"},
        {"NAMES_REQ and its text to the end of the connection", req({110}), names,
         hdr(0, 1) + "  EPMD NAMES_REQ\n\n" + hdr(1, names.size()) +
             "  EPMD NAMES_RESP: port=4369\n  name n1 at port 47011\n  name n2 at port 47012\n\n"},
        {"KILL_REQ", req({107}), str("OK"), hdr(0, 1) + "  EPMD KILL_REQ\n\n" + hdr(1, 2) + "  EPMD reply:\n  OK\n\n"},
        {"an unknown request", req({99, 1}), {}, hdr(0, 2) + "  EPMD UNKNOWN (code=99)\n\n"},
        {"ALIVE2_REQ cut short by its length", req(bytes{120} + be16(9)), {},
         hdr(0, 3) + "  EPMD ALIVE2_REQ: (cut)\n\n"},
    };
    for (const auto& c : cases) {
        // Segment borders must not change the report: the same text is expected from one segment
        // per message and from one per byte.
        for (size_t cut : {SIZE_MAX, size_t(1)}) {
            SCOPED_TRACE(c.what + (cut == 1 ? ", single bytes" : ""));
            capture_run run;
            conn k(run, CLIENT, EPMD);
            k.syn();
            k.send(0, c.request, cut);
            if (!c.reply.empty()) k.send(1, c.reply, cut);
            // The server ends first. The text of NAMES_RESP has no length field, so the end of
            // this direction is what marks it complete.
            k.fin(1);
            k.fin(0);
            run.expect(c.text);
        }
    }
}

TEST(PortMapper, PortFromTheEnvironment) {
    const endpoint other = {ip4(10, 0, 0, 2), 4400};
    const bytes names_req = req({110});
    // The variable is set in the test's own process, relying on run_distpeek to pass the
    // environment on to the binary. The same capture must give an item with it and nothing without
    // it.
    for (bool set : {true, false}) {
        SCOPED_TRACE(set ? "ERL_EPMD_PORT=4400" : "unset");
        if (set)
            setenv("ERL_EPMD_PORT", "4400", 1);
        else
            unsetenv("ERL_EPMD_PORT");
        capture_run run;
        conn k(run, CLIENT, other);
        k.send(0, names_req);
        // Not the port mapper: three bytes that no distribution item begins with (and, as
        // the connection never shows the protocol, not counted as skipped).
        run.expect(set ? hdr(0, 1, "", "", CLIENT, other) + "  EPMD NAMES_REQ\n\n" : "");
    }
    // Tests that run later in this process expect the default port 4369.
    unsetenv("ERL_EPMD_PORT");
}

// A distribution message (SEND_SENDER between a@h and b@h) and its item's text.
const bytes PID_A = bytes{88, 119, 3} + str("a@h") + be32(1) + be32(2) + be32(3);
const bytes PID_B = bytes{88, 119, 3} + str("b@h") + be32(4) + be32(5) + be32(6);
bytes dist_message() {
    // 112 starts a message without a distribution header, so the control tuple and the message
    // each carry their own 131. The body is 6 + 18 + 18 + 5 = 47 bytes, and the message with its
    // length 51.
    bytes body = bytes{112, 131, 104, 3, 97, 22} + PID_A + PID_B + bytes{131, 119, 2} + str("ok");
    return be32(uint32_t(body.size())) + body;
}
const std::string DIST_TEXT = "  SEND_SENDER from: #Pid<a@h.1.2.3> to: #Pid<b@h.4.5.6>\n  ok\n\n";

TEST(PortMapper, AnnouncedNodesNameConnectionsWithoutAHandshake) {
    // n1 registers on 10.0.0.2 with port 47011; n2's port, 47012, is asked for there.
    capture_run run;
    conn reg(run, CLIENT, EPMD), ask(run, {ip4(10, 0, 0, 3), 40002}, EPMD);
    const endpoint n1 = {ip4(10, 0, 0, 2), 47011}, n2 = {ip4(10, 0, 0, 2), 47012};
    const bytes resp = bytes{119, 0} + node_info(47012, "n2");
    reg.send(0, req(bytes{120} + node_info(47011, "n1")));
    // The reply alone is captured, without the request, and must still announce n2.
    ask.send(1, resp);
    // Connections whose beginning was not captured.
    conn d1(run, CLIENT, n1), d2(run, CLIENT, n2), d3(run, CLIENT, {ip4(10, 0, 0, 2), 47013});
    const bytes m = dist_message();
    d1.send(0, m);
    d2.send(0, m);
    d3.send(0, m);
    // The summary counts whole messages with their four length bytes, 3 * 51 = 153, while the
    // header lines show m.size() - 5 = 46, without the length and the 112.
    run.msgs = 3, run.msg_bytes = 3 * m.size();
    run.expect(hdr(0, 15) + "  EPMD ALIVE2_REQ: node=n1 port=47011 type=77 proto=0 high=6 low=5\n\n" +
               hdr(1, resp.size(), "", "", {ip4(10, 0, 0, 3), 40002}) +
               "  EPMD PORT2_RESP: result=0 node=n2 port=47012 type=77 proto=0 high=6 low=5\n\n" +
               hdr(0, m.size() - 5, "", "n1", CLIENT, n1) + DIST_TEXT +
               hdr(0, m.size() - 5, "a@h", "n2", CLIENT, n2) + DIST_TEXT +
               hdr(0, m.size() - 5, "a@h", "", CLIENT, {ip4(10, 0, 0, 2), 47013}) + DIST_TEXT);
}

// TLS records: a ClientHello, a ServerHello and application data.
const bytes CLIENT_HELLO = {22, 3, 1, 0, 5, 1, 0, 0, 1, 0};
const bytes SERVER_HELLO = {22, 3, 3, 0, 4, 2, 0, 0, 0};
// The record header is type 23, version and a two-byte length of 3; the payload is arbitrary.
const bytes APP_DATA = {23, 3, 3, 0, 3, 0xde, 0xad, 0xbe};

TEST(TlsDistribution, ShownOnceAndCounted) {
    capture_run run;
    // Nobody announces port 9999, so the hello records must identify this connection as TLS.
    const endpoint dist = {ip4(10, 0, 0, 2), 9999};
    conn t(run, CLIENT, dist);
    t.syn();
    t.send(0, CLIENT_HELLO);
    t.send(1, SERVER_HELLO);
    t.send(0, APP_DATA);
    t.send(1, APP_DATA);
    // A second connection, to a port the port mapper announced, seen from its middle.
    conn reg(run, {ip4(10, 0, 0, 2), 40003}, EPMD);
    reg.send(0, req(bytes{120} + node_info(47011, "n1")));
    const endpoint n1 = {ip4(10, 0, 0, 2), 47011};
    conn u(run, CLIENT, n1);
    // The server's record comes first, so the one item of this connection has direction 1; the
    // client's record after it adds none.
    u.send(1, APP_DATA);
    u.send(0, APP_DATA);
    // Six segments with records give two items, both without a length, and the summary counts two
    // TLS connections.
    run.expect(hdr(0, 0, "", "", CLIENT, dist) + "  TLS: encrypted distribution, not decoded\n\n" +
                   hdr(0, 15, "", "", {ip4(10, 0, 0, 2), 40003}) +
                   "  EPMD ALIVE2_REQ: node=n1 port=47011 type=77 proto=0 high=6 low=5\n\n" +
                   hdr(1, 0, "", "n1", CLIENT, n1) + "  TLS: encrypted distribution, not decoded\n\n",
               2);
}

TEST(TlsDistribution, ConnectionsThatAreNotTls) {
    struct not_tls_case {
        std::string what;
        bytes first;
        std::string text;
        bool handshake;  // the first bytes are a handshake message
    };
    const endpoint dist = {ip4(10, 0, 0, 2), 9999};
    const bytes name = hs_name(0x7fbd, "a@h");
    bytes not_hello = CLIENT_HELLO;
    // Byte 5 follows the five-byte record header and is the handshake type: 1 is a ClientHello, 2
    // is not.
    not_hello[5] = 2;
    const std::vector<not_tls_case> cases = {
        {"a distribution handshake", name,
         hdr(0, name.size(), "", "", CLIENT, dist) + "  MD5 name: ver=5 flags=0x00007fbd node=a@h\n\n", true},
        {"a handshake record that is no ClientHello", not_hello, "", false},
        {"application data to a port nobody announced", APP_DATA, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        capture_run run;
        conn k(run, CLIENT, dist);
        k.syn();
        k.send(0, c.first);
        // Bytes of a connection that never shows the protocol are not counted as skipped.
        if (c.handshake) run.hands++, run.hand_bytes += c.first.size();
        // The default of 0 for tls also checks that none of these connections is counted as TLS.
        run.expect(c.text);
    }
}
