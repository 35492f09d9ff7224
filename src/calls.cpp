// Call latency: open calls keyed by connection and reference, the callee table with its
// histograms, and the latency section of the statistics.
//
// Open calls live in one pool of at most max_open_calls records, on a list from the
// oldest to the newest, found through an index by the hash of their connection and
// reference: opening, answering and forgetting a call are each a few steps, and the
// memory is bounded by the pool whatever the traffic.
#include "calls.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <memory>
#include <vector>

#include "decode.h"
#include "json.h"
#include "keyindex.h"
#include "output.h"
#include "reader.h"

namespace {

// ---- histograms ------------------------------------------------------------------------

// Bin of a latency in microseconds: below 32 one bin per value, above 16 bins per power
// of two, up to 2^40 us (about 12 days), where the last bin takes everything longer.
constexpr uint64_t max_latency = (uint64_t(1) << 40) - 1;

constexpr int bin_of(uint64_t v) {
    if (v > max_latency) v = max_latency;
    int shift = std::bit_width(v) > 5 ? int(std::bit_width(v)) - 5 : 0;
    return shift * 16 + int(v >> shift);
}
constexpr int bins = bin_of(max_latency) + 1;

// The largest latency of a bin.
constexpr uint64_t bin_top(int b) {
    if (b < 32) return uint64_t(b);
    int shift = b / 16 - 1;
    return ((uint64_t(16 + b % 16) + 1) << shift) - 1;
}
static_assert(bin_of(bin_top(100)) == 100 && bin_of(bin_top(100) + 1) == 101);

// ---- callees -----------------------------------------------------------------------------

struct callee_t {
    uint64_t hash = 0;
    uint64_t calls = 0;  // answered
    uint64_t min = 0, max = 0;
    uint16_t len = 0;
    char text[512];
    std::array<uint64_t, bins> hist{};

    std::string_view name() const { return {text, len}; }
    void add(uint64_t v) {
        if (calls == 0 || v < min) min = v;
        if (v > max) max = v;
        calls++;
        hist[size_t(bin_of(v))]++;
    }
    void fold(const callee_t& o) {
        if (!o.calls) return;
        if (calls == 0 || o.min < min) min = o.min;
        if (o.max > max) max = o.max;
        calls += o.calls;
        for (int i = 0; i < bins; i++) hist[size_t(i)] += o.hist[size_t(i)];
    }
    // The p-th percentile (nearest rank), as the top of its bin within [min, max].
    uint64_t percentile(int p) const {
        uint64_t rank = (calls * uint64_t(p) + 99) / 100, seen = 0;
        if (rank == 0) rank = 1;
        for (int i = 0; i < bins; i++) {
            seen += hist[size_t(i)];
            if (seen >= rank) return std::clamp(bin_top(i), min, max);
        }
        return max;
    }
};

std::vector<std::unique_ptr<callee_t>> callees;
key_index callee_index;
std::unique_ptr<callee_t> other_callees;

callee_t& others() {
    if (!other_callees) {
        other_callees = std::make_unique<callee_t>();
        constexpr std::string_view name = "(other callees)";
        memcpy(other_callees->text, name.data(), name.size());
        other_callees->len = uint16_t(name.size());
    }
    return *other_callees;
}

constexpr uint32_t none = UINT32_MAX;

// At the cap a new callee takes the record of the least called of a window of records
// that moves round the table with each fold: a few steps per new callee whatever the
// traffic, and a callee with many calls stays, as it would have to be the least called
// of its window.
constexpr size_t fold_window = 16;
size_t fold_cursor = 0;

// The callee record of a name, made (which may fold a little called one into the
// others) on first sight; none when memory is exhausted.
uint32_t get_callee(std::string_view name) {
    if (!callee_index.ready()) callee_index.init(max_callees);
    uint64_t h = hash_bytes(hash_seed(), name.data(), name.size());
    long at = callee_index.find(h, [&](uint32_t e) { return callees[e]->hash == h && callees[e]->name() == name; });
    if (at >= 0) return uint32_t(at);
    auto hash_of = [](uint32_t e) { return callees[e]->hash; };
    uint32_t slot;
    if (callees.size() >= max_callees) {
        size_t n = callees.size();
        slot = uint32_t(fold_cursor % n);
        for (size_t k = 1; k < fold_window; k++) {
            auto i = uint32_t((fold_cursor + k) % n);
            if (callees[i]->calls < callees[slot]->calls) slot = i;
        }
        fold_cursor = (fold_cursor + fold_window) % n;
        others().fold(*callees[slot]);
        callee_index.erase(callees[slot]->hash, slot, hash_of);
        *callees[slot] = callee_t{};
    } else {
        auto c = std::unique_ptr<callee_t>(new (std::nothrow) callee_t);
        if (!c) {
            memory_drops++;
            return none;
        }
        callees.push_back(std::move(c));
        slot = uint32_t(callees.size() - 1);
    }
    callee_t& c = *callees[slot];
    c.hash = h;
    c.len = uint16_t(std::min(name.size(), sizeof c.text));
    memcpy(c.text, name.data(), c.len);
    callee_index.insert(h, slot);
    return slot;
}

// ---- open calls ----------------------------------------------------------------------------

enum class call_kind : uint8_t { gen, spawn };

struct open_call_t {
    uint64_t key = 0;
    int64_t usec = 0;
    uint64_t callee_hash = 0;
    uint32_t callee = none;
    uint32_t older = none, newer = none;  // the age list; newer links the free list too
    bool forward = false;                 // the direction of the call
    call_kind kind = call_kind::gen;
};

// The pool, in chunks made as it fills.
constexpr size_t chunk_calls = 1024;
std::unique_ptr<open_call_t[]> chunks[max_open_calls / chunk_calls];
uint32_t pool_size = 0;

open_call_t& call_at(uint32_t i) { return chunks[i / chunk_calls][i % chunk_calls]; }
key_index call_index;
uint32_t oldest = none, newest = none, free_calls = none;
size_t open_count = 0;
uint64_t forgotten = 0;
uint64_t opened = 0;

uint64_t ref_hash(uint64_t h, const erlang_ref& r) {
    h = hash_bytes(h, r.node.data(), r.node.size());
    h = hash_word(h, r.creation);
    int n = std::clamp(r.len, 0, int(std::size(r.n)));
    for (int i = 0; i < n; i++) h = hash_word(h, r.n[i]);
    return h;
}

// A call's key: its connection, its reference, and whether the reference came as
// [alias | Ref] (the reply repeats the tag as it was).
uint64_t call_key(const flow_t& dir, const erlang_ref& r, bool alias, bool& forward) {
    return hash_word(ref_hash(connection_hash(dir, &forward), r), alias);
}

void unlink_call(uint32_t i) {
    open_call_t& c = call_at(i);
    (c.older == none ? oldest : call_at(c.older).newer) = c.newer;
    (c.newer == none ? newest : call_at(c.newer).older) = c.older;
    call_index.erase(c.key, i, [](uint32_t e) { return call_at(e).key; });
    c.older = none;
    c.newer = free_calls;
    free_calls = i;
    open_count--;
}

void open_call(const flow_t& dir, int64_t usec, const erlang_ref& ref, bool alias, call_kind kind,
               std::string_view callee) {
    bool forward;
    uint64_t key = call_key(dir, ref, alias, forward);
    if (!call_index.ready()) call_index.init(max_open_calls);
    // A reference used again (a capture read twice over, or a retransmission taken as
    // new) starts the call again.
    long at = call_index.find(key, [&](uint32_t e) { return call_at(e).key == key; });
    if (at >= 0) unlink_call(uint32_t(at));
    if (open_count >= max_open_calls) {
        unlink_call(oldest);
        forgotten++;
    }
    uint32_t i;
    if (free_calls != none) {
        i = free_calls;
        free_calls = call_at(i).newer;
    } else {
        auto& chunk = chunks[pool_size / chunk_calls];
        if (!chunk) {
            chunk.reset(new (std::nothrow) open_call_t[chunk_calls]);
            if (!chunk) {
                memory_drops++;
                return;
            }
        }
        i = pool_size++;
    }
    open_call_t& c = call_at(i);
    c = open_call_t{};
    c.key = key;
    c.usec = usec;
    c.forward = forward;
    c.kind = kind;
    if (stats_on && !callee.empty()) {
        c.callee = get_callee(callee);
        if (c.callee != none) c.callee_hash = callees[c.callee]->hash;
    }
    c.older = newest;
    (newest == none ? oldest : call_at(newest).newer) = i;
    newest = i;
    call_index.insert(key, i);
    open_count++;
    opened++;
}

// The open call of ref that a message in dir may end (one that went the other way), or none.
uint32_t find_call(const flow_t& dir, const erlang_ref& ref, bool alias) {
    if (!open_count) return none;
    bool forward;
    uint64_t key = call_key(dir, ref, alias, forward);
    long at = call_index.find(key, [&](uint32_t e) { return call_at(e).key == key; });
    if (at < 0 || call_at(uint32_t(at)).forward == forward) return none;
    return uint32_t(at);
}

int64_t end_call(uint32_t i, int64_t usec) {
    open_call_t& c = call_at(i);
    int64_t elapsed = usec > c.usec ? usec - c.usec : 0;
    if (stats_on) {
        bool known = c.callee != none && c.callee < callees.size() && callees[c.callee]->hash == c.callee_hash;
        (known ? *callees[c.callee] : others()).add(uint64_t(elapsed));
    }
    unlink_call(i);
    return elapsed;
}

// ---- reading the terms ------------------------------------------------------------------------

// A gen call's tag: a reference, or [alias | Ref] (alias true).
bool read_tag(const char* b, int n, int* ix, erlang_ref* ref, bool* alias, const msg_scope_t* scope) {
    int j = *ix;
    *alias = false;
    if (decode_ref(b, n, &j, ref, scope) == 0) {
        *ix = j;
        return true;
    }
    int arity;
    std::string_view a;
    if (decode_list_header(b, n, &j, &arity) || arity != 1 || decode_atom_text(b, n, &j, &a, scope) ||
        a != "alias" || decode_ref(b, n, &j, ref, scope))
        return false;
    *ix = j;
    *alias = true;
    return true;
}

// The text of a party as a callee: the registered name, or the pid.
std::string_view callee_text(const party_t& to, char (&buf)[512]) {
    if (to.kind == party_t::name) return to.text;
    if (to.kind != party_t::pid) return {};
    size_t n = std::min(to.text.size(), size_t(255));
    char* p = buf;
    memcpy(p, "#Pid<", 5);
    p += 5;
    memcpy(p, to.text.data(), n);
    p += n;
    for (uint32_t v : {to.num, to.serial, to.creation}) {
        *p++ = '.';
        p = std::to_chars(p, buf + sizeof buf, v).ptr;
    }
    *p++ = '>';
    return {buf, size_t(p - buf)};
}

void out_ms(uint64_t usec, size_t width) {
    char t[32];
    size_t n = ms_text(usec, t);
    for (size_t i = n; i < width; i++) out_char(' ');
    out_write(t, n);
}

void out_padded(std::string_view s, size_t width) {
    size_t w = 0;
    for (unsigned char ch : s) {
        if (ch >= 32 && ch < 127 && ch != '\\') {
            out_char(char(ch));
            w++;
        } else {
            out_str("\\x");
            out_hex(ch, 2);
            w += 4;
        }
    }
    if (w >= width) out_char(' ');
    for (; w < width; w++) out_char(' ');
}

std::vector<const callee_t*> callees_by_calls() {
    std::vector<const callee_t*> v;
    for (const auto& c : callees)
        if (c->calls) v.push_back(c.get());
    std::sort(v.begin(), v.end(), [](const callee_t* x, const callee_t* y) {
        return x->calls != y->calls ? x->calls > y->calls : x->name() < y->name();
    });
    if (other_callees && other_callees->calls) v.push_back(other_callees.get());
    return v;
}

// A latency in milliseconds as a JSON number.
void json_ms(std::string_view key, uint64_t usec) {
    char t[32];
    char* p = std::to_chars(t, t + 24, usec / 1000).ptr;
    *p++ = '.';
    uint64_t f = usec % 1000;
    *p++ = char('0' + f / 100);
    *p++ = char('0' + f / 10 % 10);
    *p++ = char('0' + f % 10);
    json_key(key);
    json_raw(std::string_view(t, size_t(p - t)));
}

}  // namespace

// ---- hooks -------------------------------------------------------------------------------------

int64_t calls_message(const flow_t& dir, int64_t usec, const party_t& to, const char* b, int n, int ix,
                      const msg_scope_t* scope) {
    uint8_t first;
    if (ix < 0 || !reader(b, n > 0 ? size_t(n) : 0, size_t(ix)).peek(0, first)) return -1;
    if (first == TAG_VERSION) ix++;
    int arity;
    if (decode_tuple_header(b, n, &ix, &arity)) return -1;
    erlang_ref ref;
    bool alias;
    if (arity == 2) {
        if (!open_count) return -1;  // no call to answer: the common message costs no more
        uint32_t i = read_tag(b, n, &ix, &ref, &alias, scope) ? find_call(dir, ref, alias) : none;
        return i != none && call_at(i).kind == call_kind::gen ? end_call(i, usec) : -1;
    }
    std::string_view label;
    int inner;
    erlang_pid from;
    if (arity != 3 || decode_atom_text(b, n, &ix, &label, scope) || label != "$gen_call" ||
        decode_tuple_header(b, n, &ix, &inner) || inner != 2 || decode_pid(b, n, &ix, &from, scope) ||
        !read_tag(b, n, &ix, &ref, &alias, scope))
        return -1;
    char text[512];
    open_call(dir, usec, ref, alias, call_kind::gen, callee_text(to, text));
    return -1;
}

void calls_spawn(const flow_t& dir, int64_t usec, const erlang_ref& req, std::string_view module,
                 std::string_view function, const char* b, int n, int args, const msg_scope_t* scope) {
    // An erpc call runs erpc:execute_call(Ref, M, F, A) on the other node: M:F is what it calls.
    std::string_view m, f;
    int arity;
    if (module == "erpc" && function == "execute_call" && args >= 0 && decode_list_header(b, n, &args, &arity) == 0 &&
        arity == 4 && decode_ref(b, n, &args, nullptr, scope) == 0 && decode_atom_text(b, n, &args, &m, scope) == 0 &&
        decode_atom_text(b, n, &args, &f, scope) == 0) {
        module = m;
        function = f;
    }
    char text[512];
    size_t mn = std::min(module.size(), size_t(255)), fn = std::min(function.size(), size_t(255));
    memcpy(text, module.data(), mn);
    text[mn] = ':';
    memcpy(text + mn + 1, function.data(), fn);
    open_call(dir, usec, req, false, call_kind::spawn, std::string_view(text, mn + 1 + fn));
}

int64_t calls_spawn_reply(const flow_t& dir, int64_t usec, const erlang_ref& req, long flags, bool failed) {
    uint32_t i = find_call(dir, req, false);
    if (i == none || call_at(i).kind != call_kind::spawn) return -1;
    // With a monitor set up, the result comes with its DOWN.
    constexpr long monitor_set_up = 2;
    if (!failed && (flags & monitor_set_up)) return -1;
    return end_call(i, usec);
}

int64_t calls_down(const flow_t& dir, int64_t usec, const erlang_ref& ref) {
    // The monitor of a gen call is the reference of its tag, in either form.
    uint32_t i = find_call(dir, ref, false);
    if (i == none) i = find_call(dir, ref, true);
    return i == none ? -1 : end_call(i, usec);
}

size_t calls_open() { return open_count; }
uint64_t calls_forgotten() { return forgotten; }

size_t ms_text(uint64_t usec, char (&t)[32]) {
    char* p = std::to_chars(t, t + 24, usec / 1000).ptr;
    *p++ = '.';
    uint64_t f = usec % 1000;
    *p++ = char('0' + f / 100);
    *p++ = char('0' + f / 10 % 10);
    *p++ = char('0' + f % 10);
    return size_t(p - t);
}

void out_latency(int64_t usec) { out_ms(uint64_t(usec < 0 ? 0 : usec), 0); }

void calls_print_text() {
    if (!opened) return;
    out_str("\ncall latency (ms)\n  ");
    out_padded("callee", 32);
    out_str("     calls       p50       p90       p99       max\n");
    for (const callee_t* c : callees_by_calls()) {
        out_str("  ");
        out_padded(c->name(), 32);
        {
            char t[24];
            auto len = size_t(std::to_chars(t, t + sizeof t, c->calls).ptr - t);
            for (size_t k = len; k < 10; k++) out_char(' ');
            out_write(t, len);
        }
        for (int p : {50, 90, 99}) out_ms(c->percentile(p), 10);
        out_ms(c->max, 10);
        out_char('\n');
    }
    out_str("  open calls ");
    out_num(open_count);
    out_str(", forgotten ");
    out_num(forgotten);
    out_char('\n');
}

void calls_print_json() {
    json_key("calls");
    json_begin_array();
    for (const callee_t* c : callees_by_calls()) {
        json_begin();
        json_field("callee", c->name());
        json_field("calls", c->calls);
        json_ms("p50_ms", c->percentile(50));
        json_ms("p90_ms", c->percentile(90));
        json_ms("p99_ms", c->percentile(99));
        json_ms("max_ms", c->max);
        json_end();
    }
    json_end_array();
    json_field("open_calls", open_count);
    json_field("forgotten_calls", forgotten);
}

void calls_reset() {
    callees.clear();
    callee_index.clear();
    fold_cursor = 0;
    other_callees.reset();
    for (auto& c : chunks) c.reset();
    pool_size = 0;
    call_index.clear();
    oldest = newest = free_calls = none;
    open_count = 0;
    forgotten = 0;
    opened = 0;
}
