// The stream table: expected sequence number, endpoints, atom cache and pending
// message of each direction of each TCP connection.
#include "streams.h"

#include <cstring>
#include <new>

#include "hashset.h"

namespace {

hashset_t* streams = nullptr;

// Both stored streams and packet records are handed over as their flow_t part.
uint32_t hashval(const void* p) {
    auto* f = static_cast<const flow_t*>(p);
    return (uint32_t{f->sport} << 16) | f->dport;
}
int eq(const void* a, const void* b) {
    auto* s = static_cast<const flow_t*>(a);
    auto* k = static_cast<const flow_t*>(b);
    return s->sport == k->sport && s->dport == k->dport && s->saddr == k->saddr && s->daddr == k->daddr;
}

void stream_free(void* p) {
    auto* s = static_cast<stream_t*>(static_cast<flow_t*>(p));
    if (!s) return;
    reset_stream(s);
    delete s;
}

}  // namespace

int streams_init() {
    if (streams) {  // made before: emptied and used again
        set_cleanup(streams, stream_free);
        return 0;
    }
    streams = set_new(797, hashval, eq);
    return streams ? 0 : -1;
}

void streams_cleanup() {
    if (streams) set_cleanup(streams, stream_free);
}

stream_t* get_stream(const pinfo_t* pkt) {
    const flow_t* key = pkt;
    if (void* found = set_lookup(streams, key)) return static_cast<stream_t*>(static_cast<flow_t*>(found));
    auto* s = new (std::nothrow) stream_t();
    if (!s) return nullptr;
    s->sport = pkt->sport;
    s->dport = pkt->dport;
    s->saddr = pkt->saddr;
    s->daddr = pkt->daddr;
    s->nextseq = pkt->seq;
    s->snode = get_node(s->saddr, s->sport);
    s->dnode = get_node(s->daddr, s->dport);
    set_insert(streams, static_cast<flow_t*>(s));
    return s;
}

void streams_foreach(void (*f)(stream_t*)) {
    struct call {
        void (*f)(stream_t*);
    } c{f};
    set_foreach(
        streams,
        [](void* p, void* ctx) { static_cast<call*>(ctx)->f(static_cast<stream_t*>(static_cast<flow_t*>(p))); },
        &c);
}

stream_t* find_stream(const flow_t* key) {
    return static_cast<stream_t*>(static_cast<flow_t*>(set_lookup(streams, key)));
}

void reset_stream(stream_t* stream) {
    clear_pending(stream);
    for (auto& a : stream->atoms) a.reset();
    stream->ext.reset();
}

void new_atom(stream_t* stream, const char* atom, int len, unsigned int pos) {
    if (!stream || pos >= 256 || len < 0) return;
    stream->atoms[pos].reset();
    char* text = new (std::nothrow) char[size_t(len) + 1]();
    if (!text) return;
    strncpy(text, atom, size_t(len));  // stops at a zero byte; the rest stays zero
    text[len] = 0;
    stream->atoms[pos].reset(text);
}

const char* get_atom(const stream_t* stream, unsigned int pos) {
    if (!stream || pos >= 256) return nullptr;
    return stream->atoms[pos].get();
}

void new_pending(stream_t* stream, int msglen) {
    auto* pend = new (std::nothrow) pending_t();
    if (!pend) return;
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
    if (!stream->ext) stream->ext.reset(new (std::nothrow) ext_stream_t());
    return stream->ext.get();
}

framer_t* get_framer(stream_t* stream) {
    if (!stream->framer) stream->framer.reset(new (std::nothrow) framer_t());
    return stream->framer.get();
}
