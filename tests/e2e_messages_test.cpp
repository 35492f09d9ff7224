// End-to-end: distribution messages in captures built here, through the real binary,
// comparing its whole report.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/capture.h"
#include "support/terms.h"
#include "support/expect.h"

namespace {


// Describes distribution messages as scenarios: the packets to send, the program's flags and the
// exact text expected. Several functions return lists of scenarios, and one checker turns an entry
// into a capture, runs the program and compares the report after its opening part with the
// expected items and a summary counted from the same packets. Expected lengths and dumps are
// computed from the message bytes and follow when a message changes, whereas failure positions are
// plain numbers and must be worked out again. The same lists are also written out as fuzzing
// seeds.
const bytes A = pid(atom("a@h"), 1, 2, 3);
const bytes B = pid(atom("b@h"), 4, 5, 0);
const std::string PA = "#Pid<a@h.1.2.3>";
const std::string PB = "#Pid<b@h.4.5.0>";
// The empty atom fills the cookie's place in the control tuple; it takes 3 bytes and is not
// printed.
const bytes COOKIE = atom("");
// {flags, label, serial, from, prev}
const bytes TRACE = tuple(5) + sint(1) + sint(2) + sint(3) + A + sint(4);
// Printed in another order than on the wire: label, flags in hex, serial, prev, and the sender
// last.
const std::string TT = "Trace: label: 2, flags: 0x1 serial: 3, prev: 4 from: " + PA;
// Word count, node, one byte of creation, then the three words; the creation 1 moves to the end in
// print.
const bytes REF = bytes{114, 0, 3} + atom("a@h") + bytes{1} + be32(7) + be32(8) + be32(9);
const std::string PREF = "#Ref<a@h.7.8.9.1>";
const bytes MSG = tuple(2) + atom("ok") + bytes{107, 0, 2} + str("hi");
const std::string PMSG = "{ok, \"hi\"}";
const bytes REASON = atom("normal");

// A message in the old framing: pass-through, the control tuple and the message term,
// each with its version byte.
bytes old_msg(const bytes& ctrl, const bytes& msg = {}) {
    // 112 marks the pass-through framing, and the version byte 131 comes before each of the two
    // terms. The length field counts everything after itself. An empty msg leaves out its version
    // byte too, as operations without a message need.
    bytes body = bytes{112, 131} + ctrl;
    if (!msg.empty()) body = body + bytes{131} + msg;
    return be32(uint32_t(body.size())) + body;
}
// With a distribution header holding atom cache references (not parsed by the classic
// display): 131, 68, the count and the header bytes, then control tuple and message.
bytes new_msg(uint8_t refs, const bytes& header, const bytes& rest) {
    // The terms after this header carry no version byte of their own, unlike those of the old
    // framing.
    bytes body = bytes{131, 68, refs} + header + rest;
    return be32(uint32_t(body.size())) + body;
}

struct seg {
    int dir;  // 0: a -> b, 1: b -> a
    bytes payload;
    // Set on later pieces, so that the summary count does not read bytes from the middle of a
    // message as a new length field.
    bool cont = false;  // the continuation of a message begun in an earlier segment
};

enum { AB = 0, BA = 1 };

// "[ src (name) > dst (name) ] len\n"
std::string line(int dir, size_t len, const std::string& aname = "", const std::string& bname = "") {
    std::string a = "10.0.0.1:40000 " + (aname.empty() ? "" : "(" + aname + ") ");
    std::string b = "10.0.0.2:4370 " + (bname.empty() ? "" : "(" + bname + ") ");
    return "[ " + (dir == AB ? a + "> " + b : b + "> " + a) + "] " + std::to_string(len) + "\n";
}
// The header line of a message shown from its own segment: the body less its first byte.
std::string hdr(int dir, const bytes& m, const std::string& an = "", const std::string& bn = "") {
    // The 5 bytes taken off are the 4-byte length field and the first body byte. It holds only
    // when the message is alone or last in its segment; otherwise the length is given to line
    // directly.
    return line(dir, m.size() - 5, an, bn);
}

struct scenario {
    std::string name;
    std::vector<std::string> flags;
    std::vector<seg> segs;
    std::string items;
    std::string err = "";  // standard error
};

// Counts what the summary reports, walking the items the test put in each segment:
// messages by their 4-byte length field, handshake messages by their 2-byte one.
std::string summary_of(const std::vector<seg>& segs) {
    // Failed messages count like good ones, so nothing about success is needed here.
    unsigned long pb = 0, hb = 0;
    int pn = 0, hn = 0;
    for (const auto& s : segs) {
        const bytes& p = s.payload;
        for (size_t i = 0; !s.cont && i + 5 < p.size();) {
            // Tells a message from a handshake by the first body byte after a 4-byte length: 112,
            // or 131 followed by 68. In the handshake reply used here that place holds the second
            // byte of the challenge 0x01020304, a 2, so it falls to the other branch.
            if (p[i + 4] == 112 || (p[i + 4] == 131 && p[i + 5] == 68)) {
                unsigned long n = (unsigned long)p[i] << 24 | p[i + 1] << 16 | p[i + 2] << 8 | p[i + 3];
                pn++;
                pb += n + 4;
                // For a message split over segments this steps past the end of the payload and
                // ends the loop, with the full length counted once.
                i += n + 4;
            } else {
                unsigned long n = (unsigned long)p[i] << 8 | p[i + 1];
                hn++;
                hb += n + 2;
                i += n + 2;
            }
        }
    }
    return summary(int(segs.size()), pb, pn, hb, hn, 0, 0);
}

std::string run_scenario(const scenario& sc, const std::string& file) {
    tcp_dir d[2] = {{{ip4(10, 0, 0, 1), 40000}, {ip4(10, 0, 0, 2), 4370}, 1000},
                    {{ip4(10, 0, 0, 2), 4370}, {ip4(10, 0, 0, 1), 40000}, 5000}};
    pcap_builder cap;
    // The direction picks the sequence counter, and the order of the list is the order in the
    // capture.
    for (const auto& s : sc.segs) cap.add(d[s.dir].segment(s.payload));
    std::string path = cap.write(file);
    std::vector<std::string> args = {"-n", "-t"};
    args.insert(args.end(), sc.flags.begin(), sc.flags.end());
    args.push_back("-r");
    args.push_back(path);
    auto r = run_distpeek(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, sc.err);
    EXPECT_EQ(r.out.substr(0, intro_file(path).size()), intro_file(path));
    // The opening part is checked above and removed here. The min keeps substr from throwing when
    // the program printed less than that, so the test fails with a readable difference.
    return r.out.substr(std::min(r.out.size(), intro_file(path).size()));
}

void check(const scenario& sc) {
    SCOPED_TRACE(sc.name);
    std::string got = run_scenario(sc, "messages.pcap");
    // Runs one after another use the same file name, which is fine because the capture is written
    // and read before the next scenario starts.
    EXPECT_EQ(got, sc.items + summary_of(sc.segs));
}

// ---- the operations in the old framing ---------------------------------------------

// The three framings of a control tuple and its message term.
enum framing { OLD, DIST, DIST_REFS };
bytes frame(framing f, const bytes& ctrl, const bytes& msg = {}) {
    switch (f) {
    case OLD: return old_msg(ctrl, msg);
    case DIST: return dist_msg(ctrl + msg);
    // The nine-letter name lifts even the smallest case over the limit: 3 + 12 + 4 = 19 bytes for
    // NODE_LINK, where a three-letter name would give 13. It also has no letter h, since that is
    // byte 104, the tuple tag, which would be taken for the start of the control tuple.
    default: return new_msg(1, bytes{0x08, 0, 9} + str("x@yyyyyyy"), ctrl + msg);  // bodies of 16 bytes or more
    }
}

// The expected texts do not depend on the framing; only the length in the header line differs, and
// it is computed from the bytes.
std::vector<scenario> operations(framing f = OLD) {
    const bytes link = frame(f, tuple(3) + sint(1) + A + B);
    const bytes send = frame(f, tuple(3) + sint(2) + COOKIE + B, MSG);
    const bytes exit = frame(f, tuple(4) + sint(3) + A + B + REASON);
    const bytes unlink = frame(f, tuple(3) + sint(4) + A + B);
    const bytes node_link = frame(f, tuple(1) + sint(5));
    const bytes reg_send = frame(f, tuple(4) + sint(6) + A + COOKIE + atom("server"), MSG);
    const bytes group_leader = frame(f, tuple(3) + sint(7) + A + B);
    const bytes exit2 = frame(f, tuple(4) + sint(8) + A + B + REASON);
    // With a trace token the token goes after the receiver, and in the exit operations before the
    // reason.
    const bytes send_tt = frame(f, tuple(4) + sint(12) + COOKIE + B + TRACE, MSG);
    const bytes exit_tt = frame(f, tuple(5) + sint(13) + A + B + TRACE + REASON);
    const bytes reg_send_tt = frame(f, tuple(5) + sint(16) + A + COOKIE + atom("server") + TRACE, MSG);
    const bytes exit2_tt = frame(f, tuple(5) + sint(18) + A + B + TRACE + REASON);
    const bytes monitor = frame(f, tuple(4) + sint(19) + A + B + REF);
    const bytes monitor_name = frame(f, tuple(4) + sint(19) + A + atom("server") + REF);
    const bytes demonitor = frame(f, tuple(4) + sint(20) + atom("server") + B + REF);
    const bytes monitor_exit = frame(f, tuple(5) + sint(21) + A + B + REF + atom("killed"));
    const bytes unknown9 = frame(f, tuple(3) + sint(9) + A + B);
    const bytes unknown22 = frame(f, tuple(1) + sint(22));
    // 98 is a 4-byte signed integer, so four bytes of 255 are -1.
    const bytes unknown_neg = frame(f, tuple(1) + bytes{98, 255, 255, 255, 255});

    std::vector<scenario> v;
    // Adds a scenario of one message from a to b. The line feed added here is the blank line
    // between items; for the unknown codes, whose text has no line end, it only ends the line.
    auto one = [&](const std::string& name, const bytes& m, const std::string& text,
                   std::vector<std::string> flags = {}) {
        v.push_back({name, flags, {{AB, m}}, hdr(AB, m) + text + "\n"});
    };
    one("LINK", link, "  LINK from: " + PA + " to: " + PB + "\n");
    one("SEND", send, "  SEND to: " + PB + "\n  " + PMSG + "\n");
    one("SEND without payload", send, "  SEND to: " + PB + "\n", {"-p"});
    one("EXIT", exit, "  EXIT from: " + PA + " to: " + PB + "\n  reason: normal\n");
    // With -p the reason is still printed, because it belongs to the control tuple and not to the
    // message.
    one("EXIT without payload", exit, "  EXIT from: " + PA + " to: " + PB + "\n  reason: normal\n", {"-p"});
    one("UNLINK", unlink, "  UNLINK from: " + PA + " to: " + PB + "\n");
    one("NODE_LINK", node_link, "  NODE_LINK \n");
    one("REG_SEND", reg_send, "  REG_SEND from: " + PA + " to: server\n  " + PMSG + "\n");
    one("REG_SEND without payload", reg_send, "  REG_SEND from: " + PA + " to: server\n", {"-p"});
    one("GROUP_LEADER", group_leader, "  GROUP_LEADER from: " + PA + " to: " + PB + "\n");
    one("EXIT2", exit2, "  EXIT2 from: " + PA + " to: " + PB + "\n  reason: normal\n");
    one("SEND_TT", send_tt, "  SEND_TT to: " + PB + "\n  " + TT + "\n  " + PMSG + "\n");
    one("SEND_TT without payload", send_tt, "  SEND_TT to: " + PB + "\n  " + TT + "\n", {"-p"});
    // With a trace token the reason stands on its line without the word "reason:", unlike plain
    // EXIT.
    one("EXIT_TT", exit_tt, "  EXIT_TT from: " + PA + " to: " + PB + "\n  " + TT + "\n  normal\n");
    one("REG_SEND_TT", reg_send_tt, "  REG_SEND_TT from: " + PA + " to: server\n   " + TT + "\n  " + PMSG + "\n");
    one("EXIT2_TT", exit2_tt, "  EXIT2_TT from: " + PA + " to: " + PB + "\n  " + TT + "\n  normal\n", {"-p"});
    one("MONITOR", monitor, "  MONITOR from: " + PA + " to: " + PB + "\n   ref: " + PREF + "\n");
    one("MONITOR of a name", monitor_name, "  MONITOR from: " + PA + " to: server\n   ref: " + PREF + "\n");
    one("DEMONITOR by a name", demonitor, "  DEMONITOR from: server to: " + PB + "\n   ref: " + PREF + "\n");
    one("MONITOR_EXIT", monitor_exit,
        "  MONITOR_EXIT from: " + PA + " to: " + PB + "\n   ref: " + PREF + "\n  reason: killed\n");
    one("unknown 9", unknown9, "  UNKNOWN (tag=9)");  // no line end of its own
    one("unknown 22", unknown22, "  UNKNOWN (tag=22)");  // no line end of its own
    // Belongs to the scenario added last, code 22. The neighbours 9 and -1 expect nothing on
    // standard error, so this line must stay directly after it.
    v.back().err = extended_hint;
    one("unknown -1", unknown_neg, "  UNKNOWN (tag=-1)");  // no line end of its own
    return v;
}

TEST(EndToEndMessages, EveryOperationInTheOldFraming) {
    for (const auto& sc : operations(OLD)) check(sc);
}

TEST(EndToEndMessages, EveryOperationAfterADistributionHeader) {
    for (const auto& sc : operations(DIST)) check(sc);
    for (const auto& sc : operations(DIST_REFS)) check(sc);
}

// ---- failures: the position reached and the dump -----------------------------------

std::string dumped(const std::string& printed, const bytes& m, int pos) {
    // The dump leaves out the length field and the first body byte. In the old framing the
    // position counts from the same place, the version byte: a bad receiver in LINK is at 1 + 2 +
    // 2 + 16 = 21, for version, tuple, code and sender.
    return printed + " (header truncated at pos " + std::to_string(pos) + ")\ndump\n" +
           hexdump(bytes(m.begin() + 5, m.end())) + "\n\n";
}

std::vector<scenario> failures() {
    const bytes link_atom = old_msg(tuple(3) + sint(1) + A + atom("b"));
    // An integer where the cookie atom should be stops the reading at 1 + 2 + 2 = 5, before a
    // receiver is printed.
    const bytes send_int_cookie = old_msg(tuple(3) + sint(2) + sint(0) + B);
    bytes cut = old_msg(tuple(3) + sint(1) + A + B);
    cut.resize(cut.size() - 4);
    // Only the low byte changes: the length goes from 38 to 34, without a borrow. With the old
    // value the program would wait for 4 more bytes and the case would test something else.
    cut[3] -= 4;  // the length field matches the cut body
    // The token lacks its last element, prev. The position 24 is its start, after version, tuple,
    // code, cookie and receiver: 1 + 2 + 2 + 3 + 16.
    const bytes bad_trace = old_msg(tuple(4) + sint(12) + COOKIE + B + tuple(4) + sint(1) + sint(2) + sint(3) + A);
    const bytes bad_ref = old_msg(tuple(4) + sint(19) + A + B + sint(1));
    const bytes bad_party = old_msg(tuple(4) + sint(19) + A + sint(1) + REF);
    const bytes bad_code = old_msg(tuple(2) + atom("link") + A);
    // A bignum whose value is 1, the code of LINK. It is refused all the same, as the encoding is
    // not one accepted for the operation code.
    const bytes bignum_code = old_msg(tuple(2) + bytes{110, 3, 0, 1, 0, 0});
    // The atom inside the reason claims 9 bytes and has none. The control tuple's fixed fields
    // were read by then, so the item prints with an ellipsis and does not count as a failure.
    const bytes exit_cut_reason = old_msg(tuple(4) + sint(3) + A + B + tuple(2) + atom("a") + bytes{100, 0, 9});
    // A later message in the same segment after a failed one is still shown.
    const bytes both = link_atom + old_msg(tuple(1) + sint(5));
    const scenario cases[] = {
        {"LINK to an atom", {}, {{AB, link_atom}}, hdr(AB, link_atom) + dumped("  LINK from: " + PA, link_atom, 21)},
        {"SEND with an integer cookie", {}, {{AB, send_int_cookie}},
         hdr(AB, send_int_cookie) + dumped("  SEND ", send_int_cookie, 5)},
        {"receiver cut by the end", {}, {{AB, cut}}, hdr(AB, cut) + dumped("  LINK from: " + PA, cut, 21)},
        {"trace token of arity 4", {}, {{AB, bad_trace}},
         hdr(AB, bad_trace) + dumped("  SEND_TT to: " + PB, bad_trace, 24)},
        {"monitor reference not a reference", {}, {{AB, bad_ref}},
         hdr(AB, bad_ref) + dumped("  MONITOR from: " + PA + " to: " + PB, bad_ref, 37)},
        {"monitor party neither pid nor atom", {}, {{AB, bad_party}},
         hdr(AB, bad_party) + dumped("  MONITOR from: " + PA, bad_party, 21)},
        {"operation code not an integer", {}, {{AB, bad_code}}, hdr(AB, bad_code) + dumped("", bad_code, 3)},
        {"operation code a short bignum", {}, {{AB, bignum_code}},
         hdr(AB, bignum_code) + dumped("", bignum_code, 3)},
        {"reason cut: printed with the mark, no dump", {}, {{AB, exit_cut_reason}},
         hdr(AB, exit_cut_reason) + "  EXIT from: " + PA + " to: " + PB + "\n  reason: {a, ...}\n\n"},
        {"a failed message, then one in the same segment", {}, {{AB, both}},
         line(AB, both.size() - 5) + "  LINK from: " + PA + " (header truncated at pos 21)\ndump\n" +
             hexdump(bytes(both.begin() + 5, both.end())) + "\n\n" + hdr(AB, old_msg(tuple(1) + sint(5))) +
             "  NODE_LINK \n\n"},
    };
    return {std::begin(cases), std::end(cases)};
}

TEST(EndToEndMessages, FailuresShowThePositionAndTheDump) {
    for (const auto& sc : failures()) check(sc);
}

// ---- the distribution header ---------------------------------------------------------

std::vector<scenario> dist_headers() {
    const bytes ctrl_link = tuple(3) + sint(1) + A + B;
    const bytes plain = dist_msg(ctrl_link);
    const bytes plain_send = dist_msg(tuple(3) + sint(2) + COOKIE + B + MSG);
    // Position 20 is one less than for the same fault in the old framing, as there is no version
    // byte before the control tuple: 2 + 2 + 16.
    const bytes plain_bad = dist_msg(tuple(3) + sint(1) + A + sint(0));
    // One new cache reference: flags, then segment index, length and text of the atom.
    const bytes header1 = bytes{0x08, 0, 3} + str("x@y");
    const bytes rA = pid(bytes{82, 0}, 1, 2, 3);
    // 82 followed by an index refers to an atom of the header. As the node of a pid it prints as
    // #A<0>, but met inside the message term it ends the printing, which leaves {...}.
    const bytes with_refs = new_msg(1, header1, tuple(3) + sint(2) + bytes{82, 1} + rA + tuple(2) + bytes{82, 0} + sint(1));
    // "a@h" in the header is followed by 2: that byte 104 is taken for the control tuple.
    const bytes decoy = new_msg(2, bytes{0x88, 0, 0, 3} + str("a@h") + bytes{2, 3} + str("b@h"), ctrl_link);
    // "b@h" followed by 0 is passed over.
    const bytes pass = new_msg(1, bytes{0x08, 0, 3} + str("b@h") + bytes{0}, ctrl_link);
    // The body is only 3 + 1 + 4 = 8 bytes, so no control tuple is looked for and the position
    // stays 0, although a complete one is there.
    const bytes short_refs = new_msg(1, bytes{0x08}, tuple(1) + sint(5));
    const scenario cases[] = {
        {"no references: LINK", {}, {{AB, plain}}, hdr(AB, plain) + "  LINK from: " + PA + " to: " + PB + "\n\n"},
        {"no references: SEND and its message", {}, {{AB, plain_send}},
         hdr(AB, plain_send) + "  SEND to: " + PB + "\n  " + PMSG + "\n\n"},
        {"no references: position counts from the control tuple", {}, {{AB, plain_bad}},
         hdr(AB, plain_bad) + dumped("  LINK from: " + PA, plain_bad, 20)},
        {"references: cache refs print as #A<i>, a term stops at them", {}, {{AB, with_refs}},
         hdr(AB, with_refs) + "  SEND to: #Pid<#A<0>.1.2.3>\n  {...}\n\n"},
        {"an earlier 104 in the header is taken", {}, {{AB, decoy}}, hdr(AB, decoy) + dumped("", decoy, 2)},
        {"a 104 followed by 0 is passed over", {}, {{AB, pass}},
         hdr(AB, pass) + "  LINK from: " + PA + " to: " + PB + "\n\n"},
        {"references in a body under 16 bytes", {}, {{AB, short_refs}}, hdr(AB, short_refs) + dumped("", short_refs, 0)},
    };
    return {std::begin(cases), std::end(cases)};
}

TEST(EndToEndMessages, DistributionHeader) {
    for (const auto& sc : dist_headers()) check(sc);
}

// ---- node names and the atom cache -------------------------------------------------

std::vector<scenario> node_names() {
    std::vector<scenario> v;
    const bytes link = old_msg(tuple(3) + sint(1) + A + B);
    const bytes back = old_msg(tuple(3) + sint(4) + B + A);
    // A name from a message does not replace one the node already has.
    const bytes other = old_msg(tuple(3) + sint(1) + pid(atom("z@h"), 1, 2, 3) + pid(atom("y@h"), 1, 2, 3));
    const bytes failed = old_msg(tuple(3) + sint(1) + A + atom("x"));
    // Names are taken from a message after it has been shown: the first header line has none, the
    // second has both. The third message carries z@h and y@h, and its header keeps the earlier
    // ones.
    v.push_back({"names from a LINK",
           {},
           {{AB, link}, {BA, back}, {AB, other}},
           hdr(AB, link) + "  LINK from: " + PA + " to: " + PB + "\n\n" + hdr(BA, back, "a@h", "b@h") +
               "  UNLINK from: " + PB + " to: " + PA + "\n\n" + hdr(AB, other, "a@h", "b@h") +
               "  LINK from: #Pid<z@h.1.2.3> to: #Pid<y@h.1.2.3>\n\n"});
    // The sender was read correctly before the failure, yet the next header is still without
    // names, so a name is taken only from a message read to its end.
    v.push_back({"nothing learnt from a failed message", {}, {{AB, failed}, {AB, link}},
           hdr(AB, failed) + dumped("  LINK from: " + PA, failed, 21) + hdr(AB, link) + "  LINK from: " + PA +
               " to: " + PB + "\n\n"});
    // The receiver of a SEND names the destination; there is no sender.
    const bytes send = old_msg(tuple(3) + sint(2) + COOKIE + B, MSG);
    // The second message travels from b to a, so b's name shows at the source, while a is still
    // unnamed as a SEND of this kind gives no sender.
    v.push_back({"SEND names only the receiver", {"-p"}, {{AB, send}, {BA, link}},
           hdr(AB, send) + "  SEND to: " + PB + "\n\n" + hdr(BA, link, "", "b@h") + "  LINK from: " + PA + " to: " +
               PB + "\n\n"});
    return v;
}

std::vector<scenario> atom_cache() {
    std::vector<scenario> v;
    // The node atom enters slot 5 in the first message and is referred to afterwards.
    const bytes enter = old_msg(tuple(3) + sint(1) + pid(bytes{78, 5, 0, 3} + str("c@h"), 1, 2, 3) +
                                pid(bytes{67, 5}, 4, 5, 0));
    const bytes refer = old_msg(tuple(3) + sint(2) + COOKIE + pid(bytes{67, 5}, 6, 7, 0), tuple(1) + bytes{67, 5});
    const bytes reply = hs_reply(0x01020304, bytes(16, 0xab));
    const std::string cc = "#Pid<c@h.1.2.3>";
    // A slot filled by a means nothing in the direction from b, where the same bytes print as
    // #A<5>. After the reply it is empty for a as well. Node names are kept apart from the cache
    // and stay in the header lines throughout.
    v.push_back({"cache per direction, emptied by a challenge reply",
           {},
           {{AB, enter}, {AB, refer}, {BA, refer}, {AB, reply}, {AB, refer}},
           hdr(AB, enter) + "  LINK from: " + cc + " to: #Pid<c@h.4.5.0>\n\n" + hdr(AB, refer, "c@h", "c@h") +
               "  SEND to: #Pid<c@h.6.7.0>\n  {c@h}\n\n" + hdr(BA, refer, "c@h", "c@h") +
               "  SEND to: #Pid<#A<5>.6.7.0>\n  {#A<5>}\n\n" + line(AB, reply.size(), "c@h", "c@h") +
               "  MD5 reply: challenge=0x01020304 digest=abababababababababababababababab\n\n" +
               hdr(AB, refer, "c@h", "c@h") + "  SEND to: #Pid<#A<5>.6.7.0>\n  {#A<5>}\n\n"});
    // With handshakes hidden the reply is not shown and the cache stays.
    v.push_back({"hidden reply keeps the cache", {"-h"}, {{AB, enter}, {AB, reply}, {AB, refer}},
           hdr(AB, enter) + "  LINK from: " + cc + " to: #Pid<c@h.4.5.0>\n\n" + hdr(AB, refer, "c@h", "c@h") +
               "  SEND to: #Pid<c@h.6.7.0>\n  {c@h}\n\n"});
    return v;
}

std::vector<scenario> gathered() {
    std::vector<scenario> v;
    const bytes send = old_msg(tuple(3) + sint(2) + COOKIE + B, MSG);
    // Cuts inside the receiver's pid, which starts at byte 13, so neither piece can be shown
    // alone. One item is expected, with the length of the whole message, 42 - 5 = 37, and not that
    // of a segment.
    bytes first(send.begin(), send.begin() + 20), rest(send.begin() + 20, send.end());
    v.push_back({"two segments", {}, {{AB, first}, {AB, rest, true}},
           line(AB, send.size() - 5) + "  SEND to: " + PB + "\n  " + PMSG + "\n\n"});
    return v;
}

TEST(EndToEndMessages, NodeNamesLearntFromMessagesInBothDirections) {
    for (const auto& sc : node_names()) check(sc);
}

TEST(EndToEndMessages, AtomCacheAcrossMessagesAndItsReset) {
    for (const auto& sc : atom_cache()) check(sc);
}

TEST(EndToEndMessages, MessageGatheredAcrossSegments) {
    for (const auto& sc : gathered()) check(sc);
}

// ---- fuzz seeds --------------------------------------------------------------------

// Writes the scenarios as inputs of the fuzz target (fuzz/fuzz_stream.cpp) into the
// directory named by DISTPEEK_SEED_DIR: a switch byte (payloads, handshakes), then per
// segment a 2-byte header (direction in bit 15, length) and the payload.
TEST(FuzzSeeds, WrittenFromTheScenarios) {
    const char* dir = getenv("DISTPEEK_SEED_DIR");
    if (!dir) GTEST_SKIP() << "set DISTPEEK_SEED_DIR to write the seeds";
    std::vector<scenario> all;
    // The numbers in the file names follow this order, so adding a scenario to an early list
    // renumbers the seeds after it.
    for (const auto& v : {operations(OLD), operations(DIST), operations(DIST_REFS), failures(), dist_headers(),
                          node_names(), atom_cache(), gathered()})
        all.insert(all.end(), v.begin(), v.end());
    int n = 0;
    for (const auto& sc : all) {
        bool payload = std::find(sc.flags.begin(), sc.flags.end(), "-p") == sc.flags.end();
        // Bit 0 is cleared for a scenario that runs with -p; bit 1 is set in each seed.
        bytes in{uint8_t((payload ? 1 : 0) | 2)};
        // The length has 15 bits, so a payload must stay below 32768 bytes or it would run into
        // the direction bit. A 30-byte payload from b to a gets the header 0x801e.
        for (const auto& s : sc.segs) in = in + be16(uint32_t(s.dir << 15) | uint32_t(s.payload.size())) + s.payload;
        char name[64];
        snprintf(name, sizeof name, "%s/scenario-%02d", dir, n++);
        FILE* f = fopen(name, "wb");
        // Ends the test when a file cannot be opened, for instance because the directory does not
        // exist; it is not created here.
        ASSERT_NE(f, nullptr);
        fwrite(in.data(), 1, in.size(), f);
        fclose(f);
    }
}

}  // namespace
