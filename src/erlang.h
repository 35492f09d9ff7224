// Recognition of the Erlang distribution protocol: framing, dispatch and reassembly,
// header lines and hex dumps; and the decoded term records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "distpeek.h"
#include "streams.h"

enum ERL_TYPES { UNKNOWN = 0, HEADER = 1, HANDSHAKE = 2, TICK = 3 };

// The first byte of a distribution message: the external format's version, or the
// pass-through byte of the classic framing.
constexpr uint8_t version_magic = 131;
constexpr uint8_t pass_through = 112;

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

// The atom cache references of the distribution header of the message being shown
// (extended decoding): reference i names cache slot slot[i], or none (-1).
struct dist_refs_t {
    int count = 0;
    int16_t slot[256];
    // The text of each slot once the header is read (the cache does not change while
    // the message is shown), or null.
    const char* text[256];
};

// Set while a message that began with a distribution header is shown with extended
// decoding; null otherwise.
extern const dist_refs_t* dist_refs;

// Reads a distribution header (68, the count of atom cache references, their flags and
// the references) at buf[*index], filling the direction's atom cache with the new
// entries and refs with the slots referred to. 0 and *index past the header, or -1
// with *index unchanged.
[[nodiscard]] int read_dist_header(const char* buf, int buflen, int* index, dist_refs_t* refs);
// The text of atom cache reference i of the message being shown, or null.
const char* dist_ref_atom(int i);

int get_erlang_type(const void* p, int len, int* msglen);
int is_erl_header(const unsigned char* buf, int buflen, int* msglen);
int is_erl_tick(const unsigned char* buf, int buflen);

// Classic decoding: one TCP segment, classified from its first bytes.
int show_erlang(pinfo_t* pkt, const void* p, int len);
// Extended decoding: counts and shows one whole item that the stream reader found in
// the current direction (`stream`), its length field included. False for a handshake
// item that is no recognised handshake message (nothing is counted or shown then).
bool show_item(int type, pinfo_t* pkt, const uint8_t* item, size_t total);
void show_it_now(int type, pinfo_t* pkt, const void* p, int len, int* index);
int show_sr(const stream_t* stream, int msglen);
size_t format_hexdump(const char* buffer, size_t size, char* obuf, size_t obuf_sz);
