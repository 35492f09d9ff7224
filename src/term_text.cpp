// The text forms of leaves, as the report writes them: strings, atoms, binaries, big
// integers, floats, funs and pids. Pure functions of their values, writing to the
// current output sink (output.h).
#include "term_text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "output.h"

namespace {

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

}  // namespace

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

// ---- text as Erlang writes it (extended decoding) ----

namespace {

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

// Printable ASCII other than " and \, which stands for itself between double quotes.
constexpr auto plain_in_string = [] {
    std::array<bool, 256> t{};
    for (int c = 32; c <= 126; c++) t[size_t(c)] = c != '"' && c != '\\';
    return t;
}();
size_t plain_run(const uint8_t* s, size_t n) {
    size_t i = 0;
    while (i < n && plain_in_string[s[i]]) i++;
    return i;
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

// For each first letter, a bit per length (up to 7) of the reserved words that begin
// with it: most atoms differ from every word in length or first letter, and cost one
// look here.
constexpr auto reserved_lengths = [] {
    std::array<uint8_t, 256> t{};
    for (std::string_view w : reserved_words) t[uint8_t(w[0])] |= uint8_t(1u << w.size());
    return t;
}();

bool reserved(std::string_view text) {
    if (text.empty() || text.size() > 7 || !(reserved_lengths[uint8_t(text[0])] >> text.size() & 1)) return false;
    for (std::string_view w : reserved_words)
        if (w == text) return true;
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

}  // namespace

bool plain_atom(std::string_view text) {
    auto* s = reinterpret_cast<const uint8_t*>(text.data());
    size_t n = text.size();
    size_t i = n > 0 && (ascii_bare[s[0]] & bare_first) ? 1 : n + 1;
    while (i < n && (ascii_bare[s[i]] & bare_char)) i++;
    return i == n && !reserved(text);
}

// An atom as Erlang writes it: bare, or in single quotes with escapes.
void put_atom(const atom_name& a) {
    auto* s = reinterpret_cast<const uint8_t*>(a.text.data());
    size_t n = a.text.size();
    // Most atoms are ASCII letters, digits, _ and @ after a lower-case letter.
    if (!a.known || plain_atom(a.text)) {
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

// A string of bytes (STRING_EXT) with extended decoding: in double quotes when every
// byte is a printable Latin-1 character, else as a list of numbers.
void show_text_string(const uint8_t* s, int n) {
    const size_t plain = n > 0 ? plain_run(s, size_t(n)) : 0;
    if (n > 0 && plain == size_t(n)) {
        out_char('"');
        out_write(s, size_t(n));
        out_char('"');
        return;
    }
    bool text = true;  // plain characters are printable ones
    for (int i = int(plain); i < n && text; i++) text = printable_latin1(s[i]);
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
    const uint32_t plain = uint32_t(plain_run(b, n));
    if (n > 0 && plain == n) {  // the most common binary: plain text
        out_str("<<\"");
        out_write(b, shown);
        out_str(n > shown ? "\"...>>" : "\">>");
        return;
    }
    bool utf8 = n > 0, wide = false, latin1 = n > 0;
    uint32_t c;
    // Printable ASCII, the bulk of most binaries, is printable UTF-8 of one byte (the
    // plain run is some of it).
    uint32_t ascii = plain;
    while (ascii < n && b[ascii] >= 32 && b[ascii] <= 126) ascii++;
    for (uint32_t i = ascii; i < n && utf8;) {
        size_t k = utf8_char(b + i, n - i, c);
        utf8 = k && printable_char(c);
        wide |= k > 1;
        i += uint32_t(k);
    }
    for (uint32_t i = plain; i < n && latin1 && !utf8; i++) latin1 = printable_latin1(b[i]);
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

shortest_t shortest_digits(double d) {
    shortest_t r{};
    const double a = std::fabs(d);
    // A decimal of k places that reads back as a is found from a * 10^k: while that stays
    // below 2^50, the rounding of the product (at most 1/8) and the distance to a decimal
    // that reads back (at most 1/8) leave one integer that can be it, the nearest, and
    // the division, rounded as reading does, says whether it is. The first k that finds
    // one gives the fewest digits.
    static constexpr double pow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13,
                                       1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    constexpr double limit = 1125899906842624.0;  // 2^50
    for (int k = 0; k < int(std::size(pow10)) && a != 0; k++) {
        const double m = a * pow10[k];
        if (!(m < limit)) break;
        const double n = std::nearbyint(m);
        if (std::fabs(m - n) > 0.125 || n / pow10[k] != a) continue;
        char* end = std::to_chars(r.digits, r.digits + sizeof r.digits, uint64_t(n)).ptr;
        const int whole = int(end - r.digits);  // digits of n: a = 0.DIGITS * 10^(whole - k)
        while (end > r.digits + 1 && end[-1] == '0') end--;
        r.len = uint8_t(end - r.digits);
        r.exp10 = whole - 1 - k;
        return r;
    }
    // Any other double: the shortest digits of the standard conversion, [-]D[.DDD]e(+|-)XX.
    char t[40];
    const char* end = std::to_chars(t, t + sizeof t, a, std::chars_format::scientific).ptr;
    const char* p = t;
    for (; p < end && *p != 'e'; p++)
        if (*p != '.') r.digits[r.len++] = *p;
    if (p < end) p++;               // 'e'
    if (p < end && *p == '+') p++;  // from_chars takes a minus sign only
    std::from_chars(p, end, r.exp10);
    return r;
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
    if (d < 0) out_char('-');
    const shortest_t s = shortest_digits(d);
    const char* digits = s.digits;
    const size_t len = s.len;
    const int exp10 = s.exp10;
    int place = exp10 + 1;  // the value is 0.DIGITS times ten to the place
    const int mag = exp10 < 0 ? -exp10 : exp10;  // at most 324
    const int expl_len = (exp10 < 0) + (mag >= 100 ? 3 : mag >= 10 ? 2 : 1);
    int exp_cost = expl_len + 1 + (len == 1 ? 2 : 1);
    const std::string_view dig(digits, len);
    auto exp_form = [&] {
        out_char(digits[0]);
        out_char('.');
        if (len == 1)
            out_char('0');
        else
            out_str(dig.substr(1));
        out_char('e');
        out_num(exp10);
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

namespace {

// The text of pids shown lately, one per hash of the pid: a connection's messages
// name the same few processes again and again. Pids of long node names are written
// each time.
struct pid_text {
    uint32_t num, serial, creation;
    uint8_t node_len;
    uint8_t len = 0;  // 0: empty
    char text[5 + 64 + 3 * 11 + 1];
};
constexpr size_t max_memo_node = 64;
pid_text shown_pids[64];

}  // namespace

// "<prefix>#Pid<node.num.serial.creation>"
void put_pid(std::string_view prefix, const erlang_pid& pid) {
    out_str(prefix);
    const size_t nl = pid.node.size();
    pid_text& m = shown_pids[(pid.num * 0x9e3779b1u ^ pid.serial ^ pid.creation * 0x85ebca6bu) >> 26];
    if (m.len && m.num == pid.num && m.serial == pid.serial && m.creation == pid.creation && m.node_len == nl &&
        same_bytes(m.text + 5, pid.node.data(), nl)) {
        out_write(m.text, m.len);
        return;
    }
    char* start = out_room(5 + 255 + 3 * 11 + 1);
    char* p = start;
    memcpy(p, "#Pid<", 5);
    memcpy(p + 5, pid.node.data(), nl);
    p += 5 + nl;
    for (uint32_t v : {pid.num, pid.serial, pid.creation}) {
        *p++ = '.';
        p = std::to_chars(p, p + 10, v).ptr;
    }
    *p++ = '>';
    out_done(p);
    if (nl <= max_memo_node) {
        m.num = pid.num, m.serial = pid.serial, m.creation = pid.creation;
        m.node_len = uint8_t(nl);
        m.len = uint8_t(p - start);
        memcpy(m.text, start, m.len);
    }
}
