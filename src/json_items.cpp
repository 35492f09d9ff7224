// The JSON Lines form of the report's items: endpoints, the common head of an item,
// bytes in hex, and the failed handshake.
#include "json_items.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "calls.h"
#include "show.h"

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

// ---- handshake messages, ticks, messages, text items --------------------------------

void json_handshake_fields(const handshake_t& h) {
    auto digest = [](const uint32_t (&d)[4]) {
        uint8_t b[16];
        for (int i = 0; i < 16; i++) b[i] = uint8_t(d[i / 4] >> (24 - 8 * (i % 4)));
        json_hex_field("digest", b, sizeof b);
    };
    switch (h.form) {
    case hs_form::none: return;
    case hs_form::name:
    case hs_form::challenge:
        json_field("type", h.form == hs_form::name ? "name" : "challenge");
        json_field("version", h.version);
        json_field("flags", h.flags);
        if (h.form == hs_form::challenge) json_field("challenge", h.challenge);
        if (h.v6) json_field("creation", h.creation);
        json_field("node", std::string_view(h.node));
        return;
    case hs_form::complement:
        json_field("type", "complement");
        json_field("flags_high", h.flags);
        json_field("creation", h.creation);
        return;
    case hs_form::status:
        json_field("type", "status");
        json_field("status", std::string_view(reinterpret_cast<const char*>(h.text), h.text_len));
        return;
    case hs_form::named:
        json_field("type", "status");
        json_field("status", "named");
        json_field("node", std::string_view(h.node));
        json_field("creation", h.creation);
        return;
    case hs_form::reply:
        json_field("type", "reply");
        json_field("challenge", h.challenge);
        digest(h.digest);
        return;
    case hs_form::ack:
        json_field("type", "ack");
        digest(h.digest);
        return;
    }
}

namespace {

bool blank(char c) { return c == ' ' || c == '\n'; }

// A part's text without the layout around it and the label the text report puts
// before the value ("to: ", "reason: ", "Trace: ").
std::string_view part_value(std::string_view t, std::string_view key) {
    while (!t.empty() && blank(t.front())) t.remove_prefix(1);
    while (!t.empty() && blank(t.back())) t.remove_suffix(1);
    if (t.size() > key.size() + 1 && t.starts_with(key) && t.substr(key.size(), 2) == ": ")
        t.remove_prefix(key.size() + 2);
    else if (key == "token" && t.starts_with("Trace: "))
        t.remove_prefix(7);
    return t;
}

}  // namespace

int json_message_item(pinfo_t* pkt, const stream_t* s, const char* buf, int len) {
    // One scratch string for the run: it keeps its room from message to message.
    static std::string text;
    text.clear();
    shown_message_t m;
    int index = 0, rc;
    {
        sink_capture into(text);
        shown = &m;
        rc = show_message(pkt, buf, len, &index);
        shown = nullptr;
    }
    json_item_begin(pkt->ph.ts, s, "message", uint64_t(len < 0 ? 0 : len));
    if (rc != 0) {
        auto n = size_t(len < 0 ? 0 : len);
        json_field("error", index);
        json_hex_field("hex", reinterpret_cast<const uint8_t*>(buf), std::min(n, json_hex_max));
        if (n > json_hex_max) json_field("hex_cut", true);
    } else {
        json_field("op", m.op);
        json_field("code", m.code);
        // Positions past what the capture kept (max_captured) read as the end.
        std::string_view all(text);
        for (int i = 0; i < m.count; i++) {
            const shown_part_t& p = m.part[i];
            size_t begin = std::min(p.begin, all.size());
            std::string_view v = part_value(all.substr(begin, std::max(p.end, begin) - begin), p.key);
            if (!v.empty()) json_field(p.key, v);
        }
        if (m.reply_usec >= 0) {
            char t[32];
            json_key("reply_after_ms");
            json_raw({t, ms_text(uint64_t(m.reply_usec), t)});
        }
        if (text.size() >= max_captured) json_field("cut", true);
    }
    json_end();
    return rc != 0 ? -1 : 0;
}

void json_text_item(const struct timeval& ts, const stream_t* s, std::string_view kind, uint64_t len,
                    std::string_view text) {
    json_item_begin(ts, s, kind, len);
    // The indented lines, joined by newlines: "  EPMD ...\n  more\n\n" -> "EPMD ...\nmore".
    std::string lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        if (!line.empty()) {
            if (!lines.empty()) lines += '\n';
            lines.append(line);
        }
        at = end + 1;
    }
    json_field("text", std::string_view(lines));
    json_end();
}
