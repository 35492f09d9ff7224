// The handshake messages: one table of tags, read by the classifier and the reader, one
// record, one printer and one place that learns node names.
#include "handshake.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "distpeek.h"
#include "hint.h"
#include "nodes.h"
#include "output.h"

namespace {

// Version 6 handshake lengths: tag, flags 8, creation 4, name length 2 (name message);
// tag, flags 8, challenge 4, creation 4, name length 2 (challenge message); tag, flags
// high 4, creation 4 (complement); tag, "named:", name length 2, name, creation 4.
constexpr int v6_name_fixed = 15;
constexpr int v6_challenge_fixed = 19;
constexpr int v6_complement_len = 9;
constexpr int named_fixed = 13;
constexpr char named_word[] = "named:";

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

// Whether the body of a status message (after its tag) begins with "named:".
bool is_named(uint16_t n, const reader& body) {
    return n >= named_fixed && body.has(6) && memcmp(body.here(), named_word, 6) == 0;
}

// ---- the fields of each tag -------------------------------------------------------
// Each reader gets the message's length field n and a reader over the message after its
// tag, bounded by n and the bytes given; a message whose fixed fields are cut keeps form
// none, a name cut by the end of the data is taken as far as it goes.

void read_name(handshake_t& h, uint16_t n, reader r, bool) {
    uint16_t version;
    uint32_t flags;
    if (!r.be16(version) || !r.be32(flags)) return;
    h.version = version;
    h.flags = flags;
    // A challenge message needs room for its challenge; a shorter one carries a name.
    bool is_name = n < 11 || (r.left() >= 4 && is_erl_name(r.here()));
    if (!is_name && !r.be32(h.challenge)) return;
    h.form = is_name ? hs_form::name : hs_form::challenge;
    size_t want = is_name ? (n >= 7 ? size_t(n) - 7 : 0) : size_t(n) - 11;
    copy_text(h.node, r.here(), std::min(want, r.left()));
}

// A name message or a challenge message, told apart by which layout's name length
// accounts for the message length.
void read_v6(handshake_t& h, uint16_t n, reader r, bool) {
    uint16_t nlen;
    reader name = r, chal = r;
    hs_form form;
    if (name.skip(12) && name.be16(nlen) && v6_name_fixed + nlen == n) {
        if (!r.be64(h.flags) || !r.be32(h.creation)) return;
        form = hs_form::name;
        r = name;
    } else if (chal.skip(16) && chal.be16(nlen) && v6_challenge_fixed + nlen == n) {
        if (!r.be64(h.flags) || !r.be32(h.challenge) || !r.be32(h.creation)) return;
        form = hs_form::challenge;
        r = chal;
    } else {
        return;
    }
    h.form = form;
    h.version = 6;
    h.v6 = true;
    copy_text(h.node, r.here(), std::min(size_t(nlen), r.left()));
}

void read_complement(handshake_t& h, uint16_t, reader r, bool) {
    uint32_t high;
    if (!r.be32(high) || !r.be32(h.creation)) return;
    h.flags = high;
    h.form = hs_form::complement;
}

void read_status(handshake_t& h, uint16_t n, reader r, bool extended) {
    if (extended && is_named(n, r)) {
        reader t = r;
        uint16_t nlen;
        const uint8_t* name;
        if (t.skip(6) && t.be16(nlen) && named_fixed + nlen == n && t.bytes(nlen, name) && t.be32(h.creation)) {
            copy_text(h.node, name, nlen);
            h.form = hs_form::named;
            return;
        }
    }
    size_t want = n > 0 ? size_t(n) - 1 : 0;
    size_t have = std::min(want, r.left());
    // As "%.*s" prints it: up to a zero byte.
    if (const void* z = memchr(r.here(), 0, have)) have = size_t(static_cast<const uint8_t*>(z) - r.here());
    h.text = r.here();
    h.text_len = have;
    h.form = hs_form::status;
}

bool read_digest(reader& r, uint32_t (&d)[4]) { return r.be32(d[0]) && r.be32(d[1]) && r.be32(d[2]) && r.be32(d[3]); }

void read_reply(handshake_t& h, uint16_t, reader r, bool) {
    if (r.be32(h.challenge) && read_digest(r, h.digest)) h.form = hs_form::reply;
}

void read_ack(handshake_t& h, uint16_t, reader r, bool) {
    if (read_digest(r, h.digest)) h.form = hs_form::ack;
}

// ---- what makes each tag a handshake message -----------------------------------------
// The length field and a reader over the bytes after the tag.

bool fits_name(uint16_t n, reader r, bool) {
    uint16_t ver;
    return n >= 8 && r.be16(ver) && ver == 5;
}
bool fits_v6(uint16_t n, reader, bool) { return n >= v6_name_fixed; }
bool fits_complement(uint16_t n, reader, bool) { return n == v6_complement_len; }
bool fits_reply(uint16_t n, reader, bool) { return n == 21; }
bool fits_ack(uint16_t n, reader, bool) { return n == 17; }
bool fits_status(uint16_t n, reader r, bool extended) {
    uint8_t first;
    return (extended && is_named(n, r)) || (r.u8(first) && status_ok(n, first));
}

struct hs_row {
    uint8_t tag;
    bool extended_only;
    bool (*fits)(uint16_t n, reader body, bool extended);
    void (*read)(handshake_t& h, uint16_t n, reader body, bool extended);
};

constexpr hs_row hs_rows[] = {
    {'n', false, fits_name, read_name},
    {'r', false, fits_reply, read_reply},
    {'a', false, fits_ack, read_ack},
    {'s', false, fits_status, read_status},
    {'N', true, fits_v6, read_v6},
    {'c', true, fits_complement, read_complement},
};

const hs_row* find_row(uint8_t tag, bool extended) {
    for (const auto& row : hs_rows)
        if (row.tag == tag) return !row.extended_only || extended ? &row : nullptr;
    return nullptr;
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

int is_erl_handshake(const unsigned char* buf, int buflen, int* msglen) {
    if (buflen <= 3) return 0;
    reader r(buf, size_t(buflen));
    uint16_t n;
    uint8_t tag;
    if (!r.be16(n) || !r.u8(tag)) return 0;
    *msglen = n;
    hint_v6_handshake(buf, size_t(buflen));
    const hs_row* row = find_row(tag, conf->show_extended);
    return row && row->fits(n, r, conf->show_extended);
}

int is_erl_name(const unsigned char* buf) {
    for (int i = 0; i < 4; i++)
        if (!name_char(buf[i])) return 0;
    return 1;
}

handshake_t read_handshake(reader item, bool extended) {
    handshake_t h;
    uint16_t n;
    uint8_t tag;
    if (!item.be16(n) || !item.u8(tag)) return h;
    // The message ends at its length field, or where the bytes given do.
    reader body;
    if (!item.sub(n > 0 ? std::min(size_t(n) - 1, item.left()) : 0, body)) return h;
    if (const hs_row* row = find_row(tag, extended)) row->read(h, n, body, extended);
    return h;
}

void print_handshake(const handshake_t& h) {
    switch (h.form) {
    case hs_form::none: return;
    case hs_form::name:
    case hs_form::challenge:
        out_str(h.form == hs_form::name ? "  MD5 name: ver=" : "  MD5 challenge: ver=");
        out_num(h.version);
        if (h.v6) {
            out_str(" flags=0x");
            out_hex(h.flags, 16);
        } else {
            hex_field(" flags=0x", uint32_t(h.flags));
        }
        if (h.form == hs_form::challenge) hex_field(" challenge=0x", h.challenge);
        if (h.v6) hex_field(" creation=0x", h.creation);
        node_field(h.node);
        return;
    case hs_form::complement:
        hex_field("  MD5 complement: flags_high=0x", uint32_t(h.flags));
        hex_field(" creation=0x", h.creation);
        out_char('\n');
        return;
    case hs_form::status:
        out_str("  MD5 status: ");
        out_write(h.text, h.text_len);
        out_char('\n');
        return;
    case hs_form::named:
        out_str("  MD5 status: named: node=");
        out_str(h.node);
        hex_field(" creation=0x", h.creation);
        out_char('\n');
        return;
    case hs_form::reply:
        hex_field("  MD5 reply: challenge=0x", h.challenge);
        digest_field(h.digest);
        return;
    case hs_form::ack:
        out_str("  MD5 ack:");
        digest_field(h.digest);
        return;
    }
}

void learn_nodenames(const handshake_t& h, stream_t* s) {
    if (h.form == hs_form::name || h.form == hs_form::challenge) set_nodename(s->snode, h.node, 1);
    if (h.form == hs_form::named) set_nodename(s->dnode, h.node, 1);
}

handshake_t read_handshake_at(const char* buf, int buflen, const int* index) {
    if (*index < 0 || buflen < *index) return {};
    return read_handshake(reader(buf + *index, size_t(buflen - *index)), conf->show_extended);
}

int show_handshake(pinfo_t*, const char* buf, int buflen, int* index) {
    handshake_t h = read_handshake_at(buf, buflen, index);
    print_handshake(h);
    learn_nodenames(h, stream);
    return ends_handshake(h) ? 1 : 0;
}

void extract_nodename(const char* buf, int buflen, int* index) {
    learn_nodenames(read_handshake_at(buf, buflen, index), stream);
}
