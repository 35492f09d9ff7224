// The handshake messages of the distribution protocol: recognised, read into one record
// for every version and status form, printed, and the node names they carry learnt.
#pragma once

#include <cstddef>
#include <cstdint>

#include "layers.h"
#include "reader.h"
#include "streams.h"

enum class hs_form : uint8_t {
    none,        // not a handshake message, or its fixed fields are cut
    name,        // 'n' (version 5) or 'N' (version 6)
    challenge,   // 'n' or 'N' with a challenge
    complement,  // 'c', version 6
    status,      // 's' and a status word
    named,       // 's' "named:": the name the acceptor gave the initiator
    reply,       // 'r'
    ack,         // 'a'
};

// One handshake message as far as it lies within its announced length and the bytes
// given. Which fields mean something depends on the form.
struct handshake_t {
    hs_form form = hs_form::none;
    uint16_t version = 0;    // name and challenge: the version field, or 6
    bool v6 = false;         // name and challenge in the version 6 layout
    uint64_t flags = 0;      // version 5: 32 bits; version 6: 64; complement: the high 32
    uint32_t challenge = 0;  // challenge, reply
    uint32_t creation = 0;   // version 6 name and challenge, complement, named
    uint32_t digest[4] = {};  // reply, ack
    char node[256] = {};      // name, challenge, named: cut to 255 bytes, up to a zero byte
    const uint8_t* text = nullptr;  // status: the word in place, up to a zero byte
    size_t text_len = 0;
};

// Whether an item beginning at buf is a handshake message by its tag and length, the
// version 6 forms only with extended decoding; on yes, *msglen is its length field.
int is_erl_handshake(const unsigned char* buf, int buflen, int* msglen);
// Whether the four bytes at buf may begin a node name.
int is_erl_name(const unsigned char* buf);

// Reads the handshake message at the reader's position (its length field first).
[[nodiscard]] handshake_t read_handshake(reader item, bool extended);
// The message at buf[*index] (its length field first), as read_handshake reads it with
// the decoding in force; form none when *index is past the end.
[[nodiscard]] handshake_t read_handshake_at(const char* buf, int buflen, const int* index);
// Prints the message's line; nothing for form none.
void print_handshake(const handshake_t& h);
// A reply or an ack: the connection is up after them.
inline bool ends_handshake(const handshake_t& h) { return h.form == hs_form::reply || h.form == hs_form::ack; }
// The node names a message tells: the sender's in a name or challenge, the receiver's in
// a named status.
void learn_nodenames(const handshake_t& h, stream_t* s);

// The message at buf[*index] of the current direction (`stream`): shown and its names
// learnt. 1 after a reply or an ack, else 0; *index does not move.
int show_handshake(pinfo_t* p, const char* buf, int buflen, int* index);
// The same message read for its names alone, printing nothing.
void extract_nodename(const char* buf, int buflen, int* index);
