// The JSON Lines form of the report's items: endpoints, the common head of an item,
// bytes in hex, and the failed handshake.
#include "json_items.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace {

// An IPv4 address written straight into the sink; IPv6 through inet_ntop (RFC 5952).
void json_addr(const ipaddr_t& a) {
    if (!json_sep()) return;
    out_char('"');
    if (a.is_v4()) {
        for (int i = 12; i < 16; i++) {
            if (i > 12) out_char('.');
            const byte_text& t = byte_texts[a.b[i]];
            out_write(t.text, t.len);
        }
    } else {
        char text[INET6_ADDRSTRLEN];
        struct in6_addr in6;
        memcpy(in6.s6_addr, a.b, 16);
        out_str(inet_ntop(AF_INET6, &in6, text, sizeof text) ? text : "?");
    }
    out_char('"');
}

}  // namespace

void json_endpoint(std::string_view key, const node_t* n) {
    json_key(key);
    json_begin();
    if (n) {
        json_key("addr");
        json_addr(n->addr);
        json_field("port", n->port);
        if (n->nname && n->nname[0]) json_field("node", std::string_view(n->nname));
    }
    json_end();
}

void json_item_begin(const struct timeval& ts, const stream_t* s, std::string_view kind, uint64_t len) {
    json_begin();
    json_key("ts");
    json_time(ts);
    json_endpoint("src", s ? s->snode : nullptr);
    json_endpoint("dst", s ? s->dnode : nullptr);
    json_field("kind", kind);
    json_field("len", len);
}

void json_hex_field(std::string_view key, const uint8_t* p, size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    json_key(key);
    if (!json_sep()) return;
    out_char('"');
    for (size_t i = 0; i < n;) {
        size_t k = std::min(n - i, sizeof sink.buf / 2);
        char* o = out_room(2 * k);
        for (size_t j = 0; j < k; j++, i++) {
            *o++ = digits[p[i] >> 4];
            *o++ = digits[p[i] & 15];
        }
        out_done(o);
    }
    out_char('"');
}

void json_hs_failed(const struct timeval& ts, const node_t* initiator, const node_t* acceptor, hs_outcome o,
                    hs_msg last) {
    json_begin();
    json_key("ts");
    json_time(ts);
    json_endpoint("src", initiator);
    json_endpoint("dst", acceptor);
    json_field("kind", "handshake_failed");
    json_field("outcome", hs_outcome_name(o));
    if (o == hs_outcome::cut_off) {
        json_field("reason", "cut off (connection closed)");
        json_field("last", hs_msg_name(last));
    } else {
        json_field("reason", hs_failed_reason(o));
    }
    json_end();
}
