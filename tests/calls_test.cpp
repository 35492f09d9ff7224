// Call latency: calls matched with their replies from the bytes of their terms, the
// bound on open calls, the percentiles of the latency table and its callee cap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "calls.h"
#include "decode.h"
#include "json.h"
#include "stats.h"
#include "support/capture.h"
#include "support/json_lines.h"
#include "support/parties.h"
#include "support/tables.h"

namespace {

// The builders return encoded bytes that are joined with +, so a tuple is its header followed by
// the bytes of its elements. Nothing checks that the number of elements added agrees with the
// arity in the header.
bytes atom(const std::string& s) { return bytes{100} + be16(uint32_t(s.size())) + str(s); }
bytes tuple(uint8_t n) { return {104, n}; }
bytes new_pid(const std::string& node, uint32_t id) { return bytes{88} + atom(node) + be32(id) + be32(0) + be32(1); }
// A reference of three words. The first two can be chosen, so a test can make two references that
// differ in one word only; the third word and the creation stay fixed.
bytes ref(const std::string& node, uint32_t w0, uint32_t w1 = 7) {
    return bytes{90} + be16(3) + atom(node) + be32(1) + be32(w0) + be32(w1) + be32(9);
}
// The list has one element and the reference stands where the closing nil would be, so no 106 byte
// follows it.
bytes alias_tag(const bytes& r) { return bytes{108} + be32(1) + atom("alias") + r; }  // [alias | Ref]
// Encodes {'$gen_call', {Pid, Tag}, Request}. The matching reply is {Tag, Value}, so a test passes
// the same tag bytes to both builders to make a pair.
bytes gen_call(const bytes& tag, const bytes& request = atom("ping")) {
    return tuple(3) + atom("$gen_call") + tuple(2) + new_pid("a@h", 85) + tag + request;
}
bytes reply(const bytes& tag, const bytes& value = atom("pong")) { return tuple(2) + tag + value; }

const flow_t a_to_b = [] {
    flow_t f;
    f.saddr = ip4(10, 0, 0, 1);
    f.sport = 40000;
    f.daddr = ip4(10, 0, 0, 2);
    f.dport = 9100;
    return f;
}();
// Built from a_to_b, so it has to stay below it: objects at namespace scope in one file are
// initialised in the order of their definitions.
const flow_t b_to_a = [] {
    flow_t f;
    f.saddr = a_to_b.daddr;
    f.sport = a_to_b.dport;
    f.daddr = a_to_b.saddr;
    f.dport = a_to_b.sport;
    return f;
}();
// Differs from b_to_a in the source address alone; the ports and the receiver are the same, so
// only a comparison of the full address tells the two connections apart.
const flow_t c_to_a = [] {
    flow_t f = b_to_a;
    f.saddr = ip4(10, 0, 0, 3);
    return f;
}();

// The reference decoded; its node text stays in r.
erlang_ref decoded_ref(const bytes& r) {
    erlang_ref out{};
    int ix = 0;
    EXPECT_EQ(decode_ref(reinterpret_cast<const char*>(r.data()), int(r.size()), &ix, &out), 0);
    return out;
}

// The table of open calls outlives a single test, so it is emptied both before and after each one.
// stats_on is put back to false because the table tests switch it on.
class Calls : public TablesFixture {
protected:
    void SetUp() override {
        TablesFixture::SetUp();
        conf->show_extended = 1;
        stats_reset();
    }
    void TearDown() override {
        stats_reset();
        stats_on = false;
        TablesFixture::TearDown();
    }
    // The term handed over from an exact-size copy, so that a read past it is caught.
    static int64_t message(const flow_t& dir, int64_t usec, const bytes& term, party_t to = name_party("srv")) {
        std::unique_ptr<char[]> copy(new char[term.size() + 1]);
        if (!term.empty()) memcpy(copy.get(), term.data(), term.size());
        // The last argument is the index at which the term starts. The result is the latency in
        // microseconds of the call this message ends, or -1 when it ends none.
        return calls_message(dir, usec, to, copy.get(), int(term.size()), 0);
    }
    std::string latency_table() {
        calls_print_text();
        return take_output();
    }
};

// Each row sends a call at 5000000 us and a reply at 5001204 us, so a match gives 1204. The reply
// must carry the same tag, in the same form, and travel the opposite way between the same two
// endpoints.
TEST_F(Calls, GenCallsEndWithTheirReplyTheOtherWayOnTheSameConnection) {
    const bytes r1 = ref("a@h", 1), r2 = ref("a@h", 2);
    struct {
        const char* what;
        bytes call;
        const flow_t* reply_dir;
        bytes reply;
        int64_t latency;
        size_t open_after = 0;  // calls left open
    } cases[] = {
        {"reference tag", gen_call(r1), &b_to_a, reply(r1), 1204},
        {"alias tag", gen_call(alias_tag(r1)), &b_to_a, reply(alias_tag(r1), tuple(2) + atom("ok") + atom("x")), 1204},
        {"version byte first", bytes{131} + gen_call(r1), &b_to_a, bytes{131} + reply(r1), 1204},
        {"reply the same way", gen_call(r1), &a_to_b, reply(r1), -1, 1},
        {"reply on another connection", gen_call(r1), &c_to_a, reply(r1), -1, 1},
        {"another reference", gen_call(r1), &b_to_a, reply(r2), -1, 1},
        {"tag with another word", gen_call(r1), &b_to_a, reply(ref("a@h", 1, 8)), -1, 1},
        {"tag of another node", gen_call(r1), &b_to_a, reply(ref("b@h", 1)), -1, 1},
        {"alias tag answered by the bare reference", gen_call(alias_tag(r1)), &b_to_a, reply(r1), -1, 1},
        {"not a call: label", tuple(3) + atom("$gen_cast") + tuple(2) + new_pid("a@h", 1) + r1 + atom("x"), &b_to_a,
         reply(r1), -1},
        {"not a call: no pid", tuple(3) + atom("$gen_call") + tuple(2) + atom("a") + r1 + atom("x"), &b_to_a,
         reply(r1), -1},
        {"not a call: [other | Ref]", gen_call(bytes{108} + be32(1) + atom("other") + r1), &b_to_a,
         reply(bytes{108} + be32(1) + atom("other") + r1), -1},
        {"reply of three elements", gen_call(r1), &b_to_a, tuple(3) + r1 + atom("a") + atom("b"), -1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Rows reuse r1, so a call left open by one row could be answered in the next without this
        // reset.
        stats_reset();
        // Opening a call yields no latency, so a recognised call and a term that is no call both
        // return -1 here.
        EXPECT_EQ(message(a_to_b, 5000000, c.call), -1);
        EXPECT_EQ(message(*c.reply_dir, 5001204, c.reply), c.latency);
        // A latency of -1 alone does not say why nothing matched. The count does: 1 when the call
        // was recorded but the reply did not fit, 0 when the first term was never taken as a call.
        EXPECT_EQ(calls_open(), c.open_after);
    }
    // A reply answers once.
    stats_reset();
    message(a_to_b, 10, gen_call(r1));
    // 30 - 10 = 20. The match removes the call, so the same reply sent again finds nothing and
    // gives -1.
    EXPECT_EQ(message(b_to_a, 30, reply(r1)), 20);
    EXPECT_EQ(message(b_to_a, 40, reply(r1)), -1);
    // A time stamp that goes back is no negative latency.
    message(a_to_b, 100, gen_call(r2));
    // 90 - 100 would be -10; the latency is held at 0, which keeps it distinct from the -1 for no
    // match.
    EXPECT_EQ(message(b_to_a, 90, reply(r2)), 0);
}

TEST_F(Calls, GenCallsEndWithTheDownOfTheirMonitor) {
    const bytes r = ref("a@h", 3);
    // The call is tagged [alias | Ref] while the DOWN carries the bare reference, so the lookup
    // has to go by the reference inside the tag. A DOWN from the caller's own side leaves the call
    // open; the one from the callee gives 2500 - 1000 = 1500.
    message(a_to_b, 1000, gen_call(alias_tag(r)));
    EXPECT_EQ(calls_down(a_to_b, 1500, decoded_ref(r)), -1);  // the caller's own direction
    EXPECT_EQ(calls_down(b_to_a, 2500, decoded_ref(r)), 1500);
    EXPECT_EQ(calls_open(), 0u);
}

// In these rows flag value 2 marks a monitored spawn. A successful reply leaves such a spawn open
// until its DOWN, 4000 - 1000 = 3000; without a monitor, or on failure, the reply itself ends it,
// 2000 - 1000 = 1000, and the later DOWN finds nothing.
TEST_F(Calls, SpawnRequestsEndWithAFailedReplyOrTheDownOfTheirMonitor) {
    const bytes req_bytes = ref("a@h", 4);
    erlang_ref req = decoded_ref(req_bytes);
    struct {
        const char* what;
        long flags;
        bool failed;
        int64_t at_reply;  // latency returned for the reply
        int64_t at_down;   // and for a DOWN after it
    } cases[] = {
        {"monitored", 2, false, -1, 3000},
        {"linked and monitored", 3, false, -1, 3000},
        {"not monitored", 1, false, 1000, -1},
        {"failed", 2, true, 1000, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        stats_reset();
        // The null pointer, length 0 and index -1 mean that the spawn comes without argument
        // bytes, so the callee is named by the module and function given.
        calls_spawn(a_to_b, 1000, req, "m", "f", nullptr, 0, -1);
        EXPECT_EQ(calls_spawn_reply(a_to_b, 2000, req, c.flags, c.failed), -1);  // not from the other side
        EXPECT_EQ(calls_spawn_reply(b_to_a, 2000, req, c.flags, c.failed), c.at_reply);
        EXPECT_EQ(calls_down(b_to_a, 4000, req), c.at_down);
    }
    // A gen reply does not end a spawn, nor a spawn reply a gen call.
    stats_reset();
    // The spawn and the gen reply below share reference 4, and r5 is tried the other way round.
    // Neither pair may match, so the kind of call counts as well as the reference, and both calls
    // are still open at the end.
    calls_spawn(a_to_b, 0, req, "m", "f", nullptr, 0, -1);
    EXPECT_EQ(message(b_to_a, 5, reply(ref("a@h", 4))), -1);
    const bytes r5 = ref("a@h", 5);
    message(a_to_b, 0, gen_call(r5));
    EXPECT_EQ(calls_spawn_reply(b_to_a, 5, decoded_ref(r5), 0, true), -1);
    EXPECT_EQ(calls_open(), 2u);
}

// A term with the first word of its reference replaced (the term is built once).
struct numbered {
    bytes term;
    size_t at;
    // The term is made once with 0xa5a5a5a5 as the first reference word, and the search records
    // where those four bytes lie. The pattern must not occur earlier in the term, or the wrong
    // bytes would be replaced.
    explicit numbered(bytes (*make)(const bytes&)) : term(make(ref("a@h", 0xa5a5a5a5))) {
        const uint8_t mark[] = {0xa5, 0xa5, 0xa5, 0xa5};
        at = size_t(std::search(term.begin(), term.end(), mark, mark + 4) - term.begin());
    }
    // Writes w most significant byte first, as the wire format has it, and returns the object's
    // own buffer. The next call overwrites that buffer, so the result has to be used before then;
    // message copies it at once.
    const bytes& operator()(uint32_t w) {
        for (int i = 0; i < 4; i++) term[at + size_t(i)] = uint8_t(w >> (24 - 8 * i));
        return term;
    }
};

TEST_F(Calls, TheOldestOpenCallIsForgottenAtTheBound) {
    // The lambdas are needed because gen_call and reply have a second, defaulted parameter, so
    // neither converts to the one-argument function pointer that numbered takes.
    numbered call([](const bytes& r) { return gen_call(r); }), answer([](const bytes& r) { return reply(r); });
    // Call i is sent at time i, three calls more than the bound, so references 0, 1 and 2 are
    // pushed out as the oldest. Reference 3 is then the oldest one still answered, with a latency
    // of 100000 - 3.
    for (uint32_t i = 0; i < max_open_calls + 3; i++) message(a_to_b, i, call(i));
    EXPECT_EQ(calls_open(), max_open_calls);
    EXPECT_EQ(calls_forgotten(), 3u);
    for (uint32_t i = 0; i < 3; i++) EXPECT_EQ(message(b_to_a, 100000, answer(i)), -1) << i;
    EXPECT_EQ(message(b_to_a, 100000, answer(3)), 100000 - 3);
    EXPECT_EQ(message(b_to_a, 100000, answer(max_open_calls + 2)), 100000 - (max_open_calls + 2));
    // The room the answered calls left is used again without forgetting.
    message(a_to_b, 0, call(1u << 30));
    // Answering reference 3 and the newest one freed two places. These two new calls fill exactly
    // those, so the count is back at the bound and nothing more is forgotten.
    message(a_to_b, 0, call(1u << 30 | 1));
    EXPECT_EQ(calls_forgotten(), 3u);
    EXPECT_EQ(calls_open(), max_open_calls);
}

TEST_F(Calls, CutAndMalformedTermsAreNoCalls) {
    const bytes whole[] = {gen_call(ref("a@h", 6)), gen_call(alias_tag(ref("a@h", 6)))};
    for (const bytes& w : whole)
        for (size_t n = 0; n < w.size(); n++) {
            // "$gen_call" and its pid and tag: any cut before the request is no call.
            bytes cut(w.begin(), w.begin() + long(n));
            // The encoded atom ping takes 3 + 4 = 7 bytes. A cut inside those last 7 bytes still
            // leaves the label, pid and tag whole, and the test leaves open whether that counts as
            // a call.
            bool before_request = n < w.size() - atom("ping").size();
            message(a_to_b, 0, cut);
            if (before_request) {
                EXPECT_EQ(calls_open(), 0u) << n;
            }
            // A cut inside the request may have opened a call, which would spoil the count for the
            // next cut.
            stats_reset();
        }
    EXPECT_EQ(calls_message(a_to_b, 0, {}, nullptr, 0, 0), -1);
    const char one[] = {104};
    // Start positions outside the one-byte buffer, 5 after it and -1 before it, have to give -1
    // without a read.
    EXPECT_EQ(calls_message(a_to_b, 0, {}, one, 1, 5), -1);
    EXPECT_EQ(calls_message(a_to_b, 0, {}, one, 1, -1), -1);
}

TEST_F(Calls, LatencyTextInMilliseconds) {
    struct {
        int64_t usec;
        const char* text;
    } cases[] = {{0, "0.000"}, {1, "0.001"}, {1204, "1.204"}, {999999, "999.999"}, {123456789, "123456.789"}};
    for (const auto& c : cases) {
        out_latency(c.usec);
        EXPECT_EQ(take_output(), c.text);
    }
}

// The table: percentiles by nearest rank, each the top of its histogram bin (within
// 1/16 of the value; exact below 32 us) held within the least and the largest latency.
TEST_F(Calls, LatencyTablePerCallee) {
    stats_on = true;
    uint32_t n = 0;
    // Each use takes a fresh reference, so no two calls can be mistaken for one another, and the
    // reply's time sets the latency exactly.
    auto call = [&](party_t to, int64_t latency) {
        bytes r = ref("a@h", n++);
        message(a_to_b, 1000000, gen_call(r), to);
        message(b_to_a, 1000000 + latency, reply(r));
    };
    // Latencies of 1 to 100 ms. The 50th is 50000 us; its bin is 2048 wide and runs from 49152 to
    // 51199, hence 51.199. The 90th falls in the bin that ends at 90111. The 99th falls in one
    // that ends at 102399, which is held to the largest latency, 100000.
    for (int i = 1; i <= 100; i++) call(name_party("code_server"), i * 1000);
    call(name_party("one"), 1204);
    // Given out of order: the ranks are taken over 3, 5, 7, so p50 is the second value, 5, and p90
    // the third, 7. Below 32 us no rounding to a bin shows.
    for (int v : {7, 3, 5}) call(name_party("small"), v);
    party_t pid;
    pid.kind = party_t::pid;
    pid.text = "b@h";
    pid.num = 5;
    pid.creation = 2;
    call(pid, 31);
    const bytes req_bytes = ref("a@h", 900), plain_bytes = ref("a@h", 902);
    erlang_ref req = decoded_ref(req_bytes);
    // erpc:call(B, erlang, node, []) spawns erpc:execute_call(Ref, erlang, node, []).
    bytes args = bytes{108} + be32(4) + ref("a@h", 901) + atom("erlang") + atom("node") + bytes{106} + bytes{106};
    // Here the argument list is passed with start index 0, and the row is named after the function
    // inside it, erlang:node, not after erpc:execute_call. The spawn is monitored, so the reply at
    // 100 does not end it and the DOWN at 250 does.
    calls_spawn(a_to_b, 0, req, "erpc", "execute_call", reinterpret_cast<const char*>(args.data()), int(args.size()),
                0);
    calls_spawn_reply(b_to_a, 100, req, 2, false);
    calls_down(b_to_a, 250, req);
    erlang_ref plain = decoded_ref(plain_bytes);
    calls_spawn(a_to_b, 0, plain, "m", "f", nullptr, 0, -1);
    calls_spawn_reply(b_to_a, 40, plain, 0, false);
    // A call without a reply gets no row in the table; it shows only in the count of open calls.
    message(a_to_b, 0, gen_call(ref("a@h", 903)), name_party("never"));
    // Rows are ordered by number of calls, largest first, and equal counts by the callee's text in
    // byte order, which puts #Pid before erlang, m and one.
    EXPECT_EQ(latency_table(),
              "\n"
              "call latency (ms)\n"
              "  callee                               calls       p50       p90       p99       max\n"
              "  code_server                            100    51.199    90.111   100.000   100.000\n"
              "  small                                    3     0.005     0.007     0.007     0.007\n"
              "  #Pid<b@h.5.0.2>                          1     0.031     0.031     0.031     0.031\n"
              "  erlang:node                              1     0.250     0.250     0.250     0.250\n"
              "  m:f                                      1     0.040     0.040     0.040     0.040\n"
              "  one                                      1     1.204     1.204     1.204     1.204\n"
              "  open calls 1, forgotten 0\n");
    json_begin();
    calls_print_json();
    json_end();
    std::string j = take_output();
    // Cuts the output after the first callee object, so the check covers the first row's fields
    // and their order without spelling out the others.
    EXPECT_EQ(j.substr(0, j.find("},") + 2),
              "{\"calls\":[{\"callee\":\"code_server\",\"calls\":100,\"p50_ms\":51.199,\"p90_ms\":90.111,"
              "\"p99_ms\":100.000,\"max_ms\":100.000},");
    EXPECT_EQ(j.substr(j.find("],")), "],\"open_calls\":1,\"forgotten_calls\":0}\n");
    json_lines_result parsed = parse_json_lines(j);
    EXPECT_TRUE(parsed.ok) << parsed.error;
}

TEST_F(Calls, CalleesBeyondTheCapFoldIntoOthers) {
    stats_on = true;
    std::vector<std::string> names;
    // One name more than the table holds. srv0 is called once and the others twice, so srv0 is the
    // least called when the last name needs a place, and its single call of 10 us moves to the row
    // of other callees.
    for (size_t i = 0; i <= max_callees; i++) names.push_back("srv" + std::to_string(i));
    uint32_t n = 0;
    for (const std::string& callee : names) {
        for (int k = 0; k < (callee == "srv0" ? 1 : 2); k++) {
            bytes r = ref("a@h", n++);
            message(a_to_b, 0, gen_call(r), name_party(callee.c_str()));
            message(b_to_a, 10, reply(r));
        }
    }
    std::string t = latency_table();
    // The spaces around the name matter: without the one after it, a search for srv1 would also
    // find srv10.
    EXPECT_EQ(t.find("  srv0 "), std::string::npos);  // the least called one went first
    EXPECT_NE(t.find("  srv1 "), std::string::npos);
    EXPECT_NE(t.find("  srv512 "), std::string::npos);
    EXPECT_NE(t.find("\n  (other callees)                          1     0.010"), std::string::npos) << t;
}

TEST_F(Calls, NoTableWithoutCalls) { EXPECT_EQ(latency_table(), ""); }

}  // namespace
