// The handshake outcome of a connection: the decision and its text.
#include "outcome.h"

#include <algorithm>
#include <cstdio>

#include "distpeek.h"
#include "handshake.h"
#include "json_items.h"
#include "output.h"
#include "stats.h"
#include "streams.h"

unsigned long refused_handshakes = 0;
unsigned long cutoff_handshakes = 0;

namespace {

constexpr uint8_t bit(hs_msg m) { return uint8_t(1u << unsigned(m)); }

struct status_word {
    std::string_view text;
    hs_status status;
};
constexpr status_word status_words[] = {
    {"ok", hs_status::ok},       {"ok_simultaneous", hs_status::ok_simultaneous},
    {"nok", hs_status::nok},     {"not_allowed", hs_status::not_allowed},
    {"alive", hs_status::alive}, {"true", hs_status::yes},
    {"false", hs_status::no},
};

// The sender of each message; a status is the acceptor's but for the answer to alive.
hs_role sender(hs_msg m, hs_status st) {
    switch (m) {
    case hs_msg::name:
    case hs_msg::complement:
    case hs_msg::reply: return hs_role::initiator;
    case hs_msg::status:
        return st == hs_status::yes || st == hs_status::no ? hs_role::initiator : hs_role::acceptor;
    case hs_msg::challenge:
    case hs_msg::ack: return hs_role::acceptor;
    case hs_msg::none: break;
    }
    return hs_role::unknown;
}

hs_role other(hs_role r) {
    return r == hs_role::initiator ? hs_role::acceptor : r == hs_role::acceptor ? hs_role::initiator : r;
}

// The connection's record as the two directions know it. Both are kept equal once
// both exist; a direction first seen late starts empty.
hs_track_t joined(const hs_track_t& a, const hs_track_t* b) {
    if (!b) return a;
    hs_track_t t = a.seen || !b->seen ? a : *b;
    t.seen = uint8_t(a.seen | b->seen);
    if (t.status == hs_status::none) t.status = b->status;
    if (t.answer == hs_status::none) t.answer = b->answer;
    if (t.outcome == hs_outcome::pending) t.outcome = b->outcome;
    return t;
}

void store(const hs_track_t& t, hs_role self_role, hs_track_t& self, hs_track_t* peer) {
    if (self_role == hs_role::unknown) self_role = self.role;
    if (self_role == hs_role::unknown && peer) self_role = other(peer->role);
    hs_role peer_role = peer && self_role == hs_role::unknown ? peer->role : other(self_role);
    self = t;
    self.role = self_role;
    if (peer) {
        *peer = t;
        peer->role = peer_role;
    }
}

}  // namespace

hs_status hs_status_of(std::string_view text) {
    if (text.starts_with("named:")) return hs_status::named;
    for (const auto& w : status_words)
        if (w.text == text) return w.status;
    return hs_status::unknown;
}

hs_outcome hs_note(hs_track_t& self, hs_track_t* peer, hs_msg msg, hs_status status) {
    hs_track_t t = joined(self, peer);
    if (t.outcome != hs_outcome::pending || msg == hs_msg::none) return hs_outcome::pending;
    hs_role from = sender(msg, status);
    t.seen |= bit(msg);
    t.last = msg;
    switch (msg) {
    case hs_msg::status:
        if (from == hs_role::initiator) {
            t.answer = status;
            if (status == hs_status::no) t.outcome = hs_outcome::alive;
            break;
        }
        t.status = status;
        if (status == hs_status::nok) t.outcome = hs_outcome::nok;
        if (status == hs_status::not_allowed) t.outcome = hs_outcome::not_allowed;
        break;
    case hs_msg::ack:
        t.outcome = t.status == hs_status::ok_simultaneous ? hs_outcome::ok_simultaneous : hs_outcome::ok;
        break;
    default: break;
    }
    store(t, from, self, peer);
    return t.outcome;
}

hs_outcome hs_closed(hs_track_t& self, hs_track_t* peer) {
    hs_track_t t = joined(self, peer);
    if (t.outcome != hs_outcome::pending || t.seen == 0) return hs_outcome::pending;
    if ((t.seen & bit(hs_msg::reply)) && !(t.seen & bit(hs_msg::ack)))
        t.outcome = hs_outcome::cookie;
    else if (t.status == hs_status::alive && t.answer != hs_status::yes)
        t.outcome = hs_outcome::alive;
    else
        t.outcome = hs_outcome::cut_off;
    store(t, hs_role::unknown, self, peer);
    return t.outcome;
}

std::string_view hs_outcome_name(hs_outcome o) {
    switch (o) {
    case hs_outcome::pending: return "pending";
    case hs_outcome::ok: return "ok";
    case hs_outcome::ok_simultaneous: return "ok_simultaneous";
    case hs_outcome::nok: return "nok";
    case hs_outcome::not_allowed: return "not_allowed";
    case hs_outcome::alive: return "alive";
    case hs_outcome::cookie: return "cookie";
    case hs_outcome::cut_off: return "cut_off";
    }
    return "pending";
}

std::string_view hs_failed_reason(hs_outcome o) {
    switch (o) {
    case hs_outcome::nok: return "status nok (simultaneous connection attempt)";
    case hs_outcome::not_allowed: return "status not_allowed (not allowed to connect)";
    case hs_outcome::alive: return "status alive (already connected)";
    case hs_outcome::cookie: return "challenge reply not accepted (cookie mismatch?)";
    default: return "";
    }
}

std::string_view hs_msg_name(hs_msg m) {
    switch (m) {
    case hs_msg::none: return "start";
    case hs_msg::name: return "name";
    case hs_msg::status: return "status";
    case hs_msg::challenge: return "challenge";
    case hs_msg::complement: return "complement";
    case hs_msg::reply: return "challenge reply";
    case hs_msg::ack: return "challenge ack";
    }
    return "start";
}

void out_hs_failed(hs_outcome o, hs_msg last, std::string_view initiator, std::string_view acceptor) {
    if (!hs_failed(o)) return;
    out_str("  HANDSHAKE FAILED: ");
    out_str(initiator);
    if (o == hs_outcome::cut_off) {
        out_str(" to ");
        out_str(acceptor);
        out_str(": cut off after the ");
        out_str(hs_msg_name(last));
        out_str(" (connection closed)\n");
        return;
    }
    out_str(" refused by ");
    out_str(acceptor);
    out_str(": ");
    out_str(hs_failed_reason(o));
    out_char('\n');
}

void hs_count_outcome(hs_outcome o) {
    if (hs_refused(o)) refused_handshakes++;
    if (o == hs_outcome::cut_off) cutoff_handshakes++;
}

// ---- the connections' handshakes -----------------------------------------------------

namespace {

// An endpoint as the failed item names it: its node name, else address:port.
std::string_view label(const node_t* n, char (&buf)[320]) {
    if (n->nname && n->nname[0]) return n->nname;
    int k = snprintf(buf, sizeof buf, "%s:%u", n->hname, unsigned(n->port));
    return std::string_view(buf, k < 0 ? 0 : std::min(size_t(k), sizeof buf - 1));
}

void decided(const pinfo_t* pkt, const stream_t* s, hs_outcome o) {
    if (o == hs_outcome::pending) return;
    hs_count_outcome(o);
    // The initiator sends on s unless s is known to be the acceptor's direction.
    bool acceptor = s->hs.role == hs_role::acceptor;
    const node_t* init = acceptor ? s->dnode : s->snode;
    const node_t* acc = acceptor ? s->snode : s->dnode;
    stats_outcome(*s, o);
    if (hs_refused(o) && init) stats_refused(init->addr);
    if (!hs_failed(o)) return;
    if (!init || !acc) return;
    if (conf->show_json) {
        json_hs_failed(pkt->ph.ts, init, acc, o, s->hs.last);
        return;
    }
    char a[320], b[320];
    out_hs_failed(o, s->hs.last, label(init, a), label(acc, b));
    out_char('\n');
}

hs_msg msg_of(const handshake_t& h, hs_status& st) {
    st = hs_status::none;
    switch (h.form) {
    case hs_form::name: return hs_msg::name;
    case hs_form::challenge: return hs_msg::challenge;
    case hs_form::complement: return hs_msg::complement;
    case hs_form::status:
        st = hs_status_of(std::string_view(reinterpret_cast<const char*>(h.text), h.text_len));
        return hs_msg::status;
    case hs_form::named: st = hs_status::named; return hs_msg::status;
    case hs_form::reply: return hs_msg::reply;
    case hs_form::ack: return hs_msg::ack;
    case hs_form::none: break;
    }
    return hs_msg::none;
}

}  // namespace

void track_handshake(const pinfo_t* pkt, stream_t* s, const handshake_t& h) {
    if (!s) return;
    hs_status st;
    hs_msg m = msg_of(h, st);
    if (m == hs_msg::none) return;
    stream_t* rev = reverse_stream(s);
    decided(pkt, s, hs_note(s->hs, rev ? &rev->hs : nullptr, m, st));
}

void track_close(const pinfo_t* pkt, stream_t* s, stream_t* rev) {
    if (!s) return;
    decided(pkt, s, hs_closed(s->hs, rev && rev != s ? &rev->hs : nullptr));
}
