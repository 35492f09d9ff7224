// How a connection's handshake ended, decided from the handshake messages seen in
// both directions and from the connection's end.
//
// The initiator sends its name; the acceptor answers with a status (ok,
// ok_simultaneous, nok, not_allowed, alive, or named: with a name it gives), and,
// after alive, the initiator answers true (go on) or false (give up); then the
// acceptor sends its challenge, the initiator its challenge reply (after the
// complement of a version 6 name), and the acceptor acknowledges it. An acceptor that
// finds the reply's digest wrong sends no acknowledgement and closes the connection:
// the two nodes' cookies differ.
//
// API (each direction of a connection keeps an hs_track_t; both directions' records
// are kept equal but for `role`):
//   hs_note(self, peer, msg, status)   a handshake message sent by self's endpoint;
//                                      returns the outcome it decides, once, or
//                                      hs_outcome::pending
//   hs_closed(self, peer)              the connection ended (a FIN or a RST in either
//                                      direction); the outcome that decides, once
//   hs_status_of(text)                 a status message's word
//   hs_outcome_name(o)                 "ok", "ok_simultaneous", "nok", "not_allowed",
//                                      "alive", "cookie", "cut_off", or "pending"
//   hs_refused(o), hs_failed(o)        refused (by status or after the reply); refused
//                                      or cut off
//   hs_failed_reason(o)                why a refused handshake was refused
//   hs_msg_name(m)                     "name", "status", "challenge", ...
//   out_hs_failed(o, last, initiator, acceptor)
//                                      the text item "  HANDSHAKE FAILED: ...\n"
//   hs_count_outcome(o)                counts a decided outcome in refused_handshakes /
//                                      cutoff_handshakes
#pragma once

#include <cstdint>
#include <string_view>

enum class hs_msg : uint8_t {
    none,
    name,        // 'n' or 'N' from the initiator
    status,      // 's' from the acceptor, or the initiator's answer to alive
    challenge,   // 'n' or 'N' from the acceptor
    complement,  // 'c' from the initiator
    reply,       // 'r' from the initiator
    ack,         // 'a' from the acceptor
};

enum class hs_status : uint8_t {
    none,
    ok,
    ok_simultaneous,
    nok,
    not_allowed,
    alive,
    named,    // "named:": ok, with the name the acceptor gave the initiator
    yes,      // "true": the initiator goes on after alive
    no,       // "false": the initiator gives up after alive
    unknown,  // any other word
};

enum class hs_outcome : uint8_t {
    pending,          // not decided (yet)
    ok,               // accepted
    ok_simultaneous,  // accepted, the other of two simultaneous attempts
    nok,              // refused by status: the acceptor's own attempt goes on
    not_allowed,      // refused by status: the initiator may not connect
    alive,            // refused by status: a connection to that node is up already
    cookie,           // refused after the challenge reply: no acknowledgement came
    cut_off,          // the connection ended before the handshake did
};

enum class hs_role : uint8_t { unknown, initiator, acceptor };

struct hs_track_t {
    uint8_t seen = 0;  // a bit per hs_msg seen on the connection
    hs_status status = hs_status::none;  // the acceptor's status
    hs_status answer = hs_status::none;  // the initiator's answer to alive
    hs_msg last = hs_msg::none;          // the latest message seen
    hs_outcome outcome = hs_outcome::pending;
    hs_role role = hs_role::unknown;  // what this direction's sender is
};

hs_status hs_status_of(std::string_view text);
// peer may be null (the other direction was never seen).
[[nodiscard]] hs_outcome hs_note(hs_track_t& self, hs_track_t* peer, hs_msg msg,
                                 hs_status status = hs_status::none);
[[nodiscard]] hs_outcome hs_closed(hs_track_t& self, hs_track_t* peer);

std::string_view hs_outcome_name(hs_outcome o);
constexpr bool hs_refused(hs_outcome o) {
    return o == hs_outcome::nok || o == hs_outcome::not_allowed || o == hs_outcome::alive ||
           o == hs_outcome::cookie;
}
constexpr bool hs_failed(hs_outcome o) { return hs_refused(o) || o == hs_outcome::cut_off; }

// "challenge reply not accepted (cookie mismatch?)", "status nok (...)", ...; empty
// for an outcome that is no refusal.
std::string_view hs_failed_reason(hs_outcome o);
std::string_view hs_msg_name(hs_msg m);
// "  HANDSHAKE FAILED: <initiator> refused by <acceptor>: <reason>\n", or for a
// handshake cut off "  HANDSHAKE FAILED: <initiator> to <acceptor>: cut off after the
// <last message> (connection closed)\n". Nothing for an outcome that is no failure.
void out_hs_failed(hs_outcome o, hs_msg last, std::string_view initiator, std::string_view acceptor);

extern unsigned long refused_handshakes;
extern unsigned long cutoff_handshakes;
void hs_count_outcome(hs_outcome o);

// ---- the connections' handshakes (extended decoding) -------------------------------
// Each direction's record is stream_t::hs. A decided outcome is counted; a failed one
// is shown as its item (text, or JSON with -j) with the time of the packet that
// decided it.

struct pinfo_t;
struct stream_t;
struct handshake_t;

// A handshake message of direction s.
void track_handshake(const pinfo_t* pkt, stream_t* s, const handshake_t& h);
// Direction s, or its connection (a RST), ends; rev is the other direction or null.
void track_close(const pinfo_t* pkt, stream_t* s, stream_t* rev);
