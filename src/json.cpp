// JSON writing on the output sink: the string escaper, the separators and the times.
#include "json.h"

#include <array>
#include <charconv>
#include <cstring>

namespace {

struct json_state_t {
    int depth = 0;                     // open containers that are written
    int overflow = 0;                  // open containers past json_max_depth (dropped)
    bool after_key = false;            // the next value belongs to the key just written
    bool has_elem[json_max_depth + 1];  // the container at each depth has an element
};
json_state_t js;

// What a byte below 0x80 needs inside a JSON string: 0 nothing, else the letter of its
// short escape, or 'u' for \u00XX.
constexpr auto ascii_escape = [] {
    std::array<char, 128> t{};
    for (int c = 0; c < 0x20; c++) t[size_t(c)] = 'u';
    t['\b'] = 'b';
    t['\t'] = 't';
    t['\n'] = 'n';
    t['\f'] = 'f';
    t['\r'] = 'r';
    t['"'] = '"';
    t['\\'] = '\\';
    return t;
}();

void put_ascii_escape(uint8_t b) {
    char e = ascii_escape[b];
    char* p = out_room(6);
    p[0] = '\\';
    if (e != 'u') {
        p[1] = e;
        out_done(p + 2);
        return;
    }
    static constexpr char digits[] = "0123456789abcdef";
    p[1] = 'u';
    p[2] = '0';
    p[3] = '0';
    p[4] = digits[b >> 4];
    p[5] = digits[b & 15];
    out_done(p + 6);
}

void put_latin1(uint8_t b) {
    char* p = out_room(2);
    p[0] = char(0xc0 | (b >> 6));
    p[1] = char(0x80 | (b & 0x3f));
    out_done(p + 2);
}

// The length of the well-formed UTF-8 sequence at s (2 to 4 bytes), or 0.
size_t utf8_seq(const uint8_t* s, size_t n) {
    uint8_t b = s[0];
    size_t len;
    uint32_t c, min;
    if (b >= 0xc2 && b <= 0xdf) {
        len = 2, min = 0x80, c = b & 0x1fu;
    } else if (b >= 0xe0 && b <= 0xef) {
        len = 3, min = 0x800, c = b & 0x0fu;
    } else if (b >= 0xf0 && b <= 0xf4) {
        len = 4, min = 0x10000, c = b & 0x07u;
    } else {
        return 0;
    }
    if (len > n) return 0;
    for (size_t i = 1; i < len; i++) {
        if ((s[i] & 0xc0) != 0x80) return 0;
        c = (c << 6) | (s[i] & 0x3fu);
    }
    if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return 0;
    return len;
}

// The bytes that stand for themselves inside a JSON string whatever follows them.
constexpr auto plain_bytes = [] {
    std::array<bool, 256> t{};
    for (int b = 0; b < 0x80; b++) t[size_t(b)] = ascii_escape[size_t(b)] == 0;
    return t;
}();
bool plain(uint8_t b) { return plain_bytes[b]; }

// Whether the eight bytes at p are all plain: no byte below 0x20 or from 0x80 on, no
// '"' and no '\'. Eight at a time, as most text is.
bool plain8(const uint8_t* p) {
    constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    uint64_t w;
    memcpy(&w, p, 8);
    auto has_zero = [](uint64_t x) { return (x - ones) & ~x & highs; };
    uint64_t below_space = (w - ones * 0x20) & ~w & highs;
    return ((w & highs) | below_space | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\'))) == 0;
}

void escape(const uint8_t* p, size_t n, bool latin1) {
    size_t i = 0;
    while (i < n) {
        size_t run = i;
        while (run + 8 <= n && plain8(p + run)) run += 8;
        while (run < n && plain(p[run])) run++;
        if (run > i) out_write(p + i, run - i);
        i = run;
        if (i == n) break;
        uint8_t b = p[i];
        if (b < 0x80) {
            put_ascii_escape(b);
            i++;
        } else if (size_t k = latin1 ? 0 : utf8_seq(p + i, n - i)) {
            out_write(p + i, k);
            i += k;
        } else {
            put_latin1(b);
            i++;
        }
    }
}

// Whether the value or container about to be written is dropped (too deep).
bool dropped() { return js.overflow > 0; }

void open(char ch) {
    if (dropped() || js.depth == json_max_depth) {
        if (!dropped()) json_null();
        js.overflow++;
        return;
    }
    if (!json_sep()) return;
    out_char(ch);
    js.has_elem[++js.depth] = false;
}

void close(char ch) {
    if (dropped()) {
        js.overflow--;
        return;
    }
    if (js.depth == 0) return;  // nothing open: nothing to close
    js.depth--;
    js.after_key = false;
    out_char(ch);
    if (js.depth == 0) out_char('\n');
}

}  // namespace

void json_escape(const uint8_t* p, size_t n) { escape(p, n, false); }
void json_escape_latin1(const uint8_t* p, size_t n) { escape(p, n, true); }

bool json_sep() {
    if (dropped()) return false;
    if (js.after_key) {
        js.after_key = false;
        return true;
    }
    if (js.depth > 0) {
        if (js.has_elem[js.depth]) out_char(',');
        js.has_elem[js.depth] = true;
    }
    return true;
}

void json_begin() { open('{'); }
void json_end() { close('}'); }
void json_begin_array() { open('['); }
void json_end_array() { close(']'); }

void json_reset() { js = json_state_t{}; }

void json_key(std::string_view k) {
    if (!json_sep()) return;
    out_char('"');
    escape(reinterpret_cast<const uint8_t*>(k.data()), k.size(), false);
    out_str("\":");
    js.after_key = true;
}

void json_str(std::string_view s) {
    if (!json_sep()) return;
    out_char('"');
    escape(reinterpret_cast<const uint8_t*>(s.data()), s.size(), false);
    out_char('"');
}

void json_str_latin1(std::string_view s) {
    if (!json_sep()) return;
    out_char('"');
    escape(reinterpret_cast<const uint8_t*>(s.data()), s.size(), true);
    out_char('"');
}

void json_bool(bool b) { json_raw(b ? "true" : "false"); }
void json_null() { json_raw("null"); }

void json_raw(std::string_view s) {
    if (!json_sep()) return;
    out_str(s);
}

// The civil date of a day count from 1970-01-01 (proleptic Gregorian calendar).
static void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    auto doe = unsigned(z - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = int64_t(yoe) + era * 400 + (m <= 2);
}

void json_time(const struct timeval& tv) {
    if (dropped()) return;
    // A capture file may hold any microsecond count: carry whole seconds over.
    int64_t sec = int64_t(tv.tv_sec), usec = int64_t(tv.tv_usec);
    int64_t carry = usec / 1000000 - (usec % 1000000 < 0 ? 1 : 0);
    usec -= carry * 1000000;
    if (__builtin_add_overflow(sec, carry, &sec)) {
        sec = int64_t(tv.tv_sec);
        usec = carry < 0 ? 0 : 999999;
    }
    // Items come many to a second: the text up to the second is made once per second.
    static int64_t cached_sec = 0;
    static char cached[40];
    static size_t cached_len = 0;
    if (cached_len == 0 || sec != cached_sec) {
        int64_t days = sec / 86400, s = sec % 86400;
        if (s < 0) {
            s += 86400;
            days--;
        }
        int64_t year;
        unsigned month, day;
        civil_from_days(days, year, month, day);
        char* p = cached;
        *p++ = '"';
        if (year >= 0 && year <= 9999) {
            for (int i = 4; i-- > 0; year /= 10) p[i] = char('0' + year % 10);
            p += 4;
        } else {
            // RFC 3339 has four digits only; a year outside them (a forged time stamp)
            // is written in ISO 8601's expanded form rather than wrapped.
            *p++ = year < 0 ? '-' : '+';
            p = std::to_chars(p, cached + sizeof cached, year < 0 ? uint64_t(-year) : uint64_t(year)).ptr;
        }
        p[0] = '-';
        put_two(p + 1, month);
        p[3] = '-';
        put_two(p + 4, day);
        p[6] = 'T';
        put_two(p + 7, unsigned(s / 3600));
        p[9] = ':';
        put_two(p + 10, unsigned(s % 3600 / 60));
        p[12] = ':';
        put_two(p + 13, unsigned(s % 60));
        cached_len = size_t(p + 15 - cached);
        cached_sec = sec;
    }
    if (!json_sep()) return;
    char* p = out_room(cached_len + 9);
    memcpy(p, cached, cached_len);
    p += cached_len;
    p[0] = '.';
    auto u = unsigned(usec);
    for (int i = 6; i-- > 0; u /= 10) p[1 + i] = char('0' + u % 10);
    p[7] = 'Z';
    p[8] = '"';
    out_done(p + 9);
}
