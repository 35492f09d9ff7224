// The distribution header of the current framing (68, the atom cache references), the
// fragment headers (69, 70) that split a message, and the scope of one message that
// the decoders are handed: which stream it came on and which header it had.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "streams.h"

// The first byte of a distribution message: the external format's version, or the
// pass-through byte of the classic framing.
constexpr uint8_t version_magic = 131;
constexpr uint8_t pass_through = 112;

// The tag after the version byte that opens a distribution header, and the two that open
// the first and a later fragment of a message.
constexpr uint8_t dist_header = 68;
constexpr uint8_t frag_start = 69;
constexpr uint8_t frag_cont = 70;

// The atom cache references of a distribution header: reference i names cache slot
// slot[i], or none (-1).
struct dist_refs_t {
    int count = 0;
    int16_t slot[256];
    // The text of each slot once the header is read (the cache does not change while
    // the message is shown); null text when the slot is empty.
    atom_ref_t text[256];
};

// What a message's terms are read against: the direction it came on, the atom cache
// references of its distribution header (null: it had none), and whether the extended
// decoding reads it.
struct msg_scope_t {
    stream_t* stream = nullptr;
    const dist_refs_t* refs = nullptr;
    bool extended = false;
};

// Whether tag 67 is a native record in this scope (extended decoding, in a message with
// a distribution header) rather than the classic cached atom. No scope: no header.
inline bool record_tag_here(const msg_scope_t* scope) { return scope && scope->extended && scope->refs; }
// The text of atom cache reference i of the scope's header; null text when none.
inline atom_ref_t dist_ref_atom(const msg_scope_t* scope, int i) {
    const dist_refs_t* refs = scope ? scope->refs : nullptr;
    if (!refs || i < 0 || i >= refs->count || !scope->stream) return {};
    return refs->text[i];
}

// Reads a distribution header (68, the count of atom cache references, their flags and
// the references) at buf[*index], filling the atom cache of the current direction
// (`stream`) with the new entries and refs with the slots referred to. 0 and *index
// past the header, or -1 with *index unchanged.
[[nodiscard]] int read_dist_header(const char* buf, int buflen, int* index, dist_refs_t* refs);

// The classic reading of a distribution header: the control tuple after it is at
// offset 2 without atom cache references, else at the first small tuple tag with an
// arity of 1 to 5 (the header's flags and references are not parsed). -1 when there is
// none.
int find_control(const char* buf, int buflen);

// Whether a message body (after the version byte) begins with a fragment header.
bool is_fragment(const uint8_t* body, int len);
// Adds the fragment at body to its sequence in direction s. True when it completed the
// message: whole then holds it as a body with a distribution header, and *wire (when
// given) the bytes its fragments took on the wire.
[[nodiscard]] bool gather_fragment(stream_t* s, const uint8_t* body, int len, std::vector<uint8_t>& whole,
                                   uint64_t* wire = nullptr);
