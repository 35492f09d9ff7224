// The stream reader of extended decoding: sequence order, held segments, holes, and the
// framing of each direction (handshake items with two-byte lengths, then distribution
// messages and ticks with four-byte lengths). Items are found by following length
// fields wherever the segments begin and end; an item is handed on only when all of its
// bytes are there. Where the framing is not known (the capture began inside a
// connection, or bytes were lost) the first item boundary is searched for with the
// recognition rules of the classic framing and confirmed before it is trusted.
#include "framing.h"

#include <algorithm>
#include <cstring>

#include "disthdr.h"
#include "epmd.h"
#include "erlang.h"
#include "handshake.h"
#include "json_items.h"
#include "output.h"
#include "streams.h"
#include "reader.h"
#include "utils.h"

unsigned long gapcount = 0, lostitems = 0, skippedbytes = 0, tlsconnections = 0;

namespace {

constexpr size_t max_seg_starts = 64;
// A carried item buffer larger than this is given back once its item is done.
constexpr size_t carry_keep = 64 * 1024;
// A direction searched this long without finding an item is looked at only where its
// segments begin.
constexpr uint64_t foreign_after = 64 * 1024;
// A held segment waits at most this long (capture time) for the bytes before it.
constexpr int64_t max_hold_usec = 2000000;

bool seq_after(uint32_t a, uint32_t b) { return int32_t(a - b) > 0; }

// ---- items in a known framing ------------------------------------------------------

enum class head_check { more, bad, ok, too_large };

struct item_head {
    head_check check = head_check::more;
    int type = UNKNOWN;
    size_t total = 0;  // the item's bytes, length field included
};

// Bytes of an item's start needed to judge it: the length field and the tag (handshake);
// the length field, and for a message its first byte.
size_t head_need(frame_phase ph, size_t have) {
    if (ph == frame_phase::handshake) return 3;
    return have < 4 ? 4 : 5;
}

// What the first bytes of an item say, in the direction's phase: a handshake message
// (its tag one of the handshake's), a tick, or a distribution message (131 or the
// pass-through byte first).
item_head read_head(frame_phase ph, const uint8_t* b, size_t avail) {
    reader r(b, avail);
    if (ph == frame_phase::handshake) {
        uint16_t n;
        uint8_t tag;
        if (!r.be16(n) || !r.u8(tag)) return {};
        if (n == 0 || tag == 0 || !strchr("nNcsra", tag)) return {head_check::bad};
        return {head_check::ok, HANDSHAKE, size_t(n) + 2};
    }
    uint32_t n;
    uint8_t first;
    if (!r.be32(n)) return {};
    if (n == 0) return {head_check::ok, TICK, 4};
    if (!r.u8(first)) return {};
    if ((first != version_magic && first != pass_through) || n > uint32_t(INT32_MAX)) return {head_check::bad};
    if (n > uint32_t(max_pending)) return {head_check::too_large, HEADER, size_t(n) + 4};
    return {head_check::ok, HEADER, size_t(n) + 4};
}

// The framing is lost: what follows is searched for an item boundary.
void lose(framer_t& f) {
    f.phase = frame_phase::hunting;
    f.carry.clear();
    f.skip = 0;
}

// Hands on a whole item. False when it is no item after all (a handshake message that
// is not recognised).
bool emit(framer_t& f, pinfo_t* pkt, const item_head& h, const uint8_t* item) {
    if (!show_item(h.type, pkt, item, h.total)) return false;
    uint8_t tag = 0;
    // The reply and the acknowledgement end a direction's handshake.
    if (h.type == HANDSHAKE && reader(item, h.total).peek(2, tag) && (tag == 'r' || tag == 'a'))
        f.phase = frame_phase::connected;
    return true;
}

// The carried item is no item: its bytes are searched, and what follows them.
void lose_carried(framer_t& f) {
    f.window.swap(f.carry);
    f.win_off = 0;
    f.seg_starts.clear();
    lose(f);
}

void count_too_large(const item_head& h) {
    paycount++;
    paybytes += h.total;
}

// Follows the items of a direction whose framing is known through p[0..n): whole items
// are handed on from these bytes, an item that goes on past them is carried. Returns
// the bytes used: all of them, or fewer when they stop looking like items; the phase is
// hunting then, and the search goes on from the returned position, after whatever of
// the bad item was carried (now in the window).
size_t follow(framer_t& f, pinfo_t* pkt, const uint8_t* p, size_t n) {
    size_t i = 0;
    for (;;) {
        if (f.skip > 0) {
            if (i == n) break;
            size_t k = size_t(std::min<uint64_t>(f.skip, n - i));
            f.skip -= k;
            i += k;
            continue;
        }
        if (!f.carry.empty()) {
            item_head h = read_head(f.phase, f.carry.data(), f.carry.size());
            size_t k = 0;
            switch (h.check) {
            case head_check::more:
                if (i == n) return n;
                k = std::min(n - i, head_need(f.phase, f.carry.size()) - f.carry.size());
                f.carry.insert(f.carry.end(), p + i, p + i + k);
                i += k;
                continue;
            case head_check::bad:
                lose_carried(f);
                return i;
            case head_check::too_large:
                count_too_large(h);
                f.skip = h.total - f.carry.size();
                f.carry.clear();
                continue;
            case head_check::ok: break;
            }
            k = std::min(n - i, h.total - f.carry.size());
            f.carry.insert(f.carry.end(), p + i, p + i + k);
            i += k;
            if (f.carry.size() < h.total) break;  // the bytes ran out first
            if (!emit(f, pkt, h, f.carry.data())) {
                lose_carried(f);
                return i;
            }
            f.carry.clear();
            if (f.carry.capacity() > carry_keep) std::vector<uint8_t>().swap(f.carry);
            continue;
        }
        if (i == n) break;
        item_head h = read_head(f.phase, p + i, n - i);
        switch (h.check) {
        case head_check::more: f.carry.assign(p + i, p + n); return n;
        case head_check::bad: lose(f); return i;
        case head_check::too_large: {
            count_too_large(h);
            size_t k = std::min(n - i, h.total);
            f.skip = h.total - k;
            i += k;
            continue;
        }
        case head_check::ok:
            if (n - i < h.total) {
                f.carry.assign(p + i, p + n);
                return n;
            }
            if (!emit(f, pkt, h, p + i)) {
                lose(f);
                return i;
            }
            i += h.total;
        }
    }
    return n;
}

// ---- finding an item boundary --------------------------------------------------------

enum class cand { no, wait, yes };

// Whether an item can begin at b (avail bytes there) by the recognition rules of the
// classic framing; on yes, the phase it belongs to and its length.
cand candidate(const uint8_t* b, size_t avail, frame_phase& ph, size_t& total) {
    int n = 0;
    int len = int(std::min<size_t>(avail, INT32_MAX));
    if (avail >= 8 && is_erl_header(b, len, &n)) {
        if (n < 1 || n > max_pending) return cand::no;
        ph = frame_phase::connected;
        total = size_t(n) + 4;
        return cand::yes;
    }
    if (avail >= 4 && is_erl_handshake(b, len, &n) && n > 0) {
        ph = frame_phase::handshake;
        total = size_t(n) + 2;
        return cand::yes;
    }
    return avail < 8 ? cand::wait : cand::no;
}

// Whether the bytes at b begin an item (a tick included).
cand follows(const uint8_t* b, size_t avail) {
    uint32_t v;
    if (reader(b, avail).be32(v) && v == 0) return cand::yes;
    frame_phase ph;
    size_t total;
    return candidate(b, avail, ph, total);
}

// An item boundary is trusted: the bytes searched before it were skipped in a stream of
// the protocol.
void trust(framer_t& f, frame_phase ph) {
    f.phase = ph;
    f.known = true;
    skippedbytes += f.passed;
    f.passed = 0;
}

bool segment_start(const framer_t& f, size_t off) {
    return std::find(f.seg_starts.begin(), f.seg_starts.end(), off) != f.seg_starts.end();
}

// Searches the window from win_off for an item boundary. An item found there is trusted
// when the bytes after it begin an item too, or when it begins where a segment began
// and ends where one ended. True when one is trusted: the window from win_off begins
// with it, and the phase is set. False when more bytes are needed.
bool hunt(framer_t& f) {
    const uint8_t* w = f.window.data();
    size_t end = f.window.size();
    for (; f.win_off < end; f.win_off++, f.passed++) {
        if (f.passed >= foreign_after) {
            // Long searched in vain: most likely no distribution traffic at all. Only
            // where segments begin is an item looked for from now on, as the classic
            // framing does, which costs little per byte.
            auto at = std::lower_bound(f.seg_starts.begin(), f.seg_starts.end(), f.win_off);
            size_t next = at == f.seg_starts.end() ? end : *at;
            f.passed += next - f.win_off;
            f.win_off = next;
            if (next == end) return false;
        }
        size_t o = f.win_off;
        bool aligned = segment_start(f, o);
        uint32_t v;
        // A segment of four zero bytes is a tick.
        if (aligned && end - o == 4 && f.seg_starts.back() == o && reader(w + o, 4).be32(v) && v == 0) {
            trust(f, frame_phase::connected);
            return true;
        }
        frame_phase ph = frame_phase::hunting;
        size_t total = 0;
        cand c = candidate(w + o, end - o, ph, total);
        if (c == cand::wait) return false;
        if (c == cand::no || total + 8 > hunt_window) continue;
        // Handshake messages begin connections, and segments with them: inside a segment
        // their short length fields and tags are too easily matched by other bytes.
        if (ph == frame_phase::handshake && !aligned) continue;
        size_t next = o + total;
        if (next > end) return false;
        if (next == end) {
            if (!aligned) return false;  // wait for the bytes after it
        } else if (!(aligned && segment_start(f, next))) {
            cand nx = follows(w + next, end - next);
            if (nx == cand::wait) return false;
            if (nx == cand::no) continue;
        }
        trust(f, ph);
        return true;
    }
    return false;
}

// Appends bytes to the window, dropping what has been searched through when it is large.
void add_to_window(framer_t& f, const uint8_t* p, size_t n, bool seg_start) {
    if (f.win_off > 0 && (f.win_off >= f.window.size() / 2 || f.window.size() + n > hunt_window)) {
        f.window.erase(f.window.begin(), f.window.begin() + std::ptrdiff_t(f.win_off));
        std::erase_if(f.seg_starts, [&](size_t s) { return s < f.win_off; });
        for (auto& s : f.seg_starts) s -= f.win_off;
        f.win_off = 0;
    }
    if (seg_start) {
        if (f.seg_starts.size() >= max_seg_starts) f.seg_starts.erase(f.seg_starts.begin());
        f.seg_starts.push_back(f.window.size());
    }
    f.window.insert(f.window.end(), p, p + n);
}

void clear_window(framer_t& f) {
    f.passed += f.window.size() - f.win_off;
    f.window.clear();
    f.window.shrink_to_fit();
    f.win_off = 0;
    f.seg_starts.clear();
}

// A TLS record header: content type (20..23; only a handshake with
// `hello`), version 3.1 to 3.4, length; with `hello`, a ClientHello in it.
bool tls_start(const uint8_t* p, size_t n, bool hello) {
    reader r(p, n);
    uint8_t type, major, minor, handshake;
    uint16_t len;
    if (!r.u8(type) || !r.u8(major) || !r.u8(minor) || !r.be16(len) || !r.u8(handshake)) return false;
    if (major != 3 || minor < 1 || minor > 4) return false;
    return hello ? type == 22 && handshake == 1 : type >= 20 && type <= 23;
}

// What the first bytes of a direction say it carries: the port mapper's traffic by its
// port; TLS when a connection begins with a ClientHello, or to a port the port mapper
// announced with any TLS record; else the distribution protocol.
stream_mode first_mode(const pinfo_t* pkt, const uint8_t* p, size_t n) {
    const uint16_t ep = epmd_port();
    if (pkt->dport == ep) return stream_mode::epmd_requests;
    if (pkt->sport == ep) return stream_mode::epmd_replies;
    bool announced = epmd_announced(pkt->daddr, pkt->dport) || epmd_announced(pkt->saddr, pkt->sport);
    return tls_start(p, n, !announced) ? stream_mode::tls : stream_mode::dist;
}

// One item for a TLS connection; both directions are passed over from here on.
void show_tls(pinfo_t* pkt) {
    tlsconnections++;
    pinfo_t back;
    back.saddr = pkt->daddr, back.daddr = pkt->saddr, back.sport = pkt->dport, back.dport = pkt->sport;
    back.seq = 0;
    if (stream_t* rev = get_stream(&back))
        if (framer_t* r = get_framer(rev)) r->mode = stream_mode::tls;
    if (conf->show_json) {
        json_text_item(pkt->ph.ts, stream, "tls", 0, "encrypted distribution, not decoded");
        return;
    }
    if (conf->show_timestamps) show_time(&pkt->ph.ts);
    show_sr(stream, 0);
    out_str("  TLS: encrypted distribution, not decoded\n\n");
}

// Bytes of a direction in sequence order, as they arrive: followed while the framing is
// known, searched while it is not.
void consume(framer_t& f, pinfo_t* pkt, const uint8_t* p, size_t n) {
    const uint8_t* segment = p;
    if (n == 0) return;
    if (f.mode == stream_mode::undecided) {
        f.mode = first_mode(pkt, p, n);
        if (f.mode == stream_mode::tls) show_tls(pkt);
    }
    switch (f.mode) {
    case stream_mode::epmd_requests:
    case stream_mode::epmd_replies: epmd_consume(f, pkt, p, n, f.mode == stream_mode::epmd_requests); return;
    case stream_mode::tls: return;
    default: break;
    }
    while (n > 0) {
        if (f.phase != frame_phase::hunting) {
            // A bad item found in the carry is in the window afterwards; the rest of the
            // bytes follow it there.
            size_t used = follow(f, pkt, p, n);
            p += used;
            n -= used;
            continue;
        }
        size_t room = hunt_window - (f.window.size() - f.win_off);
        if (room == 0) {  // cannot happen with a trusted search; never stall on it
            f.win_off++;
            f.passed++;
            continue;
        }
        size_t k = std::min(n, room);
        add_to_window(f, p, k, p == segment);
        p += k;
        n -= k;
        while (f.phase == frame_phase::hunting && hunt(f)) {
            size_t at = f.win_off;
            size_t left = f.window.size() - at;
            // The window is read as the stream's next bytes; the carry is empty while
            // hunting, so the window is not touched while it is followed.
            size_t used = follow(f, pkt, f.window.data() + at, left);
            if (f.phase == frame_phase::hunting) {
                f.win_off = at + std::max<size_t>(used, 1);
                f.passed += used == 0 ? 1 : 0;
                continue;
            }
            f.window.clear();
            f.win_off = 0;
            f.seg_starts.clear();
        }
    }
}

// g bytes of the direction that will never be seen. The framing survives a hole inside
// the item in progress when its length is known (the item is lost); otherwise it is
// searched for again after the hole.
void hole(stream_t* s, framer_t& f, uint64_t g) {
    gapcount++;
    if (f.mode != stream_mode::dist && f.mode != stream_mode::undecided) {
        f.carry.clear();  // a port mapper item cut by the hole is lost; TLS is passed over anyway
        return;
    }
    // A fragmented message in progress may have lost a fragment.
    if (s->ext) s->ext->seqs.clear();
    if (f.phase == frame_phase::hunting) {
        clear_window(f);
        return;
    }
    if (f.skip > 0) {
        uint64_t k = std::min(f.skip, g);
        f.skip -= k;
        g -= k;
        if (g == 0) return;
    } else if (!f.carry.empty()) {
        item_head h = read_head(f.phase, f.carry.data(), f.carry.size());
        lostitems++;
        if (h.check == head_check::ok && h.total - f.carry.size() >= g) {
            f.skip = h.total - f.carry.size() - g;
            f.carry.clear();
            return;
        }
    }
    lose(f);
}

// What a direction still gathers or searches will not be completed: a partial item is
// lost, and bytes searched in a stream of the protocol were skipped.
void forget(framer_t& f) {
    if (!f.carry.empty() && f.mode == stream_mode::dist) lostitems++;
    if (f.known) skippedbytes += f.passed + (f.window.size() - f.win_off);
    f.passed = 0;
    f.window.clear();
    f.win_off = 0;
    f.carry.clear();
}

// Forgets what a direction holds: at the end of its connection, or when a new one
// begins on its four-tuple.
void release(stream_t* s) {
    reset_stream(s);
    s->fin_taken = false;
    if (s->framer) {
        forget(*s->framer);
        *s->framer = framer_t{};
    }
}

// Takes one segment that is not ahead of the sequence: its new bytes, then the bytes
// the capture did not keep, then its FIN.
void take(stream_t* s, framer_t& f, pinfo_t* pkt, uint32_t seq, uint8_t flags, const uint8_t* p, size_t n,
          uint64_t missing) {
    uint32_t behind = f.nextseq - seq;
    if (behind > 0) {
        if (behind >= n + missing) return;  // nothing new: a retransmission
        size_t k = std::min<size_t>(behind, n);
        p += k;
        n -= k;
        missing -= behind - k;
    }
    consume(f, pkt, p, n);
    f.nextseq += uint32_t(n);
    if (missing > 0) {
        hole(s, f, missing);
        f.nextseq += uint32_t(missing);
    }
    if (flags & tcp_fin) {
        uint32_t next = f.nextseq + 1;
        track_close(pkt, s, reverse_stream(pkt));
        epmd_end(f, pkt);
        release(s);
        s->fin_taken = true;
        f.seq_known = true;
        f.nextseq = next;
    }
}

// Holds a segment that is ahead of the sequence, in sequence order. When the bound is
// passed the bytes before the earliest held segment are taken as lost.
int64_t usec_of(const pinfo_t* pkt) { return int64_t(pkt->ph.ts.tv_sec) * 1000000 + pkt->ph.ts.tv_usec; }

void hold(framer_t& f, const pinfo_t* pkt, uint32_t seq, uint8_t flags, const uint8_t* p, size_t n,
          uint32_t missing) {
    auto at = std::find_if(f.held.begin(), f.held.end(), [&](const held_segment_t& h) {
        return !seq_after(seq, h.seq);
    });
    if (at != f.held.end() && at->seq == seq) {
        if (at->data.size() >= n) return;  // the same segment again
        f.held_bytes -= at->data.size();
        at = f.held.erase(at);
    }
    held_segment_t h;
    h.seq = seq;
    h.flags = flags;
    h.missing = missing;
    h.usec = usec_of(pkt);
    h.data.assign(p, p + n);
    f.held_bytes += n;
    f.held.insert(at, std::move(h));
}

// Takes the held segments that the sequence has reached. When the hole before them
// will not fill (too much is held, the earliest has waited too long, or `ending`: no
// more segments will come) its bytes are lost and the held segments are taken.
void drain(stream_t* s, framer_t& f, pinfo_t* pkt, bool ending = false) {
    for (;;) {
        if (!f.held.empty() && seq_after(f.held.front().seq, f.nextseq) &&
            (ending || f.held.size() > max_held_segments || f.held_bytes > max_held_bytes ||
             usec_of(pkt) - f.held.front().usec > max_hold_usec)) {
            hole(s, f, f.held.front().seq - f.nextseq);
            f.nextseq = f.held.front().seq;
        }
        if (f.held.empty() || seq_after(f.held.front().seq, f.nextseq)) return;
        held_segment_t h = std::move(f.held.front());
        f.held.erase(f.held.begin());
        f.held_bytes -= h.data.size();
        take(s, f, pkt, h.seq, h.flags, h.data.data(), h.data.size(), h.missing);
    }
}

// The time of the latest packet, for what the end of the run shows.
struct timeval last_ts = {};

void end_stream(stream_t* s) {
    if (!s->framer) return;
    pinfo_t pkt;
    static_cast<flow_t&>(pkt) = *s;
    pkt.ph.ts = last_ts;
    stream = s;
    drain(s, *s->framer, &pkt, true);
    epmd_end(*s->framer, &pkt);
    forget(*s->framer);
}

void show_stream_segment(pinfo_t* pkt, const uint8_t* p, size_t len, size_t missing) {
    uint8_t flags = pkt->tcpflags;
    last_ts = pkt->ph.ts;
    bool starts = flags & tcp_syn;
    if (len == 0 && missing == 0 && !(flags & (tcp_syn | tcp_fin | tcp_rst))) return;
    stream = (starts || len > 0 || missing > 0) ? get_stream(pkt) : find_stream(pkt);
    if (!stream) return;
    if (flags & tcp_rst) {
        // The connection is over in both directions: their records go.
        stream_t* rev = reverse_stream(pkt);
        track_close(pkt, stream, rev);
        release(stream);
        if (rev) release(rev);
        free_stream(stream);
        free_stream(rev);
        return;
    }
    if (starts) {
        // A new connection on this four-tuple: nothing of an earlier one carries over.
        release(stream);
        stream->hs = {};
        if (!(flags & tcp_ack))
            if (stream_t* rev = reverse_stream(pkt)) {
                release(rev);
                rev->hs = {};
            }
    }
    framer_t* f = get_framer(stream);
    if (!f) return;
    uint32_t seq = pkt->seq;
    if (starts) {
        seq += 1;  // the SYN takes one sequence number
        f->seq_known = true;
        f->nextseq = seq;
        f->phase = frame_phase::handshake;
    }
    if (!f->seq_known) {
        f->seq_known = true;
        f->nextseq = seq;
    }
    if (seq_after(seq, f->nextseq)) {
        hold(*f, pkt, seq, flags, p, len, uint32_t(missing));
    } else {
        take(stream, *f, pkt, seq, flags, p, len, missing);
    }
    drain(stream, *f, pkt);
    // Both directions have ended in sequence order: the connection's records go.
    if (stream->fin_taken)
        if (stream_t* rev = reverse_stream(pkt); rev && rev->fin_taken) {
            free_stream(stream);
            free_stream(rev);
        }
}

}  // namespace

void end_streams() { streams_foreach(end_stream); }

void show_segment(pinfo_t* pkt, const uint8_t* p, size_t len, size_t missing) {
    if (conf->show_extended) {
        show_stream_segment(pkt, p, len, missing);
    } else if (len > 0) {
        show_erlang(pkt, p, int(len));
    }
}
