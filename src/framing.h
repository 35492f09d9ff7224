// The TCP payload of a segment, handed to the protocol. Without extended decoding each
// segment is classified from its first bytes (erlang). With it, a stream reader per
// direction takes the bytes in sequence order, holds segments that arrive early, and
// finds handshake messages, ticks and distribution messages by following their length
// fields, so that what is shown does not depend on where TCP cut the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include "distpeek.h"

// TCP header flags the stream reader acts on.
constexpr uint8_t tcp_fin = 0x01;
constexpr uint8_t tcp_syn = 0x02;
constexpr uint8_t tcp_rst = 0x04;
constexpr uint8_t tcp_ack = 0x10;

// Early segments held per direction until the bytes before them arrive.
constexpr size_t max_held_segments = 64;
constexpr size_t max_held_bytes = 1024 * 1024;
// Bytes searched at most for an item boundary when the framing is not known; an item
// that does not fit in it cannot be confirmed there.
constexpr size_t hunt_window = 256 * 1024;

// Losses of the stream reader, for the summary.
extern unsigned long gapcount;      // holes in a direction's sequence that never filled
extern unsigned long lostitems;     // items cut by such a hole, never shown
extern unsigned long skippedbytes;  // bytes passed over while searching for an item boundary
extern unsigned long tlsconnections;  // connections of TLS distribution, not decoded

// One TCP segment of the packet: pkt carries the four-tuple, sequence number and
// flags; p and len are the captured payload, `missing` the payload bytes the capture
// did not keep.
void show_segment(pinfo_t* pkt, const uint8_t* p, size_t len, size_t missing);

// The end of the run: the bytes that held segments wait for will not come; what the
// segments hold is taken after the hole.
void end_streams();
