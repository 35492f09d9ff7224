// Recognition of the distribution protocol in TCP payloads: framing, the sequence
// rule, reassembly, counting, header lines and hex dumps.
#include "erlang.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "disthdr.h"
#include "handshake.h"
#include "hint.h"
#include "json_items.h"
#include "outcome.h"
#include "output.h"
#include "show.h"
#include "stats.h"
#include "reader.h"
#include "utils.h"

// ---- framing ---------------------------------------------------------------------

namespace {

// Turns TCP payload into counted and displayed handshakes, ticks and distribution messages. There
// are two ways in: show_erlang walks one segment, classifying from its first bytes and keeping an
// unfinished message in the stream's pending buffer, while show_item takes an item that is already
// whole. Both display through show_it_now, which writes text or JSON. They share the global
// stream, the current direction: show_erlang sets it, but show_item needs its caller to have done
// so. The run's counters are raised before display, so they include items the options keep hidden.
constexpr uint8_t small_tuple = 104;

}  // namespace

// Returns 1 when the four bytes after the length field look like a distribution message. msglen
// gets the length field, which excludes its own four bytes, and it is written even when the answer
// is 0.
int is_erl_header(const unsigned char* buf, int buflen, int* msglen) {
    if (buflen <= 7) return 0;
    reader r(buf, size_t(buflen));
    uint32_t n;
    const uint8_t* b;  // the four bytes after the length field
    if (!r.be32(n) || !r.bytes(4, b)) return 0;
    *msglen = int(n);
    // The limit on the third byte depends on the mode: 200 is accepted with extended decoding and
    // refused without it.
    if (b[0] == version_magic && b[1] == dist_header && b[2] < (conf->show_extended ? 255 : 128)) return 1;
    if (conf->show_extended && b[0] == version_magic && (b[1] == frag_start || b[1] == frag_cont)) return 1;
    // Reached only without extended decoding: the fragment is noted for the hint, but still not
    // recognised.
    if (b[0] == version_magic && (b[1] == frag_start || b[1] == frag_cont)) hint_fragment(buf, size_t(buflen));
    if (b[0] == pass_through && b[1] == version_magic && b[2] == small_tuple && b[3] >= 1 && b[3] <= 5) return 1;
    return 0;
}

// The buffer must be exactly four zero bytes; four zeros with more data behind them are not a
// tick.
int is_erl_tick(const unsigned char* buf, int buflen) {
    reader r(buf, buflen < 0 ? 0 : size_t(buflen));
    uint32_t v;
    return buflen == 4 && r.be32(v) && v == 0;
}

// The unit of msglen depends on the type returned: a header's length excludes its 4-byte length
// field, a handshake's its 2-byte one, so callers add 4 or 2. After UNKNOWN the value means
// nothing.
int get_erlang_type(const void* p, int len, int* msglen) {
    auto* b = static_cast<const unsigned char*>(p);
    if (is_erl_header(b, len, msglen)) return HEADER;
    if (is_erl_handshake(b, len, msglen)) return HANDSHAKE;
    if (is_erl_tick(b, len)) {
        *msglen = 0;
        return TICK;
    }
    return UNKNOWN;
}

// ---- display ---------------------------------------------------------------------

namespace {

// The "[ a:p (n) > b:q (m) " of a stream's header lines, kept for the two streams
// shown last (the directions of a busy connection) while no name changes.
struct endpoints_text {
    const stream_t* stream = nullptr;
    unsigned long names = 0;
    uint16_t len = 0;
    char text[2 * (255 + 1 + 5 + 3 + 255 + 2) + 4];
};
endpoints_text shown_endpoints[2];

// An entry is valid only while both the stream and the names_changed counter match, so learning a
// name makes older text stale without any explicit clearing.
void put_endpoints(const stream_t* s) {
    for (endpoints_text& e : shown_endpoints)
        if (e.stream == s && e.names == names_changed) {
            out_write(e.text, e.len);
            return;
        }
    auto endpoint = [](const node_t* n) {
        out_str(n->hname);
        out_char(':');
        out_num(n->port);
        out_char(' ');
        if (n->nname[0]) {
            out_char('(');
            out_str(n->nname);
            out_str(") ");
        }
    };
    out_room(sizeof shown_endpoints[0].text);  // one run in the buffer, copied below
    // Valid only because room was reserved first: a flush between here and the memcpy would leave
    // this offset pointing at the wrong text.
    size_t from = sink.len;
    out_str("[ ");
    endpoint(s->snode);
    out_str("> ");
    endpoint(s->dnode);
    // Slot 0 holds the newest text, and the older entry is dropped. A hit above does not reorder
    // them.
    shown_endpoints[1] = shown_endpoints[0];
    endpoints_text& fresh = shown_endpoints[0];
    fresh.stream = s;
    fresh.names = names_changed;
    fresh.len = uint16_t(sink.len - from);
    memcpy(fresh.text, sink.buf + from, fresh.len);
}

}  // namespace

// Ends the header line with the length, or with a bare bracket when msglen is 0.
int show_sr(const stream_t* s, int msglen) {
    put_endpoints(s);
    if (msglen != 0) {
        out_str("] ");
        out_num(msglen);
        out_char('\n');
    } else {
        out_str("]\n");
    }
    return 0;
}

size_t format_hexdump(const char* buffer, size_t size, char* obuf, size_t obuf_sz) {
    static const char hex[] = "0123456789abcdef";
    // A full line takes 68 characters: 48 for the hex, 1 for the middle gap, 2 before the text, 16
    // of text and a newline. An 8192-byte buffer thus holds 120 lines, or 1920 input bytes; the
    // rest is cut, and the return value tells how many were dumped.
    size_t maxlen = 16 * (obuf_sz / 68);
    if (size > maxlen) size = maxlen;
    char* o = obuf;
    for (size_t line = 0; line < size; line += 16) {
        char text[17];
        for (size_t i = 0; i < 16; i++) {
            if (i == 8) *o++ = ' ';
            if (line + i < size) {
                auto b = static_cast<uint8_t>(buffer[line + i]);
                *o++ = hex[b >> 4];
                *o++ = hex[b & 15];
                *o++ = ' ';
                text[i] = (b >= 32 && b <= 126) ? char(b) : '.';
            } else {
                *o++ = ' ', *o++ = ' ', *o++ = ' ';
                text[i] = ' ';
            }
        }
        text[16] = 0;
        *o++ = ' ', *o++ = ' ';
        memcpy(o, text, 16);
        o += 16;
        *o++ = '\n';
    }
    if (obuf_sz > 0) *o = 0;
    return size;
}

namespace {

// The item as one JSON line.
void json_it_now(int type, pinfo_t* pkt, const char* buf, int len, const int* index) {
    switch (type) {
    case HANDSHAKE: {
        const handshake_t h = read_handshake_at(buf, len, index);
        json_item_begin(pkt->ph.ts, stream, "handshake", uint64_t(len));
        json_handshake_fields(h);
        json_end();
        // Names are learnt after the item is written and before a finished handshake resets the
        // stream.
        learn_nodenames(h, stream);
        if (ends_handshake(h)) reset_stream(stream);
        break;
    }
    case TICK:
        json_item_begin(pkt->ph.ts, stream, "tick", uint64_t(len));
        json_end();
        break;
    case HEADER:
        if (json_message_item(pkt, stream, buf, len)) stats_unread(*stream, stream->snode, stream->dnode, pkt->wire);
        break;
    default: break;
    }
}

}  // namespace

void show_it_now(int type, pinfo_t* pkt, const void* p, int len, int* index) {
    if (conf->show_json) {
        json_it_now(type, pkt, static_cast<const char*>(p), len, index);
        return;
    }
    if (conf->show_timestamps) show_time(&pkt->ph.ts);
    show_sr(stream, len);
    auto* buf = static_cast<const char*>(p);
    switch (type) {
    case HANDSHAKE:
        if (show_handshake(pkt, buf, len, index)) reset_stream(stream);
        break;
    case TICK: out_str("  TICK\n"); break;
    case HEADER:
        // A nonzero result means the message could not be read through; index then holds the
        // position reached, while the dump starts at the beginning of the body.
        if (show_message(pkt, buf, len, index)) {
            stats_unread(*stream, stream->snode, stream->dnode, pkt->wire);
            char dump[8192];
            format_hexdump(buf, size_t(len), dump, sizeof dump);
            out_str(" (header truncated at pos ");
            out_num(*index);
            out_str(")\ndump\n");
            out_str(dump);
            out_char('\n');
        }
        break;
    default: break;
    }
    out_char('\n');
}

namespace {

// A distribution message body, of `total` bytes on the wire with its length field. With
// extended decoding, fragments are gathered per sequence and the message is shown when
// its last fragment arrives.
void show_dist(pinfo_t* pkt, const uint8_t* body, int len, uint64_t total) {
    int index = 0;
    if (!conf->show_extended || !is_fragment(body, len)) {
        pkt->wire = {total, false};
        show_it_now(HEADER, pkt, body, len, &index);
        return;
    }
    // Owns the joined fragments, so it must live until show_it_now returns. Nothing is displayed
    // while fragments are still awaited.
    std::vector<uint8_t> whole;
    uint64_t wire = 0;
    if (gather_fragment(stream, body, len, whole, &wire)) {
        pkt->wire = {wire, true};
        show_it_now(HEADER, pkt, whole.data(), int(whole.size()), &index);
    }
}

}  // namespace

// ---- dispatch --------------------------------------------------------------------

bool show_item(int type, pinfo_t* pkt, const uint8_t* item, size_t total) {
    int index = 0, n = 0;
    switch (type) {
    case HEADER:
        paycount++;
        paybytes += total;
        // Skips the 4-byte length and the byte after it: an item of 20 bytes has a body of 15.
        show_dist(pkt, item + 5, int(total - 5), total);
        return true;
    case HANDSHAKE:
        // Checked before counting, so a refused item leaves the counters untouched. The length in
        // n is not used, as total already gives it.
        if (!is_erl_handshake(item, int(total), &n)) return false;
        handcount++;
        handbytes += total;
        if (conf->show_handshakes)
            show_it_now(HANDSHAKE, pkt, item, int(total), &index);
        else
            extract_nodename(reinterpret_cast<const char*>(item), int(total), &index);
        track_handshake(pkt, stream, read_handshake(reader(item, total), true));
        // After the names it gives are learnt.
        stats_handshake(*stream, stream->snode, stream->dnode, total);
        return true;
    case TICK:
        tickcount++;
        tickbytes += 4;
        stats_tick(*stream, stream->snode, stream->dnode);
        if (conf->show_ticks) show_it_now(TICK, pkt, item, 4, &index);
        return true;
    default: return false;
    }
}

int show_erlang(pinfo_t* pkt, const void* p, int len) {
    if (len <= 0) return 0;
    stream = get_stream(pkt);
    if (!stream) return 0;
    // With nextseq at 1100, a segment at 1050 is ignored whole, even if it runs past 1100. One at
    // 1200 reveals a gap, so the partial message is discarded because its missing bytes would
    // misplace the rest.
    if (pkt->seq < stream->nextseq) return 0;
    if (pkt->seq > stream->nextseq) clear_pending(stream);
    stream->nextseq = pkt->seq + uint32_t(len);

    auto* q = static_cast<const uint8_t*>(p);
    int r = len;
    // Each pass takes one item, or the rest of a pending message, from the front of what is left;
    // unused is the number of bytes behind it.
    for (;;) {
        int unused = 0, index = 0;
        if (pending_t* pend = stream->pending.get()) {
            if (add_to_pending(stream, q, r, &unused)) {
                // The pending buffer lacks the first five bytes, so 5 is added back for the size
                // on the wire. A message marked skip is consumed without being shown. Display must
                // precede clear_pending, which ends the use of pend.
                if (!pend->skip) show_dist(pkt, pend->buf.data(), pend->msglen, uint64_t(pend->msglen) + 5);
                clear_pending(stream);
            }
        } else {
            int n = 0;
            switch (get_erlang_type(q, r, &n)) {
            case HEADER: {
                // The length field is read as a signed number, as the framing counts it.
                long long total = (long long)n + 4;
                paycount++;
                paybytes += static_cast<unsigned long>(uint32_t(n)) + 4;
                // With n = 100, total is 104. If r is 60, a 99-byte body is expected, 55 bytes are
                // stored now and 44 are awaited from later segments. The message is counted here
                // only, not again on completion.
                if (total > r) {
                    new_pending(stream, n - 1);
                    // No pending buffer could be set up, so the rest of the segment is given up.
                    if (!stream->pending) return 0;
                    add_to_pending(stream, q + 5, r - 5, &unused);
                    unused = 0;
                } else {
                    // The display is handed the rest of the segment.
                    show_dist(pkt, q + 5, r - 5, uint64_t(total));
                    long long u = r - total;
                    // A length field below -4 makes total negative and u larger than r; capped at
                    // r, it fails the test below and ends the segment.
                    unused = u > r ? r : int(u);
                }
                break;
            }
            case HANDSHAKE:
                handcount++;
                handbytes += unsigned(n) + 2;
                // Handshakes are not gathered across segments: a negative remainder simply ends
                // the loop.
                unused = r - (n + 2);
                if (conf->show_handshakes)
                    show_it_now(HANDSHAKE, pkt, q, r, &index);
                else
                    extract_nodename(reinterpret_cast<const char*>(q), r, &index);
                stats_handshake(*stream, stream->snode, stream->dnode, uint64_t(n) + 2);
                break;
            case TICK:
                tickcount++;
                tickbytes += 4;
                stats_tick(*stream, stream->snode, stream->dnode);
                // Comes to 0, since a tick is recognised only when exactly four bytes remain.
                unused = r - 4;
                if (conf->show_ticks) show_it_now(TICK, pkt, q, 4, &index);
                break;
            // The rest of the segment is dropped, but nextseq has already moved past it, so the
            // next segment in order is classified afresh.
            default: return 0;
            }
        }
        // Going on only when r shrinks and stays above zero guarantees that the loop ends.
        if (unused > 0 && unused < r) {
            q += r - unused;
            r = unused;
        } else {
            return 0;
        }
    }
}
