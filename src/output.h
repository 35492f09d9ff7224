// The report's one output sink. Everything distpeek prints on standard output goes
// into one buffer that is written with write(2) when it is full, when the program
// ends, and, in a live capture watched through a terminal or a pipe, after each
// packet. Numbers, hex fields and padded fields are formatted straight into it.
//
// Printers always write to the one sink; to print into a string instead (a term inside a
// JSON field), a sink_capture diverts what is written while it lives, at no cost per write.
#pragma once

#include <array>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "bytes.h"

struct sink_t {
    int fd = 1;
    bool watched = false;  // a terminal or a pipe: a person or a program reads as it comes
    size_t len = 0;
    // While a capture is on: the string that takes buf[mark, len); the bytes before mark
    // are the report's and go to fd.
    std::string* into = nullptr;
    size_t mark = 0;
    char buf[64 * 1024];
};

extern sink_t sink;

// While it lives, what is written to the sink is appended to `to` instead of the report;
// what the report holds so far stays in place and in order. Captures nest. A string
// takes at most max_captured bytes; what comes after is dropped, so that the text of a
// huge term stays bounded in memory.
inline constexpr size_t max_captured = 16 * 1024 * 1024;
class sink_capture {
public:
    explicit sink_capture(std::string& to);
    ~sink_capture();
    sink_capture(const sink_capture&) = delete;
    sink_capture& operator=(const sink_capture&) = delete;

private:
    std::string* outer_into;
    size_t outer_mark;
};

// What the current capture has taken so far: its string and its part of the buffer.
inline size_t sink_written() { return sink.into ? sink.into->size() + (sink.len - sink.mark) : sink.len; }

// The decimal text of every byte value.
struct byte_text {
    char text[3];
    uint8_t len;
};
inline constexpr auto byte_texts = [] {
    std::array<byte_text, 256> t{};
    for (int v = 0; v < 256; v++) {
        int n = v >= 100 ? 3 : v >= 10 ? 2 : 1;
        for (int i = n, x = v; i-- > 0; x /= 10) t[size_t(v)].text[i] = char('0' + x % 10);
        t[size_t(v)].len = uint8_t(n);
    }
    return t;
}();

// Points the sink at fd (emptied, nothing written) and finds out whether it is watched.
void out_open(int fd);
// Writes what the buffer holds. A reader of a pipe that went away ends the program at
// once and quietly, by SIGPIPE; any other write error ends it with
// "distpeek: write error: <reason>" on standard error and status 1.
void out_flush();
// Writes a run of bytes larger than the room left.
void out_write_long(const char* p, size_t n);

// Room for n bytes (n at most the buffer's size) at the end of the buffer; out_done
// takes what was written there.
[[gnu::always_inline]] inline char* out_room(size_t n) {
    if (sizeof sink.buf - sink.len < n) out_flush();
    return sink.buf + sink.len;
}
inline void out_done(char* end) { sink.len = size_t(end - sink.buf); }

[[gnu::always_inline]] inline void out_write(const void* p, size_t n) {
    if (n <= sizeof sink.buf - sink.len) {
        copy_bytes(sink.buf + sink.len, static_cast<const char*>(p), n);
        sink.len += n;
    } else {
        out_write_long(static_cast<const char*>(p), n);
    }
}
[[gnu::always_inline]] inline void out_str(std::string_view s) { out_write(s.data(), s.size()); }
[[gnu::always_inline]] inline void out_char(char ch) {
    if (sink.len == sizeof sink.buf) out_flush();
    sink.buf[sink.len++] = ch;
}

// Decimal, as printf's %d, %u, %ld and %llu write it.
template <std::integral T>
inline void out_num(T v) {
    char* p = out_room(24);
    out_done(std::to_chars(p, p + 24, v).ptr);
}

// The two digits of v < 100, "00" to "99", at p.
inline void put_two(char* p, unsigned v) {
    static constexpr auto pairs = [] {
        std::array<char, 200> t{};
        for (int i = 0; i < 100; i++) t[size_t(2 * i)] = char('0' + i / 10), t[size_t(2 * i + 1)] = char('0' + i % 10);
        return t;
    }();
    memcpy(p, &pairs[2 * v], 2);
}

// Decimal of at least `width` digits, zeros in front (%02d, %06lu, %09u).
inline void out_dec(uint64_t v, int width) {
    char* p = out_room(24);
    char* end = std::to_chars(p, p + 24, v).ptr;
    int n = int(end - p);
    if (n < width) {
        memmove(p + (width - n), p, size_t(n));
        memset(p, '0', size_t(width - n));
        end = p + width;
    }
    out_done(end);
}

// Lower-case hex of exactly `width` digits (%08x, %016llx), or of as many as the value
// needs when width is 0 (%lx).
inline void out_hex(uint64_t v, int width = 0) {
    static constexpr char digits[] = "0123456789abcdef";
    if (width == 0) {
        width = 1;
        for (uint64_t t = v >> 4; t; t >>= 4) width++;
    }
    char* p = out_room(16);
    for (int i = width; i-- > 0; v >>= 4) p[i] = digits[v & 15];
    out_done(p + width);
}
