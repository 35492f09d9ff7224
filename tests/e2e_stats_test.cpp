// End-to-end: statistics (-S) and call latency of captures built from bytes, through the
// real binary: counts that the capture fixes, latencies from its time stamps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/capture.h"
#include "support/expect.h"
#include "support/json_lines.h"

namespace {

// Tag 119 is the atom form with a one-byte length, so the name must stay within 255 bytes.
bytes satom(const std::string& s) { return bytes{119, uint8_t(s.size())} + str(s); }
bytes sint(uint8_t v) { return {97, v}; }
// Writes the head alone: the caller appends the n elements. A tuple left short of them is how the
// counting test builds a message that cannot be decoded.
bytes tuple(uint8_t n) { return {104, n}; }
bytes binary(size_t n) { return bytes{109} + be32(uint32_t(n)) + bytes(n, 'x'); }
bytes new_pid(const std::string& node, uint32_t id, uint32_t serial, uint32_t cr) {
    return bytes{88} + satom(node) + be32(id) + be32(serial) + be32(cr);
}
bytes newer_ref(const std::string& node, uint32_t cr, const std::vector<uint32_t>& words) {
    bytes b = bytes{90} + be16(uint32_t(words.size())) + satom(node) + be32(cr);
    for (uint32_t w : words) b = b + be32(w);
    return b;
}
// An improper list, [alias | Ref]: one element, and the reference stands where the empty-list tag
// 106 would otherwise close it.
bytes alias_tag(const bytes& ref) { return bytes{108} + be32(1) + satom("alias") + ref; }

// A message with a distribution header without atom cache references.
bytes dmsg(const bytes& rest) {
    // The zero is the number of atom cache references. The length in front covers the body without
    // its own four bytes, so size() of the result is the body plus 4, and that is the size the
    // statistics are expected to count.
    bytes body = bytes{131, 68, 0} + rest;
    return be32(uint32_t(body.size())) + body;
}
// Fragment ids count down to 1, so the first fragment's id is also the number of fragments. Only
// this one carries the cache reference count, the zero byte before the data.
bytes frag_first(uint64_t seq, uint64_t id, const bytes& data) {
    bytes body = bytes{131, 69} + be64(seq) + be64(id) + bytes{0} + data;
    return be32(uint32_t(body.size())) + body;
}
bytes frag_cont(uint64_t seq, uint64_t id, const bytes& data) {
    bytes body = bytes{131, 70} + be64(seq) + be64(id) + data;
    return be32(uint32_t(body.size())) + body;
}

const bytes PA = new_pid("a@h", 1, 2, 3);
const bytes PB = new_pid("b@h", 4, 5, 6);
const std::string PA_T = "#Pid<a@h.1.2.3>";
const std::string PB_T = "#Pid<b@h.4.5.6>";
const bytes MSG = tuple(2) + satom("ok") + sint(7);
const uint64_t flags = 0x3499ffffd;  // what OTP 25 offers
const bytes digest(16, 0x11);

enum { AB = 0, BA = 1 };

// One connection between 10.0.0.1:40000 (a@h) and 10.0.0.2:4370 (b@h), every segment
// at a time stamp of its own.
struct wire {
    // The directions mirror each other's end points and start at distant sequence numbers, so that
    // neither stream can be mistaken for the other.
    tcp_dir d[2] = {{{ip4(10, 0, 0, 1), 40000}, {ip4(10, 0, 0, 2), 4370}, 1000},
                    {{ip4(10, 0, 0, 2), 4370}, {ip4(10, 0, 0, 1), 40000}, 5000}};
    pcap_builder cap;
    uint32_t sec = 1000, usec = 0;

    // Sets the clock, not the stamp of the next packet: send() still adds its delay first. To get
    // a segment stamped exactly at this time, pass 0 as its delay.
    void at(uint32_t s, uint32_t u) { sec = s, usec = u; }
    void send(int dir, const bytes& payload, uint32_t after_usec = 1000) {
        // The delay is counted from the previous segment. Overflowing microseconds carry into the
        // seconds: 999500 plus 1000 gives 1000500, which becomes one second more and 500.
        usec += after_usec;
        sec += usec / 1000000;
        usec %= 1000000;
        cap.add_at(sec, usec, d[dir].segment(payload));
    }
    // The five messages in protocol order. A sends two and B three, which are the handshake
    // message counts expected per direction in the tables below.
    void handshake() {
        send(AB, hs_v6_name(flags, 7, "a@h"));
        send(BA, hs_status("ok"));
        send(BA, hs_v6_challenge(flags, 99, 8, "b@h"));
        send(AB, hs_reply(100, digest));
        send(BA, hs_ack(digest));
    }
    // Writes the capture and starts the program anew on each call, so a test can build one wire
    // and run it with several sets of options. The parameter hides the constant of the same name,
    // which handshake() uses.
    run_result run(const std::vector<std::string>& flags) {
        std::vector<std::string> args = {"-n", "-t"};
        args.insert(args.end(), flags.begin(), flags.end());
        args.insert(args.end(), {"-r", cap.write("stats.pcap")});
        return run_distpeek(args);
    }
};

// The report with -S is the one without it and the statistics after it.
std::string statistics_of(wire& w, std::vector<std::string> flags) {
    // The flags are taken by value because -S is added for the second run. Both runs read the same
    // packets, so the first output has to be a prefix of the second, and what remains is the
    // statistics text.
    run_result plain = w.run(flags);
    flags.push_back("-S");
    run_result with = w.run(flags);
    EXPECT_EQ(with.status, 0);
    EXPECT_EQ(with.err, "");
    EXPECT_EQ(with.out.substr(0, plain.out.size()), plain.out);
    // The expectations above do not stop the function. The minimum keeps substr from throwing when
    // the second output came out shorter than the first.
    return with.out.substr(std::min(plain.out.size(), with.out.size()));
}

// Text that fills or exceeds the column still gets one space, so it never touches the number after
// it: pad("srv", 5) adds two spaces, pad("srv", 3) adds one.
std::string pad(const std::string& s, size_t n) { return s.size() < n ? s + std::string(n - s.size(), ' ') : s + " "; }
// A number wider than its column is kept whole and shifts the line instead of losing digits.
std::string right(uint64_t v, size_t n) {
    std::string s = std::to_string(v);
    return s.size() < n ? std::string(n - s.size(), ' ') + s : s;
}
std::string op_line(const std::string& op, uint64_t messages, uint64_t bytes) {
    return "      " + pad(op, 24) + right(messages, 10) + right(bytes, 14) + "\n";
}
// An empty unit leaves out the space before it as well; the table of refused handshakes has such
// lines.
std::string ranked(const std::string& party, uint64_t n, const std::string& what) {
    return "  " + pad(party, 48) + right(n, 14) + (what.empty() ? "" : " " + what) + "\n";
}

TEST(Statistics, CountsOfACraftedConnection) {
    wire w;
    w.handshake();
    // REG_SEND: operation 6, sender, an unused atom, the registered name. The message term follows
    // the control tuple directly. This one is 44 bytes long with its length field.
    const bytes reg = dmsg(tuple(4) + sint(6) + PA + satom("") + satom("srv") + MSG);
    const bytes sender = dmsg(tuple(3) + sint(22) + PA + PB + MSG);
    // Control tuple and message without a header, since the fragments bring their own. It is 345
    // bytes long and the binary's data starts at offset 45, so the cut at 100 falls inside the
    // binary.
    const bytes whole = tuple(3) + sint(22) + PA + PB + binary(300);
    const bytes f1 = frag_first(9, 2, bytes(whole.begin(), whole.begin() + 100));
    const bytes f2 = frag_cont(9, 1, bytes(whole.begin() + 100, whole.end()));
    // ALIAS_SEND names its sender but addresses a reference. It therefore counts for PB as a
    // sender, while the receiver rankings below have no entry for it.
    const bytes alias = dmsg(tuple(3) + sint(33) + PB + newer_ref("a@h", 3, {1, 2, 3}) + MSG);
    // The tuple announces two elements and holds one. The bytes still count for the direction,
    // under "(not decoded)", but for no sender or receiver.
    const bytes bad = dmsg(tuple(2) + satom("x"));
    w.send(AB, reg);
    w.send(AB, sender);
    w.send(AB, f1);
    w.send(AB, f2);
    w.send(BA, tick());
    w.send(BA, alias);
    w.send(BA, tick());
    w.send(BA, bad);
    // Both fragments with their headers count as one message: 123 + 267 = 390 bytes, which also
    // makes it the largest of its direction.
    uint64_t frag = f1.size() + f2.size();
    std::string table = statistics_of(w, {"-e"});
    // Operations are not listed by count: REG_SEND with one message stands before SEND_SENDER with
    // two. The rankings do go by size: PB receives 55 + 390 = 445 bytes and precedes srv with 44.
    // Ticks are left out of the message counts.
    EXPECT_EQ(table,
              "\n"
              "statistics\n"
              "\n"
              "connection 10.0.0.1:40000 (a@h) <> 10.0.0.2:4370 (b@h)\n"
              "  handshake accepted (ok)\n"
              "  > messages 3, bytes " + std::to_string(reg.size() + sender.size() + frag) + ", largest " +
                  std::to_string(frag) + ", fragmented 1, ticks 0, handshake messages 2\n" +
                  op_line("REG_SEND", 1, reg.size()) + op_line("SEND_SENDER", 2, sender.size() + frag) +
              "  < messages 2, bytes " + std::to_string(alias.size() + bad.size()) + ", largest " +
                  std::to_string(alias.size()) + ", fragmented 0, ticks 2, handshake messages 3\n" +
                  op_line("(not decoded)", 1, bad.size()) + op_line("ALIAS_SEND", 1, alias.size()) +
              "\nbusiest senders by bytes\n" + ranked(PA_T, reg.size() + sender.size() + frag, "bytes") +
                  ranked(PB_T, alias.size(), "bytes") +
              "\nbusiest senders by messages\n" + ranked(PA_T, 3, "messages") + ranked(PB_T, 1, "messages") +
              "\nbusiest receivers by bytes\n" + ranked(PB_T, sender.size() + frag, "bytes") +
                  ranked("srv", reg.size(), "bytes") +
              "\nbusiest receivers by messages\n" + ranked(PB_T, 2, "messages") + ranked("srv", 1, "messages"));
    // The JSON form counts the message that could not be read too.
    run_result j = w.run({"-j", "-S"});
    json_lines_result parsed = parse_json_lines(j.out);
    ASSERT_TRUE(parsed.ok) << parsed.error << j.out;
    EXPECT_NE(parsed.canonical.find("\"(not decoded)\": {\"bytes\": " + std::to_string(bad.size()) +
                                    ", \"messages\": 1}"),
              std::string::npos)
        << parsed.canonical;
}

// A gen call answered through its alias 1.204 ms later, and an erpc call whose result
// (the DOWN of the process it spawned) comes 30.25 ms after the request.
TEST(Statistics, CallLatencyFromTheTimeStamps) {
    wire w;
    w.handshake();
    const bytes ref = newer_ref("a@h", 3, {1, 2, 3});
    const std::string ref_t = "#Ref<a@h.1.2.3.3>";
    // The callee shown in the table, srv, is the registered name this call is sent to. The
    // reference that the answer must repeat sits in the message, inside the alias tag.
    const bytes call = dmsg(tuple(4) + sint(6) + PA + satom("") + satom("srv") + tuple(3) + satom("$gen_call") +
                            tuple(2) + PA + alias_tag(ref) + satom("ping"));
    const bytes reply = dmsg(tuple(3) + sint(33) + PB + ref + tuple(2) + alias_tag(ref) + satom("pong"));
    // Two references that differ in their last word alone: this one identifies the spawn request,
    // the inner one is passed to erpc and comes back in the exit reason. Mixing them up would
    // break the expected text further down.
    const bytes req = newer_ref("a@h", 3, {7, 8, 9});
    const std::string req_t = "#Ref<a@h.7.8.9.3>";
    const bytes inner = newer_ref("a@h", 3, {7, 8, 10});
    // The process starts in erpc:execute_call, yet the table is expected to name erlang:node,
    // which is found in the argument list. Of the two closing 106 bytes, the first is the empty
    // argument list of that function and the second ends the outer list.
    const bytes spawn = dmsg(tuple(6) + sint(29) + req + PA + PA + tuple(3) + satom("erpc") + satom("execute_call") +
                             sint(4) + bytes{108} + be32(1) + satom("monitor") + bytes{106} + bytes{108} + be32(4) +
                             inner + satom("erlang") + satom("node") + bytes{106} + bytes{106});
    // Confirms the spawn after 0.1 ms. It carries the request's reference but is not the result,
    // so the latency runs on to the DOWN: 100 + 30150 microseconds are 30.25 ms.
    const bytes spawned = dmsg(tuple(5) + sint(31) + req + PA + sint(2) + PB);
    const bytes down = dmsg(tuple(4) + sint(28) + PB + PA + req + tuple(3) + inner + satom("return") + satom("b@h"));
    w.at(2000, 0);
    w.send(AB, call, 0);
    w.send(BA, reply, 1204);
    w.at(2001, 0);
    w.send(AB, spawn, 0);
    w.send(BA, spawned, 100);
    w.send(BA, down, 30150);
    std::string table = statistics_of(w, {"-e"});
    // Comparing from this heading to the end of the output also proves that nothing follows the
    // latency table. With one call per callee, all percentiles equal the maximum.
    size_t at = table.find("\ncall latency (ms)\n");
    ASSERT_NE(at, std::string::npos) << table;
    EXPECT_EQ(table.substr(at),
              "\ncall latency (ms)\n"
              "  " + pad("callee", 32) + "     calls       p50       p90       p99       max\n"
              "  " + pad("erlang:node", 32) + "         1    30.250    30.250    30.250    30.250\n"
              "  " + pad("srv", 32) + "         1     1.204     1.204     1.204     1.204\n"
              "  open calls 0, forgotten 0\n");

    // The reply line ends the item of the message that answered.
    run_result r = w.run({"-e"});
    EXPECT_NE(r.out.find("  ALIAS_SEND from: " + PB_T + " alias: " + ref_t + "\n  {[alias | " + ref_t +
                         "], pong}\n  reply after 1.204 ms\n\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("   ref: " + req_t + "\n  reason: {#Ref<a@h.7.8.10.3>, return, b@h}\n  reply after 30.250 ms\n\n"),
              std::string::npos)
        << r.out;
    size_t lines = 0;
    // The step past each hit is needed, as find would otherwise return the same place forever.
    // Exactly two hits mean that the calls and the spawn confirmation carry no latency.
    for (size_t p = 0; (p = r.out.find("reply after", p)) != std::string::npos; p++) lines++;
    EXPECT_EQ(lines, 2u);
    // As JSON Lines the answering items carry it as a field, and no line.
    run_result j = w.run({"-j"});
    json_lines_result parsed = parse_json_lines(j.out);
    ASSERT_TRUE(parsed.ok) << parsed.error << j.out;
    EXPECT_NE(parsed.canonical.find("\"op\": \"ALIAS_SEND\", \"reply_after_ms\": 1.204"), std::string::npos)
        << parsed.canonical;
    // JSON drops the trailing zero that the text form prints as 30.250.
    EXPECT_NE(parsed.canonical.find("\"reply_after_ms\": 30.25,"), std::string::npos) << parsed.canonical;
    lines = 0;
    for (size_t p = 0; (p = parsed.canonical.find("reply_after_ms", p)) != std::string::npos; p++) lines++;
    EXPECT_EQ(lines, 2u);
    EXPECT_EQ(j.out.find("reply after"), std::string::npos);
    // The classic decoding shows no latency.
    EXPECT_EQ(w.run({}).out.find("reply after"), std::string::npos);
}

}  // namespace

namespace {

bytes atom(const std::string& s) { return bytes{100} + be16(uint32_t(s.size())) + str(s); }
bytes old_pid(const std::string& node, uint32_t num) { return bytes{103} + atom(node) + be32(num) + be32(0) + bytes{1}; }
bytes new_ref(const std::string& node, uint32_t w) { return bytes{114} + be16(1) + atom(node) + bytes{1} + be32(w); }

// The classic decoding counts too; it matches no calls.
TEST(Statistics, ClassicDecodingCountsWithoutLatency) {
    wire w;
    w.send(AB, hs_name(0x7fffd, "a@h"));
    w.send(BA, hs_status("ok"));
    w.send(BA, hs_challenge(0x7fffd, 99, "b@h"));
    w.send(AB, hs_reply(100, digest));
    w.send(BA, hs_ack(digest));
    const bytes ref = new_ref("a@h", 5);
    const bytes call = dist_msg(tuple(4) + sint(6) + old_pid("a@h", 1) + atom("") + atom("srv") + tuple(3) +
                                atom("$gen_call") + tuple(2) + old_pid("a@h", 1) + ref + atom("ping"));
    // Operation 2 has no sender field, so the reply adds to the receivers but leaves the sender
    // rankings with the caller alone.
    const bytes reply = dist_msg(tuple(3) + sint(2) + atom("") + old_pid("a@h", 1) + tuple(2) + ref + atom("pong"));
    w.send(AB, call);
    w.send(BA, reply, 500);
    w.send(BA, tick());
    std::string table = statistics_of(w, {});
    // The comparison covers the whole text, so a latency section would fail it although the reply
    // repeats the call's reference. All five handshake messages are counted, and the outcome is
    // still reported as not seen whole. In the last ranking both parties have one message and the
    // pid comes first.
    EXPECT_EQ(table,
              "\nstatistics\n\nconnection 10.0.0.1:40000 (a@h) <> 10.0.0.2:4370 (b@h)\n  handshake not seen whole\n"
              "  > messages 1, bytes " + std::to_string(call.size()) + ", largest " + std::to_string(call.size()) +
                  ", fragmented 0, ticks 0, handshake messages 2\n" + op_line("REG_SEND", 1, call.size()) +
              "  < messages 1, bytes " + std::to_string(reply.size()) + ", largest " + std::to_string(reply.size()) +
                  ", fragmented 0, ticks 1, handshake messages 3\n" + op_line("SEND", 1, reply.size()) +
              "\nbusiest senders by bytes\n" + ranked("#Pid<a@h.1.0.1>", call.size(), "bytes") +
              "\nbusiest senders by messages\n" + ranked("#Pid<a@h.1.0.1>", 1, "messages") +
              "\nbusiest receivers by bytes\n" + ranked("srv", call.size(), "bytes") +
                  ranked("#Pid<a@h.1.0.1>", reply.size(), "bytes") +
              "\nbusiest receivers by messages\n" + ranked("#Pid<a@h.1.0.1>", 1, "messages") +
                  ranked("srv", 1, "messages"));
}

}  // namespace

namespace {

// Refused handshakes: the connection's outcome, and the refusals per source address.
TEST(Statistics, RefusedHandshakesPerSourceAddress) {
    pcap_builder cap;
    uint32_t t = 0;
    // Each port makes a connection of its own from the same address. The clock t is shared by
    // reference, so stamps keep rising by 10 microseconds from one attempt to the next.
    auto attempt = [&](uint16_t port, const std::string& status) {
        tcp_dir ab{{ip4(10, 0, 0, 9), port}, {ip4(10, 0, 0, 2), 4370}, 1000};
        tcp_dir ba{{ip4(10, 0, 0, 2), 4370}, {ip4(10, 0, 0, 9), port}, 5000};
        cap.add_at(3000, t += 10, ab.segment(hs_v6_name(flags, 7, "x@h")));
        cap.add_at(3000, t += 10, ba.segment(hs_status(status)));
    };
    attempt(50001, "not_allowed");
    attempt(50002, "not_allowed");
    // An accepting status without the rest of the handshake is neither a refusal nor a success. It
    // must stay out of the count for the address, which is why 2 is expected there and not 3.
    attempt(50003, "ok");
    auto r = run_distpeek({"-e", "-n", "-t", "-S", "-r", cap.write("refused.pcap")});
    EXPECT_EQ(r.status, 0) << r.err;
    size_t at = r.out.find("\nstatistics\n");
    ASSERT_NE(at, std::string::npos) << r.out;
    std::string table = r.out.substr(at);
    // No challenge was sent, so the accepting side has no node name to show.
    EXPECT_NE(table.find("connection 10.0.0.9:50001 (x@h) <> 10.0.0.2:4370\n  handshake refused (not_allowed)\n"),
              std::string::npos)
        << table;
    EXPECT_NE(table.find("connection 10.0.0.9:50003 (x@h) <> 10.0.0.2:4370\n  handshake not seen whole\n"),
              std::string::npos)
        << table;
    EXPECT_NE(table.find("\nrefused handshakes by source address\n" + ranked("10.0.0.9", 2, "")), std::string::npos)
        << table;
}

}  // namespace

namespace {

// With -j the statistics are one more JSON line after the summary's.
TEST(Statistics, JsonLinesEndWithTheStatisticsObject) {
    wire w;
    w.handshake();
    const bytes reg = dmsg(tuple(4) + sint(6) + PA + satom("") + satom("srv\xff\"") + MSG);
    w.send(AB, reg);
    run_result r = w.run({"-j", "-S"});
    EXPECT_EQ(r.status, 0) << r.err;
    json_lines_result parsed = parse_json_lines(r.out);
    ASSERT_TRUE(parsed.ok) << parsed.error << r.out;
    // The text ends in a newline. Searching from the character before it finds the end of the
    // previous line, and the line after that is the last one. With a single line, npos + 1 is 0
    // and the whole text is taken.
    std::string last = parsed.canonical.substr(parsed.canonical.rfind('\n', parsed.canonical.size() - 2) + 1);
    EXPECT_EQ(last.find("{\"calls\": [], "), 0u) << last;
    EXPECT_NE(last.find("\"handshake\": \"ok\""), std::string::npos) << last;
    EXPECT_NE(last.find("\"REG_SEND\": {\"bytes\": " + std::to_string(reg.size()) + ", \"messages\": 1}"),
              std::string::npos)
        << last;
    EXPECT_NE(last.find("\"receivers_by_messages\": [{\"messages\": 1, \"over\": 0, \"party\": \"srv\\u00ff\\\"\"}]"),
              std::string::npos)
        << last;
    EXPECT_NE(last.find("\"kind\": \"statistics\""), std::string::npos) << last;
}

}  // namespace
