// Statistics of a run: the counting hooks and the two printed forms.
//
// Bounds. Connections: at most max_stat_connections records; a new connection at the
// cap first folds a small one (the one with the fewest bytes of a window of records,
// see evict_smallest_conn) into the "other connections" row, so the table keeps the
// connections that carry the traffic. Rankings (busiest senders and
// receivers, by bytes and by messages, and refusals per address): each is a
// space-saving summary of ranking_candidates counters. A party that is not counted yet
// takes over the smallest counter, inheriting its count as its possible overestimate
// (`over`); so a party whose true share is more than 1/ranking_candidates of the
// total is always in the summary, no count is low, and none is high by more than its
// `over`, which the report shows. A min-heap over the counters finds the smallest one
// at once, and an index finds a party's counter by its hash: per message this is two
// lookups per ranking and a short sift, with no allocation once the summaries are full.
#include "stats.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "calls.h"
#include "json.h"
#include "keyindex.h"
#include "output.h"

bool stats_on = false;

namespace {

// ---- operations ----------------------------------------------------------------------

// Row 0: messages whose control message could not be read; rows 1 to 39: the codes;
// the last row: any other code.
constexpr int op_rows = 41;
constexpr int op_unread = 0;
constexpr int op_other = op_rows - 1;

constexpr std::string_view op_names[op_rows] = {
    "(not decoded)", "LINK", "SEND", "EXIT", "UNLINK", "NODE_LINK", "REG_SEND", "GROUP_LEADER", "EXIT2", "", "",
    "", "SEND_TT", "EXIT_TT", "", "", "REG_SEND_TT", "", "EXIT2_TT", "MONITOR", "DEMONITOR", "MONITOR_EXIT",
    "SEND_SENDER", "SEND_SENDER_TT", "PAYLOAD_EXIT", "PAYLOAD_EXIT_TT", "PAYLOAD_EXIT2", "PAYLOAD_EXIT2_TT",
    "PAYLOAD_MONITOR_P_EXIT", "SPAWN_REQUEST", "SPAWN_REQUEST_TT", "SPAWN_REPLY", "SPAWN_REPLY_TT", "ALIAS_SEND",
    "ALIAS_SEND_TT", "UNLINK_ID", "UNLINK_ID_ACK", "ALTACT_SIG_SEND", "", "", "UNKNOWN"};

int op_row(long op) {
    if (op < 0) return op_unread;
    if (op < op_other && !op_names[op].empty()) return int(op);
    return op_other;
}

// ---- connections -----------------------------------------------------------------------

struct count_t {
    uint64_t messages = 0;
    uint64_t bytes = 0;
};

struct dir_stats_t {
    std::array<count_t, op_rows> ops{};
    count_t all;
    uint64_t largest = 0;
    uint64_t fragmented = 0;
    uint64_t ticks = 0;
    count_t handshake;
};

struct endpoint_t {
    ipaddr_t addr;
    uint16_t port = 0;
    char host[256] = {};
    char node[256] = {};
};

struct conn_t {
    uint64_t hash = 0;
    uint64_t order = 0;  // when it was first seen: the report lists connections so
    endpoint_t a, b;     // a: the sender of the first item seen
    dir_stats_t dir[2];  // [0]: a to b, [1]: b to a
    hs_outcome outcome = hs_outcome::pending;
    uint32_t slot = 0;   // its place in conns and weights
    // The node records the names were last taken from, by side, and names_changed then:
    // while these stay, taking them again would change nothing.
    const node_t* named_from[2] = {};
    unsigned long named_at = ~0ul;
};

struct others_t {
    uint64_t connections = 0;
    count_t all;
    count_t handshake;
    uint64_t ticks = 0;
};

std::vector<std::unique_ptr<conn_t>> conns;
// The bytes of each connection, all items counted, side by side with conns: the search
// for the smallest at the cap reads this array alone.
std::vector<uint64_t> weights;
key_index conn_index;
others_t other_conns;
uint64_t conn_order = 0;
conn_t* last_conn = nullptr;  // the connection of the previous item: most items follow
                              // one of their own direction or of its twin

bool same_end(const endpoint_t& e, const ipaddr_t& addr, uint16_t port) { return e.port == port && e.addr == addr; }

// 0 when dir goes from a to b, 1 when from b to a, -1 when it is another connection.
int side_of(const conn_t& c, const flow_t& f) {
    if (same_end(c.a, f.saddr, f.sport) && same_end(c.b, f.daddr, f.dport)) return 0;
    if (same_end(c.b, f.saddr, f.sport) && same_end(c.a, f.daddr, f.dport)) return 1;
    return -1;
}

void copy_name(char (&dst)[256], const char* src) {
    if (!src) return;
    size_t n = strnlen(src, 255);
    memcpy(dst, src, n);
    dst[n] = 0;
}

// Names learnt after the connection was first seen are taken when they come: a message
// may give a node its first name, a handshake a better one (the port mapper's short
// name before the handshake's full one), and a host name may replace its number.
void take_names(endpoint_t& e, const node_t* n, bool refresh) {
    if (!n) return;
    if (n->nname && n->nname[0] && (!e.node[0] || (refresh && strncmp(e.node, n->nname, 255) != 0)))
        copy_name(e.node, n->nname);
    if (n->hname && (!e.host[0] || refresh) && strncmp(e.host, n->hname, 255) != 0) copy_name(e.host, n->hname);
}

// At the cap, the connection to fold is the smallest of a window of records that moves
// round the table with each eviction: a few steps however many connections a flood
// opens, and a connection that carries traffic is in no danger, as it would have to be
// the smallest of its window.
constexpr size_t evict_window = 32;
size_t evict_cursor = 0;

void evict_smallest_conn() {
    size_t n = weights.size(), victim = evict_cursor % n;
    for (size_t k = 1; k < evict_window && k < n; k++) {
        size_t i = (evict_cursor + k) % n;
        if (weights[i] < weights[victim]) victim = i;
    }
    evict_cursor = (evict_cursor + evict_window) % n;
    conn_t& c = *conns[victim];
    other_conns.connections++;
    for (const dir_stats_t& d : c.dir) {
        other_conns.all.messages += d.all.messages;
        other_conns.all.bytes += d.all.bytes;
        other_conns.handshake.messages += d.handshake.messages;
        other_conns.handshake.bytes += d.handshake.bytes;
        other_conns.ticks += d.ticks;
    }
    auto hash_of = [](uint32_t e) { return conns[e]->hash; };
    conn_index.erase(c.hash, uint32_t(victim), hash_of);
    // The last record takes the victim's place.
    size_t last = conns.size() - 1;
    if (victim != last) {
        conn_index.erase(conns[last]->hash, uint32_t(last), hash_of);
        conns[victim] = std::move(conns[last]);
        conns[victim]->slot = uint32_t(victim);
        weights[victim] = weights[last];
        conn_index.insert(conns[victim]->hash, uint32_t(victim));
    }
    conns.pop_back();
    weights.pop_back();
    last_conn = nullptr;
}

// The record of the connection of dir and the direction's side in it; null when memory
// is exhausted.
conn_t* find_conn(const flow_t& f, int& side) {
    if (last_conn && (side = side_of(*last_conn, f)) >= 0) return last_conn;
    if (!conn_index.ready()) conn_index.init(max_stat_connections);
    uint64_t h = connection_hash(f);
    long at = conn_index.find(h, [&](uint32_t e) { return conns[e]->hash == h && side_of(*conns[e], f) >= 0; });
    if (at >= 0) {
        last_conn = conns[size_t(at)].get();
        side = side_of(*last_conn, f);
        return last_conn;
    }
    if (conns.size() >= max_stat_connections) evict_smallest_conn();
    auto c = std::unique_ptr<conn_t>(new (std::nothrow) conn_t);
    if (!c) {
        memory_drops++;
        return nullptr;
    }
    c->hash = h;
    c->order = conn_order++;
    c->a.addr = f.saddr;
    c->a.port = f.sport;
    c->b.addr = f.daddr;
    c->b.port = f.dport;
    c->slot = uint32_t(conns.size());
    if (weights.capacity() == 0) weights.reserve(max_stat_connections);
    weights.push_back(0);
    conns.push_back(std::move(c));
    conn_index.insert(h, uint32_t(conns.size() - 1));
    last_conn = conns.back().get();
    side = 0;
    return last_conn;
}

dir_stats_t* dir_of(const flow_t& f, const node_t* snode, const node_t* dnode, uint64_t bytes, bool refresh = false) {
    int side = 0;
    conn_t* c = find_conn(f, side);
    if (!c) return nullptr;
    weights[c->slot] += bytes;
    const node_t* a_node = side == 0 ? snode : dnode;
    const node_t* b_node = side == 0 ? dnode : snode;
    if (refresh || c->named_at != names_changed || c->named_from[0] != a_node || c->named_from[1] != b_node) {
        take_names(c->a, a_node, refresh);
        take_names(c->b, b_node, refresh);
        c->named_from[0] = a_node, c->named_from[1] = b_node;
        c->named_at = names_changed;
    }
    return &c->dir[side];
}

// ---- rankings ----------------------------------------------------------------------------

// What a ranking counts: a party of a message, or an address.
struct label_t {
    uint8_t kind = 0;  // party_t::kind_t, or kind_addr
    uint8_t len = 0;
    uint32_t num = 0, serial = 0, creation = 0;
    ipaddr_t addr;
    char text[255];
};
constexpr uint8_t kind_addr = 3;

struct counter_t {
    uint64_t hash = 0;
    uint64_t count = 0;
    uint64_t over = 0;  // what count may hold of the counters it took over
    uint32_t heap_pos = 0;
    label_t label;
};

// A space-saving summary (see the top of the file).
struct ranking_t {
    std::vector<counter_t> counters;
    std::vector<uint32_t> heap;  // counter numbers, the smallest count first
    key_index index;

    bool less(uint32_t i, uint32_t j) const { return counters[heap[i]].count < counters[heap[j]].count; }
    void swap_at(uint32_t i, uint32_t j) {
        std::swap(heap[i], heap[j]);
        counters[heap[i]].heap_pos = i;
        counters[heap[j]].heap_pos = j;
    }
    void sift_up(uint32_t i) {
        while (i > 0 && less(i, (i - 1) / 2)) {
            swap_at(i, (i - 1) / 2);
            i = (i - 1) / 2;
        }
    }
    void sift_down(uint32_t i) {
        auto n = uint32_t(heap.size());
        for (;;) {
            uint32_t l = 2 * i + 1, r = l + 1, m = i;
            if (l < n && less(l, m)) m = l;
            if (r < n && less(r, m)) m = r;
            if (m == i) return;
            swap_at(i, m);
            i = m;
        }
    }
    void clear() {
        counters.clear();
        heap.clear();
        index.clear();
    }
};

// What is counted, as the message or the handshake names it: copied into a label only
// when a counter takes it.
struct rank_key_t {
    uint8_t kind = 0;
    std::string_view text;  // at most 255 bytes
    uint32_t num = 0, serial = 0, creation = 0;
    ipaddr_t addr;
};

uint64_t key_hash(const rank_key_t& k) {
    uint64_t h = hash_word(hash_seed(), k.kind);
    if (k.kind == kind_addr) return hash_bytes(h, k.addr.b, 16);
    h = hash_bytes(h, k.text.data(), k.text.size());
    return k.kind == party_t::pid ? hash_word(h, uint64_t(k.num) << 32 ^ uint64_t(k.serial) << 8 ^ k.creation) : h;
}

bool same_label(const label_t& a, const rank_key_t& b) {
    if (a.kind != b.kind) return false;
    if (a.kind == kind_addr) return a.addr == b.addr;
    return a.len == b.text.size() && memcmp(a.text, b.text.data(), a.len) == 0 &&
           (a.kind != party_t::pid || (a.num == b.num && a.serial == b.serial && a.creation == b.creation));
}

void set_label(label_t& l, const rank_key_t& k) {
    l.kind = k.kind;
    l.len = uint8_t(k.text.size());
    if (l.len) memcpy(l.text, k.text.data(), l.len);
    l.num = k.num;
    l.serial = k.serial;
    l.creation = k.creation;
    l.addr = k.addr;
}

void rank(ranking_t& r, const rank_key_t& l, uint64_t h, uint64_t weight) {
    if (!r.index.ready()) {
        r.index.init(ranking_candidates);
        r.counters.reserve(ranking_candidates);
        r.heap.reserve(ranking_candidates);
    }
    long at = r.index.find(h, [&](uint32_t e) { return r.counters[e].hash == h && same_label(r.counters[e].label, l); });
    if (at >= 0) {
        counter_t& c = r.counters[size_t(at)];
        c.count += weight;
        r.sift_down(c.heap_pos);
        return;
    }
    if (r.counters.size() < ranking_candidates) {
        auto e = uint32_t(r.counters.size());
        r.counters.push_back({h, weight, 0, e, {}});
        set_label(r.counters.back().label, l);
        r.heap.push_back(e);
        r.index.insert(h, e);
        r.sift_up(e);
        return;
    }
    // The smallest counter changes hands.
    uint32_t e = r.heap[0];
    counter_t& c = r.counters[e];
    r.index.erase(c.hash, e, [&](uint32_t k) { return r.counters[k].hash; });
    c.hash = h;
    c.over = c.count;
    c.count += weight;
    set_label(c.label, l);
    r.index.insert(h, e);
    r.sift_down(0);
}

enum { senders_by_bytes, senders_by_messages, receivers_by_bytes, receivers_by_messages, refusals, rankings };
ranking_t ranked[rankings];

// The parties of the messages counted last in each role, not yet in its rankings, one
// per hash of the party in a small table: a connection's messages mostly come from a
// few processes to a few others, and each one's run goes into the rankings as one
// weighted update when another party takes its place (or the statistics are read),
// which gives the same counts as one update per message.
struct pending_party_t {
    bool held = false;
    rank_key_t key;
    char text[sizeof label_t::text];
    uint64_t hash = 0, bytes = 0, messages = 0;
};
constexpr size_t pending_slots = 16;
pending_party_t pending[2][pending_slots];  // [0]: senders, [1]: receivers
constexpr int role_rankings[2][2] = {{senders_by_bytes, senders_by_messages},
                                     {receivers_by_bytes, receivers_by_messages}};

bool same_text(std::string_view a, std::string_view b) {
    return a.size() == b.size() && same_bytes(a.data(), b.data(), a.size());
}

void flush_party(int role, pending_party_t& q) {
    if (!q.held) return;
    rank(ranked[role_rankings[role][0]], q.key, q.hash, q.bytes);
    rank(ranked[role_rankings[role][1]], q.key, q.hash, q.messages);
    q.held = false;
}

void flush_parties() {
    for (int role : {0, 1})
        for (pending_party_t& q : pending[role]) flush_party(role, q);
}

void rank_party(const party_t& p, int role, uint64_t bytes) {
    if (p.kind == party_t::none) return;
    std::string_view text = p.text.substr(0, sizeof label_t::text);
    size_t at = (p.num * 0x9e3779b1u ^ p.serial * 0x85ebca6bu ^ p.creation ^ uint32_t(text.size())) >> 28;
    pending_party_t& q = pending[role][at % pending_slots];
    if (q.held && q.key.kind == p.kind && q.key.num == p.num && q.key.serial == p.serial &&
        q.key.creation == p.creation && same_text(q.key.text, text)) {
        q.bytes += bytes;
        q.messages++;
        return;
    }
    flush_party(role, q);
    memcpy(q.text, text.data(), text.size());
    q.key = {};
    q.key.kind = p.kind;
    q.key.text = std::string_view(q.text, text.size());
    q.key.num = p.num;
    q.key.serial = p.serial;
    q.key.creation = p.creation;
    q.hash = key_hash(q.key);
    q.bytes = bytes;
    q.messages = 1;
    q.held = true;
}

// ---- printing helpers --------------------------------------------------------------------

// Text from the wire in the table: printable ASCII as it is, any other byte as \xHH.
void out_wire_text(std::string_view s) {
    for (unsigned char ch : s) {
        if (ch >= 32 && ch < 127 && ch != '\\') {
            out_char(char(ch));
        } else {
            out_str("\\x");
            out_hex(ch, 2);
        }
    }
}

size_t wire_text_width(std::string_view s) {
    size_t n = 0;
    for (unsigned char ch : s) n += ch >= 32 && ch < 127 && ch != '\\' ? 1 : 4;
    return n;
}

void out_spaces(size_t n) {
    for (size_t i = 0; i < n; i++) out_char(' ');
}

// v right-aligned in width columns.
void out_right(uint64_t v, size_t width) {
    char t[24];
    auto n = size_t(std::to_chars(t, t + sizeof t, v).ptr - t);
    if (n < width) out_spaces(width - n);
    out_write(t, n);
}

// The number text of an address; IPv6 in brackets.
std::string_view addr_text(const ipaddr_t& a, char (&buf)[INET6_ADDRSTRLEN + 2]) {
    char text[INET6_ADDRSTRLEN];
    if (a.is_v4()) {
        struct in_addr in;
        in.s_addr = htonl(a.v4());
        snprintf(buf, sizeof buf, "%s", inet_ntop(AF_INET, &in, text, sizeof text) ? text : "?");
    } else {
        struct in6_addr in6;
        memcpy(in6.s6_addr, a.b, 16);
        snprintf(buf, sizeof buf, "[%s]", inet_ntop(AF_INET6, &in6, text, sizeof text) ? text : "?");
    }
    return buf;
}

void out_addr(const ipaddr_t& a) {
    char buf[INET6_ADDRSTRLEN + 2];
    out_str(addr_text(a, buf));
}

void out_endpoint(const endpoint_t& e) {
    if (e.host[0])
        out_str(e.host);
    else
        out_addr(e.addr);
    out_char(':');
    out_num(e.port);
    if (e.node[0]) {
        out_str(" (");
        out_wire_text(e.node);
        out_char(')');
    }
}

std::string_view outcome_text(hs_outcome o) {
    switch (o) {
    case hs_outcome::pending: return "not seen whole";
    case hs_outcome::ok: return "accepted (ok)";
    case hs_outcome::ok_simultaneous: return "accepted (ok_simultaneous)";
    case hs_outcome::nok: return "refused (nok)";
    case hs_outcome::not_allowed: return "refused (not_allowed)";
    case hs_outcome::alive: return "refused (alive)";
    case hs_outcome::cookie: return "refused after the challenge reply (cookie mismatch?)";
    case hs_outcome::cut_off: return "cut off";
    }
    return "not seen whole";
}

void out_label_text(const label_t& l) {
    if (l.kind == kind_addr) {
        out_addr(l.addr);
        return;
    }
    std::string_view text(l.text, l.len);
    if (l.kind == party_t::name) {
        out_wire_text(text);
        return;
    }
    out_str("#Pid<");
    out_wire_text(text);
    for (uint32_t v : {l.num, l.serial, l.creation}) {
        out_char('.');
        out_num(v);
    }
    out_char('>');
}

size_t label_width(const label_t& l) {
    if (l.kind == kind_addr) {
        char buf[INET6_ADDRSTRLEN + 2];
        return addr_text(l.addr, buf).size();
    }
    size_t n = wire_text_width(std::string_view(l.text, l.len));
    if (l.kind == party_t::name) return n;
    auto digits = [](uint32_t v) {
        size_t d = 1;
        while (v >= 10) v /= 10, d++;
        return d;
    };
    return n + 6 + 3 + digits(l.num) + digits(l.serial) + digits(l.creation);
}

// The counters of a ranking, largest first (ties by label, for a report that does not
// depend on the order of arrival), at most `limit`.
std::vector<const counter_t*> top(const ranking_t& r, size_t limit) {
    std::vector<const counter_t*> v;
    for (const counter_t& c : r.counters) v.push_back(&c);
    std::sort(v.begin(), v.end(), [](const counter_t* x, const counter_t* y) {
        if (x->count != y->count) return x->count > y->count;
        const label_t &a = x->label, &b = y->label;
        if (a.kind != b.kind) return a.kind < b.kind;
        if (a.kind == kind_addr) return memcmp(a.addr.b, b.addr.b, 16) < 0;
        int c = memcmp(a.text, b.text, std::min(a.len, b.len));
        if (c != 0 || a.len != b.len) return c != 0 ? c < 0 : a.len < b.len;
        return std::tie(a.num, a.serial, a.creation) < std::tie(b.num, b.serial, b.creation);
    });
    if (v.size() > limit) v.resize(limit);
    return v;
}

std::vector<const conn_t*> conns_in_order() {
    std::vector<const conn_t*> v;
    for (const auto& c : conns) v.push_back(c.get());
    std::sort(v.begin(), v.end(), [](const conn_t* x, const conn_t* y) { return x->order < y->order; });
    return v;
}

// Counts after their labels: "<label><n><label><n>...".
void text_counts(std::initializer_list<std::pair<std::string_view, uint64_t>> counts) {
    for (const auto& [label, n] : counts) {
        out_str(label);
        out_num(n);
    }
}

void text_direction(char arrow, const dir_stats_t& d) {
    out_str("  ");
    out_char(arrow);
    text_counts({{" messages ", d.all.messages},
                 {", bytes ", d.all.bytes},
                 {", largest ", d.largest},
                 {", fragmented ", d.fragmented},
                 {", ticks ", d.ticks},
                 {", handshake messages ", d.handshake.messages}});
    out_char('\n');
    for (int i = 0; i < op_rows; i++) {
        const count_t& n = d.ops[size_t(i)];
        if (!n.messages) continue;
        out_str("      ");
        out_str(op_names[i]);
        out_spaces(op_names[i].size() < 24 ? 24 - op_names[i].size() : 1);
        out_right(n.messages, 10);
        out_right(n.bytes, 14);
        out_char('\n');
    }
}

constexpr std::string_view ranking_titles[rankings] = {
    "busiest senders by bytes",   "busiest senders by messages", "busiest receivers by bytes",
    "busiest receivers by messages", "refused handshakes by source address"};

void text_ranking(int which) {
    auto v = top(ranked[which], ranking_shown);
    if (v.empty()) return;
    out_char('\n');
    out_str(ranking_titles[which]);
    out_char('\n');
    bool bytes = which == senders_by_bytes || which == receivers_by_bytes;
    for (const counter_t* c : v) {
        out_str("  ");
        out_label_text(c->label);
        size_t w = label_width(c->label);
        out_spaces(w < 48 ? 48 - w : 1);
        out_right(c->count, 14);
        out_str(which == refusals ? "" : bytes ? " bytes" : " messages");
        if (c->over) {
            out_str(" (over by at most ");
            out_num(c->over);
            out_char(')');
        }
        out_char('\n');
    }
}

// ---- JSON ----------------------------------------------------------------------------------

void json_addr_field(std::string_view key, const ipaddr_t& a) {
    char buf[INET6_ADDRSTRLEN + 2];
    std::string_view t = addr_text(a, buf);
    if (t.size() >= 2 && t.front() == '[') t = t.substr(1, t.size() - 2);  // IPv6 without brackets
    json_field(key, t);
}

void json_endpoint(std::string_view key, const endpoint_t& e) {
    json_key(key);
    json_begin();
    json_addr_field("addr", e.addr);
    json_field("port", e.port);
    if (e.node[0]) json_field("node", std::string_view(e.node));
    json_end();
}

void json_direction(std::string_view key, const dir_stats_t& d) {
    json_key(key);
    json_begin();
    json_field("messages", d.all.messages);
    json_field("bytes", d.all.bytes);
    json_field("largest", d.largest);
    json_field("fragmented", d.fragmented);
    json_field("ticks", d.ticks);
    json_field("handshake_messages", d.handshake.messages);
    json_key("ops");
    json_begin();
    for (int i = 0; i < op_rows; i++) {
        const count_t& n = d.ops[size_t(i)];
        if (!n.messages) continue;
        json_key(op_names[i]);
        json_begin();
        json_field("messages", n.messages);
        json_field("bytes", n.bytes);
        json_end();
    }
    json_end();
    json_end();
}

void json_label(std::string_view key, const label_t& l) {
    if (l.kind == kind_addr) {
        json_addr_field(key, l.addr);
        return;
    }
    std::string_view text(l.text, l.len);
    if (l.kind == party_t::name) {
        json_field(key, text);
        return;
    }
    char buf[sizeof l.text + 40];
    size_t n = size_t(snprintf(buf, sizeof buf, "#Pid<%.*s.%u.%u.%u>", int(l.len), l.text, l.num, l.serial,
                               l.creation));
    json_field(key, std::string_view(buf, std::min(n, sizeof buf - 1)));
}

constexpr std::string_view ranking_keys[rankings] = {"senders_by_bytes", "senders_by_messages", "receivers_by_bytes",
                                                     "receivers_by_messages", "refusals"};

void json_ranking(int which) {
    json_key(ranking_keys[which]);
    json_begin_array();
    std::string_view what = which == refusals                                       ? "refused"
                            : which == senders_by_bytes || which == receivers_by_bytes ? "bytes"
                                                                                      : "messages";
    for (const counter_t* c : top(ranked[which], ranking_shown)) {
        json_begin();
        json_label(which == refusals ? "addr" : "party", c->label);
        json_field(what, c->count);
        json_field("over", c->over);
        json_end();
    }
    json_end_array();
}

}  // namespace

uint64_t connection_hash(const flow_t& f, bool* forward) {
    int order = std::memcmp(f.saddr.b, f.daddr.b, 16);
    bool swap = order > 0 || (order == 0 && f.sport > f.dport);
    if (forward) *forward = !swap;
    const ipaddr_t& lo = swap ? f.daddr : f.saddr;
    const ipaddr_t& hi = swap ? f.saddr : f.daddr;
    uint64_t h = hash_bytes(hash_seed(), lo.b, 16);
    h = hash_bytes(h, hi.b, 16);
    return hash_word(h, uint64_t(swap ? f.dport : f.sport) << 16 | (swap ? f.sport : f.dport));
}

// ---- hooks -------------------------------------------------------------------------------

void stats_handshake(const flow_t& dir, const node_t* snode, const node_t* dnode, uint64_t bytes) {
    if (!stats_on) return;
    if (dir_stats_t* d = dir_of(dir, snode, dnode, bytes, true)) {
        d->handshake.messages++;
        d->handshake.bytes += bytes;
    }
}

void stats_tick(const flow_t& dir, const node_t* snode, const node_t* dnode) {
    if (!stats_on) return;
    if (dir_stats_t* d = dir_of(dir, snode, dnode, 4)) d->ticks++;
}

void stats_message(const flow_t& dir, const node_t* snode, const node_t* dnode, const msg_stat_t& m) {
    if (!stats_on) return;
    dir_stats_t* d = dir_of(dir, snode, dnode, m.bytes);
    if (!d) return;
    count_t& n = d->ops[size_t(op_row(m.op))];
    n.messages++;
    n.bytes += m.bytes;
    d->all.messages++;
    d->all.bytes += m.bytes;
    if (m.bytes > d->largest) d->largest = m.bytes;
    if (m.fragmented) d->fragmented++;
    rank_party(m.from, 0, m.bytes);
    rank_party(m.to, 1, m.bytes);
}

void stats_unread(const flow_t& dir, const node_t* snode, const node_t* dnode, const msg_wire_t& wire) {
    if (!stats_on) return;
    msg_stat_t m;
    m.bytes = wire.bytes;
    m.fragmented = wire.fragmented;
    stats_message(dir, snode, dnode, m);
}

void stats_outcome(const flow_t& dir, hs_outcome o) {
    if (!stats_on) return;
    int side = 0;
    if (conn_t* c = find_conn(dir, side)) c->outcome = o;
}

void stats_refused(const ipaddr_t& addr) {
    if (!stats_on) return;
    rank_key_t k;
    k.kind = kind_addr;
    k.addr = addr;
    rank(ranked[refusals], k, key_hash(k), 1);
}

void stats_reset() {
    conns.clear();
    weights.clear();
    evict_cursor = 0;
    conn_index.clear();
    other_conns = {};
    conn_order = 0;
    last_conn = nullptr;
    for (auto& role : pending)
        for (pending_party_t& q : role) q.held = false;
    for (ranking_t& r : ranked) r.clear();
    calls_reset();
}

// ---- the two forms -------------------------------------------------------------------------

void stats_print_text() {
    flush_parties();
    out_str("statistics\n");
    for (const conn_t* c : conns_in_order()) {
        out_str("\nconnection ");
        out_endpoint(c->a);
        out_str(" <> ");
        out_endpoint(c->b);
        out_str("\n  handshake ");
        out_str(outcome_text(c->outcome));
        out_char('\n');
        text_direction('>', c->dir[0]);
        text_direction('<', c->dir[1]);
    }
    if (other_conns.connections) {
        text_counts({{"\nother connections ", other_conns.connections},
                     {": messages ", other_conns.all.messages},
                     {", bytes ", other_conns.all.bytes},
                     {", ticks ", other_conns.ticks},
                     {", handshake messages ", other_conns.handshake.messages}});
        out_char('\n');
    }
    for (int i = 0; i < rankings; i++) text_ranking(i);
    calls_print_text();
}

void stats_print_json() {
    flush_parties();
    json_begin();
    json_field("kind", "statistics");
    json_key("connections");
    json_begin_array();
    for (const conn_t* c : conns_in_order()) {
        json_begin();
        json_endpoint("a", c->a);
        json_endpoint("b", c->b);
        json_field("handshake", hs_outcome_name(c->outcome));
        json_direction("a_to_b", c->dir[0]);
        json_direction("b_to_a", c->dir[1]);
        json_end();
    }
    json_end_array();
    json_key("other_connections");
    json_begin();
    json_field("connections", other_conns.connections);
    json_field("messages", other_conns.all.messages);
    json_field("bytes", other_conns.all.bytes);
    json_field("ticks", other_conns.ticks);
    json_field("handshake_messages", other_conns.handshake.messages);
    json_end();
    for (int i = 0; i < rankings; i++) json_ranking(i);
    calls_print_json();
    json_end();
}
