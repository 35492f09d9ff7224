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

struct stream_t : flow_t {
    uint32_t rawhash = 0;
    uint32_t nextseq = 0;
    node_t* snode = nullptr;
    node_t* dnode = nullptr;
    std::unique_ptr<char[]> atoms[256];
    std::unique_ptr<pending_t> pending;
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
