// Statistics of a run (-S): per connection and direction, the messages and bytes of each
// operation, the largest message, fragmented messages, ticks and the handshake's outcome;
// the busiest senders and receivers by bytes and by messages; refused handshakes per
// source address. Printed at the end of a run (and on request during a live capture) as
// a table, or as one JSON object.
//
// Everything here is made by the network, so every table has a cap: connections beyond
// it fold a small one into an "other connections" row, and the rankings keep a
// fixed number of candidates (see stats.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "distpeek.h"
#include "nodes.h"
#include "outcome.h"

// A sender or receiver of a message, as the message names it. The texts are where the
// message holds them, valid during the call.
struct party_t {
    enum kind_t : uint8_t { none, pid, name } kind = none;
    std::string_view text;  // the pid's node, or the registered name
    uint32_t num = 0, serial = 0, creation = 0;
};

// One distribution message as the statistics count it.
struct msg_stat_t {
    long op = -1;        // operation code; -1 when the control message could not be read
    uint64_t bytes = 0;  // on the wire, the length fields of every fragment included
    bool fragmented = false;
    party_t from, to;
};

// Caps of the tables.
constexpr size_t max_stat_connections = 1024;
constexpr size_t ranking_candidates = 256;  // parties kept per ranking
constexpr size_t ranking_shown = 10;

// A hash of the connection a direction belongs to, the same for both directions;
// *forward tells the two apart (true from the lower address and port to the higher).
uint64_t connection_hash(const flow_t& dir, bool* forward = nullptr);

// Whether counting is on (-S); the hooks below do nothing while it is off.
extern bool stats_on;


// Item hooks: one call per item of a direction, with the direction's endpoints.
void stats_handshake(const flow_t& dir, const node_t* snode, const node_t* dnode, uint64_t bytes);
void stats_tick(const flow_t& dir, const node_t* snode, const node_t* dnode);
void stats_message(const flow_t& dir, const node_t* snode, const node_t* dnode, const msg_stat_t& m);
// A message of that size on the wire whose control message could not be read.
void stats_unread(const flow_t& dir, const node_t* snode, const node_t* dnode, const msg_wire_t& wire);
// The outcome of the handshake of the connection of dir (either direction).
void stats_outcome(const flow_t& dir, hs_outcome o);
// One refused handshake of a connection opened from addr.
void stats_refused(const ipaddr_t& addr);

// The table (text) or the JSON object, through the output sink.
void stats_print_text();
void stats_print_json();
// Forgets everything counted (tests run several scenarios in one process).
void stats_reset();
