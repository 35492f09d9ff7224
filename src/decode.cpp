// Readers for the external term format, and the term extent scanner.
//
// All reads go through the bounded reader: a decoder works on a copy of the position
// and commits it only when the whole term has been read, which gives "position
// unchanged on failure" and "never past the end" at once.
#include "decode.h"

#include <array>
#include <climits>
#include <cstdio>
#include <cstring>

#include "distpeek.h"
#include "output.h"
#include "reader.h"

namespace {

// A reader over buf[0, buflen) positioned at *index; empty when the arguments make no
// sense, so that every read fails.
reader at(const char* buf, int buflen, const int* index) {
    if (!buf || buflen < 0 || *index < 0) return reader();
    return reader(buf, size_t(buflen), size_t(*index));
}

void commit(const reader& r, int* index) { *index = int(r.pos); }

// The text of a wire atom as far as a name buffer of 256 bytes would hold it: at most
// 255 bytes, up to the first zero byte. With a larger limit (the atoms the extended
// decoding prints, up to Erlang's 255 characters of UTF-8) a text longer than the limit
// is cut before the character that would cross it.
std::string_view atom_text(const uint8_t* s, size_t n, size_t limit = 255) {
    if (n > limit) {
        n = limit;
        if (limit > 255)
            while (n > 0 && (s[n] & 0xc0) == 0x80) n--;
    }
    if (const void* z = memchr(s, 0, n)) n = size_t(static_cast<const uint8_t*>(z) - s);
    return {reinterpret_cast<const char*>(s), n};
}

// "#A<ix>" for every cache index, the name of a cache entry that is not there.
struct missing_name {
    char text[8];
    uint8_t len;
};
constexpr auto missing_names = [] {
    std::array<missing_name, 256> t{};
    for (size_t ix = 0; ix < 256; ix++) {
        missing_name& m = t[ix];
        const byte_text& d = byte_texts[ix];
        m.text[0] = '#', m.text[1] = 'A', m.text[2] = '<';
        for (size_t i = 0; i < d.len; i++) m.text[3 + i] = d.text[i];
        m.text[3 + d.len] = '>';
        m.len = uint8_t(4 + d.len);
    }
    return t;
}();

// a: the entry's text, of len bytes when len is given (else up to its zero byte).
std::string_view cached_or_missing(const char* a, uint8_t ix, size_t limit = 255, size_t len = SIZE_MAX) {
    if (a && len <= limit) return {a, len};  // a given length stops before any zero byte
    if (a)
        return atom_text(reinterpret_cast<const uint8_t*>(a), len == SIZE_MAX ? strnlen(a, limit + 1) : len, limit);
    const missing_name& m = missing_names[ix];
    return {m.text, m.len};
}

// Reads one atom; p, when given, gets its text cut to `limit` bytes, and latin1, when
// given, whether the text's bytes are Latin-1 characters (else UTF-8). A cache index
// with no entry gives its "#A<ix>" name, and known false.
bool read_atom(reader& r, const msg_scope_t* scope, std::string_view* p, size_t limit = 255, bool* latin1 = nullptr,
               bool* known = nullptr) {
    uint8_t tag, ix, n8;
    uint16_t n;
    const uint8_t* text;
    const bool ext = conf->show_extended;
    if (!r.u8(tag)) return false;
    if (latin1) *latin1 = tag == TAG_ATOM || tag == TAG_SMALL_ATOM || tag == TAG_ATOM_CACHE_NEW || tag == TAG_CACHED_ATOM;
    if (known) *known = true;
    switch (tag) {
    case TAG_ATOM:
        if (!r.be16(n) || !r.bytes(n, text)) return false;
        if (p) *p = atom_text(text, n, limit);
        return true;
    case TAG_ATOM_UTF8:
        if (!ext || !r.be16(n) || !r.bytes(n, text)) return false;
        if (p) *p = atom_text(text, n, limit);
        return true;
    case TAG_SMALL_ATOM:
    case TAG_SMALL_ATOM_UTF8:
        if (!ext || !r.u8(n8) || !r.bytes(n8, text)) return false;
        if (p) *p = atom_text(text, n8, limit);
        return true;
    case TAG_ATOM_CACHE_NEW:
        if (!r.u8(ix) || !r.be16(n) || !r.bytes(n, text)) return false;
        // The cache is fed also when the atom is only skipped.
        new_atom(stream, reinterpret_cast<const char*>(text), n, ix);
        if (p) *p = atom_text(text, n);
        return true;
    case TAG_CACHED_ATOM:
        // After a distribution header this tag is no atom (current releases use it for
        // records), so it is not read as one.
        if (record_tag_here(scope) || !r.u8(ix)) return false;
        if (known) *known = get_atom(stream, ix) != nullptr;
        if (p) *p = cached_or_missing(get_atom(stream, ix), ix);
        return true;
    case TAG_ATOM_CACHE_REF: {
        if (!r.u8(ix)) return false;
        // With extended decoding the reference names an atom of the message's header.
        const atom_ref_t a = ext ? dist_ref_atom(scope, ix) : atom_ref_t{};
        if (known) *known = a.text != nullptr;
        if (p) *p = cached_or_missing(a.text, ix, limit, a.len);
        return true;
    }
    default: return false;
    }
}

bool read_long(reader& r, long* p) {
    uint8_t tag, b, n, sign;
    uint32_t v;
    long value;
    if (!r.u8(tag)) return false;
    switch (tag) {
    case TAG_SMALL_INT:
        if (!r.u8(b)) return false;
        value = b;
        break;
    case TAG_INT:
        if (!r.be32(v)) return false;
        value = int32_t(v);
        break;
    case TAG_SMALL_BIG: {
        const uint8_t* d;
        if (!r.u8(n) || n != 4 || !r.u8(sign) || !r.bytes(4, d)) return false;
        uint32_t m = uint32_t{d[0]} | (uint32_t{d[1]} << 8) | (uint32_t{d[2]} << 16) | (uint32_t{d[3]} << 24);
        if (sign) {
            if (m == 0 || m > 0x80000000u) return false;
            value = -long(m);
        } else {
            if (m > 0x7fffffffu) return false;
            value = long(m);
        }
        break;
    }
    default: return false;
    }
    if (p) *p = value;
    return true;
}

// Identifiers are read into a local record and delivered whole, only on success.
bool read_pid(reader& r, erlang_pid* p, const msg_scope_t* scope) {
    uint8_t tag, cr;
    uint32_t num, serial, cr32;
    erlang_pid v;
    // The form of nearly every pid of current releases: the node a reference to an atom
    // of the header, of a length the name buffer holds.
    reader q = r;
    const uint8_t* w;
    if (scope && scope->refs && conf->show_extended && q.bytes(15, w) && w[0] == TAG_NEW_PID &&
        w[1] == TAG_ATOM_CACHE_REF) {
        if (const atom_ref_t a = dist_ref_atom(scope, w[2]); a.text && a.len <= 255) {
            if (p) *p = {{a.text, a.len}, be32_of(w + 3), be32_of(w + 7), be32_of(w + 11)};
            r = q;
            return true;
        }
    }
    if (!r.u8(tag) || (tag != TAG_PID && !(tag == TAG_NEW_PID && conf->show_extended))) return false;
    if (!read_atom(r, scope, p ? &v.node : nullptr)) return false;
    if (tag == TAG_NEW_PID) {
        // The full 32-bit fields of current releases.
        if (!r.be32(num) || !r.be32(serial) || !r.be32(cr32)) return false;
        v.num = num, v.serial = serial, v.creation = cr32;
    } else {
        if (!r.be32(num) || !r.be32(serial) || !r.u8(cr)) return false;
        v.num = num & 0x7fff;
        v.serial = serial & 0x7;
        v.creation = cr & 0x3;
    }
    if (p) *p = v;
    return true;
}

}  // namespace

int decode_version(const char* buf, int buflen, int* index, int* version) {
    reader r = at(buf, buflen, index);
    uint8_t b;
    if (!r.u8(b)) return -1;
    if (version) *version = b;
    if (b != TAG_VERSION) return -1;
    commit(r, index);
    return 0;
}

int decode_long(const char* buf, int buflen, int* index, long* p) {
    reader r = at(buf, buflen, index);
    if (!read_long(r, p)) return -1;
    commit(r, index);
    return 0;
}

int decode_double(const char* buf, int buflen, int* index, double* p) {
    reader r = at(buf, buflen, index);
    uint8_t tag;
    const uint8_t* text;
    if (!r.u8(tag) || tag != TAG_FLOAT || !r.bytes(31, text)) return -1;
    // The text ends at its first NUL or after its 31 bytes; scan a terminated copy.
    char t[32];
    memcpy(t, text, 31);
    t[31] = 0;
    double d;
    if (sscanf(t, "%lf", &d) != 1) return -1;
    if (p) *p = d;
    commit(r, index);
    return 0;
}

int decode_atom(const char* buf, int buflen, int* index, char* p, const msg_scope_t* scope) {
    std::string_view text;
    if (decode_atom_text(buf, buflen, index, p ? &text : nullptr, scope)) return -1;
    if (p) {
        memcpy(p, text.data(), text.size());
        p[text.size()] = 0;
    }
    return 0;
}

int decode_atom_text(const char* buf, int buflen, int* index, std::string_view* p, const msg_scope_t* scope) {
    reader r = at(buf, buflen, index);
    if (!read_atom(r, scope, p)) return -1;
    commit(r, index);
    return 0;
}

int decode_atom_name(const char* buf, int buflen, int* index, atom_name* p, const msg_scope_t* scope) {
    reader r = at(buf, buflen, index);
    if (!read_atom(r, scope, p ? &p->text : nullptr, max_atom_bytes, p ? &p->latin1 : nullptr, p ? &p->known : nullptr))
        return -1;
    commit(r, index);
    return 0;
}

int decode_tuple_header(const char* buf, int buflen, int* index, int* arity) {
    reader r = at(buf, buflen, index);
    uint8_t tag, a8;
    uint32_t a32;
    int a;
    if (!r.u8(tag)) return -1;
    if (tag == TAG_SMALL_TUPLE) {
        if (!r.u8(a8)) return -1;
        a = a8;
    } else if (tag == TAG_LARGE_TUPLE) {
        if (!r.be32(a32)) return -1;
        a = int(a32);
    } else {
        return -1;
    }
    if (arity) *arity = a;
    commit(r, index);
    return 0;
}

int decode_list_header(const char* buf, int buflen, int* index, int* arity) {
    reader r = at(buf, buflen, index);
    uint8_t tag;
    uint32_t n = 0;
    if (!r.u8(tag)) return -1;
    if (tag == TAG_LIST) {
        if (!r.be32(n)) return -1;
    } else if (tag != TAG_NIL) {
        return -1;
    }
    if (arity) *arity = int(n);
    commit(r, index);
    return 0;
}

int decode_string(const char* buf, int buflen, int* index, char* p) {
    reader r = at(buf, buflen, index);
    uint8_t tag;
    if (!r.u8(tag)) return -1;
    switch (tag) {
    case TAG_STRING: {
        uint16_t n;
        const uint8_t* s;
        if (!r.be16(n) || !r.bytes(n, s)) return -1;
        if (p) {
            memcpy(p, s, n);
            p[n] = 0;
        }
        break;
    }
    case TAG_LIST: {
        uint32_t n;
        if (!r.be32(n)) return -1;
        // Each element takes two bytes, so the buffer bounds the loop.
        for (uint32_t i = 0; i < n; i++) {
            uint8_t t, c;
            if (!r.u8(t) || t != TAG_SMALL_INT || !r.u8(c)) {
                if (p) p[i] = 0;
                return -1;
            }
            if (p) p[i] = char(c);
        }
        if (p) p[n] = 0;
        break;
    }
    case TAG_NIL:
        if (p) p[0] = 0;
        break;
    default: return -1;
    }
    commit(r, index);
    return 0;
}

int decode_pid(const char* buf, int buflen, int* index, erlang_pid* p, const msg_scope_t* scope) {
    reader r = at(buf, buflen, index);
    if (!read_pid(r, p, scope)) return -1;
    commit(r, index);
    return 0;
}

int decode_port(const char* buf, int buflen, int* index, erlang_port* p, const msg_scope_t* scope) {
    reader r = at(buf, buflen, index);
    uint8_t tag, cr;
    uint32_t id, cr32;
    uint64_t id64;
    erlang_port v;
    const bool ext = conf->show_extended;
    if (!r.u8(tag) || (tag != TAG_PORT && !(ext && (tag == TAG_NEW_PORT || tag == TAG_V4_PORT)))) return -1;
    if (!read_atom(r, scope, p ? &v.node : nullptr)) return -1;
    switch (tag) {
    case TAG_PORT:
        if (!r.be32(id) || !r.u8(cr)) return -1;
        v.id = id, v.creation = cr & 0x3;
        break;
    case TAG_NEW_PORT:
        if (!r.be32(id) || !r.be32(cr32)) return -1;
        v.id = id, v.creation = cr32;
        break;
    default:
        if (!r.be64(id64) || !r.be32(cr32)) return -1;
        v.id = id64, v.creation = cr32;
        break;
    }
    if (p) *p = v;
    commit(r, index);
    return 0;
}

int decode_ref(const char* buf, int buflen, int* index, erlang_ref* p, const msg_scope_t* scope) {
    reader r = at(buf, buflen, index);
    uint8_t tag, cr;
    erlang_ref v = {};
    if (!r.u8(tag)) return -1;
    if (tag == TAG_REF) {
        if (!read_atom(r, scope, p ? &v.node : nullptr)) return -1;
        if (!r.be32(v.n[0]) || !r.u8(cr)) return -1;
        v.len = 1;
    } else if (tag == TAG_NEW_REF) {
        uint16_t n;
        if (!r.be16(n)) return -1;
        if (!read_atom(r, scope, p ? &v.node : nullptr)) return -1;
        if (!r.u8(cr)) return -1;
        // The first three words are kept; the rest are passed over.
        v.len = n < 3 ? n : 3;
        for (int i = 0; i < v.len; i++)
            if (!r.be32(v.n[i])) return -1;
        if (!r.skip(size_t(n - v.len) * 4)) return -1;
    } else if (tag == TAG_NEWER_REF && conf->show_extended) {
        uint16_t n;
        uint32_t cr32;
        if (!r.be16(n)) return -1;
        if (!read_atom(r, scope, p ? &v.node : nullptr)) return -1;
        if (!r.be32(cr32)) return -1;
        // Current releases send up to five words; any more are passed over.
        v.len = n < 5 ? n : 5;
        for (int i = 0; i < v.len; i++)
            if (!r.be32(v.n[i])) return -1;
        if (!r.skip(size_t(n - v.len) * 4)) return -1;
        if (p) {
            v.creation = cr32;
            *p = v;
        }
        commit(r, index);
        return 0;
    } else {
        return -1;
    }
    if (p) {
        v.creation = cr & 0x3;
        *p = v;
    }
    commit(r, index);
    return 0;
}

int decode_trace(const char* buf, int buflen, int* index, erlang_trace* p, const msg_scope_t* scope) {
    int ix = *index;
    int arity;
    if (!p) return -1;
    if (decode_tuple_header(buf, buflen, &ix, &arity) || arity != 5) return -1;
    // The wire tuple is {flags, label, serial, from, prev}.
    p->label_buf = nullptr;
    if (decode_long(buf, buflen, &ix, &p->flags)) return -1;
    if (conf->show_extended) {
        // Current releases allow any term as the label: it is passed over here and
        // printed from where it stands.
        int m = ix < buflen ? get_term_len(buf + ix, buflen - ix, scope) : 0;
        if (!m || m > buflen - ix) return -1;
        p->label = 0;
        p->label_buf = buf;
        p->label_pos = ix;
        p->label_end = ix + m;
        ix += m;
    } else if (decode_long(buf, buflen, &ix, &p->label)) {
        return -1;
    }
    if (decode_long(buf, buflen, &ix, &p->serial) || decode_pid(buf, buflen, &ix, &p->from, scope) ||
        decode_long(buf, buflen, &ix, &p->prev))
        return -1;
    *index = ix;
    return 0;
}

int get_type(const char* buf, int buflen, const int* index, int* type, int* len) {
    reader r = at(buf, buflen, index);
    uint8_t tag;
    *len = 0;
    if (!r.u8(tag)) {
        *type = -1;
        return -1;
    }
    *type = tag;
    uint8_t i = tag_index[tag];
    if (i && tag_rows[i - 1].sized) {
        const tag_row& row = tag_rows[i - 1];
        uint8_t b;
        uint16_t h;
        uint32_t w;
        switch (row.field_size) {
        case 1: if (r.u8(b)) *len = b; break;
        case 2: if (r.be16(h)) *len = h; break;
        default: if (r.be32(w)) *len = int(w); break;
        }
    }
    return 0;
}

// ---- extent scanner ----------------------------------------------------------------

namespace {

// The extent of each tag whose terms all have one size and need only their tag byte
// to be measured, 0 for the others: classic tags in row 0, those of current releases
// too in row 1. Tag 67, which may stand for a record, is left to the rows.
constexpr auto fixed_extents = [] {
    std::array<std::array<uint8_t, 256>, 2> t{};
    for (const tag_row& row : tag_rows) {
        if (row.field_at || row.atom_at || row.follow != terms::none || row.needs != 1 || row.tag == TAG_RECORD)
            continue;
        t[1][row.tag] = row.base;
        if (!row.extended) t[0][row.tag] = row.base;
    }
    return t;
}();

int skip_len(const uint8_t* buf, int buflen, bool recurse, int depth, const msg_scope_t* scope) {
    if (buflen <= 0 || depth >= max_term_depth) return 0;
    if (uint8_t fixed = fixed_extents[conf->show_extended][buf[0]]) return fixed;
    const tag_row* row = tag_of(buf[0], conf->show_extended, scope);
    if (!row || buflen < row->needs) return 0;
    // Compressed data runs to the end of the term that holds it.
    if (row->follow == terms::rest) return buflen;
    reader r(buf, size_t(buflen));
    uint64_t field = 0;
    if (row->field_at) {
        r.pos = row->field_at;
        uint8_t b = 0;
        uint16_t h = 0;
        uint32_t w = 0;
        switch (row->field_size) {
        case 1: if (!r.u8(b)) return 0; field = b; break;
        case 2: if (!r.be16(h)) return 0; field = h; break;
        default: if (!r.be32(w)) return 0; field = w; break;
        }
    }
    int64_t len = int64_t(row->base) + int64_t(field * row->unit);
    if (row->atom_at) {
        int a = skip_len(buf + row->atom_at, buflen - row->atom_at, false, depth, scope);
        if (!a) return 0;
        len += a;
    }
    if (len > INT_MAX) return 0;
    if (row->follow == terms::always || (row->follow == terms::nested && recurse)) {
        // Every term takes at least one byte, so the buffer bounds this loop whatever
        // the count says.
        uint64_t count = field * row->per + row->extra;
        for (uint64_t i = 0; i < count; i++) {
            if (len >= buflen) return 0;
            int m = skip_len(buf + len, buflen - int(len), true, depth + 1, scope);
            if (!m) return 0;
            len += m;
            if (len > INT_MAX) return 0;
        }
    }
    return int(len);
}

}  // namespace

int get_skip_len(const char* buf, int buflen, const msg_scope_t* scope) {
    if (!buf) return 0;
    return skip_len(reinterpret_cast<const uint8_t*>(buf), buflen, false, 0, scope);
}

int get_term_len(const char* buf, int buflen, const msg_scope_t* scope) {
    if (!buf) return 0;
    return skip_len(reinterpret_cast<const uint8_t*>(buf), buflen, true, 0, scope);
}
