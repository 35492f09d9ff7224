// Readers for the external term format, and the scanner that measures a term's extent.
//
// Every decoder reads one term at buf[*index] and never touches a byte at or past
// buf[buflen]: a term that would run past the end fails like a malformed one. On
// success it returns 0, delivers the value and moves *index past the term; on failure
// it returns -1 and leaves *index where it was. A null output pointer validates and
// skips the term (decode_trace excepted: its output is required).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "disthdr.h"

// Identifiers name their node by the text where it was read (the message, or an atom
// cache of the stream), valid while the message is shown: at most 255 bytes, up to the
// first zero byte.
struct erlang_pid {
    std::string_view node;
    uint32_t num;
    uint32_t serial;
    uint32_t creation;
};

struct erlang_port {
    std::string_view node;
    uint64_t id;
    uint32_t creation;
};

struct erlang_ref {
    std::string_view node;
    int len;          // identifier words held in n
    uint32_t n[5];
    uint32_t creation;
};

struct erlang_trace {
    long serial;
    long prev;
    erlang_pid from;
    long label;
    long flags;
    // With extended decoding the label may be any term: where it stands, to be printed
    // with the term printer (label_buf null: the integer label).
    const char* label_buf;
    int label_pos;
    int label_end;
};

// Nesting depth at which the scanner (and the term printer) give up.
constexpr int max_term_depth = 1000;

// Tags of the external term format known to the classic decoding.
enum term_tag : int {
    TAG_CACHED_ATOM = 67,     // 'C'
    TAG_ATOM_CACHE_NEW = 78,  // 'N'
    TAG_ATOM_CACHE_REF = 82,  // 'R'
    TAG_SMALL_INT = 97,       // 'a'
    TAG_INT = 98,             // 'b'
    TAG_FLOAT = 99,           // 'c'
    TAG_ATOM = 100,           // 'd'
    TAG_REF = 101,            // 'e'
    TAG_PORT = 102,           // 'f'
    TAG_PID = 103,            // 'g'
    TAG_SMALL_TUPLE = 104,    // 'h'
    TAG_LARGE_TUPLE = 105,    // 'i'
    TAG_NIL = 106,            // 'j'
    TAG_STRING = 107,         // 'k'
    TAG_LIST = 108,           // 'l'
    TAG_BINARY = 109,         // 'm'
    TAG_SMALL_BIG = 110,      // 'n'
    TAG_LARGE_BIG = 111,      // 'o'
    TAG_NEW_REF = 114,        // 'r'
    TAG_FUN = 117,            // 'u'
    TAG_VERSION = 131,
};

// Tags that only the extended decoding knows.
enum ext_tag : int {
    TAG_RECORD = 67,           // 'C' after a distribution header: a native record
    TAG_NEW_FLOAT = 70,        // 'F'
    TAG_BIT_BINARY = 77,       // 'M'
    TAG_COMPRESSED = 80,       // 'P', after the version byte
    TAG_NEW_PID = 88,          // 'X'
    TAG_NEW_PORT = 89,         // 'Y'
    TAG_NEWER_REF = 90,        // 'Z'
    TAG_NEW_FUN = 112,         // 'p'
    TAG_EXPORT = 113,          // 'q'
    TAG_SMALL_ATOM = 115,      // 's'
    TAG_MAP = 116,             // 't'
    TAG_ATOM_UTF8 = 118,       // 'v'
    TAG_SMALL_ATOM_UTF8 = 119, // 'w'
    TAG_V4_PORT = 120,         // 'x'
};

[[nodiscard]] int decode_version(const char* buf, int buflen, int* index, int* version);
[[nodiscard]] int decode_long(const char* buf, int buflen, int* index, long* p);
[[nodiscard]] int decode_double(const char* buf, int buflen, int* index, double* p);
// p, when given, is a buffer of 256 bytes: the text, cut to 255 bytes, NUL-terminated.
[[nodiscard]] int decode_atom(const char* buf, int buflen, int* index, char* p,
                           const msg_scope_t* scope = nullptr);
// The same text left where it stands (in buf, an atom cache or a static name), valid
// while the message is shown.
[[nodiscard]] int decode_atom_text(const char* buf, int buflen, int* index, std::string_view* p,
                           const msg_scope_t* scope = nullptr);
// An atom as the extended decoding prints it: its text whole up to Erlang's limit of
// 255 characters (max_atom_bytes of UTF-8, never cut inside a character), whether its
// bytes are Latin-1 characters rather than UTF-8, and whether it is an atom at all
// (false: the "#A<ix>" name of a cache entry that is not there).
constexpr size_t max_atom_bytes = 1020;
struct atom_name {
    std::string_view text;
    bool latin1 = false;
    bool known = true;
};
[[nodiscard]] int decode_atom_name(const char* buf, int buflen, int* index, atom_name* p,
                           const msg_scope_t* scope = nullptr);
[[nodiscard]] int decode_tuple_header(const char* buf, int buflen, int* index, int* arity);
[[nodiscard]] int decode_list_header(const char* buf, int buflen, int* index, int* arity);
// p, when given, has room for L + 1 (string) or n + 1 (list) bytes.
[[nodiscard]] int decode_string(const char* buf, int buflen, int* index, char* p);
[[nodiscard]] int decode_pid(const char* buf, int buflen, int* index, erlang_pid* p,
                           const msg_scope_t* scope = nullptr);
[[nodiscard]] int decode_port(const char* buf, int buflen, int* index, erlang_port* p,
                           const msg_scope_t* scope = nullptr);
[[nodiscard]] int decode_ref(const char* buf, int buflen, int* index, erlang_ref* p,
                           const msg_scope_t* scope = nullptr);
[[nodiscard]] int decode_trace(const char* buf, int buflen, int* index, erlang_trace* p,
                           const msg_scope_t* scope = nullptr);

// The tag at buf[*index] and its size field (atom and string: 2-byte length; small
// tuple: arity; large tuple, list, binary: 4-byte field; any other tag, or a size field
// cut by the end: 0). Never moves *index. Returns 0, or -1 (type -1) when there is no
// byte at *index.
[[nodiscard]] int get_type(const char* buf, int buflen, const int* index, int* type, int* len);

// The number of bytes the term at buf occupies (a tuple or list: its header alone), or
// 0 when it cannot be measured. buflen only decides whether the headers can be read;
// the caller compares the measure with the bytes it has.
[[nodiscard]] int get_skip_len(const char* buf, int buflen, const msg_scope_t* scope = nullptr);
// The number of bytes of the whole term at buf, everything nested in it included, or 0.
[[nodiscard]] int get_term_len(const char* buf, int buflen, const msg_scope_t* scope = nullptr);
