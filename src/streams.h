// The stream table: one record per direction of each TCP connection.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "distpeek.h"
#include "nodes.h"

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

// Extended decoding: the atom cache of a direction (8 segments of 256 entries) that
// distribution headers fill and refer to, and the fragmented messages in progress.
constexpr int atom_cache_slots = 2048;
constexpr size_t max_fragment_seqs = 64;

struct fragment_seq_t {
    uint64_t id = 0;
    uint64_t next_frag = 0;  // fragment id expected next; ids count down to 1
    bool dropped = false;    // too large to keep: its fragments are passed over
    std::vector<uint8_t> body;
};

struct ext_stream_t {
    std::unique_ptr<char[]> cache[atom_cache_slots];
    std::vector<fragment_seq_t> seqs;
};

struct stream_t : flow_t {
    uint32_t rawhash = 0;
    uint32_t nextseq = 0;
    node_t* snode = nullptr;
    node_t* dnode = nullptr;
    std::unique_ptr<char[]> atoms[256];
    std::unique_ptr<pending_t> pending;
    std::unique_ptr<ext_stream_t> ext;
};

int streams_init();
void streams_cleanup();
stream_t* get_stream(const pinfo_t* pkt);
void reset_stream(stream_t* stream);
void new_atom(stream_t* stream, const char* atom, int len, unsigned int pos);
const char* get_atom(const stream_t* stream, unsigned int pos);
void new_pending(stream_t* stream, int msglen);
int add_to_pending(stream_t* stream, const void* p, int len, int* unused);
void clear_pending(stream_t* stream);
// The extended state of a direction, made on first use; null when memory is exhausted.
ext_stream_t* get_ext(stream_t* stream);
