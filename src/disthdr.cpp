// The distribution header and the fragments of the current framing.
#include "disthdr.h"

#include "reader.h"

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
        auto nibble = [flags](int i) { return (flags[i / 2] >> (4 * (i & 1))) & 0x0f; };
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

namespace {

constexpr uint8_t small_tuple = 104;
constexpr int max_cache_refs = 128;

}  // namespace

int find_control(const char* buf, int buflen) {
    reader r(buf, size_t(buflen));
    uint8_t refs, b, a;
    if (!r.peek(1, refs)) return -1;
    if (refs == 0) return 2;
    if (refs > max_cache_refs || buflen < 16) return -1;
    for (int off = 2; off < buflen - 2; off++)
        if (r.peek(size_t(off), b) && b == small_tuple && r.peek(size_t(off) + 1, a) && a >= 1 && a <= 5)
            return off;
    return -1;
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

}  // namespace

bool is_fragment(const uint8_t* body, int len) {
    uint8_t first = 0;
    return reader(body, len < 0 ? 0 : size_t(len)).peek(0, first) && (first == frag_start || first == frag_cont);
}

bool gather_fragment(stream_t* s, const uint8_t* body, int len, std::vector<uint8_t>& whole, uint64_t* wire) {
    ext_stream_t* ext = get_ext(s);
    reader r(body, len < 0 ? 0 : size_t(len));
    uint8_t tag;
    uint64_t seq, frag;
    if (!ext || !r.u8(tag) || !r.be64(seq) || !r.be64(frag)) return false;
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
        return false;
    }
    add_fragment(q, r.here(), r.left());
    q->next_frag = frag - 1;
    q->wire += uint64_t(len) + 5;  // the length field and the version byte before the body
    if (frag > 1) return false;
    bool keep = !q->dropped;
    if (wire) *wire = q->wire;
    whole.swap(q->body);
    drop_seq(ext, q);
    return keep;
}
