// The text forms of leaves: strings, atoms, binaries, big integers, floats, funs and
// pids, as the report writes them. They read nothing from the wire: each is handed the
// value or the bytes a decoder found, and writes to the current output sink (output.h),
// so each can be tested alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "decode.h"
#include "output.h"

// A byte value in decimal after `sep` (a separator of at most two characters, or none).
inline void put_byte(std::string_view sep, uint8_t v) {
    const byte_text& t = byte_texts[v];
    char* p = out_room(5);
    // (Byte by byte: a copy of a length not known here would be a call.)
    if (sep.size() > 0) p[0] = sep[0];
    if (sep.size() > 1) p[1] = sep[1];
    memcpy(p + sep.size(), t.text, 3);
    out_done(p + sep.size() + t.len);
}

// A string of bytes (STRING_EXT) in the classic form: "text" when every byte prints,
// else a list of numbers.
void show_string(const uint8_t* s, int n);
// An atom as Erlang writes it: bare, or in single quotes with escapes.
void put_atom(const atom_name& a);
// Whether the atom of this text is written as its own bytes, without quotes: ASCII
// letters, digits, _ and @ after a lower-case letter, and no reserved word.
bool plain_atom(std::string_view text);
// A string of bytes (STRING_EXT) with extended decoding: in double quotes when every
// byte is a printable Latin-1 character, else as a list of numbers.
void show_text_string(const uint8_t* s, int n);
// A binary's bytes as Erlang's ~tp writes them (at most the first 64, then "...").
void show_bytes(const uint8_t* b, uint32_t n);
// A bit binary: the whole bytes as numbers, the last one as value:bits. False when
// bits is not 1 to 8 or there are no bytes.
bool show_bit_bytes(const uint8_t* b, uint32_t n, unsigned bits);
// Big integers up to this many digit bytes print in exact decimal.
constexpr uint32_t max_big_digits = 1024;
// An integer from its digit bytes, least significant first, in exact decimal.
void show_big(const uint8_t* d, uint32_t n, bool negative);
// The shortest text that reads back as the same double, as Erlang prints floats.
void show_new_float(double d);
// The fewest decimal digits that read back as |d| (d finite, not zero), the digits that
// the standard shortest conversion gives: |d| = D.DDD * 10^exp10.
struct shortest_t {
    char digits[24];
    uint8_t len;
    int exp10;
};
shortest_t shortest_digits(double d);
// A float of the classic text form, as "%f" writes it.
void show_fixed(double d);
// "<prefix>module:function/arity"
void show_mfa(std::string_view prefix, const atom_name& module, const atom_name& function, long arity);
// "#Fun<module.index.uniq>"
void show_fun(std::string_view module, long idx, long uniq);
// "<prefix>#Pid<node.num.serial.creation>"
void put_pid(std::string_view prefix, const erlang_pid& pid);
