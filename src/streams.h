// The stream table: one record per direction of each TCP connection.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "layers.h"
#include "nodes.h"
#include "outcome.h"

// Messages announcing more than this are counted but not reassembled.
constexpr int max_pending = 256 * 1024 * 1024;

// A distribution message being gathered across segments. The buffer grows with the
// bytes that arrive; a message too large to keep is only counted through (`skip`).
struct pending_t {
    int msglen = 0;
    int pos = 0;
    bool skip = false;
    std::vector<uint8_t> buf;
};

// An atom cache: the filled slots only, in slot order, so that a direction costs
// memory for the atoms it defines rather than for every slot it could.
struct atom_entry_t {
    uint16_t slot;
    std::unique_ptr<char[]> text;
};
using atom_table_t = std::vector<atom_entry_t>;

// Extended decoding: the atom cache of a direction (8 segments of 256 entries) that
// distribution headers fill and refer to, and the fragmented messages in progress.
constexpr int atom_cache_slots = 2048;
constexpr size_t max_fragment_seqs = 64;

struct fragment_seq_t {
    uint64_t id = 0;
    uint64_t next_frag = 0;  // fragment id expected next; ids count down to 1
    bool dropped = false;    // too large to keep: its fragments are passed over
    uint64_t wire = 0;       // bytes of its fragments on the wire, length fields included
    std::vector<uint8_t> body;
};

// A cached atom's text and length, as a message's header references it.
// (No member initialisers: a message's header holds 256 of them, filled as read.)
struct atom_ref_t {
    const char* text;  // null: the slot is empty
    uint16_t len;
    bool plain;  // written as its text, without quotes (plain_atom)
};

struct ext_stream_t {
    atom_table_t cache;
    // The slots looked up last, one per slot modulo 64: a busy connection names the
    // same few atoms in every header, and this spares a search of the table for each.
    struct {
        int16_t slot = -1;
        atom_ref_t ref;
    } recent[64];
    std::vector<fragment_seq_t> seqs;
};

// Extended decoding: the framing state of a direction, kept by the stream reader.
enum class frame_phase : uint8_t {
    hunting,    // no item boundary known: searching for one
    handshake,  // items with two-byte lengths
    connected,  // items with four-byte lengths; a zero length is a tick
};

// Extended decoding: what a direction carries, decided by its first bytes and ports.
enum class stream_mode : uint8_t {
    undecided,
    dist,           // the distribution protocol, read by the stream reader
    epmd_requests,  // to the port mapper
    epmd_replies,   // from the port mapper
    tls,            // TLS distribution: shown once, then passed over
};

struct held_segment_t {
    uint32_t seq = 0;
    uint8_t flags = 0;
    uint32_t missing = 0;  // payload bytes the capture did not keep
    int64_t usec = 0;      // when it was captured
    std::vector<uint8_t> data;
};

struct framer_t {
    stream_mode mode = stream_mode::undecided;
    frame_phase phase = frame_phase::hunting;
    bool seq_known = false;
    uint32_t nextseq = 0;
    // The item in progress: its first bytes, gathered as they arrive.
    std::vector<uint8_t> carry;
    // Bytes still to pass over: the rest of an item too large to keep, or one cut by a
    // hole in the sequence.
    uint64_t skip = 0;
    // While hunting: the bytes being searched from win_off on (everything before it is
    // rejected) and the window offsets where segments began (the latest few).
    std::vector<uint8_t> window;
    size_t win_off = 0;
    std::vector<size_t> seg_starts;
    // Whether an item boundary was ever trusted on this direction, and the bytes searched
    // through since the last one (counted as skipped once the direction proves to carry
    // the protocol).
    bool known = false;
    uint64_t passed = 0;
    // Segments ahead of nextseq, in sequence order, and the bytes they hold.
    std::vector<held_segment_t> held;
    size_t held_bytes = 0;
};

struct stream_t : flow_t {
    uint32_t rawhash = 0;
    uint32_t nextseq = 0;
    bool fin_taken = false;  // the stream reader has taken this direction's FIN
    hs_track_t hs;           // extended decoding: how the connection's handshake went
    node_t* snode = nullptr;
    node_t* dnode = nullptr;
    // The directions by when they were last active, oldest first.
    stream_t* older = nullptr;
    stream_t* newer = nullptr;
    atom_table_t atoms;  // the classic cache of 256 slots
    std::unique_ptr<pending_t> pending;
    std::unique_ptr<ext_stream_t> ext;
    std::unique_ptr<framer_t> framer;
};

// Stream directions tracked at most; when a new one arrives at the bound, the least
// recently active one is forgotten (`forgotten_streams` counts them).
constexpr int default_max_streams = 65536;
extern int max_streams;
extern unsigned long forgotten_streams;

// The direction whose segment is being processed.
extern stream_t* stream;

int streams_init();
void streams_cleanup();
// The record of the packet's direction, made on first sight (which may forget the least
// recently active direction) and marked as the most recently active one. Null when
// memory is exhausted.
stream_t* get_stream(const pinfo_t* pkt);
// Frees a direction's record now (its connection is over); `stream` no longer points at it.
void free_stream(stream_t* s);
// Stream directions tracked now.
int stream_count();
// Calls f on every stream, least recently active first; f must not make or free streams.
void streams_foreach(void (*f)(stream_t*));
// The stream of a four-tuple when it is known; never makes one.
stream_t* find_stream(const flow_t* key);
// The other direction of a direction's connection, when it is known; none for a
// connection of an endpoint with itself, whose one stream is both.
stream_t* reverse_stream(const flow_t* dir);
void reset_stream(stream_t* stream);
void new_atom(stream_t* stream, const char* atom, int len, unsigned int pos);
const char* get_atom(const stream_t* stream, unsigned int pos);
void new_pending(stream_t* stream, int msglen);
int add_to_pending(stream_t* stream, const void* p, int len, int* unused);
void clear_pending(stream_t* stream);
// The extended state of a direction, made on first use; null when memory is exhausted.
ext_stream_t* get_ext(stream_t* stream);
// Stores len bytes of text as the atom of a cache slot (0 to atom_cache_slots - 1); the
// slot is left empty when memory is exhausted.
void cache_atom(ext_stream_t* ext, int slot, const uint8_t* text, size_t len);
// The atom of a cache slot; null when it is empty.
atom_ref_t cached_atom(ext_stream_t* ext, int slot);
// The framing state of a direction, made on first use; null when memory is exhausted.
framer_t* get_framer(stream_t* stream);
