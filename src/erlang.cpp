// Recognition of the distribution protocol in TCP payloads: framing, the sequence
// rule, reassembly, counting, header lines and hex dumps.
#include "erlang.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "handshake.h"
#include "hint.h"
#include "output.h"
#include "show.h"
#include "reader.h"
#include "utils.h"

// ---- framing ---------------------------------------------------------------------

namespace {

constexpr uint8_t dist_header = 68;
constexpr uint8_t small_tuple = 104;
constexpr uint8_t frag_start = 69;
constexpr uint8_t frag_cont = 70;

}  // namespace

int is_erl_header(const unsigned char* buf, int buflen, int* msglen) {
    if (buflen <= 7) return 0;
    reader r(buf, size_t(buflen));
    uint32_t n;
    const uint8_t* b;  // the four bytes after the length field
    if (!r.be32(n) || !r.bytes(4, b)) return 0;
    *msglen = int(n);
    if (b[0] == version_magic && b[1] == dist_header && b[2] < (conf->show_extended ? 255 : 128)) return 1;
    if (conf->show_extended && b[0] == version_magic && (b[1] == frag_start || b[1] == frag_cont)) return 1;
    if (b[0] == version_magic && (b[1] == frag_start || b[1] == frag_cont)) hint_fragment(buf, size_t(buflen));
    if (b[0] == pass_through && b[1] == version_magic && b[2] == small_tuple && b[3] >= 1 && b[3] <= 5) return 1;
    return 0;
}

int is_erl_tick(const unsigned char* buf, int buflen) {
    reader r(buf, buflen < 0 ? 0 : size_t(buflen));
    uint32_t v;
    return buflen == 4 && r.be32(v) && v == 0;
}

int get_erlang_type(const void* p, int len, int* msglen) {
    auto* b = static_cast<const unsigned char*>(p);
    if (is_erl_header(b, len, msglen)) return HEADER;
    if (is_erl_handshake(b, len, msglen)) return HANDSHAKE;
    if (is_erl_tick(b, len)) {
        *msglen = 0;
        return TICK;
    }
    return UNKNOWN;
}

// ---- display ---------------------------------------------------------------------

int show_sr(const stream_t* s, int msglen) {
    auto endpoint = [](const node_t* n) {
        out_str(n->hname);
        out_char(':');
        out_num(n->port);
        out_char(' ');
        if (n->nname[0]) {
            out_char('(');
            out_str(n->nname);
            out_str(") ");
        }
    };
    out_str("[ ");
    endpoint(s->snode);
    out_str("> ");
    endpoint(s->dnode);
    if (msglen != 0) {
        out_str("] ");
        out_num(msglen);
        out_char('\n');
    } else {
        out_str("]\n");
    }
    return 0;
}

size_t format_hexdump(const char* buffer, size_t size, char* obuf, size_t obuf_sz) {
    static const char hex[] = "0123456789abcdef";
    size_t maxlen = 16 * (obuf_sz / 68);
    if (size > maxlen) size = maxlen;
    char* o = obuf;
    for (size_t line = 0; line < size; line += 16) {
        char text[17];
        for (size_t i = 0; i < 16; i++) {
            if (i == 8) *o++ = ' ';
            if (line + i < size) {
                auto b = static_cast<uint8_t>(buffer[line + i]);
                *o++ = hex[b >> 4];
                *o++ = hex[b & 15];
                *o++ = ' ';
                text[i] = (b >= 32 && b <= 126) ? char(b) : '.';
            } else {
                *o++ = ' ', *o++ = ' ', *o++ = ' ';
                text[i] = ' ';
            }
        }
        text[16] = 0;
        *o++ = ' ', *o++ = ' ';
        memcpy(o, text, 16);
        o += 16;
        *o++ = '\n';
    }
    if (obuf_sz > 0) *o = 0;
    return size;
}

void show_it_now(int type, pinfo_t* pkt, const void* p, int len, int* index) {
    if (conf->show_timestamps) show_time(&pkt->ph.ts);
    show_sr(stream, len);
    auto* buf = static_cast<const char*>(p);
    switch (type) {
    case HANDSHAKE:
        if (show_handshake(pkt, buf, len, index)) reset_stream(stream);
        break;
    case TICK: out_str("  TICK\n"); break;
    case HEADER:
        if (show_message(pkt, buf, len, index)) {
            char dump[8192];
            format_hexdump(buf, size_t(len), dump, sizeof dump);
            out_str(" (header truncated at pos ");
            out_num(*index);
            out_str(")\ndump\n");
            out_str(dump);
            out_char('\n');
        }
        break;
    default: break;
    }
    out_char('\n');
}

// ---- distribution header and fragments (extended decoding) -----------------------

const dist_refs_t* dist_refs = nullptr;

int read_dist_header(const char* buf, int buflen, int* index, dist_refs_t* refs) {
    if (*index < 0 || buflen < *index) return -1;
    reader r(buf, size_t(buflen), size_t(*index));
    uint8_t tag, count;
    if (!r.u8(tag) || tag != dist_header || !r.u8(count) || count >= 255) return -1;
    ext_stream_t* ext = stream ? get_ext(stream) : nullptr;
    refs->count = count;
    if (count > 0) {
        // One half-byte of flags per reference (even ones in the low half), then one
        // more half-byte whose lowest bit says whether atom lengths take two bytes.
        const uint8_t* flags;
        if (!r.bytes(size_t(count) / 2 + 1, flags)) return -1;
        auto nibble = [flags](int i) { return (i % 2 == 0) ? flags[i / 2] & 0x0f : flags[i / 2] >> 4; };
        bool long_atoms = nibble(count) & 1;
        for (int i = 0; i < count; i++) {
            int f = nibble(i);
            uint8_t internal;
            if (!r.u8(internal)) return -1;
            int slot = (f & 7) * 256 + internal;
            if (f & 8) {
                uint16_t len;
                uint8_t len8;
                const uint8_t* text;
                if (long_atoms ? !r.be16(len) : !r.u8(len8)) return -1;
                if (!long_atoms) len = len8;
                if (!r.bytes(len, text)) return -1;
                if (ext) cache_atom(ext, slot, text, len);
            }
            refs->slot[i] = int16_t(slot);
        }
        // Looked up once here rather than at every use (every pid of a message names
        // the same node atom).
        for (int i = 0; i < count; i++) refs->text[i] = cached_atom(ext, refs->slot[i]);
    }
    *index = int(r.pos);
    return 0;
}

const char* dist_ref_atom(int i) {
    if (!dist_refs || i < 0 || i >= dist_refs->count || !stream) return nullptr;
    return dist_refs->text[i];
}

namespace {

fragment_seq_t* find_seq(ext_stream_t* ext, uint64_t id) {
    for (auto& q : ext->seqs)
        if (q.id == id) return &q;
    return nullptr;
}

void drop_seq(ext_stream_t* ext, const fragment_seq_t* q) {
    ext->seqs.erase(ext->seqs.begin() + (q - ext->seqs.data()));
}

// Adds the bytes of one fragment to its sequence. A sequence that would pass the
// reassembly limit keeps its place, so that its later fragments are recognised, but
// not its bytes.
void add_fragment(fragment_seq_t* q, const uint8_t* p, size_t n) {
    if (q->dropped) return;
    if (q->body.size() + n > size_t(max_pending)) {
        q->dropped = true;
        std::vector<uint8_t>().swap(q->body);
        return;
    }
    q->body.insert(q->body.end(), p, p + n);
}

// A distribution message body. With extended decoding, fragments are gathered per
// sequence and the message is shown when its last fragment (id 1) arrives.
void show_dist(pinfo_t* pkt, const uint8_t* body, int len) {
    int index = 0;
    uint8_t first = 0;
    if (!conf->show_extended || !reader(body, len < 0 ? 0 : size_t(len)).peek(0, first) ||
        (first != frag_start && first != frag_cont)) {
        show_it_now(HEADER, pkt, body, len, &index);
        return;
    }
    ext_stream_t* ext = get_ext(stream);
    reader r(body, size_t(len));
    uint8_t tag;
    uint64_t seq, frag;
    if (!ext || !r.u8(tag) || !r.be64(seq) || !r.be64(frag)) return;
    fragment_seq_t* q = find_seq(ext, seq);
    if (tag == frag_start) {
        if (q) drop_seq(ext, q);  // a new start abandons an unfinished sequence of that id
        if (ext->seqs.size() >= max_fragment_seqs) ext->seqs.erase(ext->seqs.begin());
        ext->seqs.emplace_back();
        q = &ext->seqs.back();
        q->id = seq;
        // The whole message reads as a normal distribution header and what follows it.
        const uint8_t hdr = dist_header;
        add_fragment(q, &hdr, 1);
    } else if (!q || frag != q->next_frag) {
        if (q) drop_seq(ext, q);  // out of order: the sequence cannot be put together
        return;
    }
    add_fragment(q, r.here(), r.left());
    q->next_frag = frag - 1;
    if (frag > 1) return;
    std::vector<uint8_t> whole;
    bool keep = !q->dropped;
    whole.swap(q->body);
    drop_seq(ext, q);
    if (keep) show_it_now(HEADER, pkt, whole.data(), int(whole.size()), &index);
}

}  // namespace

// ---- dispatch --------------------------------------------------------------------

bool show_item(int type, pinfo_t* pkt, const uint8_t* item, size_t total) {
    int index = 0, n = 0;
    switch (type) {
    case HEADER:
        paycount++;
        paybytes += total;
        show_dist(pkt, item + 5, int(total - 5));
        return true;
    case HANDSHAKE:
        if (!is_erl_handshake(item, int(total), &n)) return false;
        handcount++;
        handbytes += total;
        if (conf->show_handshakes)
            show_it_now(HANDSHAKE, pkt, item, int(total), &index);
        else
            extract_nodename(reinterpret_cast<const char*>(item), int(total), &index);
        return true;
    case TICK:
        tickcount++;
        tickbytes += 4;
        if (conf->show_ticks) show_it_now(TICK, pkt, item, 4, &index);
        return true;
    default: return false;
    }
}

int show_erlang(pinfo_t* pkt, const void* p, int len) {
    if (len <= 0) return 0;
    stream = get_stream(pkt);
    if (!stream) return 0;
    if (pkt->seq < stream->nextseq) return 0;
    if (pkt->seq > stream->nextseq) clear_pending(stream);
    stream->nextseq = pkt->seq + uint32_t(len);

    auto* q = static_cast<const uint8_t*>(p);
    int r = len;
    for (;;) {
        int unused = 0, index = 0;
        if (pending_t* pend = stream->pending.get()) {
            if (add_to_pending(stream, q, r, &unused)) {
                if (!pend->skip) show_dist(pkt, pend->buf.data(), pend->msglen);
                clear_pending(stream);
            }
        } else {
            int n = 0;
            switch (get_erlang_type(q, r, &n)) {
            case HEADER: {
                // The length field is read as a signed number, as the framing counts it.
                long long total = (long long)n + 4;
                paycount++;
                paybytes += static_cast<unsigned long>(uint32_t(n)) + 4;
                if (total > r) {
                    new_pending(stream, n - 1);
                    if (!stream->pending) return 0;
                    add_to_pending(stream, q + 5, r - 5, &unused);
                    unused = 0;
                } else {
                    // The display is handed the rest of the segment.
                    show_dist(pkt, q + 5, r - 5);
                    long long u = r - total;
                    unused = u > r ? r : int(u);
                }
                break;
            }
            case HANDSHAKE:
                handcount++;
                handbytes += unsigned(n) + 2;
                unused = r - (n + 2);
                if (conf->show_handshakes)
                    show_it_now(HANDSHAKE, pkt, q, r, &index);
                else
                    extract_nodename(reinterpret_cast<const char*>(q), r, &index);
                break;
            case TICK:
                tickcount++;
                tickbytes += 4;
                unused = r - 4;
                if (conf->show_ticks) show_it_now(TICK, pkt, q, 4, &index);
                break;
            default: return 0;
            }
        }
        if (unused > 0 && unused < r) {
            q += r - unused;
            r = unused;
        } else {
            return 0;
        }
    }
}
