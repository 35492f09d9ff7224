// The term printer: the readable syntax of a term of the external format.
//
// Every term is measured with the extent scanner before it is decoded, and every
// decoder is bounded by the term's measured extent, so nothing is read past the data
// given. Nesting is bounded by max_term_depth; leaves are printed in a separate,
// non-recursive function so that each level of nesting costs a small frame.
#include "term.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "decode.h"
#include "distpeek.h"
#include "output.h"
#include "reader.h"
#include "term_text.h"

namespace {

// The scope of the term being printed, for the printer's own decoder calls: set by
// show_term for the time of one call (null: as in a message with no distribution header).
const msg_scope_t* scope = nullptr;

// The row of a measured term's tag (the measure has found one).
const tag_row* row_of(int tag) { return tag_of(uint8_t(tag), conf->show_extended, scope); }

// The term's extent when it lies wholly within the buffer, else 0.
int can_decode(const char* buf, int buflen, int index) {
    if (index < 0 || index >= buflen) return 0;
    int skip = get_skip_len(buf + index, buflen - index, scope);
    return skip > 0 && skip <= buflen - index ? skip : 0;
}

int truncated() {
    out_str("...");
    return -1;
}

// The atom at buf[*ix] as the report shows it: as Erlang writes it with extended
// decoding, else its bare text. -1 when there is no atom.
int show_atom(const char* buf, int buflen, int* ix) {
    if (!conf->show_extended) {
        std::string_view atom;
        if (decode_atom_text(buf, buflen, ix, &atom, scope)) return -1;
        out_str(atom);
        return 0;
    }
    atom_name a;
    if (decode_atom_name(buf, buflen, ix, &a, scope)) return -1;
    put_atom(a);
    return 0;
}

// A term without nested terms to print. The decoders are bounded by the term's
// measured extent; a decoder that refuses a term the scanner measured prints the
// truncation mark and leaves the position at the term.
[[gnu::noinline]] int show_leaf(const char* buf, int* index, int skip, form kind, const tag_row& row, int len) {
    const int end = *index + skip;
    const int type = row.tag;
    const int body = *index + row.body_at;
    int ix = *index;
    switch (kind) {
    case form::atom:
        if (show_atom(buf, end, &ix)) return truncated();
        break;
    case form::integer: {
        long num;
        if (decode_long(buf, end, &ix, &num)) return truncated();
        out_num(num);
        break;
    }
    case form::flt: {
        double fnum;
        if (decode_double(buf, end, &ix, &fnum)) return truncated();
        show_fixed(fnum);
        break;
    }
    case form::nil: out_str("[]"); break;
    case form::string:
        if (conf->show_extended)
            show_text_string(reinterpret_cast<const uint8_t*>(buf) + body, len);
        else
            show_string(reinterpret_cast<const uint8_t*>(buf) + body, len);
        break;
    case form::pid: {
        erlang_pid pid;
        if (decode_pid(buf, end, &ix, &pid, scope)) return truncated();
        put_pid("", pid);
        break;
    }
    case form::port: {
        erlang_port port;
        if (decode_port(buf, end, &ix, &port, scope)) return truncated();
        out_str("#Port<");
        out_str(port.node);
        out_char('.');
        out_num(port.id);
        out_char('.');
        out_num(port.creation);
        out_char('>');
        break;
    }
    case form::ref: {
        erlang_ref ref;
        if (decode_ref(buf, end, &ix, &ref, scope)) return truncated();
        show_ref(&ref);
        break;
    }
    case form::binary:
        out_str("#Bin<");
        out_num(len);
        out_char('>');
        break;
    case form::bytes: show_bytes(reinterpret_cast<const uint8_t*>(buf) + body, uint32_t(len)); break;
    case form::bit_bytes: {
        reader r(buf, size_t(end), size_t(*index) + 1);
        uint32_t n;
        uint8_t bits;
        const uint8_t* data;
        if (!r.be32(n) || !r.u8(bits) || !r.bytes(n, data) || !show_bit_bytes(data, n, bits)) return truncated();
        break;
    }
    case form::big: {
        reader r(buf, size_t(end), size_t(*index) + 1);
        uint8_t n8, sign;
        uint32_t n = 0;
        const uint8_t* digits;
        bool small = type == TAG_SMALL_BIG;
        if (small ? !r.u8(n8) : !r.be32(n)) return truncated();
        if (small) n = n8;
        if (!r.u8(sign) || !r.bytes(n, digits)) return truncated();
        if (n > max_big_digits)
            out_str("#Bignum");
        else
            show_big(digits, n, sign != 0);
        break;
    }
    case form::new_float: {
        reader r(buf, size_t(end), size_t(*index) + 1);
        uint64_t bits;
        if (!r.be64(bits)) return truncated();
        double d;
        memcpy(&d, &bits, sizeof d);
        show_new_float(d);
        break;
    }
    case form::export_fun: {
        atom_name module, function;
        long arity;
        ix = body;
        if (decode_atom_name(buf, end, &ix, &module, scope) || decode_atom_name(buf, end, &ix, &function, scope) ||
            decode_long(buf, end, &ix, &arity))
            return truncated();
        show_mfa("fun ", module, function, arity);
        break;
    }
    case form::new_fun: {
        // Size, arity, uniq, index and the count of free variables come before the
        // module; the old index and old uniq follow it.
        std::string_view atom;
        long idx, uniq;
        ix = body;
        if (ix > end || decode_atom_text(buf, end, &ix, &atom, scope) || decode_long(buf, end, &ix, &idx) ||
            decode_long(buf, end, &ix, &uniq))
            return truncated();
        show_fun(atom, idx, uniq);
        break;
    }
    case form::bignum: out_str("#Bignum"); break;
    case form::fun: {
        // The creator's pid is passed over; the free variables are not printed.
        std::string_view atom;
        long idx, uniq;
        ix = body;
        if (decode_pid(buf, end, &ix, nullptr, scope) || decode_atom_text(buf, end, &ix, &atom, scope) ||
            decode_long(buf, end, &ix, &idx) || decode_long(buf, end, &ix, &uniq))
            return truncated();
        show_fun(atom, idx, uniq);
        break;
    }
    default:
        out_str("#Unknown<tag=");
        out_num(type);
        out_char('>');
        return -1;
    }
    *index += skip;
    return 0;
}

int term(const char* buf, int buflen, int* index, int depth);

// The size field of a measured term's header that the printer uses: a string's
// length, a binary's size or a map's pair count; 0 for other forms.
int size_field(const char* buf, int index, int skip, const tag_row& row, form kind) {
    switch (kind) {
    case form::string:
    case form::binary:
    case form::bytes:
    case form::map: break;
    default: return 0;
    }
    reader r(buf, size_t(index) + size_t(skip), size_t(index) + row.field_at);
    uint16_t n16 = 0;
    uint32_t n32 = 0;
    if (row.field_size == 2) return r.be16(n16) ? n16 : 0;
    return r.be32(n32) ? int(n32) : 0;
}

// A map: its pairs as "key => value", separated by ", ".
int show_map(const char* buf, int buflen, int* index, const tag_row& row, uint32_t pairs, int depth) {
    *index += row.body_at;
    out_str("#{");
    for (uint32_t i = 0; i < pairs; i++) {
        if (i) out_str(", ");
        if (term(buf, buflen, index, depth)) {
            out_char('}');
            return -1;
        }
        out_str(" => ");
        if (term(buf, buflen, index, depth)) {
            out_char('}');
            return -1;
        }
    }
    out_char('}');
    return 0;
}

// Whether the field names of a record, `n` atoms from buf[*index] on, are atoms and
// all different; *index moves past them.
bool record_fields(const char* buf, int buflen, int* index, uint32_t n) {
    constexpr uint32_t pairwise = 16;
    std::vector<std::string_view> seen;
    atom_name a, b;
    const int first = *index;
    for (uint32_t i = 0; i < n; i++) {
        if (decode_atom_name(buf, buflen, index, &a, scope)) return false;
        if (i < pairwise) {
            int j = first;
            // The names before this one were read above: they read again.
            for (uint32_t k = 0; k < i; k++) {
                if (decode_atom_name(buf, buflen, &j, &b, scope) || a.text == b.text) return false;
            }
        } else {
            if (seen.empty()) {
                int j = first;
                for (uint32_t k = 0; k < i; k++) {
                    if (decode_atom_name(buf, buflen, &j, &b, scope)) return false;
                    seen.push_back(b.text);
                }
            }
            seen.push_back(a.text);
        }
    }
    if (!seen.empty()) {
        std::sort(seen.begin(), seen.end());
        if (std::adjacent_find(seen.begin(), seen.end()) != seen.end()) return false;
    }
    return true;
}

// A native record, as Erlang writes a record of another module:
// "#module:name{field = value, ...}", fields in wire order. Flags other than the
// lowest bit, a module, name or field name that is no atom, or a field name given
// twice make the term malformed.
int show_record(const char* buf, int buflen, int* index, const tag_row& row, int depth) {
    reader r(buf, size_t(buflen), size_t(*index) + 1);
    uint32_t n = 0;
    uint8_t flags = 0;
    if (!r.be32(n) || !r.u8(flags)) return truncated();  // the scanner measured these 6 bytes
    int ix = *index + row.body_at;
    atom_name module, name;
    if ((flags & ~1u) || decode_atom_name(buf, buflen, &ix, &module, scope) || decode_atom_name(buf, buflen, &ix, &name, scope))
        return truncated();
    int names = ix;
    if (!record_fields(buf, buflen, &ix, n)) return truncated();
    out_char('#');
    put_atom(module);
    out_char(':');
    put_atom(name);
    out_char('{');
    for (uint32_t i = 0; i < n; i++) {
        atom_name field;
        if (decode_atom_name(buf, buflen, &names, &field, scope)) return truncated();  // checked above
        if (i) out_str(", ");
        put_atom(field);
        out_str(" = ");
        if (term(buf, buflen, &ix, depth)) {
            out_char('}');
            return -1;
        }
    }
    out_char('}');
    *index = ix;
    return 0;
}

// Compressed terms are inflated up to this size; larger ones are only named.
constexpr uint32_t max_inflated = 16 * 1024 * 1024;

// Inflates zlib data that announces `size` bytes. The buffer grows with the output
// that actually comes, never beyond the announced size.
bool inflate_term(const uint8_t* in, size_t n, uint32_t size, std::vector<char>& out) {
    z_stream z = {};
    if (inflateInit(&z) != Z_OK) return false;
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = uInt(n);
    int rc = Z_OK;
    size_t have = 0;
    while (rc == Z_OK) {
        if (have == out.size()) {
            if (out.size() >= size) break;  // more output than announced
            out.resize(std::min<size_t>(size, out.size() + 65536));
        }
        z.next_out = reinterpret_cast<Bytef*>(out.data() + have);
        z.avail_out = uInt(out.size() - have);
        rc = inflate(&z, Z_NO_FLUSH);
        have = out.size() - z.avail_out;
    }
    inflateEnd(&z);
    return rc == Z_STREAM_END && have == size;
}

// A compressed term (its version byte already passed): the term it holds. A
// compressed term inside another is only named, so that memory stays bounded.
int show_compressed(const char* buf, int* index, int skip, int depth) {
    static bool inflating = false;
    reader r(buf, size_t(*index) + size_t(skip), size_t(*index) + 1);
    uint32_t size = 0;  // the scanner measured at least the 5 header bytes
    if (!r.be32(size)) return truncated();
    if (size > max_inflated || inflating) {
        out_str("#Compressed<");
        out_num(size);
        out_char('>');
        *index += skip;
        return 0;
    }
    std::vector<char> out;
    if (!inflate_term(r.here(), r.left(), size, out)) return truncated();
    inflating = true;
    int ix = 0;
    int rc = term(out.data(), int(out.size()), &ix, depth);
    inflating = false;
    if (rc == 0) *index += skip;
    return rc;
}

// The tail of a list whose elements have been printed, and the closing bracket.
int show_tail(const char* buf, int buflen, int* index, int depth) {
    int result;
    int skip = can_decode(buf, buflen, *index);
    int type, len;
    if (!skip) {
        result = truncated();
    } else if (get_type(buf, buflen, index, &type, &len) == 0 && type == TAG_NIL) {
        *index += skip;
        result = 0;
    } else {
        out_str(" | ");
        result = term(buf, buflen, index, depth);
    }
    out_char(']');
    return result;
}

// Elements of a tuple or list, separated by ", "; stops at the first that fails.
// Every element takes at least one byte, so the buffer bounds the loop.
int elements(const char* buf, int buflen, int* index, uint32_t n, int depth) {
    for (uint32_t i = 0; i < n; i++) {
        if (i) out_str(", ");
        if (term(buf, buflen, index, depth)) return -1;
    }
    return 0;
}

int term(const char* buf, int buflen, int* index, int depth) {
    if (depth >= max_term_depth) return truncated();
    for (;;) {
        // The most common terms need no measure: their first bytes are all the measure
        // would read, or the decoder reads exactly the bytes it would find.
        uint8_t tag = 0, second = 0;
        reader at(buf, buflen > 0 ? size_t(buflen) : 0, *index >= 0 ? size_t(*index) : SIZE_MAX);
        const bool one = at.peek(0, tag), two = one && at.peek(1, second);
        const bool ext = conf->show_extended;
        switch (one ? tag : 0) {
        case TAG_SMALL_INT:
            if (!two) break;
            out_write(byte_texts[second].text, byte_texts[second].len);
            *index += 2;
            return 0;
        case TAG_SMALL_TUPLE: {
            if (!two) break;
            *index += 2;
            out_char('{');
            int rc = elements(buf, buflen, index, second, depth + 1);
            out_char('}');
            return rc ? -1 : 0;
        }
        case TAG_ATOM_CACHE_REF: {
            if (!two || !ext) break;
            if (const atom_ref_t a = dist_ref_atom(scope, second); a.text && a.plain && a.len <= max_atom_bytes) {
                out_write(a.text, a.len);
                *index += 2;
                return 0;
            }
            int ix = *index;
            if (show_atom(buf, *index + 2, &ix)) return truncated();
            *index += 2;
            return 0;
        }
        case TAG_NEW_PID:
        case TAG_PID: {
            if (!ext) break;
            erlang_pid pid;
            int ix = *index;
            if (decode_pid(buf, buflen, &ix, &pid, scope)) return truncated();
            put_pid("", pid);
            *index = ix;
            return 0;
        }
        case TAG_STRING:
        case TAG_BINARY: {
            // The size field and the bytes it counts; a term cut short is left to the
            // measure below, which prints it as cut.
            if (!ext) break;
            reader q = at;
            uint16_t n16 = 0;
            uint32_t n = 0;
            const uint8_t* data;
            if (!q.skip(1) || !(tag == TAG_STRING ? q.be16(n16) : q.be32(n))) break;
            if (tag == TAG_STRING) n = n16;
            if (!q.bytes(n, data)) break;
            if (tag == TAG_STRING)
                show_text_string(data, int(n));
            else
                show_bytes(data, n);
            *index = int(q.pos);
            return 0;
        }
        default: break;
        }
        int skip = can_decode(buf, buflen, *index);
        if (!skip) return truncated();
        int n;
        const int type = uint8_t(buf[*index]);  // the measure has found the term's bytes
        const tag_row* row = row_of(type);
        if (!row) return truncated();
        const form kind = conf->show_extended ? row->ext : row->classic;
        const int len = size_field(buf, *index, skip, *row, kind);
        switch (kind) {
        case form::version: *index += skip; continue;  // the term after it stands in its place
        case form::tuple:
            if (decode_tuple_header(buf, buflen, index, &n)) return truncated();
            out_char('{');
            if (elements(buf, buflen, index, uint32_t(n), depth + 1)) {
                out_char('}');
                return -1;
            }
            out_char('}');
            return 0;
        case form::list:
            if (decode_list_header(buf, buflen, index, &n)) return truncated();
            out_char('[');
            if (elements(buf, buflen, index, uint32_t(n), depth + 1)) {
                out_char(']');
                return -1;
            }
            return show_tail(buf, buflen, index, depth + 1);
        case form::map: return show_map(buf, buflen, index, *row, uint32_t(len), depth + 1);
        case form::compressed: return show_compressed(buf, index, skip, depth + 1);
        case form::record: return show_record(buf, buflen, index, *row, depth + 1);
        default: return show_leaf(buf, index, skip, kind, *row, len);
        }
    }
}

}  // namespace

int show_term(const char* buf, int buflen, int* index, const msg_scope_t* in) {
    const msg_scope_t* outer = scope;
    scope = in;
    int rc = term(buf, buflen, index, 0);
    scope = outer;
    return rc;
}

void show_pid(const erlang_pid* pid, const char* prefix) {
    if (prefix) {
        out_str(prefix);
        out_char(' ');
    }
    put_pid("", *pid);
}

void show_ref(const erlang_ref* ref) {
    out_str("#Ref<");
    out_str(ref->node);
    int n = ref->len < int(std::size(ref->n)) ? ref->len : int(std::size(ref->n));
    if (n < 0) n = 0;
    char* p = out_room(6 * 11 + 1);
    for (int i = 0; i < n; i++) {
        *p++ = '.';
        p = std::to_chars(p, p + 10, ref->n[i]).ptr;
    }
    *p++ = '.';
    p = std::to_chars(p, p + 10, ref->creation).ptr;
    *p++ = '>';
    out_done(p);
}

void show_trace(const erlang_trace* t, const msg_scope_t* in) {
    if (t->label_buf) {
        // A label of any term, read where it stands in the message.
        out_str("Trace: label: ");
        int ix = t->label_pos;
        show_term(t->label_buf, t->label_end, &ix, in);
    } else {
        out_str("Trace: label: ");
        out_num(t->label);
    }
    out_str(", flags: 0x");
    out_hex(static_cast<unsigned long>(t->flags));
    out_str(" serial: ");
    out_num(t->serial);
    out_str(", prev: ");
    out_num(t->prev);
    out_char(' ');
    put_pid("from: ", t->from);
}
