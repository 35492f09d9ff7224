// JSON Lines on the output sink (src/output.h): one object per line, written straight
// into the sink's buffer, no tree and no allocation.
//
// API (stable; the statistics use it too):
//   json_begin() / json_end()          an object; json_end() of the outermost one ends
//                                      the line with "\n"
//   json_begin_array() / json_end_array()
//   json_key(k)                        the key of the next value in the current object
//   json_str(s)                        a string value from any bytes (see json_escape)
//   json_str_latin1(s)                 a string value from Latin-1 text
//   json_num(v)                        an integer value (any integral type)
//   json_bool(b), json_null()
//   json_time(tv)                      an RFC 3339 UTC time with microseconds, as a string
//   json_raw(s)                        a value already in JSON (s is not checked)
//   json_field(k, v)                   json_key(k) and then the value v: a string_view,
//                                      a C string, an integer or a bool
// Commas are placed by the writer: every value (and key) written inside a container
// after its first element is preceded by one. Containers nest at most json_max_depth
// deep; deeper ones are written as null (the writer never overflows its state).
//   json_escape(p, n), json_escape_latin1(p, n)
//                                      the escaped text of a string, without the quotes
// Nothing here needs the sink to be flushed; out_flush() stays the caller's business.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <sys/time.h>

#include "output.h"

inline constexpr int json_max_depth = 16;

// Writes the bytes as the inside of a JSON string that is valid UTF-8 whatever they
// are: well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF)
// is passed through; every other byte is taken as a Latin-1 character and written
// as that character's UTF-8 form (0xe9 becomes "é"). '"' and '\' are escaped, the
// control characters below 0x20 are written as \b \t \n \f \r or \u00XX.
void json_escape(const uint8_t* p, size_t n);
// The same for text known to be Latin-1 (atoms of the Latin-1 forms): every byte is
// one character, 0x80..0xff become their two-byte UTF-8 forms.
void json_escape_latin1(const uint8_t* p, size_t n);

void json_begin();
void json_end();
void json_begin_array();
void json_end_array();
void json_key(std::string_view k);
void json_str(std::string_view s);
void json_str_latin1(std::string_view s);
void json_bool(bool b);
void json_null();
void json_raw(std::string_view s);
void json_time(const struct timeval& tv);

// Writes the separator the next value needs: a comma after an earlier element of the
// current container, nothing right after a key. False (nothing written) when the value
// is to be dropped, inside a container too deep. Used by the value writers.
[[nodiscard]] bool json_sep();

template <std::integral T>
inline void json_num(T v) {
    if (!json_sep()) return;
    if constexpr (std::same_as<T, bool>)
        out_str(v ? "true" : "false");
    else
        out_num(v);
}

inline void json_field(std::string_view k, std::string_view v) {
    json_key(k);
    json_str(v);
}
inline void json_field(std::string_view k, const char* v) {
    json_key(k);
    json_str(v ? std::string_view(v) : std::string_view());
}
inline void json_field(std::string_view k, bool v) {
    json_key(k);
    json_bool(v);
}
template <std::integral T>
inline void json_field(std::string_view k, T v) {
    json_key(k);
    json_num(v);
}
// Drops whatever the writer remembers of open containers: the next json_begin() starts
// a fresh line. For a writer that stopped half-way (tests, an abandoned item).
void json_reset();
