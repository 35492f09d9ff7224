// The handshake outcome: every way a handshake ends, from the messages of both
// directions (or of one) and the connection's end, decided once; and its texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "outcome.h"
#include "support/report.h"

namespace {

// One event of a connection: a message sent by the initiator's side ('A') or the
// acceptor's ('B'), or the connection's end ('x', seen on A's direction; 'y', on B's).
struct step {
    // Upper case sends a message and lower case ends the connection, so the letter gives both the
    // direction and the kind of event: 'A' and 'x' act on one track, 'B' and 'y' on the other.
    char side;
    // Left at none for an end of the connection; the loop below tells a close from a message by
    // this value.
    hs_msg msg = hs_msg::none;
    // Read only through a string_view built from the pointer, so it ends at the first NUL:
    // "named:\x00\x03n@h" arrives as just "named:".
    const char* status = "";
};

// One row of the table. decided_at is a zero-based index into steps and goes unchecked when the
// outcome is pending, since no step decides then; last is compared only for cut_off.
struct outcome_case {
    const char* what;
    std::vector<step> steps;
    hs_outcome outcome;
    size_t decided_at;  // the step that decides it
    hs_msg last = hs_msg::none;
};

const step name{'A', hs_msg::name};
const step challenge{'B', hs_msg::challenge};
const step complement{'A', hs_msg::complement};
const step reply{'A', hs_msg::reply};
const step ack{'B', hs_msg::ack};
const step closed{'x'};
const step reset_by_b{'y'};
// The side is a parameter because the initiator also sends a status: after the acceptor's "alive"
// it answers "true" or "false". The pointer is kept, not the text, so the word has to outlive the
// step, as a literal does.
step status(const char* word, char side = 'B') { return {side, hs_msg::status, word}; }

// Each row is replayed step by step through hs_note and hs_closed on two fresh tracks, one per
// direction, and the value returned at each step is watched. A step that decides nothing new
// returns pending.
TEST(HandshakeOutcome, EveryEndingDecidedOnce) {
    const outcome_case cases[] = {
        {"accepted", {name, status("ok"), challenge, reply, ack, closed}, hs_outcome::ok, 4},
        {"accepted, simultaneous", {name, status("ok_simultaneous"), challenge, reply, ack}, hs_outcome::ok_simultaneous, 4},
        {"accepted with a name given", {name, status("named:\x00\x03n@h"), challenge, complement, reply, ack}, hs_outcome::ok, 5},
        {"accepted after alive and true", {name, status("alive"), status("true", 'A'), challenge, reply, ack}, hs_outcome::ok, 5},
        {"nok", {name, status("nok"), closed}, hs_outcome::nok, 1},
        {"not_allowed", {name, status("not_allowed"), reset_by_b}, hs_outcome::not_allowed, 1},
        {"alive, then false", {name, status("alive"), status("false", 'A'), closed}, hs_outcome::alive, 2},
        {"alive, then the end", {name, status("alive"), reset_by_b}, hs_outcome::alive, 2},
        {"reply without ack: closed by the acceptor", {name, status("ok"), challenge, reply, reset_by_b}, hs_outcome::cookie, 4},
        {"reply without ack: closed by the initiator", {name, status("ok"), challenge, reply, closed}, hs_outcome::cookie, 4},
        {"version 6 reply without ack", {name, status("named:\x00\x03n@h"), challenge, complement, reply, closed}, hs_outcome::cookie, 5},
        {"cut off after the name", {name, closed}, hs_outcome::cut_off, 1, hs_msg::name},
        {"cut off after the status", {name, status("ok"), reset_by_b}, hs_outcome::cut_off, 2, hs_msg::status},
        {"cut off after the challenge", {name, status("ok"), challenge, closed}, hs_outcome::cut_off, 3, hs_msg::challenge},
        {"alive and true, then cut off", {name, status("alive"), status("true", 'A'), closed}, hs_outcome::cut_off, 3, hs_msg::status},
        {"only the acceptor's direction seen", {status("ok"), challenge, ack}, hs_outcome::ok, 2},
        {"only the initiator's direction seen", {name, reply, closed}, hs_outcome::cookie, 2},
        {"the acceptor's messages, then the initiator's FIN", {status("ok"), challenge, closed}, hs_outcome::cut_off, 2, hs_msg::challenge},
        {"only the acceptor's refusal seen", {status("not_allowed")}, hs_outcome::not_allowed, 0},
        {"an unknown status word goes on", {name, status("maybe"), challenge, closed}, hs_outcome::cut_off, 3, hs_msg::challenge},
        {"no handshake, then the end", {closed}, hs_outcome::pending, 0},
        {"still going at the end of the capture", {name, status("ok"), challenge}, hs_outcome::pending, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        hs_track_t a, b;
        bool a_seen = false, b_seen = false;
        int decisions = 0;
        hs_outcome got = hs_outcome::pending;
        for (size_t i = 0; i < c.steps.size(); i++) {
            const step& s = c.steps[i];
            bool on_a = s.side == 'A' || s.side == 'x';
            hs_track_t& self = on_a ? a : b;
            // The peer stays null until the other direction has had a step of its own, which is
            // how the rows with a single direction exercise deciding from one side alone.
            hs_track_t* peer = (on_a ? b_seen : a_seen) ? (on_a ? &b : &a) : nullptr;
            (on_a ? a_seen : b_seen) = true;
            hs_outcome o = s.msg == hs_msg::none
                               ? hs_closed(self, peer)
                               : hs_note(self, peer, s.msg, hs_status_of(std::string_view(s.status)));
            // In "accepted" the ack at step 4 returns ok and the close at step 5 must return
            // pending; a second answer would fail here with 5 against 4 and again in the count of
            // decisions.
            if (o != hs_outcome::pending) {
                decisions++;
                got = o;
                EXPECT_EQ(i, c.decided_at);
            }
        }
        EXPECT_EQ(got, c.outcome);
        EXPECT_EQ(decisions, c.outcome == hs_outcome::pending ? 0 : 1);
        // Both directions know the outcome and their roles, and what came last.
        for (const hs_track_t* t : {&a, &b}) {
            // A direction without steps was never handed to the calls, not even as a peer, so its
            // track holds nothing to compare.
            if (!(t == &a ? a_seen : b_seen)) continue;
            EXPECT_EQ(t->outcome, c.outcome);
            if (c.outcome == hs_outcome::cut_off) {
                EXPECT_EQ(t->last, c.last);
            }
        }
        // A row that starts with the close has no message to give a role. Where the acceptor's
        // messages come first and A is seen only by its FIN, A must still end up as the initiator.
        if (a_seen && c.steps.front().side != 'x') {
            EXPECT_EQ(a.role, hs_role::initiator);
        }
        if (b_seen && a_seen) {
            EXPECT_EQ(b.role, hs_role::acceptor);
        }
    }
}

// The named: status carries binary bytes; its word is taken by its prefix.
TEST(HandshakeOutcome, StatusWords) {
    // The named: row gives its length, 13, because its bytes include NULs; built from the bare
    // literal the string would stop after the colon. "oka" shows that a longer word starting with
    // "ok" is not taken for it.
    const std::pair<std::string, hs_status> cases[] = {
        {"ok", hs_status::ok},
        {"ok_simultaneous", hs_status::ok_simultaneous},
        {"nok", hs_status::nok},
        {"not_allowed", hs_status::not_allowed},
        {"alive", hs_status::alive},
        {"true", hs_status::yes},
        {"false", hs_status::no},
        {std::string("named:\x00\x01x\x00\x00\x00\x01", 13), hs_status::named},
        {"oka", hs_status::unknown},
        {"", hs_status::unknown},
    };
    for (const auto& [text, st] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(hs_status_of(text), st);
    }
}

// Checks three results for each outcome: the printed item, the short name and the counter it
// raises. Outcomes that are no failure print nothing.
TEST(HandshakeOutcome, FailedItemTextsNamesAndCounts) {
    struct text_case {
        hs_outcome o;
        // The two cut_off rows differ only in this value, which selects "the challenge" or "the
        // challenge reply" in the text.
        hs_msg last;
        const char* text;
        const char* name;
    };
    const text_case cases[] = {
        {hs_outcome::cookie, hs_msg::reply,
         "  HANDSHAKE FAILED: n5@host refused by n1@host: challenge reply not accepted (cookie mismatch?)\n",
         "cookie"},
        {hs_outcome::nok, hs_msg::status,
         "  HANDSHAKE FAILED: n5@host refused by n1@host: status nok (simultaneous connection attempt)\n", "nok"},
        {hs_outcome::not_allowed, hs_msg::status,
         "  HANDSHAKE FAILED: n5@host refused by n1@host: status not_allowed (not allowed to connect)\n",
         "not_allowed"},
        {hs_outcome::alive, hs_msg::status,
         "  HANDSHAKE FAILED: n5@host refused by n1@host: status alive (already connected)\n", "alive"},
        {hs_outcome::cut_off, hs_msg::challenge,
         "  HANDSHAKE FAILED: n5@host to n1@host: cut off after the challenge (connection closed)\n", "cut_off"},
        {hs_outcome::cut_off, hs_msg::reply,
         "  HANDSHAKE FAILED: n5@host to n1@host: cut off after the challenge reply (connection closed)\n",
         "cut_off"},
        {hs_outcome::ok, hs_msg::ack, "", "ok"},
        {hs_outcome::ok_simultaneous, hs_msg::ack, "", "ok_simultaneous"},
        {hs_outcome::pending, hs_msg::name, "", "pending"},
    };
    // The counters outlive a single test, so they start from zero here for the totals at the end
    // to hold.
    refused_handshakes = cutoff_handshakes = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        caught_report report;
        out_hs_failed(c.o, c.last, "n5@host", "n1@host");
        EXPECT_EQ(report.take(), c.text);
        EXPECT_EQ(hs_outcome_name(c.o), c.name);
        hs_count_outcome(c.o);
    }
    // Cookie, nok, not_allowed and alive count as refused, and the two cut_off rows as cut off;
    // ok, ok_simultaneous and pending raise neither counter.
    EXPECT_EQ(refused_handshakes, 4u);
    EXPECT_EQ(cutoff_handshakes, 2u);
}

}  // namespace
