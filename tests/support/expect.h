// Test support: the wire forms of handshake messages, ticks and distribution
// messages, and the report texts distpeek prints for them.
#pragma once

#include <string>

#include "support/capture.h"

// What distpeek says once on standard error when the classic decoding meets traffic
// of current releases.
extern const std::string extended_hint;

// Handshake messages, length field included.
bytes hs_name(uint32_t flags, const std::string& node);
bytes hs_challenge(uint32_t flags, uint32_t challenge, const std::string& node);
bytes hs_status(const std::string& text);
bytes hs_reply(uint32_t challenge, const bytes& digest16);
bytes hs_ack(const bytes& digest16);
bytes tick();
// Version 6 name and challenge messages, length field included.
bytes hs_v6_name(uint64_t flags, uint32_t creation, const std::string& node);
bytes hs_v6_challenge(uint64_t flags, uint32_t challenge, uint32_t creation, const std::string& node);

// A distribution message with a distribution header without atom cache references,
// followed by `rest` where the control tuple should be. When `rest` is no term the
// message cannot be shown and is dumped, failing at position 0.
bytes dist_msg(const bytes& rest);
// The body distpeek hands on for such a message: everything after the length field
// and the first byte.
bytes dist_body(const bytes& msg);

// The hex dump text: 16 bytes per 68-character line.
std::string hexdump(const bytes& b);
// The item printed for a body that cannot be decoded: header line, the position
// reached, the dump and the empty line.
std::string undecoded_item(const std::string& header, const bytes& body, int pos = 0);
