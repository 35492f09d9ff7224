// Readers for the external term format, and the scanner that measures a term's extent.
//
// Every decoder reads one term at buf[*index] and never touches a byte at or past
// buf[buflen]: a term that would run past the end fails like a malformed one. On
// success it returns 0, delivers the value and moves *index past the term; on failure
// it returns -1 and leaves *index where it was. A null output pointer validates and
// skips the term (decode_trace excepted: its output is required).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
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

// How the printer shows a term, by its tag.
enum class form : uint8_t {
    none,
    version,
    atom,
    integer,
    flt,
    tuple,
    nil,
    string,
    list,
    pid,
    port,
    ref,
    binary,
    bignum,
    fun,
    // forms of the extended decoding
    bytes,       // a binary shown with its bytes
    bit_bytes,   // a bit binary
    big,         // an integer of any size, in exact decimal
    new_float,
    map,
    export_fun,
    new_fun,
    compressed,
    record,
};

// Whether a size field counts terms that follow the header.
enum class terms : uint8_t {
    none,    // no terms follow (or the field counts bytes)
    nested,  // counted terms, measured only when the scanner descends (tuples, lists)
    always,  // counted terms that are part of the term itself (fun free variables)
    rest,    // the term runs to the end of the data that holds it (compressed data)
};

// One row per tag: how the extent of a term follows from its header, where the printer
// finds its contents, and how it is shown. The extent is
//   base + field * unit + (measure of the node atom at atom_at)
// plus, where `follow` says so, the measures of field * per + extra following terms.
struct tag_row {
    uint8_t tag;
    uint8_t needs;       // header bytes that must be present
    uint8_t base;        // fixed bytes, the tag included
    uint8_t field_at;    // offset of the size field; 0: none
    uint8_t field_size;  // 1, 2 or 4 bytes
    uint8_t unit;        // bytes per unit of the field when it counts bytes; 0 when it counts terms
    uint8_t atom_at;     // offset of the embedded node atom; 0: none
    terms follow;
    uint8_t extra;       // following terms beyond the count (list tail 1, fun header terms 4)
    uint8_t per;         // terms per unit of the count (a map's pairs: 2)
    bool extended;       // a tag of the extended decoding only
    bool sized;          // get_type reports its size field
    uint8_t body_at;     // where the printer reads on: string and binary data, a map's pairs,
                         // a fun's pid, a new fun's module, a record's module; 0: not used
    form classic;        // its form without extended decoding
    form ext;            // its form with extended decoding
};

// A new fun: tag, size 4, arity 1, uniq 16, index 4 and the count of free variables 4,
// then the module.
constexpr uint8_t new_fun_module_at = 1 + 4 + 1 + 16 + 4 + 4;

// clang-format off
inline constexpr tag_row tag_rows[] = {
    // tag                needs base at size unit atom follow               extra per ext    sized  body  classic       extended
    {TAG_VERSION,         1,    1,   0, 0,   0,   0,   terms::none,       0,    1, false, false, 0,    form::version,   form::version},
    {TAG_NIL,             1,    1,   0, 0,   0,   0,   terms::none,       0,    1, false, false, 0,    form::nil,       form::nil},
    {TAG_CACHED_ATOM,     1,    2,   0, 0,   0,   0,   terms::none,       0,    1, false, false, 0,    form::atom,      form::atom},
    {TAG_SMALL_INT,       1,    2,   0, 0,   0,   0,   terms::none,       0,    1, false, false, 0,    form::integer,   form::integer},
    {TAG_INT,             1,    5,   0, 0,   0,   0,   terms::none,       0,    1, false, false, 0,    form::integer,   form::integer},
    {TAG_FLOAT,           1,    32,  0, 0,   0,   0,   terms::none,       0,    1, false, false, 0,    form::flt,       form::flt},
    {TAG_ATOM,            3,    3,   1, 2,   1,   0,   terms::none,       0,    1, false, true,  0,    form::atom,      form::atom},
    {TAG_STRING,          3,    3,   1, 2,   1,   0,   terms::none,       0,    1, false, true,  3,    form::string,    form::string},
    {TAG_ATOM_CACHE_NEW,  4,    4,   2, 2,   1,   0,   terms::none,       0,    1, false, false, 0,    form::atom,      form::atom},
    {TAG_BINARY,          5,    5,   1, 4,   1,   0,   terms::none,       0,    1, false, true,  5,    form::binary,    form::bytes},
    {TAG_SMALL_BIG,       2,    3,   1, 1,   1,   0,   terms::none,       0,    1, false, false, 0,    form::integer,   form::big},
    {TAG_LARGE_BIG,       5,    6,   1, 4,   1,   0,   terms::none,       0,    1, false, false, 0,    form::bignum,    form::big},
    {TAG_REF,             2,    6,   0, 0,   0,   1,   terms::none,       0,    1, false, false, 0,    form::ref,       form::ref},
    {TAG_PORT,            2,    6,   0, 0,   0,   1,   terms::none,       0,    1, false, false, 0,    form::port,      form::port},
    {TAG_PID,             2,    10,  0, 0,   0,   1,   terms::none,       0,    1, false, false, 0,    form::pid,       form::pid},
    {TAG_NEW_REF,         4,    4,   1, 2,   4,   3,   terms::none,       0,    1, false, false, 0,    form::ref,       form::ref},
    {TAG_SMALL_TUPLE,     2,    2,   1, 1,   0,   0,   terms::nested,   0,    1, false, true,  0,    form::tuple,     form::tuple},
    {TAG_LARGE_TUPLE,     5,    5,   1, 4,   0,   0,   terms::nested,   0,    1, false, true,  0,    form::tuple,     form::tuple},
    {TAG_LIST,            5,    5,   1, 4,   0,   0,   terms::nested,   1,    1, false, true,  0,    form::list,      form::list},
    {TAG_FUN,             5,    5,   1, 4,   0,   0,   terms::always,   4,    1, false, false, 5,    form::fun,       form::fun},
    // Tags of current releases.
    {TAG_ATOM_CACHE_REF,  1,    2,   0, 0,   0,   0,   terms::none,       0,    1, true,  false, 0,    form::none,      form::atom},
    {TAG_ATOM_UTF8,       3,    3,   1, 2,   1,   0,   terms::none,       0,    1, true,  false, 0,    form::none,      form::atom},
    {TAG_SMALL_ATOM,      2,    2,   1, 1,   1,   0,   terms::none,       0,    1, true,  false, 0,    form::none,      form::atom},
    {TAG_SMALL_ATOM_UTF8, 2,    2,   1, 1,   1,   0,   terms::none,       0,    1, true,  false, 0,    form::none,      form::atom},
    {TAG_NEW_FLOAT,       1,    9,   0, 0,   0,   0,   terms::none,       0,    1, true,  false, 0,    form::none,      form::new_float},
    {TAG_BIT_BINARY,      6,    6,   1, 4,   1,   0,   terms::none,       0,    1, true,  true,  0,    form::none,      form::bit_bytes},
    {TAG_NEW_PID,         2,    13,  0, 0,   0,   1,   terms::none,       0,    1, true,  false, 0,    form::none,      form::pid},
    {TAG_NEW_PORT,        2,    9,   0, 0,   0,   1,   terms::none,       0,    1, true,  false, 0,    form::none,      form::port},
    {TAG_V4_PORT,         2,    13,  0, 0,   0,   1,   terms::none,       0,    1, true,  false, 0,    form::none,      form::port},
    {TAG_NEWER_REF,       4,    7,   1, 2,   4,   3,   terms::none,       0,    1, true,  false, 0,    form::none,      form::ref},
    // Its size field counts itself.
    {TAG_NEW_FUN,         5,    1,   1, 4,   1,   0,   terms::none,       0,    1, true,  false, new_fun_module_at, form::none, form::new_fun},
    {TAG_EXPORT,          1,    1,   0, 0,   0,   0,   terms::always,   3,    1, true,  false, 1,    form::none,      form::export_fun},
    {TAG_MAP,             5,    5,   1, 4,   0,   0,   terms::nested,   0,    2, true,  true,  5,    form::none,      form::map},
    {TAG_COMPRESSED,      5,    0,   0, 0,   0,   0,   terms::rest,       0,    1, true,  false, 0,    form::none,      form::compressed},
};

// A native record, where tag 67 means one (record_tag_here): NumFields (4 bytes) and
// Flags after the tag, then the module, the name, NumFields field names and NumFields
// values.
inline constexpr tag_row record_row =
    {TAG_RECORD,          6,    6,   1, 4,   0,   0,   terms::nested,   2,    2, true,  false, 6,    form::record,    form::record};
// clang-format on

// Row number + 1 for each tag, 0 for a tag with no row.
inline constexpr auto tag_index = [] {
    std::array<uint8_t, 256> ix{};
    for (size_t i = 0; i < std::size(tag_rows); i++) ix[tag_rows[i].tag] = uint8_t(i + 1);
    return ix;
}();

// The row of a tag as the decoding in force reads it, in a message's scope: null for a
// tag it does not know.
inline const tag_row* tag_of(uint8_t tag, bool extended, const msg_scope_t* scope) {
    if (tag == TAG_RECORD && record_tag_here(scope)) return &record_row;
    uint8_t i = tag_index[tag];
    if (!i) return nullptr;
    const tag_row* row = &tag_rows[i - 1];
    return row->extended && !extended ? nullptr : row;
}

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
