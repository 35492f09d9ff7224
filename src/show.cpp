// The term printer and the control message printer.
//
// Every term is measured with the extent scanner before it is decoded, and every
// decoder is bounded by the term's measured extent, so nothing is read past the data
// given. Nesting is bounded by max_term_depth; leaves are printed in a separate,
// non-recursive function so that each level of nesting costs a small frame.
#include "show.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "decode.h"
#include "disthdr.h"
#include "distpeek.h"
#include "hint.h"
#include "nodes.h"
#include "output.h"
#include "reader.h"
#include "streams.h"

namespace {

// The scope of the message being shown (null while no message is: a term printed alone
// reads as one in a message with no distribution header). Handed to every decoder.
const msg_scope_t* scope = nullptr;

// A byte value in decimal after `sep` (a separator of at most two characters, or none).
inline void put_byte(std::string_view sep, uint8_t v) {
    const byte_text& t = byte_texts[v];
    char* p = out_room(5);
    memcpy(p, sep.data(), sep.size());
    memcpy(p + sep.size(), t.text, 3);
    out_done(p + sep.size() + t.len);
}

// ---- term printer ------------------------------------------------------------------

// The row of a measured term's tag (the measure has found one).
const tag_row* row_of(int tag) { return tag_of(uint8_t(tag), conf->show_extended, scope); }

// 1 for the control characters that make a string print as a list of numbers.
constexpr int non_printable[128] = {
    1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
};

// 0: only printable characters; 1: also some of 8..13; 2: anything else.
int printability(const uint8_t* s, int n) {
    int result = 0;
    for (int i = 0; i < n; i++) {
        uint8_t b = s[i];
        if (b >= 8 && b <= 13)
            result = 1;
        else if (b > 126 || non_printable[b])
            return 2;
    }
    return result;
}

// The term's extent when it lies wholly within the buffer, else 0.
int can_decode(const char* buf, int buflen, int index) {
    if (index < 0 || index >= buflen) return 0;
    int skip = get_skip_len(buf + index, buflen - index, scope);
    return skip > 0 && skip <= buflen - index ? skip : 0;
}

void show_string(const uint8_t* s, int n) {
    static constexpr char escapes[] = "btnvfr";  // 8 .. 13
    switch (printability(s, n)) {
    case 0: {
        // As "%.*s" writes it: up to the first zero byte (a zero makes the text a list
        // of numbers, so there is none).
        out_char('"');
        out_write(s, size_t(n));
        out_char('"');
        break;
    }
    case 1:
        out_char('"');
        for (int i = 0; i < n; i++) {
            if (s[i] >= 8 && s[i] <= 13) {
                out_char('\\');
                out_char(escapes[s[i] - 8]);
            } else {
                out_char(char(s[i]));
            }
        }
        out_char('"');
        break;
    default:
        out_char('[');
        if (n > 0) put_byte("", s[0]);
        for (int i = 1; i < n; i++) put_byte(", ", s[i]);
        out_char(']');
        break;
    }
}

void put_pid(std::string_view prefix, const erlang_pid& pid);

int truncated() {
    out_str("...");
    return -1;
}

// ---- text as Erlang writes it (extended decoding) ----

void put_utf8(uint32_t c) {
    char* p = out_room(4);
    if (c < 0x80) {
        *p++ = char(c);
    } else if (c < 0x800) {
        *p++ = char(0xc0 | (c >> 6));
        *p++ = char(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        *p++ = char(0xe0 | (c >> 12));
        *p++ = char(0x80 | ((c >> 6) & 0x3f));
        *p++ = char(0x80 | (c & 0x3f));
    } else {
        *p++ = char(0xf0 | (c >> 18));
        *p++ = char(0x80 | ((c >> 12) & 0x3f));
        *p++ = char(0x80 | ((c >> 6) & 0x3f));
        *p++ = char(0x80 | (c & 0x3f));
    }
    out_done(p);
}

// The character of well-formed UTF-8 at s[0, n) (no overlong form, no surrogate, at
// most U+10FFFF) and its length in bytes; 0 when there is none.
size_t utf8_char(const uint8_t* s, size_t n, uint32_t& c) {
    if (n == 0) return 0;
    uint8_t b = s[0];
    size_t len;
    uint32_t min;
    if (b < 0x80) {
        c = b;
        return 1;
    } else if (b >= 0xc2 && b <= 0xdf) {
        len = 2, min = 0x80, c = b & 0x1f;
    } else if (b >= 0xe0 && b <= 0xef) {
        len = 3, min = 0x800, c = b & 0x0f;
    } else if (b >= 0xf0 && b <= 0xf4) {
        len = 4, min = 0x10000, c = b & 0x07;
    } else {
        return 0;
    }
    if (n < len) return 0;
    for (size_t i = 1; i < len; i++) {
        if ((s[i] & 0xc0) != 0x80) return 0;
        c = (c << 6) | (s[i] & 0x3f);
    }
    if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return 0;
    return len;
}

bool valid_utf8(const uint8_t* s, size_t n) {
    uint32_t c;
    for (size_t i = 0; i < n;) {
        size_t k = utf8_char(s + i, n - i, c);
        if (!k) return false;
        i += k;
    }
    return true;
}

// Control characters with a letter escape: \b \t \n \v \f \r (8 .. 13) and \e.
char letter_escape(uint32_t c) {
    static constexpr char escapes[] = "btnvfr";
    if (c >= 8 && c <= 13) return escapes[c - 8];
    return c == 27 ? 'e' : 0;
}

// Whether a character prints as itself or a letter escape in a string: the rule
// of io_lib:printable_unicode_list.
bool printable_char(uint32_t c) {
    return (c >= 32 && c <= 126) || (c >= 0xa0 && c < 0xd800) || (c > 0xdfff && c < 0xfffe) ||
           (c > 0xffff && c <= 0x10ffff) || letter_escape(c);
}
bool printable_latin1(uint8_t b) { return (b >= 32 && b <= 126) || b >= 0xa0 || letter_escape(b); }

// One character inside quotes q, with Erlang's escapes, as UTF-8.
void put_quoted_char(uint32_t c, char q) {
    if (c == uint32_t(q) || c == '\\') {
        out_char('\\');
        out_char(char(c));
    } else if ((c >= 32 && c <= 126) || c >= 0xa0) {
        put_utf8(c);
    } else if (char e = letter_escape(c); e || c == 127) {
        out_char('\\');
        out_char(e ? e : 'd');
    } else {
        char* p = out_room(4);
        p[0] = '\\', p[1] = char('0' + (c >> 6)), p[2] = char('0' + ((c >> 3) & 7)), p[3] = char('0' + (c & 7));
        out_done(p + 4);
    }
}

// Text between quotes q: bytes read as Latin-1 characters, or as UTF-8. Runs of
// characters that stand for themselves are copied as they are.
void put_quoted(const uint8_t* s, size_t n, bool latin1, char q) {
    size_t run = 0;  // start of the run not yet written
    for (size_t i = 0; i < n;) {
        uint32_t c = s[i];
        size_t k = 1;
        if (c >= 32 && c <= 126 && c != uint32_t(q) && c != '\\') {
            i++;
            continue;
        }
        if (!latin1 && c >= 0x80) {
            k = utf8_char(s + i, n - i, c);
            if (k && c >= 0xa0) {
                i += k;
                continue;
            }
            if (!k) k = 1;
        }
        out_write(s + run, i - run);
        put_quoted_char(c, q);
        i += k;
        run = i;
    }
    out_write(s + run, n - run);
}

constexpr std::string_view reserved_words[] = {
    "after", "and",  "andalso", "band", "begin", "bnot", "bor", "bsl",  "bsr",     "bxor",
    "case",  "catch", "cond",   "div",  "else",  "end",  "fun", "if",   "let",     "maybe",
    "not",   "of",   "or",      "orelse", "receive", "rem", "try", "when", "xor",
};

// The letters, digits, _ and @ that an atom may hold unquoted (Latin-1 letters
// included); lower: the lower-case letters it may begin with.
bool name_char(uint32_t c, bool lower) {
    if ((c >= 'a' && c <= 'z') || (c >= 0xdf && c <= 0xff && c != 0xf7)) return true;
    if (lower) return false;
    return (c >= 'A' && c <= 'Z') || (c >= 0xc0 && c <= 0xde && c != 0xd7) || (c >= '0' && c <= '9') || c == '_' ||
           c == '@';
}

bool reserved(std::string_view text) {
    if (text.empty() || text.size() > 7) return false;
    // Most atoms differ from every word in length or first letter: no compare for them.
    for (std::string_view w : reserved_words)
        if (w.size() == text.size() && w[0] == text[0] && w == text) return true;
    return false;
}

bool needs_quotes(const uint8_t* s, size_t n, bool latin1) {
    if (n == 0) return true;
    for (size_t i = 0; i < n;) {
        uint32_t c = s[i];
        size_t k = latin1 ? 1 : utf8_char(s + i, n - i, c);
        if (!k || !name_char(c, i == 0)) return true;
        i += k;
    }
    return reserved({reinterpret_cast<const char*>(s), n});
}

// ASCII bytes an atom may hold unquoted, and those it may begin with.
enum : uint8_t { bare_char = 1, bare_first = 2 };
constexpr auto ascii_bare = [] {
    std::array<uint8_t, 256> t{};
    for (int c = 'a'; c <= 'z'; c++) t[size_t(c)] = bare_char | bare_first;
    for (int c = 'A'; c <= 'Z'; c++) t[size_t(c)] = bare_char;
    for (int c = '0'; c <= '9'; c++) t[size_t(c)] = bare_char;
    t['_'] = t['@'] = bare_char;
    return t;
}();

// An atom as Erlang writes it: bare, or in single quotes with escapes.
void put_atom(const atom_name& a) {
    auto* s = reinterpret_cast<const uint8_t*>(a.text.data());
    size_t n = a.text.size();
    if (!a.known) {
        out_str(a.text);
        return;
    }
    // Most atoms are ASCII letters, digits, _ and @ after a lower-case letter.
    size_t i = n > 0 && (ascii_bare[s[0]] & bare_first) ? 1 : n + 1;
    while (i < n && (ascii_bare[s[i]] & bare_char)) i++;
    if (i == n && !reserved(a.text)) {
        out_str(a.text);
        return;
    }
    bool latin1 = a.latin1 || !valid_utf8(s, n);  // text that is no UTF-8 is shown byte by byte
    if (!needs_quotes(s, n, latin1)) {
        if (latin1)
            put_quoted(s, n, true, '\'');
        else
            out_str(a.text);
    } else {
        out_char('\'');
        put_quoted(s, n, latin1, '\'');
        out_char('\'');
    }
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

// A string of bytes (STRING_EXT) with extended decoding: in double quotes when every
// byte is a printable Latin-1 character, else as a list of numbers.
void show_text_string(const uint8_t* s, int n) {
    bool text = true;
    for (int i = 0; i < n && text; i++) text = printable_latin1(s[i]);
    if (n == 0) {
        out_str("[]");
    } else if (text) {
        out_char('"');
        put_quoted(s, size_t(n), true, '"');
        out_char('"');
    } else {
        out_char('[');
        put_byte("", s[0]);
        for (int i = 1; i < n; i++) put_byte(", ", s[i]);
        out_char(']');
    }
}

// ---- leaves of the extended decoding ----

// A binary's bytes as Erlang's ~tp writes them: text of printable characters, read as
// UTF-8 ("/utf8" after it unless all are ASCII) or else as Latin-1; otherwise numbers.
// At most the first 64 bytes are shown, cut between characters, then "...".
constexpr uint32_t bytes_shown = 64;

void show_bytes(const uint8_t* b, uint32_t n) {
    uint32_t shown = n < bytes_shown ? n : bytes_shown;
    bool utf8 = n > 0, wide = false, latin1 = n > 0;
    uint32_t c;
    for (uint32_t i = 0; i < n && utf8;) {
        size_t k = utf8_char(b + i, n - i, c);
        utf8 = k && printable_char(c);
        wide |= k > 1;
        i += uint32_t(k);
    }
    for (uint32_t i = 0; i < n && latin1 && !utf8; i++) latin1 = printable_latin1(b[i]);
    if (utf8 || latin1) {
        if (utf8)
            while (shown < n && (b[shown] & 0xc0) == 0x80) shown--;
        out_str("<<\"");
        put_quoted(b, shown, !utf8, '"');
        out_str(utf8 && wide ? "\"/utf8" : "\"");
    } else {
        out_str("<<");
        if (shown > 0) put_byte("", b[0]);
        for (uint32_t i = 1; i < shown; i++) put_byte(",", b[i]);
    }
    out_str(n > shown ? "...>>" : ">>");
}

// A bit binary: the whole bytes as numbers, the last one as value:bits.
bool show_bit_bytes(const uint8_t* b, uint32_t n, unsigned bits) {
    if (bits < 1 || bits > 8) return false;
    if (n == 0) {
        out_str("<<>>");
        return true;
    }
    if (n > bytes_shown) {
        show_bytes(b, n);  // the bytes shown are whole ones
        return true;
    }
    out_str("<<");
    for (uint32_t i = 0; i + 1 < n; i++) {
        put_byte("", b[i]);
        out_char(',');
    }
    put_byte("", uint8_t(b[n - 1] >> (8 - bits)));
    out_char(':');
    out_num(bits);
    out_str(">>");
    return true;
}

// Big integers up to this many digit bytes print in exact decimal.
constexpr uint32_t max_big_digits = 1024;

// Digit bytes come least significant first; the value is built in base 10^9.
void show_big(const uint8_t* d, uint32_t n, bool negative) {
    constexpr uint32_t base = 1000000000;
    uint32_t limbs[max_big_digits * 8 / 29 + 2];
    size_t used = 0;
    for (uint32_t i = n; i-- > 0;) {
        uint64_t carry = d[i];
        for (size_t k = 0; k < used; k++) {
            uint64_t v = uint64_t(limbs[k]) * 256 + carry;
            limbs[k] = uint32_t(v % base);
            carry = v / base;
        }
        while (carry) {
            limbs[used++] = uint32_t(carry % base);
            carry /= base;
        }
    }
    if (used == 0) {
        out_char('0');
        return;
    }
    if (negative) out_char('-');
    out_num(limbs[used - 1]);
    for (size_t k = used - 1; k-- > 0;) out_dec(limbs[k], 9);
}

// The shortest text that reads back as the same double, laid out as Erlang prints
// floats: digits with a decimal point where that is no longer than the exponent form
// and the value lies within (-2^53, 2^53).
void show_new_float(double d) {
    if (d == 0) {
        out_str(std::signbit(d) ? "-0.0" : "0.0");
        return;
    }
    if (!std::isfinite(d)) {
        out_str(std::isinf(d) ? (d < 0 ? "-inf" : "inf") : (std::signbit(d) ? "-nan" : "nan"));
        return;
    }
    // The shortest digits that read back as d: [-]D[.DDD]e(+|-)XX.
    char t[40];
    char* end = std::to_chars(t, t + sizeof t, d, std::chars_format::scientific).ptr;
    const char* p = t;
    if (*p == '-') out_char(*p++);
    char digits[20];
    size_t len = 0;
    for (; p < end && *p != 'e'; p++)
        if (*p != '.') digits[len++] = *p;
    digits[len] = 0;
    int exp10 = 0;
    if (p < end) p++;                // 'e'
    if (p < end && *p == '+') p++;   // from_chars takes a minus sign only
    std::from_chars(p, end, exp10);
    int place = exp10 + 1;  // the value is 0.DIGITS times ten to the place
    char expl[16];
    size_t expl_len = size_t(std::to_chars(expl, expl + sizeof expl, exp10).ptr - expl);
    int exp_cost = int(expl_len) + 1 + (len == 1 ? 2 : 1);
    const std::string_view dig(digits, len), exps(expl, expl_len);
    auto exp_form = [&] {
        out_char(digits[0]);
        out_char('.');
        if (len == 1)
            out_char('0');
        else
            out_str(dig.substr(1));
        out_char('e');
        out_str(exps);
    };
    auto zeros = [](int n) {
        for (int i = 0; i < n; i++) out_char('0');
    };
    if (std::fabs(d) >= 9007199254740992.0) {
        exp_form();  // beyond 2^53, where not every integer is a float: always the exponent form
    } else if (place == 0) {
        out_str("0.");
        out_str(dig);
    } else if (place < 0) {
        if (2 - place <= exp_cost) {
            out_str("0.");
            zeros(-place);
            out_str(dig);
        } else {
            exp_form();
        }
    } else if (place >= int(len)) {
        if (place - int(len) + 2 <= exp_cost) {
            out_str(dig);
            zeros(place - int(len));
            out_str(".0");
        } else {
            exp_form();
        }
    } else {
        out_str(dig.substr(0, size_t(place)));
        out_char('.');
        out_str(dig.substr(size_t(place)));
    }
}

// A float of the classic text form, as "%f" writes it.
void show_fixed(double d) {
    char t[400];  // the largest double has 309 digits before the point
    if (!std::isfinite(d)) {
        out_str(std::isinf(d) ? (d < 0 ? "-inf" : "inf") : (std::signbit(d) ? "-nan" : "nan"));
        return;
    }
    auto r = std::to_chars(t, t + sizeof t, d, std::chars_format::fixed, 6);
    out_write(t, size_t(r.ptr - t));
}

// "<prefix>module:function/arity"
void show_mfa(std::string_view prefix, const atom_name& module, const atom_name& function, long arity) {
    out_str(prefix);
    put_atom(module);
    out_char(':');
    put_atom(function);
    out_char('/');
    out_num(arity);
}

// "#Fun<module.index.uniq>"
void show_fun(std::string_view module, long idx, long uniq) {
    out_str("#Fun<");
    out_str(module);
    out_char('.');
    out_num(idx);
    out_char('.');
    out_num(uniq);
    out_char('>');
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

// "<prefix>#Pid<node.num.serial.creation>"
void put_pid(std::string_view prefix, const erlang_pid& pid) {
    out_str(prefix);
    out_str("#Pid<");
    out_str(pid.node);
    char* p = out_room(3 * 11 + 1);
    for (uint32_t v : {pid.num, pid.serial, pid.creation}) {
        *p++ = '.';
        p = std::to_chars(p, p + 10, v).ptr;
    }
    *p++ = '>';
    out_done(p);
}

// ---- control message printer -------------------------------------------------------

// The parts of a control tuple after the operation code, in the order they are read.
enum class part : uint8_t {
    end,
    sender,          // pid into from:   "from: #Pid<..>"
    receiver,        // pid into to:     " to: #Pid<..>"
    receiver_first,  // pid into to:     "to: #Pid<..>"
    cookie,          // an atom, not shown
    regname,         // atom:            " to: name"
    regname_tt,      // atom:            " to: name\n   " (the trace token follows)
    token,           // trace token:     "\n  Trace: .."
    token_tt,        // trace token:     "Trace: .."
    reason,          // term:            "\n  reason: <term>"
    reason_tt,       // term:            "\n  <term>"
    message,         // term, when payloads are shown: "\n  <term>"
    mon_from,        // pid into from, or an atom: "from: .."
    mon_to,          // pid into to, or an atom:   " to: .."
    mon_ref,         // reference:       "\n   ref: #Ref<..>"
    // parts of the control messages of current releases
    sender_after,    // pid into from:   " from: #Pid<..>"
    group_leader,    // pid:             " gl: #Pid<..>"
    request,         // reference:       "req: #Ref<..>"
    mfa,             // {M, F, A}:       " mfa: m:f/a"
    options,         // term:            " opts: <term>"
    arguments,       // term, when payloads are shown: "\n  args: <term>"
    flags_first,     // term:            "flags: <term>"
    flags,           // term:            " flags: <term>"
    result,          // pid into from, or a term: " result: .."
    alias,           // term:            " alias: <term>"
    id_first,        // term:            "id: <term>"
    to_term,         // pid into to, or a term: " to: .."
    token_if_there,  // trace token when the tuple has room for one
};

struct op_row {
    long code;
    std::string_view name;
    part parts[7];
    bool extended;  // an operation of the extended decoding only
};

using enum part;
constexpr op_row ops[] = {
    {1, "  LINK ", {sender, receiver}, false},
    {2, "  SEND ", {cookie, receiver_first, message}, false},
    {3, "  EXIT ", {sender, receiver, reason}, false},
    {4, "  UNLINK ", {sender, receiver}, false},
    {5, "  NODE_LINK ", {}, false},
    {6, "  REG_SEND ", {sender, cookie, regname, message}, false},
    {7, "  GROUP_LEADER ", {sender, receiver}, false},
    {8, "  EXIT2 ", {sender, receiver, reason}, false},
    {12, "  SEND_TT ", {cookie, receiver_first, token, message}, false},
    {13, "  EXIT_TT ", {sender, receiver, token, reason_tt}, false},
    {16, "  REG_SEND_TT ", {sender, cookie, regname_tt, token_tt, message}, false},
    {18, "  EXIT2_TT ", {sender, receiver, token, reason_tt}, false},
    {19, "  MONITOR ", {mon_from, mon_to, mon_ref}, false},
    {20, "  DEMONITOR ", {mon_from, mon_to, mon_ref}, false},
    {21, "  MONITOR_EXIT ", {mon_from, mon_to, mon_ref, reason}, false},
    // Control messages of current releases; their exit reasons and spawn arguments
    // follow the control tuple as the message does.
    {22, "  SEND_SENDER ", {sender, receiver, message}, true},
    {23, "  SEND_SENDER_TT ", {sender, receiver, token, message}, true},
    {24, "  PAYLOAD_EXIT ", {sender, receiver, reason}, true},
    {25, "  PAYLOAD_EXIT_TT ", {sender, receiver, token, reason}, true},
    {26, "  PAYLOAD_EXIT2 ", {sender, receiver, reason}, true},
    {27, "  PAYLOAD_EXIT2_TT ", {sender, receiver, token, reason}, true},
    {28, "  PAYLOAD_MONITOR_P_EXIT ", {mon_from, mon_to, mon_ref, reason}, true},
    {29, "  SPAWN_REQUEST ", {request, sender_after, group_leader, mfa, options, arguments}, true},
    {30, "  SPAWN_REQUEST_TT ", {request, sender_after, group_leader, mfa, options, token, arguments}, true},
    {31, "  SPAWN_REPLY ", {request, receiver, flags, result}, true},
    {32, "  SPAWN_REPLY_TT ", {request, receiver, flags, result, token}, true},
    {33, "  ALIAS_SEND ", {sender, alias, message}, true},
    {34, "  ALIAS_SEND_TT ", {sender, alias, token, message}, true},
    {35, "  UNLINK_ID ", {id_first, sender_after, receiver}, true},
    {36, "  UNLINK_ID_ACK ", {id_first, sender_after, receiver}, true},
    {37, "  ALTACT_SIG_SEND ", {flags_first, sender_after, to_term, token_if_there, message}, true},
};

// Row number + 1 for each operation code, 0 for a code without a row.
constexpr auto op_index = [] {
    std::array<uint8_t, 64> ix{};
    for (size_t i = 0; i < std::size(ops); i++) ix[size_t(ops[i].code)] = uint8_t(i + 1);
    return ix;
}();

const op_row* op_of(long code) {
    if (code < 0 || code >= long(op_index.size())) return nullptr;
    uint8_t i = op_index[size_t(code)];
    if (!i) return nullptr;
    const op_row& row = ops[i - 1];
    return !row.extended || conf->show_extended ? &row : nullptr;
}

// What one message holds while it is read.
struct message_t {
    const char* buf;
    int buflen;
    int* index;
    erlang_pid to, from;
    erlang_ref ref;
    erlang_trace token;
    std::string_view name;
    atom_name atom;
    int arity;
    // The node names the parties give, kept for the end of the message while their
    // nodes have none yet: the text a party points to may be an atom cache entry that
    // a later atom of the same message replaces.
    char to_name[256];
    char from_name[256];
};

void keep_name(char* dst, const erlang_pid& p, const node_t* node) {
    if (!node || node->nname[0]) return;
    memcpy(dst, p.node.data(), p.node.size());
    dst[p.node.size()] = 0;
}

bool read_from(message_t& m) {
    if (decode_pid(m.buf, m.buflen, m.index, &m.from, scope)) return false;
    keep_name(m.from_name, m.from, stream ? stream->snode : nullptr);
    return true;
}

bool read_to(message_t& m) {
    if (decode_pid(m.buf, m.buflen, m.index, &m.to, scope)) return false;
    keep_name(m.to_name, m.to, stream ? stream->dnode : nullptr);
    return true;
}

// A label and an atom as the report shows atoms.
void labelled_atom(std::string_view label, const message_t& m) {
    out_str(label);
    if (conf->show_extended)
        put_atom(m.atom);
    else
        out_str(m.name);
}

// Reads an atom into the message: its bare text, and what extended decoding prints.
int read_atom_part(message_t& m) {
    int ix = *m.index;
    if (conf->show_extended && decode_atom_name(m.buf, m.buflen, &ix, &m.atom, scope)) return -1;
    return decode_atom_text(m.buf, m.buflen, m.index, &m.name, scope);
}

// A term printed after a label; false when it cannot be printed whole.
bool labelled_term(const message_t& m, const char* label) {
    out_str(label);
    return show_term(m.buf, m.buflen, m.index) == 0;
}

// Reads and prints one part; false when a required part cannot be read.
bool show_part(message_t& m, part what) {
    const char* b = m.buf;
    int n = m.buflen;
    int* ix = m.index;
    switch (what) {
    case sender:
        if (!read_from(m)) return false;
        put_pid("from: ", m.from);
        return true;
    case receiver:
    case receiver_first:
        if (!read_to(m)) return false;
        put_pid(what == receiver ? " to: " : "to: ", m.to);
        return true;
    case cookie: return decode_atom(b, n, ix, nullptr, scope) == 0;
    case regname:
    case regname_tt:
        if (read_atom_part(m)) return false;
        labelled_atom(" to: ", m);
        if (what == regname_tt) out_str("\n   ");
        return true;
    case token:
    case token_tt:
        if (decode_trace(b, n, ix, &m.token, scope)) return false;
        if (what == token) out_str("\n  ");
        show_trace(&m.token);
        return true;
    case reason:
    case reason_tt:
        out_str(what == reason ? "\n  reason: " : "\n  ");
        show_term(b, n, ix);
        return true;
    case message:
        if (conf->show_payload) {
            out_str("\n  ");
            show_term(b, n, ix);
        }
        return true;
    case mon_from:
        if (read_from(m))
            put_pid("from: ", m.from);
        else if (read_atom_part(m) == 0)
            labelled_atom("from: ", m);
        else
            return false;
        return true;
    case mon_to:
        if (read_to(m))
            put_pid(" to: ", m.to);
        else if (read_atom_part(m) == 0)
            labelled_atom(" to: ", m);
        else
            return false;
        return true;
    case mon_ref:
        if (decode_ref(b, n, ix, &m.ref, scope)) return false;
        out_str("\n  ");
        out_str(" ref: ");
        show_ref(&m.ref);
        return true;
    case sender_after:
        if (!read_from(m)) return false;
        put_pid(" from: ", m.from);
        return true;
    case group_leader: {
        erlang_pid gl;
        if (decode_pid(b, n, ix, &gl, scope)) return false;
        put_pid(" gl: ", gl);
        return true;
    }
    case request:
        if (decode_ref(b, n, ix, &m.ref, scope)) return false;
        out_str("req: ");
        show_ref(&m.ref);
        return true;
    case mfa: {
        int j = *ix, arity;
        atom_name mod, fun;
        long a;
        if (decode_tuple_header(b, n, &j, &arity) || arity != 3 || decode_atom_name(b, n, &j, &mod, scope) ||
            decode_atom_name(b, n, &j, &fun, scope) || decode_long(b, n, &j, &a))
            return false;
        show_mfa(" mfa: ", mod, fun, a);
        *ix = j;
        return true;
    }
    case options: return labelled_term(m, " opts: ");
    case arguments:
        if (conf->show_payload) labelled_term(m, "\n  args: ");
        return true;
    case flags_first: return labelled_term(m, "flags: ");
    case flags: return labelled_term(m, " flags: ");
    case result:
        if (read_from(m)) {
            put_pid(" result: ", m.from);
            return true;
        }
        return labelled_term(m, " result: ");
    case alias: return labelled_term(m, " alias: ");
    case id_first: return labelled_term(m, "id: ");
    case to_term:
        if (read_to(m)) {
            put_pid(" to: ", m.to);
            return true;
        }
        return labelled_term(m, " to: ");
    case token_if_there: return m.arity < 5 || show_part(m, token);
    case end: return true;
    }
    return true;
}

}  // namespace

int show_term(const char* buf, int buflen, int* index) { return term(buf, buflen, index, 0); }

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

void show_trace(const erlang_trace* t) {
    if (t->label_buf) {
        // A label of any term, read where it stands in the message.
        out_str("Trace: label: ");
        int ix = t->label_pos;
        show_term(t->label_buf, t->label_end, &ix);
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

int show_message(pinfo_t*, const char* buf, int buflen, int* index) {
    message_t m;
    m.to_name[0] = 0;
    m.from_name[0] = 0;
    *index = 0;
    uint8_t first;
    if (!reader(buf, buflen > 0 ? size_t(buflen) : 0).peek(0, first)) return -1;
    // With extended decoding the header is read whole; its atom cache references name
    // the atoms of the message while it is shown.
    dist_refs_t refs;
    msg_scope_t here{stream, nullptr, conf->show_extended != 0};
    struct scope_guard {
        explicit scope_guard(const msg_scope_t* s) { scope = s; }
        ~scope_guard() { scope = nullptr; }
    } guard(&here);
    if (first == dist_header && conf->show_extended) {
        int off = 0;
        if (read_dist_header(buf, buflen, &off, &refs)) return -1;
        here.refs = &refs;
        buf += off;
        buflen -= off;
    } else if (first == dist_header) {
        int off = find_control(buf, buflen);
        if (off < 0) return -1;
        // From here on positions count from the control tuple.
        buf += off;
        buflen = buflen > off ? buflen - off : 0;
    } else if (decode_version(buf, buflen, index, nullptr)) {
        return -1;
    }
    m.buf = buf;
    m.buflen = buflen;
    m.index = index;

    int arity;
    long tag;
    if (decode_tuple_header(buf, buflen, index, &arity) || decode_long(buf, buflen, index, &tag)) return -1;
    m.arity = arity;
    const op_row* op = op_of(tag);
    if (!op) {
        if (tag > 21) hint_extended();
        out_str("  UNKNOWN (tag=");
        out_num(tag);
        out_char(')');
        return 0;
    }
    out_str(op->name);
    for (part p : op->parts) {
        if (p == end) break;
        if (!show_part(m, p)) return -1;
    }
    out_char('\n');
    if (stream) {
        if (m.to_name[0]) set_nodename(stream->dnode, m.to_name, 0);
        if (m.from_name[0]) set_nodename(stream->snode, m.from_name, 0);
    }
    return 0;
}
