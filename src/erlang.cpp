// Recognition of the distribution protocol in TCP payloads: framing, the sequence
// rule, reassembly, counting, header lines, hex dumps and the handshake messages.
#include "erlang.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "hint.h"
#include "output.h"
#include "show.h"
#include "reader.h"
#include "utils.h"

stream_t* stream = nullptr;

// ---- framing ---------------------------------------------------------------------

namespace {

constexpr uint8_t dist_header = 68;
constexpr uint8_t small_tuple = 104;
constexpr uint8_t frag_start = 69;
constexpr uint8_t frag_cont = 70;

// Version 6 handshake lengths: tag, flags 8, creation 4, name length 2 (name message);
// tag, flags 8, challenge 4, creation 4, name length 2 (challenge message); tag, flags
// high 4, creation 4 (complement); tag, "named:", name length 2, name, creation 4.
constexpr int v6_name_fixed = 15;
constexpr int v6_challenge_fixed = 19;
constexpr int v6_complement_len = 9;
constexpr int named_fixed = 13;
constexpr char named_status[] = "named:";

// Status messages: the length that goes with each first letter of a status word
// (ok, nok, true, alive/false, not_allowed, ok_simultaneous).
struct status_form {
    int n;
    const char* first;
};
constexpr status_form status_forms[] = {
    {3, "o"}, {4, "n"}, {5, "t"}, {6, "af"}, {12, "n"}, {16, "o"},
};

bool status_ok(int n, uint8_t first) {
    for (const auto& f : status_forms)
        if (f.n == n && first && strchr(f.first, first)) return true;
    return false;
}

bool name_char(uint8_t b) {
    return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '@' || b == '_';
}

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

int is_erl_handshake(const unsigned char* buf, int buflen, int* msglen) {
    if (buflen <= 3) return 0;
    reader r(buf, size_t(buflen));
    uint16_t n, ver;
    uint8_t tag, first;
    if (!r.be16(n) || !r.u8(tag)) return 0;
    *msglen = n;
    switch (tag) {
    case 'n': return n >= 8 && r.be16(ver) && ver == 5;
    case 'r': return n == 21;
    case 'a': return n == 17;
    case 's':
        if (conf->show_extended && n >= named_fixed && r.has(6) && memcmp(r.here(), named_status, 6) == 0)
            return 1;
        return r.u8(first) && status_ok(n, first);
    case 'N':
        hint_v6_handshake(buf, size_t(buflen));
        return conf->show_extended && n >= v6_name_fixed;
    case 'c': return conf->show_extended && n == v6_complement_len;
    default: return 0;
    }
}

int is_erl_tick(const unsigned char* buf, int buflen) {
    reader r(buf, buflen < 0 ? 0 : size_t(buflen));
    uint32_t v;
    return buflen == 4 && r.be32(v) && v == 0;
}

int is_erl_name(const unsigned char* buf) {
    for (int i = 0; i < 4; i++)
        if (!name_char(buf[i])) return 0;
    return 1;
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

// ---- handshake -------------------------------------------------------------------

namespace {

enum hs_kind { HS_NONE, HS_NAME, HS_CHALLENGE };

// The fields of an 'n' message as far as they lie within the item's bytes.
struct name_msg {
    hs_kind kind = HS_NONE;
    uint16_t version = 0;
    uint32_t flags = 0;
    uint32_t challenge = 0;
    char nodename[256] = {};
};

// Reads an 'n' message. Only the bytes of the item (its announced length, cut to the
// bytes given) are looked at: a name cut by the end of the data is taken as far as it
// goes, and a message whose fixed fields are cut yields nothing.
name_msg read_name_msg(const uint8_t* item, size_t avail) {
    name_msg m;
    reader r(item, avail);
    uint16_t n;
    uint8_t tag;
    if (!r.be16(n) || !r.u8(tag) || tag != 'n') return m;
    r.len = std::min(avail, size_t(n) + 2);
    if (!r.be16(m.version) || !r.be32(m.flags)) return m;
    // A challenge message needs room for its challenge; a shorter one carries a name.
    bool is_name = n < 11 || (r.left() >= 4 && is_erl_name(r.here()));
    if (!is_name) {
        if (!r.be32(m.challenge)) return m;
    }
    m.kind = is_name ? HS_NAME : HS_CHALLENGE;
    size_t want = is_name ? (n >= 7 ? size_t(n) - 7 : 0) : size_t(n) - 11;
    copy_text(m.nodename, r.here(), std::min(want, r.left()));
    return m;
}

// Reads a version 6 'N' message: a name message or a challenge message, told apart by
// which layout's name length accounts for the message length.
struct v6_msg {
    hs_kind kind = HS_NONE;
    uint64_t flags = 0;
    uint32_t challenge = 0;
    uint32_t creation = 0;
    char nodename[256] = {};
};

v6_msg read_v6_msg(const uint8_t* item, size_t avail) {
    v6_msg m;
    reader r(item, avail);
    uint16_t n, nlen;
    uint8_t tag;
    if (!r.be16(n) || !r.u8(tag) || tag != 'N') return m;
    r.len = std::min(avail, size_t(n) + 2);
    reader name = r, chal = r;
    if (name.skip(12) && name.be16(nlen) && v6_name_fixed + nlen == n) {
        if (!r.be64(m.flags) || !r.be32(m.creation)) return m;
        m.kind = HS_NAME;
        r = name;
    } else if (chal.skip(16) && chal.be16(nlen) && v6_challenge_fixed + nlen == n) {
        if (!r.be64(m.flags) || !r.be32(m.challenge) || !r.be32(m.creation)) return m;
        m.kind = HS_CHALLENGE;
        r = chal;
    } else {
        return m;
    }
    copy_text(m.nodename, r.here(), std::min(size_t(nlen), r.left()));
    return m;
}

// Reads a "named:" status message: the name the acceptor gave the initiator.
bool read_named_status(const uint8_t* item, size_t avail, char* nodename, uint32_t* creation) {
    reader r(item, avail);
    uint16_t n, nlen;
    const uint8_t* text;
    if (!r.be16(n) || !r.skip(1)) return false;
    r.len = std::min(avail, size_t(n) + 2);
    if (!r.bytes(6, text) || memcmp(text, named_status, 6) != 0 || !r.be16(nlen)) return false;
    const uint8_t* name;
    if (named_fixed + nlen != n || !r.bytes(nlen, name) || !r.be32(*creation)) return false;
    copy_text(nodename, name, nlen);
    return true;
}

// Learns the node names of a version 6 name or challenge message or a named: status.
void learn_v6(const uint8_t* item, size_t avail) {
    v6_msg m = read_v6_msg(item, avail);
    if (m.kind != HS_NONE) set_nodename(stream->snode, m.nodename, 1);
    char named[256];
    uint32_t creation;
    if (read_named_status(item, avail, named, &creation)) set_nodename(stream->dnode, named, 1);
}

// " label" and the value in 8 hex digits.
void hex_field(std::string_view label, uint32_t v) {
    out_str(label);
    out_hex(v, 8);
}

// " node=<name>" and the end of the line.
void node_field(const char* name) {
    out_str(" node=");
    out_str(name);
    out_char('\n');
}

// " digest=" and the 16 bytes in hex, then the end of the line.
void digest_field(const uint32_t (&d)[4]) {
    out_str(" digest=");
    for (uint32_t w : d) out_hex(w, 8);
    out_char('\n');
}

}  // namespace

int show_handshake(pinfo_t*, const char* buf, int buflen, int* index) {
    if (buflen < *index) return 0;
    auto* item = reinterpret_cast<const uint8_t*>(buf) + *index;
    size_t avail = size_t(buflen - *index);
    reader r(item, avail);
    uint16_t n;
    uint8_t tag;
    if (!r.be16(n) || !r.u8(tag)) return 0;
    r.len = std::min(avail, size_t(n) + 2);
    if (conf->show_extended) {
        switch (tag) {
        case 'N': {
            v6_msg m = read_v6_msg(item, avail);
            if (m.kind == HS_NAME) {
                out_str("  MD5 name: ver=6 flags=0x");
                out_hex(m.flags, 16);
            } else if (m.kind == HS_CHALLENGE) {
                out_str("  MD5 challenge: ver=6 flags=0x");
                out_hex(m.flags, 16);
                hex_field(" challenge=0x", m.challenge);
            }
            if (m.kind != HS_NONE) {
                hex_field(" creation=0x", m.creation);
                node_field(m.nodename);
            }
            if (m.kind != HS_NONE) set_nodename(stream->snode, m.nodename, 1);
            return 0;
        }
        case 'c': {
            uint32_t high, creation;
            if (r.be32(high) && r.be32(creation)) {
                hex_field("  MD5 complement: flags_high=0x", high);
                hex_field(" creation=0x", creation);
                out_char('\n');
            }
            return 0;
        }
        case 's': {
            char named[256];
            uint32_t creation;
            if (read_named_status(item, avail, named, &creation)) {
                out_str("  MD5 status: named: node=");
                out_str(named);
                hex_field(" creation=0x", creation);
                out_char('\n');
                set_nodename(stream->dnode, named, 1);
                return 0;
            }
            break;
        }
        default: break;
        }
    }
    switch (tag) {
    case 'n': {
        name_msg m = read_name_msg(item, avail);
        if (m.kind != HS_NONE) {
            out_str(m.kind == HS_NAME ? "  MD5 name: ver=" : "  MD5 challenge: ver=");
            out_num(m.version);
            hex_field(" flags=0x", m.flags);
            if (m.kind == HS_CHALLENGE) hex_field(" challenge=0x", m.challenge);
            node_field(m.nodename);
        }
        if (m.kind != HS_NONE) set_nodename(stream->snode, m.nodename, 1);
        return 0;
    }
    case 'r': {
        uint32_t ch, d[4];
        if (!r.be32(ch) || !r.be32(d[0]) || !r.be32(d[1]) || !r.be32(d[2]) || !r.be32(d[3])) return 0;
        hex_field("  MD5 reply: challenge=0x", ch);
        digest_field(d);
        return 1;
    }
    case 's': {
        size_t want = n > 0 ? size_t(n) - 1 : 0;
        size_t have = std::min(want, r.left());
        // As "%.*s" prints it: up to a zero byte.
        if (const void* z = memchr(r.here(), 0, have)) have = size_t(static_cast<const uint8_t*>(z) - r.here());
        out_str("  MD5 status: ");
        out_write(r.here(), have);
        out_char('\n');
        return 0;
    }
    case 'a': {
        uint32_t d[4];
        if (!r.be32(d[0]) || !r.be32(d[1]) || !r.be32(d[2]) || !r.be32(d[3])) return 0;
        out_str("  MD5 ack:");
        digest_field(d);
        return 1;
    }
    default: return 0;
    }
}

void extract_nodename(const char* buf, int buflen, int* index) {
    if (buflen < *index) return;
    auto* item = reinterpret_cast<const uint8_t*>(buf) + *index;
    size_t avail = size_t(buflen - *index);
    name_msg m = read_name_msg(item, avail);
    if (m.kind != HS_NONE) set_nodename(stream->snode, m.nodename, 1);
    if (conf->show_extended) learn_v6(item, avail);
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
