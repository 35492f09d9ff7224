// The report as JSON Lines (-j): one object per item, the fields every item has, and
// the items that are not read from the wire (a failed handshake, the summary).
//
// Every item's object begins with json_item_begin():
//   {"ts":"<RFC 3339 UTC>","src":{"addr":"10.0.0.1","port":4370,"node":"a@h"},
//    "dst":{...},"kind":"<kind>","len":<bytes>
// ("node" only when known); the caller adds the kind's fields and ends it with
// json_end(), which ends the line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <sys/time.h>

#include "handshake.h"
#include "json.h"
#include "outcome.h"
#include "streams.h"

// "src" or "dst": the endpoint's numeric address (IPv6 without brackets), its port and
// its node name when known.
void json_endpoint(std::string_view key, const node_t* n);
void json_item_begin(const struct timeval& ts, const stream_t* s, std::string_view kind, uint64_t len);
// A field of bytes in lower-case hex, two digits a byte.
void json_hex_field(std::string_view key, const uint8_t* p, size_t n);
// The item of a failed handshake: src is the initiator, dst the acceptor;
// "kind":"handshake_failed", "outcome" (hs_outcome_name), "reason" (the text after the
// names), and "last" (the latest handshake message) for one cut off.
void json_hs_failed(const struct timeval& ts, const node_t* initiator, const node_t* acceptor, hs_outcome o,
                    hs_msg last);

// A handshake message's fields: "type" (name, challenge, complement, status, reply,
// ack) and what that type carries (version, flags, challenge, creation, node, status,
// digest).
void json_handshake_fields(const handshake_t& h);
// A distribution message's item: the control message printer prints it into a scratch
// string, and its operation, code and parts (each an Erlang-syntax string, the message
// term as "msg") become fields; one that cannot be read whole has "error" (the
// position reached) and "hex" (its bytes, at most json_hex_max of them, "hex_cut"
// true when there were more). A message whose text passes max_captured bytes (output.h)
// has its parts up to there and "cut": true.
inline constexpr size_t json_hex_max = 65536;
// 0, or -1 when the message could not be read whole (then shown with `error` and `hex`).
int json_message_item(pinfo_t* pkt, const stream_t* s, const char* buf, int len);
// An item the text report shows as text only (the port mapper's, TLS): its indented
// lines as "text", without the indent, lines joined by "\n".
void json_text_item(const struct timeval& ts, const stream_t* s, std::string_view kind, uint64_t len,
                    std::string_view text);
