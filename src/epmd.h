// The port mapper (epmd): its requests and replies shown as items, and what they
// announce, which node listens on which port of which host.
#pragma once

#include <cstddef>
#include <cstdint>

#include "distpeek.h"
#include "streams.h"

// The port the port mapper listens on: ERL_EPMD_PORT when it holds a port number, as
// Erlang reads it, else 4369. Read once.
uint16_t epmd_port();
// Whether the port mapper was seen announcing a node listening on addr:port.
bool epmd_announced(const ipaddr_t& addr, uint16_t port);
// Bytes of one direction of a port mapper connection, in sequence order (the global
// `stream` is that direction): requests when it goes to the port mapper, else replies.
// Each request or reply is shown whole when its last byte has come.
void epmd_consume(framer_t& f, pinfo_t* pkt, const uint8_t* p, size_t n, bool requests);
// The direction ends: a reply that runs to the end of its connection is shown.
void epmd_end(framer_t& f, pinfo_t* pkt);
