// The port mapper's requests and replies (the erts guide "Distribution Protocol"):
// a request is a 2-byte length and that many bytes, the first its code; a reply has
// no length: its layout follows from its code, and the replies to NAMES_REQ and the
// like run to the end of the connection.
#include "epmd.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "erlang.h"
#include "json_items.h"
#include "output.h"
#include "reader.h"
#include "utils.h"

namespace {

// Request and reply codes.
enum : uint8_t {
    ALIVE2_REQ = 120,
    ALIVE2_X_RESP = 118,
    ALIVE2_RESP = 121,
    PORT_PLEASE2_REQ = 122,
    PORT2_RESP = 119,
    NAMES_REQ = 110,
    DUMP_REQ = 100,
    KILL_REQ = 107,
    STOP_REQ = 115,
};

// A reply that runs to the end of its connection is kept up to this size.
constexpr size_t max_text_reply = 64 * 1024;

// Endpoints the port mapper announced, the latest ones.
struct announced_t {
    ipaddr_t addr;
    uint16_t port;
};
constexpr size_t max_announced = 256;
announced_t announced[max_announced];
size_t announced_count = 0, announced_next = 0;

void announce(const ipaddr_t& addr, uint16_t port, std::string_view name) {
    if (!epmd_announced(addr, port)) {
        announced[announced_next] = {addr, port};
        announced_next = (announced_next + 1) % max_announced;
        announced_count = std::min(announced_count + 1, max_announced);
    }
    char text[256];
    copy_text(text, reinterpret_cast<const uint8_t*>(name.data()), name.size());
    if (text[0]) set_nodename(get_node(addr, port), text, 0);
}

// With -j the item's text is gathered and written as one JSON line at its end.
struct json_epmd_t {
    std::string text;
    std::optional<sink_capture> into;
    struct timeval ts = {};
    size_t len = 0;
};
json_epmd_t json_epmd;

void item_start(pinfo_t* pkt, size_t len) {
    if (conf->show_json) {
        json_epmd.text.clear();
        json_epmd.ts = pkt->ph.ts;
        json_epmd.len = len;
        json_epmd.into.emplace(json_epmd.text);
        return;
    }
    if (conf->show_timestamps) show_time(&pkt->ph.ts);
    show_sr(stream, int(len));
}

void item_end() {
    if (conf->show_json) {
        json_epmd.into.reset();
        json_text_item(json_epmd.ts, stream, "epmd", json_epmd.len, json_epmd.text);
        return;
    }
    out_char('\n');
    out_char('\n');
}

void field(std::string_view name, uint64_t v) {
    out_char(' ');
    out_str(name);
    out_char('=');
    out_num(v);
}

void text_field(std::string_view name, const uint8_t* s, size_t n) {
    char text[256];
    copy_text(text, s, n);
    out_char(' ');
    out_str(name);
    out_char('=');
    out_str(text);
}

// Port, node type, protocol, highest and lowest version, the name and the extra
// field, as ALIVE2_REQ and PORT2_RESP hold them; false when they are cut.
bool node_fields(reader& r, std::string_view* name) {
    uint16_t port, high, low, nlen, elen;
    uint8_t type, proto;
    const uint8_t *text, *extra;
    if (!r.be16(port) || !r.u8(type) || !r.u8(proto) || !r.be16(high) || !r.be16(low) || !r.be16(nlen) ||
        !r.bytes(nlen, text) || !r.be16(elen) || !r.bytes(elen, extra))
        return false;
    text_field("node", text, nlen);
    field("port", port);
    field("type", type);
    field("proto", proto);
    field("high", high);
    field("low", low);
    if (elen) field("extra", elen);
    *name = {reinterpret_cast<const char*>(text), nlen};
    return true;
}

// The port field at `at` of an item whose fields were read (0 when it is not there).
uint16_t port_at(const uint8_t* b, size_t n, size_t at) {
    uint16_t port = 0;
    return reader(b, n, at).be16(port) ? port : 0;
}

void show_request(pinfo_t* pkt, const uint8_t* b, size_t n) {
    item_start(pkt, n);
    reader r(b, n);
    uint8_t code = 0;
    if (!r.u8(code)) code = 0;
    std::string_view name;
    switch (code) {
    case ALIVE2_REQ:
        out_str("  EPMD ALIVE2_REQ:");
        if (!node_fields(r, &name)) {
            out_str(" (cut)");
            break;
        }
        // A node registers with the port mapper of its own host.
        announce(pkt->daddr, port_at(b, n, 1), name);
        break;
    case PORT_PLEASE2_REQ:
        out_str("  EPMD PORT_PLEASE2_REQ:");
        text_field("node", r.here(), r.left());
        break;
    case NAMES_REQ: out_str("  EPMD NAMES_REQ"); break;
    case DUMP_REQ: out_str("  EPMD DUMP_REQ"); break;
    case KILL_REQ: out_str("  EPMD KILL_REQ"); break;
    case STOP_REQ:
        out_str("  EPMD STOP_REQ:");
        text_field("node", r.here(), r.left());
        break;
    default:
        out_str("  EPMD UNKNOWN (code=");
        out_num(code);
        out_char(')');
        break;
    }
    item_end();
}

// The length of the reply that f.carry begins, 0 while it is not known yet, or
// SIZE_MAX for a reply that runs to the end of the connection.
size_t reply_len(const std::vector<uint8_t>& c) {
    reader r(c.data(), c.size());
    uint8_t code = 0, result = 0;
    uint16_t nlen = 0, elen = 0;
    if (!r.u8(code)) return 0;
    switch (code) {
    case ALIVE2_X_RESP: return 6;
    case ALIVE2_RESP: return 4;
    case PORT2_RESP: {
        // code, result; then port 2, type, protocol, highest 2, lowest 2, the name with
        // its length, the extra with its length.
        if (!r.u8(result)) return 0;
        if (result != 0) return 2;
        if (!r.skip(8) || !r.be16(nlen) || !r.skip(nlen) || !r.be16(elen)) return 0;
        return 14 + size_t(nlen) + elen;
    }
    default: return SIZE_MAX;
    }
}

void show_reply(pinfo_t* pkt, const uint8_t* b, size_t n) {
    item_start(pkt, n);
    reader r(b, n);
    uint8_t code = 0, result = 0;
    uint32_t creation = 0;
    uint16_t creation16 = 0;
    if (!r.u8(code)) code = 0;
    switch (code) {
    case ALIVE2_X_RESP:
    case ALIVE2_RESP:
        // The item's length was found from its code: the fields are there.
        if (!r.u8(result)) result = 0;
        if (code == ALIVE2_RESP ? !r.be16(creation16) : !r.be32(creation)) creation = 0;
        if (code == ALIVE2_RESP) creation = creation16;
        out_str(code == ALIVE2_RESP ? "  EPMD ALIVE2_RESP:" : "  EPMD ALIVE2_X_RESP:");
        field("result", result);
        field("creation", creation);
        break;
    case PORT2_RESP: {
        if (!r.u8(result)) result = 0;
        out_str("  EPMD PORT2_RESP:");
        field("result", result);
        std::string_view name;
        if (result == 0 && node_fields(r, &name))
            announce(pkt->saddr, port_at(b, n, 2), name);  // the port mapper's host
        break;
    }
    default: {
        // NAMES_REQ and DUMP_REQ are answered with the port mapper's port and text;
        // KILL_REQ and STOP_REQ with text alone.
        const uint8_t* text = b;
        size_t len = n;
        uint8_t first = 0;
        if (n >= 4 && reader(b, n).peek(0, first) && first == 0) {
            uint32_t port = 0;
            r.pos = 0;
            if (!r.be32(port)) port = 0;
            out_str("  EPMD NAMES_RESP:");
            field("port", port);
            text += 4, len -= 4;
        } else {
            out_str("  EPMD reply:");
        }
        // Each line of the text on a line of its own; zero bytes end lines too.
        for (size_t i = 0; i < len;) {
            size_t j = i;
            while (j < len && text[j] != '\n' && text[j] != 0) j++;
            if (j > i) {
                out_str("\n  ");
                for (size_t k = i; k < j; k++) out_char(text[k] >= 32 && text[k] < 127 ? char(text[k]) : '.');
            }
            i = j + 1;
        }
        break;
    }
    }
    item_end();
}

}  // namespace

uint16_t epmd_port() {
    static const uint16_t port = [] {
        const char* s = getenv("ERL_EPMD_PORT");
        char* end = nullptr;
        long v = s ? strtol(s, &end, 10) : 0;
        return uint16_t(s && end != s && *end == 0 && v > 0 && v < 65536 ? v : 4369);
    }();
    return port;
}

bool epmd_announced(const ipaddr_t& addr, uint16_t port) {
    for (size_t i = 0; i < announced_count; i++)
        if (announced[i].addr == addr && announced[i].port == port) return true;
    return false;
}

void epmd_consume(framer_t& f, pinfo_t* pkt, const uint8_t* p, size_t n, bool requests) {
    std::vector<uint8_t>& c = f.carry;
    for (;;) {
        // The size the item in progress has, as far as its first bytes tell.
        size_t need;
        uint16_t len = 0;
        if (requests)
            need = reader(c.data(), c.size()).be16(len) ? 2 + size_t(len) : 2;
        else if (c.empty())
            need = 1;
        else if ((need = reply_len(c)) == 0)
            need = c.size() + 1;
        if (need == SIZE_MAX) {
            // A text reply, gathered to the end of the connection.
            c.insert(c.end(), p, p + std::min(n, max_text_reply - std::min(max_text_reply, c.size())));
            return;
        }
        if (c.size() == need && (requests ? c.size() >= 2 : reply_len(c) == need)) {
            if (requests)
                show_request(pkt, c.data() + 2, c.size() - 2);
            else
                show_reply(pkt, c.data(), c.size());
            c.clear();
            continue;
        }
        if (n == 0) return;
        size_t k = std::min(n, need - c.size());
        c.insert(c.end(), p, p + k);
        p += k, n -= k;
    }
}

void epmd_end(framer_t& f, pinfo_t* pkt) {
    if (f.carry.empty() || f.mode != stream_mode::epmd_replies || reply_len(f.carry) != SIZE_MAX) return;
    show_reply(pkt, f.carry.data(), f.carry.size());
    f.carry.clear();
}
