// The control message printer: the operation of a distribution message, its parties
// and the terms it carries, each term printed by the term printer (term.h).
#include "show.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "decode.h"
#include "disthdr.h"
#include "distpeek.h"
#include "calls.h"
#include "hint.h"
#include "nodes.h"
#include "output.h"
#include "reader.h"
#include "stats.h"
#include "streams.h"
#include "term.h"
#include "term_text.h"

shown_message_t* shown = nullptr;

namespace {

// The scope of the message being shown, for this printer's decoder calls and the terms
// it prints: set by show_message for the time of one message.
const msg_scope_t* scope = nullptr;

// ---- control message printer -------------------------------------------------------

// The parts of a control tuple after the operation code, in the order they are read.
enum class part : uint8_t {
    end,
    sender,          // pid into from:   "from: #Pid<..>"
    receiver,        // pid into to:     " to: #Pid<..>"
    receiver_first,  // pid into to:     "to: #Pid<..>"
    cookie,          // an atom, not shown
    regname,         // atom:            " to: name"
    regname_tt,      // atom:            " to: name\n   " (the trace token follows)
    token,           // trace token:     "\n  Trace: .."
    token_tt,        // trace token:     "Trace: .."
    reason,          // term:            "\n  reason: <term>"
    reason_tt,       // term:            "\n  <term>"
    message,         // term, when payloads are shown: "\n  <term>"
    mon_from,        // pid into from, or an atom: "from: .."
    mon_to,          // pid into to, or an atom:   " to: .."
    mon_ref,         // reference:       "\n   ref: #Ref<..>"
    // parts of the control messages of current releases
    sender_after,    // pid into from:   " from: #Pid<..>"
    group_leader,    // pid:             " gl: #Pid<..>"
    request,         // reference:       "req: #Ref<..>"
    mfa,             // {M, F, A}:       " mfa: m:f/a"
    options,         // term:            " opts: <term>"
    arguments,       // term, when payloads are shown: "\n  args: <term>"
    flags_first,     // term:            "flags: <term>"
    flags,           // term:            " flags: <term>"
    result,          // pid into from, or a term: " result: .."
    alias,           // term:            " alias: <term>"
    id_first,        // term:            "id: <term>"
    to_term,         // pid into to, or a term: " to: .."
    token_if_there,  // trace token when the tuple has room for one
};

// The name of each part's field in the JSON form: the label the text shows it with.
constexpr std::string_view part_key(part p) {
    switch (p) {
    case part::sender:
    case part::mon_from:
    case part::sender_after: return "from";
    case part::receiver:
    case part::receiver_first:
    case part::regname:
    case part::regname_tt:
    case part::mon_to:
    case part::to_term: return "to";
    case part::token:
    case part::token_tt:
    case part::token_if_there: return "token";
    case part::reason:
    case part::reason_tt: return "reason";
    case part::message: return "msg";
    case part::mon_ref: return "ref";
    case part::group_leader: return "gl";
    case part::request: return "req";
    case part::mfa: return "mfa";
    case part::options: return "opts";
    case part::arguments: return "args";
    case part::flags_first:
    case part::flags: return "flags";
    case part::result: return "result";
    case part::alias: return "alias";
    case part::id_first: return "id";
    case part::end:
    case part::cookie: return "";
    }
    return "";
}

struct op_row {
    long code;
    std::string_view name;
    part parts[7];
    bool extended;  // an operation of the extended decoding only
};

using enum part;
constexpr op_row ops[] = {
    {1, "  LINK ", {sender, receiver}, false},
    {2, "  SEND ", {cookie, receiver_first, message}, false},
    {3, "  EXIT ", {sender, receiver, reason}, false},
    {4, "  UNLINK ", {sender, receiver}, false},
    {5, "  NODE_LINK ", {}, false},
    {6, "  REG_SEND ", {sender, cookie, regname, message}, false},
    {7, "  GROUP_LEADER ", {sender, receiver}, false},
    {8, "  EXIT2 ", {sender, receiver, reason}, false},
    {12, "  SEND_TT ", {cookie, receiver_first, token, message}, false},
    {13, "  EXIT_TT ", {sender, receiver, token, reason_tt}, false},
    {16, "  REG_SEND_TT ", {sender, cookie, regname_tt, token_tt, message}, false},
    {18, "  EXIT2_TT ", {sender, receiver, token, reason_tt}, false},
    {19, "  MONITOR ", {mon_from, mon_to, mon_ref}, false},
    {20, "  DEMONITOR ", {mon_from, mon_to, mon_ref}, false},
    {21, "  MONITOR_EXIT ", {mon_from, mon_to, mon_ref, reason}, false},
    // Control messages of current releases; their exit reasons and spawn arguments
    // follow the control tuple as the message does.
    {22, "  SEND_SENDER ", {sender, receiver, message}, true},
    {23, "  SEND_SENDER_TT ", {sender, receiver, token, message}, true},
    {24, "  PAYLOAD_EXIT ", {sender, receiver, reason}, true},
    {25, "  PAYLOAD_EXIT_TT ", {sender, receiver, token, reason}, true},
    {26, "  PAYLOAD_EXIT2 ", {sender, receiver, reason}, true},
    {27, "  PAYLOAD_EXIT2_TT ", {sender, receiver, token, reason}, true},
    {28, "  PAYLOAD_MONITOR_P_EXIT ", {mon_from, mon_to, mon_ref, reason}, true},
    {29, "  SPAWN_REQUEST ", {request, sender_after, group_leader, mfa, options, arguments}, true},
    {30, "  SPAWN_REQUEST_TT ", {request, sender_after, group_leader, mfa, options, token, arguments}, true},
    {31, "  SPAWN_REPLY ", {request, receiver, flags, result}, true},
    {32, "  SPAWN_REPLY_TT ", {request, receiver, flags, result, token}, true},
    {33, "  ALIAS_SEND ", {sender, alias, message}, true},
    {34, "  ALIAS_SEND_TT ", {sender, alias, token, message}, true},
    {35, "  UNLINK_ID ", {id_first, sender_after, receiver}, true},
    {36, "  UNLINK_ID_ACK ", {id_first, sender_after, receiver}, true},
    {37, "  ALTACT_SIG_SEND ", {flags_first, sender_after, to_term, token_if_there, message}, true},
};

// Row number + 1 for each operation code, 0 for a code without a row.
constexpr auto op_index = [] {
    std::array<uint8_t, 64> ix{};
    for (size_t i = 0; i < std::size(ops); i++) ix[size_t(ops[i].code)] = uint8_t(i + 1);
    return ix;
}();

const op_row* op_of(long code) {
    if (code < 0 || code >= long(op_index.size())) return nullptr;
    uint8_t i = op_index[size_t(code)];
    if (!i) return nullptr;
    const op_row& row = ops[i - 1];
    return !row.extended || conf->show_extended ? &row : nullptr;
}

// What one message holds while it is read.
struct message_t {
    const char* buf;
    int buflen;
    int* index;
    erlang_pid to, from;
    erlang_ref ref;
    erlang_trace token;
    std::string_view name;
    atom_name atom;
    int arity;
    // The node names the parties give, kept for the end of the message while their
    // nodes have none yet: the text a party points to may be an atom cache entry that
    // a later atom of the same message replaces.
    char to_name[256];
    char from_name[256];
    // What the statistics and the call matching take: which parties were read, where the
    // message term, a spawn's arguments and a spawn reply's flags stand (-1: nowhere),
    // the function of a spawn and whether a spawn reply's result is a pid.
    bool has_from = false;
    party_t::kind_t to_kind = party_t::none;
    int msg_pos = -1, args_pos = -1, flags_pos = -1;
    atom_name module, function;
    bool result_pid = false;
};

void keep_name(char* dst, const erlang_pid& p, const node_t* node) {
    if (!node || node->nname[0]) return;
    memcpy(dst, p.node.data(), p.node.size());
    dst[p.node.size()] = 0;
}

bool read_from(message_t& m) {
    if (decode_pid(m.buf, m.buflen, m.index, &m.from, scope)) return false;
    keep_name(m.from_name, m.from, stream ? stream->snode : nullptr);
    return true;
}

bool read_to(message_t& m) {
    if (decode_pid(m.buf, m.buflen, m.index, &m.to, scope)) return false;
    keep_name(m.to_name, m.to, stream ? stream->dnode : nullptr);
    return true;
}

// A label and an atom as the report shows atoms.
void labelled_atom(std::string_view label, const message_t& m) {
    out_str(label);
    if (conf->show_extended)
        put_atom(m.atom);
    else
        out_str(m.name);
}

// Reads an atom into the message: its bare text, and what extended decoding prints.
int read_atom_part(message_t& m) {
    int ix = *m.index;
    if (conf->show_extended && decode_atom_name(m.buf, m.buflen, &ix, &m.atom, scope)) return -1;
    return decode_atom_text(m.buf, m.buflen, m.index, &m.name, scope);
}

// A term printed after a label; false when it cannot be printed whole.
bool labelled_term(const message_t& m, const char* label) {
    out_str(label);
    return show_term(m.buf, m.buflen, m.index, scope) == 0;
}

// Reads and prints one part; false when a required part cannot be read.
bool show_part(message_t& m, part what) {
    const char* b = m.buf;
    int n = m.buflen;
    int* ix = m.index;
    switch (what) {
    case sender:
        if (!read_from(m)) return false;
        m.has_from = true;
        put_pid("from: ", m.from);
        return true;
    case receiver:
    case receiver_first:
        if (!read_to(m)) return false;
        m.to_kind = party_t::pid;
        put_pid(what == receiver ? " to: " : "to: ", m.to);
        return true;
    case cookie: return decode_atom(b, n, ix, nullptr, scope) == 0;
    case regname:
    case regname_tt:
        if (read_atom_part(m)) return false;
        m.to_kind = party_t::name;
        labelled_atom(" to: ", m);
        if (what == regname_tt) out_str("\n   ");
        return true;
    case token:
    case token_tt:
        if (decode_trace(b, n, ix, &m.token, scope)) return false;
        if (what == token) out_str("\n  ");
        show_trace(&m.token, scope);
        return true;
    case reason:
    case reason_tt:
        out_str(what == reason ? "\n  reason: " : "\n  ");
        show_term(b, n, ix, scope);
        return true;
    case message:
        m.msg_pos = *ix;
        if (conf->show_payload) {
            out_str("\n  ");
            show_term(b, n, ix, scope);
        }
        return true;
    case mon_from:
        if (read_from(m)) {
            m.has_from = true;
            put_pid("from: ", m.from);
        } else if (read_atom_part(m) == 0)
            labelled_atom("from: ", m);
        else
            return false;
        return true;
    case mon_to:
        if (read_to(m)) {
            m.to_kind = party_t::pid;
            put_pid(" to: ", m.to);
        } else if (read_atom_part(m) == 0) {
            m.to_kind = party_t::name;
            labelled_atom(" to: ", m);
        } else {
            return false;
        }
        return true;
    case mon_ref:
        if (decode_ref(b, n, ix, &m.ref, scope)) return false;
        out_str("\n  ");
        out_str(" ref: ");
        show_ref(&m.ref);
        return true;
    case sender_after:
        if (!read_from(m)) return false;
        m.has_from = true;
        put_pid(" from: ", m.from);
        return true;
    case group_leader: {
        erlang_pid gl;
        if (decode_pid(b, n, ix, &gl, scope)) return false;
        put_pid(" gl: ", gl);
        return true;
    }
    case request:
        if (decode_ref(b, n, ix, &m.ref, scope)) return false;
        out_str("req: ");
        show_ref(&m.ref);
        return true;
    case mfa: {
        int j = *ix, arity;
        atom_name mod, fun;
        long a;
        if (decode_tuple_header(b, n, &j, &arity) || arity != 3 || decode_atom_name(b, n, &j, &mod, scope) ||
            decode_atom_name(b, n, &j, &fun, scope) || decode_long(b, n, &j, &a))
            return false;
        show_mfa(" mfa: ", mod, fun, a);
        m.module = mod;
        m.function = fun;
        *ix = j;
        return true;
    }
    case options: return labelled_term(m, " opts: ");
    case arguments:
        m.args_pos = *ix;
        if (conf->show_payload) labelled_term(m, "\n  args: ");
        return true;
    case flags_first: return labelled_term(m, "flags: ");
    case flags:
        m.flags_pos = *ix;
        return labelled_term(m, " flags: ");
    case result:
        if (read_from(m)) {
            m.result_pid = true;
            put_pid(" result: ", m.from);
            return true;
        }
        return labelled_term(m, " result: ");
    case alias: return labelled_term(m, " alias: ");
    case id_first: return labelled_term(m, "id: ");
    case to_term:
        if (read_to(m)) {
            m.to_kind = party_t::pid;
            put_pid(" to: ", m.to);
            return true;
        }
        return labelled_term(m, " to: ");
    case token_if_there: return m.arity < 5 || show_part(m, token);
    case end: return true;
    }
    return true;
}

party_t pid_party(const erlang_pid& p) {
    party_t party;
    party.kind = party_t::pid;
    party.text = p.node;
    party.num = p.num;
    party.serial = p.serial;
    party.creation = p.creation;
    return party;
}

// Counts a message that was shown in the statistics and, with extended decoding, matches
// it with the calls it opens or ends (not when `calls` is false: an unknown operation);
// a message that ends a call gets the reply line. Without a packet (the tests' direct
// calls) nothing is counted.
void account(const message_t& m, long op, const pinfo_t* pkt, bool calls) {
    if (!pkt) return;
    if (!stream) return;
    party_t to;
    if (m.to_kind == party_t::pid) {
        to = pid_party(m.to);
    } else if (m.to_kind == party_t::name) {
        to.kind = party_t::name;
        to.text = m.name;
    }
    if (stats_on) {
        msg_stat_t s;
        s.op = op;
        s.bytes = pkt->wire.bytes;
        s.fragmented = pkt->wire.fragmented;
        if (m.has_from) s.from = pid_party(m.from);
        s.to = to;
        stats_message(*stream, stream->snode, stream->dnode, s);
    }
    if (!conf->show_extended || !calls) return;
    int64_t usec = int64_t(pkt->ph.ts.tv_sec) * 1000000 + pkt->ph.ts.tv_usec;
    int64_t latency = -1;
    switch (op) {
    case 2: case 6: case 12: case 16: case 22: case 23: case 33: case 34:  // the sends
        if (m.msg_pos >= 0) latency = calls_message(*stream, usec, to, m.buf, m.buflen, m.msg_pos, scope);
        break;
    case 29: case 30:  // SPAWN_REQUEST
        calls_spawn(*stream, usec, m.ref, m.module.text, m.function.text, m.buf, m.buflen, m.args_pos, scope);
        break;
    case 31: case 32: {  // SPAWN_REPLY
        int ix = m.flags_pos;
        long flags = 0;
        if (ix >= 0 && decode_long(m.buf, m.buflen, &ix, &flags) == 0)
            latency = calls_spawn_reply(*stream, usec, m.ref, flags, !m.result_pid);
        break;
    }
    case 21: case 28:  // the DOWN of a monitor
        latency = calls_down(*stream, usec, m.ref);
        break;
    default: break;
    }
    // JSON Lines carry the latency as a field of the item, not as a line.
    if (latency >= 0 && shown) shown->reply_usec = latency;
    if (latency >= 0 && !conf->show_json) {
        out_str("  reply after ");
        out_latency(latency);
        out_str(" ms\n");
    }
}

}  // namespace

int show_message(pinfo_t* pkt, const char* buf, int buflen, int* index) {
    message_t m;
    m.to_name[0] = 0;
    m.from_name[0] = 0;
    *index = 0;
    uint8_t first;
    if (!reader(buf, buflen > 0 ? size_t(buflen) : 0).peek(0, first)) return -1;
    // With extended decoding the header is read whole; its atom cache references name
    // the atoms of the message while it is shown.
    dist_refs_t refs;
    msg_scope_t here{stream, nullptr, conf->show_extended != 0};
    struct scope_guard {
        explicit scope_guard(const msg_scope_t* s) { scope = s; }
        ~scope_guard() { scope = nullptr; }
    } guard(&here);
    if (first == dist_header && conf->show_extended) {
        int off = 0;
        if (read_dist_header(buf, buflen, &off, &refs)) return -1;
        here.refs = &refs;
        buf += off;
        buflen -= off;
    } else if (first == dist_header) {
        int off = find_control(buf, buflen);
        if (off < 0) return -1;
        // From here on positions count from the control tuple.
        buf += off;
        buflen = buflen > off ? buflen - off : 0;
    } else if (decode_version(buf, buflen, index, nullptr)) {
        return -1;
    }
    m.buf = buf;
    m.buflen = buflen;
    m.index = index;

    int arity;
    long tag;
    if (decode_tuple_header(buf, buflen, index, &arity) || decode_long(buf, buflen, index, &tag)) return -1;
    m.arity = arity;
    const op_row* op = op_of(tag);
    if (!op) {
        if (tag > 21) hint_extended();
        out_str("  UNKNOWN (tag=");
        out_num(tag);
        out_char(')');
        if (shown) {
            shown->op = "UNKNOWN";
            shown->code = tag;
        }
        account(m, tag, pkt, false);
        return 0;
    }
    out_str(op->name);
    if (shown) {
        shown->op = op->name.substr(2, op->name.size() - 3);
        shown->code = tag;
    }
    for (part p : op->parts) {
        if (p == end) break;
        size_t begin = shown ? sink_written() : 0;
        if (!show_part(m, p)) return -1;
        if (shown && !part_key(p).empty() && shown->count < int(std::size(shown->part)))
            shown->part[shown->count++] = {part_key(p), begin, sink_written()};
    }
    out_char('\n');
    account(m, tag, pkt, true);
    if (stream) {
        if (m.to_name[0]) set_nodename(stream->dnode, m.to_name, 0);
        if (m.from_name[0]) set_nodename(stream->snode, m.from_name, 0);
    }
    return 0;
}
