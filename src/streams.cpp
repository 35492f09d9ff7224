// The stream table: expected sequence number, endpoints, atom cache and pending
// message of each direction of each TCP connection. The table holds at most
// `max_streams` directions; a list ordered by activity names the one to forget when a
// new direction arrives at the bound.
#include "streams.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "distpeek.h"
#include "hashset.h"
#include "term_text.h"

int max_streams = default_max_streams;
unsigned long forgotten_streams = 0;
stream_t* stream = nullptr;

namespace {

hashset_t* streams = nullptr;
// The activity list: least recently active at the head.
stream_t* oldest = nullptr;
stream_t* newest = nullptr;
// The directions found last: a connection's packets come in runs, mostly of its two
// directions, and these spare hashing the four-tuple for them.
stream_t* recent[2] = {};

// The whole four-tuple, mixed so that any bits that differ spread over the hash.
uint32_t mix(uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ULL;
    k ^= k >> 33;
    return uint32_t(k);
}

// Folds one more 64-bit part into a hash: a multiplication by an odd constant spreads
// what came before over every bit, so parts never cancel out as sums would.
uint64_t fold(uint64_t k, uint64_t part) { return k * 0x9e3779b97f4a7c15ULL ^ part; }

// The 16 bytes of an address folded into k.
uint64_t fold_addr(uint64_t k, const ipaddr_t& a) {
    uint64_t hi = 0, lo = 0;
    for (int i = 0; i < 8; i++) hi = hi << 8 | a.b[i];
    for (int i = 8; i < 16; i++) lo = lo << 8 | a.b[i];
    return fold(fold(k, hi), lo);
}

// Both stored streams and packet records are handed over as their flow_t part.
uint32_t hashval(const void* p) {
    auto* f = static_cast<const flow_t*>(p);
    return mix(fold(fold_addr(fold_addr(0, f->saddr), f->daddr), (uint64_t{f->sport} << 16) | f->dport));
}
int eq(const void* a, const void* b) {
    auto* s = static_cast<const flow_t*>(a);
    auto* k = static_cast<const flow_t*>(b);
    return s->sport == k->sport && s->dport == k->dport && s->saddr == k->saddr && s->daddr == k->daddr;
}

void unlink(stream_t* s) {
    (s->older ? s->older->newer : oldest) = s->newer;
    (s->newer ? s->newer->older : newest) = s->older;
    s->older = s->newer = nullptr;
}

void link_newest(stream_t* s) {
    s->older = newest;
    s->newer = nullptr;
    (newest ? newest->newer : oldest) = s;
    newest = s;
}

// The entry of a slot, or where it would go.
template <class Table>
auto find_slot(Table& t, unsigned slot) {
    return std::lower_bound(t.begin(), t.end(), slot, [](const atom_entry_t& e, unsigned s) { return e.slot < s; });
}

// Fills a slot with text, or empties it when text is null.
void put_atom(atom_table_t& t, unsigned slot, char* text) {
    std::unique_ptr<char[]> owned(text);
    auto at = find_slot(t, slot);
    bool found = at != t.end() && at->slot == slot;
    if (!owned) {
        if (found) t.erase(at);
    } else if (found) {
        at->text = std::move(owned);
    } else {
        t.insert(at, atom_entry_t{uint16_t(slot), std::move(owned)});
    }
}

const char* find_atom(const atom_table_t& t, unsigned slot) {
    auto at = find_slot(t, slot);
    return at != t.end() && at->slot == slot ? at->text.get() : nullptr;
}

// When the table is emptied (it goes before the node table).
void stream_free(void* p) {
    auto* s = static_cast<stream_t*>(static_cast<flow_t*>(p));
    if (!s) return;
    put_node(s->snode);
    put_node(s->dnode);
    if (stream == s) stream = nullptr;
    for (stream_t*& r : recent)
        if (r == s) r = nullptr;
    names_changed++;  // its header line text must not be taken for a new stream's
    reset_stream(s);
    delete s;
}

}  // namespace

int streams_init() {
    oldest = newest = nullptr;
    recent[0] = recent[1] = nullptr;
    forgotten_streams = 0;
    if (streams) {  // made before: emptied and used again
        set_cleanup(streams, stream_free);
        return 0;
    }
    streams = set_new(797, hashval, eq);
    return streams ? 0 : -1;
}

void streams_cleanup() {
    if (streams) set_cleanup(streams, stream_free);
    oldest = newest = nullptr;
}

void free_stream(stream_t* s) {
    if (!s) return;
    set_remove(streams, static_cast<flow_t*>(s));
    unlink(s);
    stream_free(static_cast<flow_t*>(s));
}

int stream_count() { return streams ? streams->count : 0; }

stream_t* get_stream(const pinfo_t* pkt) {
    const flow_t* key = pkt;
    for (stream_t* r : recent)
        if (r && eq(static_cast<const flow_t*>(r), key)) {
            if (r != newest) {
                unlink(r);
                link_newest(r);
            }
            return r;
        }
    if (void* found = set_lookup(streams, key)) {
        auto* s = static_cast<stream_t*>(static_cast<flow_t*>(found));
        recent[1] = recent[0];
        recent[0] = s;
        if (s != newest) {
            unlink(s);
            link_newest(s);
        }
        return s;
    }
    while (oldest && streams->count >= max_streams) {
        free_stream(oldest);
        forgotten_streams++;
    }
    auto* s = new (std::nothrow) stream_t();
    if (!s) {
        memory_drops++;
        return nullptr;
    }
    s->sport = pkt->sport;
    s->dport = pkt->dport;
    s->saddr = pkt->saddr;
    s->daddr = pkt->daddr;
    s->nextseq = pkt->seq;
    int before = streams->count;
    set_insert(streams, static_cast<flow_t*>(s));
    if (streams->count == before) {  // no memory for the table's cell
        delete s;
        memory_drops++;
        return nullptr;
    }
    link_newest(s);
    recent[1] = recent[0];
    recent[0] = s;
    s->snode = get_node(s->saddr, s->sport);
    s->dnode = get_node(s->daddr, s->dport);
    return s;
}

void streams_foreach(void (*f)(stream_t*)) {
    for (stream_t* s = oldest; s; s = s->newer) f(s);
}

stream_t* find_stream(const flow_t* key) {
    return static_cast<stream_t*>(static_cast<flow_t*>(set_lookup(streams, key)));
}

stream_t* reverse_stream(const flow_t* dir) {
    if (dir->saddr == dir->daddr && dir->sport == dir->dport) return nullptr;
    flow_t rev;
    rev.saddr = dir->daddr;
    rev.daddr = dir->saddr;
    rev.sport = dir->dport;
    rev.dport = dir->sport;
    return find_stream(&rev);
}

void reset_stream(stream_t* stream) {
    clear_pending(stream);
    atom_table_t().swap(stream->atoms);
    stream->ext.reset();
}

void new_atom(stream_t* stream, const char* atom, int len, unsigned int pos) {
    if (!stream || pos >= 256 || len < 0) return;
    char* text = new (std::nothrow) char[size_t(len) + 1]();
    if (text) {
        strncpy(text, atom, size_t(len));  // stops at a zero byte; the rest stays zero
        text[len] = 0;
    } else {
        memory_drops++;
    }
    put_atom(stream->atoms, pos, text);
}

const char* get_atom(const stream_t* stream, unsigned int pos) {
    if (!stream || pos >= 256) return nullptr;
    return find_atom(stream->atoms, pos);
}

void new_pending(stream_t* stream, int msglen) {
    auto* pend = new (std::nothrow) pending_t();
    if (!pend) {
        memory_drops++;
        return;
    }
    pend->msglen = msglen;
    pend->pos = 0;
    pend->skip = msglen > max_pending;
    stream->pending.reset(pend);
}

int add_to_pending(stream_t* stream, const void* p, int len, int* unused) {
    pending_t* pend = stream->pending.get();
    int n = pend->msglen - pend->pos;
    if (len > n) {
        *unused = len - n;
        len = n;
    }
    if (len > 0) {
        // Memory follows the bytes that arrived, never the announced length.
        if (!pend->skip) {
            auto* b = static_cast<const uint8_t*>(p);
            pend->buf.insert(pend->buf.end(), b, b + len);
        }
        pend->pos += len;
    }
    return pend->pos >= pend->msglen ? 1 : 0;
}

void clear_pending(stream_t* stream) { stream->pending.reset(); }

ext_stream_t* get_ext(stream_t* stream) {
    if (!stream->ext) {
        stream->ext.reset(new (std::nothrow) ext_stream_t());
        if (!stream->ext) memory_drops++;
    }
    return stream->ext.get();
}

void cache_atom(ext_stream_t* ext, int slot, const uint8_t* text, size_t len) {
    if (slot < 0 || slot >= atom_cache_slots) return;
    char* copy = new (std::nothrow) char[len + 1];
    if (copy) {
        memcpy(copy, text, len);
        copy[len] = 0;
    } else {
        memory_drops++;
    }
    put_atom(ext->cache, unsigned(slot), copy);
    auto& r = ext->recent[slot % std::size(ext->recent)];
    if (r.slot == slot) r.slot = -1;
}

atom_ref_t cached_atom(ext_stream_t* ext, int slot) {
    if (!ext || slot < 0 || slot >= atom_cache_slots) return {};
    auto& r = ext->recent[slot % std::size(ext->recent)];
    if (r.slot != slot) {
        const char* text = find_atom(ext->cache, unsigned(slot));
        // Wire atoms are at most 65535 bytes long.
        const uint16_t len = text ? uint16_t(strlen(text)) : uint16_t(0);
        r.ref = {text, len, text && plain_atom({text, len})};
        r.slot = int16_t(slot);
    }
    return r.ref;
}

framer_t* get_framer(stream_t* stream) {
    if (!stream->framer) {
        stream->framer.reset(new (std::nothrow) framer_t());
        if (!stream->framer) memory_drops++;
    }
    return stream->framer.get();
}
