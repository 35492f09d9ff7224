// The term printer and the control message printer.
//
// Every term is measured with the extent scanner before it is decoded, and every
// decoder is bounded by the term's measured extent, so nothing is read past the data
// given. Nesting is bounded by max_term_depth; leaves are printed in a separate,
// non-recursive function so that each level of nesting costs a small frame.
#include "show.h"

#include <array>
#include <cstdint>
#include <cstdio>

#include "decode.h"
#include "utils.h"

namespace {

// ---- term printer ------------------------------------------------------------------

enum class form : uint8_t {
    none,
    version,
    atom,
    integer,
    flt,
    tuple,
    nil,
    string,
    list,
    pid,
    port,
    ref,
    binary,
    bignum,
    fun,
};

struct form_row {
    uint8_t tag;
    form kind;
    bool extended;  // a form of the extended decoding only
};

constexpr form_row form_rows[] = {
    {TAG_VERSION, form::version, false},      {TAG_CACHED_ATOM, form::atom, false},
    {TAG_ATOM_CACHE_NEW, form::atom, false},  {TAG_ATOM, form::atom, false},
    {TAG_SMALL_INT, form::integer, false},    {TAG_INT, form::integer, false},
    {TAG_SMALL_BIG, form::integer, false},    {TAG_FLOAT, form::flt, false},
    {TAG_SMALL_TUPLE, form::tuple, false},    {TAG_LARGE_TUPLE, form::tuple, false},
    {TAG_NIL, form::nil, false},              {TAG_STRING, form::string, false},
    {TAG_LIST, form::list, false},            {TAG_PID, form::pid, false},
    {TAG_PORT, form::port, false},            {TAG_REF, form::ref, false},
    {TAG_NEW_REF, form::ref, false},          {TAG_BINARY, form::binary, false},
    {TAG_LARGE_BIG, form::bignum, false},     {TAG_FUN, form::fun, false},
};

constexpr auto form_index = [] {
    std::array<uint8_t, 256> ix{};
    for (size_t i = 0; i < std::size(form_rows); i++) ix[form_rows[i].tag] = uint8_t(i + 1);
    return ix;
}();

form form_of(int tag) {
    if (tag < 0 || tag > 255) return form::none;
    uint8_t i = form_index[size_t(tag)];
    if (!i) return form::none;
    const form_row& row = form_rows[i - 1];
    if (row.extended && !conf->show_extended) return form::none;
    return row.kind;
}

// 1 for the control characters that make a string print as a list of numbers.
constexpr int non_printable[128] = {
    1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
};

// 0: only printable characters; 1: also some of 8..13; 2: anything else.
int printability(const uint8_t* s, int n) {
    int result = 0;
    for (int i = 0; i < n; i++) {
        uint8_t b = s[i];
        if (b >= 8 && b <= 13)
            result = 1;
        else if (b > 126 || non_printable[b])
            return 2;
    }
    return result;
}

// The term's extent when it lies wholly within the buffer, else 0.
int can_decode(const char* buf, int buflen, int index) {
    if (index < 0 || index >= buflen) return 0;
    int skip = get_skip_len(buf + index, buflen - index);
    return skip > 0 && skip <= buflen - index ? skip : 0;
}

void show_string(const uint8_t* s, int n) {
    FILE* o = conf->out;
    static constexpr char escapes[] = "btnvfr";  // 8 .. 13
    switch (printability(s, n)) {
    case 0: fprintf(o, "\"%.*s\"", n, reinterpret_cast<const char*>(s)); break;
    case 1:
        fputc('"', o);
        for (int i = 0; i < n; i++) {
            if (s[i] >= 8 && s[i] <= 13) {
                fputc('\\', o);
                fputc(escapes[s[i] - 8], o);
            } else {
                fputc(s[i], o);
            }
        }
        fputc('"', o);
        break;
    default:
        fputc('[', o);
        for (int i = 0; i < n; i++) fprintf(o, i ? ", %d" : "%d", s[i]);
        fputc(']', o);
        break;
    }
}

int truncated() {
    fputs("...", conf->out);
    return -1;
}

// A term without nested terms to print. The decoders are bounded by the term's
// measured extent; a decoder that refuses a term the scanner measured prints the
// truncation mark and leaves the position at the term.
[[gnu::noinline]] int show_leaf(const char* buf, int* index, int skip, form kind, int type, int len) {
    FILE* o = conf->out;
    const int end = *index + skip;
    int ix = *index;
    switch (kind) {
    case form::atom: {
        char atom[256];
        if (decode_atom(buf, end, &ix, atom)) return truncated();
        fputs(atom, o);
        break;
    }
    case form::integer: {
        long num;
        if (decode_long(buf, end, &ix, &num)) return truncated();
        fprintf(o, "%ld", num);
        break;
    }
    case form::flt: {
        double fnum;
        if (decode_double(buf, end, &ix, &fnum)) return truncated();
        fprintf(o, "%f", fnum);
        break;
    }
    case form::nil: fputs("[]", o); break;
    case form::string:
        show_string(reinterpret_cast<const uint8_t*>(buf) + *index + 3, len);
        break;
    case form::pid: {
        erlang_pid pid;
        if (decode_pid(buf, end, &ix, &pid)) return truncated();
        show_pid(&pid, nullptr);
        break;
    }
    case form::port: {
        erlang_port port;
        if (decode_port(buf, end, &ix, &port)) return truncated();
        fprintf(o, "#Port<%s.%llu.%u>", port.node, static_cast<unsigned long long>(port.id), port.creation);
        break;
    }
    case form::ref: {
        erlang_ref ref;
        if (decode_ref(buf, end, &ix, &ref)) return truncated();
        show_ref(&ref);
        break;
    }
    case form::binary: fprintf(o, "#Bin<%d>", len); break;
    case form::bignum: fputs("#Bignum", o); break;
    case form::fun: {
        // The creator's pid is passed over; the free variables are not printed.
        char atom[256];
        long idx, uniq;
        ix = *index + 5;
        if (decode_pid(buf, end, &ix, nullptr) || decode_atom(buf, end, &ix, atom) ||
            decode_long(buf, end, &ix, &idx) || decode_long(buf, end, &ix, &uniq))
            return truncated();
        fprintf(o, "#Fun<%s.%ld.%ld>", atom, idx, uniq);
        break;
    }
    default:
        fprintf(o, "#Unknown<tag=%d>", type);
        return -1;
    }
    *index += skip;
    return 0;
}

int term(const char* buf, int buflen, int* index, int depth);

// The tail of a list whose elements have been printed, and the closing bracket.
int show_tail(const char* buf, int buflen, int* index, int depth) {
    FILE* o = conf->out;
    int result;
    int skip = can_decode(buf, buflen, *index);
    int type, len;
    if (!skip) {
        result = truncated();
    } else if (get_type(buf, buflen, index, &type, &len), type == TAG_NIL) {
        *index += skip;
        result = 0;
    } else {
        fputs(" | ", o);
        result = term(buf, buflen, index, depth);
    }
    fputc(']', o);
    return result;
}

// Elements of a tuple or list, separated by ", "; stops at the first that fails.
// Every element takes at least one byte, so the buffer bounds the loop.
int elements(const char* buf, int buflen, int* index, uint32_t n, int depth) {
    for (uint32_t i = 0; i < n; i++) {
        if (i) fputs(", ", conf->out);
        if (term(buf, buflen, index, depth)) return -1;
    }
    return 0;
}

int term(const char* buf, int buflen, int* index, int depth) {
    FILE* o = conf->out;
    if (depth >= max_term_depth) return truncated();
    for (;;) {
        int skip = can_decode(buf, buflen, *index);
        if (!skip) return truncated();
        int type, len, n;
        get_type(buf, buflen, index, &type, &len);
        form kind = form_of(type);
        switch (kind) {
        case form::version: *index += skip; continue;  // the term after it stands in its place
        case form::tuple:
            decode_tuple_header(buf, buflen, index, &n);
            fputc('{', o);
            if (elements(buf, buflen, index, uint32_t(n), depth + 1)) {
                fputc('}', o);
                return -1;
            }
            fputc('}', o);
            return 0;
        case form::list:
            decode_list_header(buf, buflen, index, &n);
            fputc('[', o);
            if (elements(buf, buflen, index, uint32_t(n), depth + 1)) {
                fputc(']', o);
                return -1;
            }
            return show_tail(buf, buflen, index, depth + 1);
        default: return show_leaf(buf, index, skip, kind, type, len);
        }
    }
}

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
};

struct op_row {
    long code;
    const char* name;
    part parts[6];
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
};

const op_row* op_of(long code) {
    for (const op_row& row : ops)
        if (row.code == code && (!row.extended || conf->show_extended)) return &row;
    return nullptr;
}

// What one message holds while it is read.
struct message_t {
    const char* buf;
    int buflen;
    int* index;
    erlang_pid to, from;
    erlang_ref ref;
    erlang_trace token;
    char name[256];
};

// Reads and prints one part; false when a required part cannot be read.
bool show_part(message_t& m, part what) {
    FILE* o = conf->out;
    const char* b = m.buf;
    int n = m.buflen;
    int* ix = m.index;
    switch (what) {
    case sender:
        if (decode_pid(b, n, ix, &m.from)) return false;
        show_pid(&m.from, "from:");
        return true;
    case receiver:
    case receiver_first:
        if (decode_pid(b, n, ix, &m.to)) return false;
        show_pid(&m.to, what == receiver ? " to:" : "to:");
        return true;
    case cookie: return decode_atom(b, n, ix, nullptr) == 0;
    case regname:
    case regname_tt:
        if (decode_atom(b, n, ix, m.name)) return false;
        fprintf(o, what == regname ? " to: %s" : " to: %s\n   ", m.name);
        return true;
    case token:
    case token_tt:
        if (decode_trace(b, n, ix, &m.token)) return false;
        if (what == token) fputs("\n  ", o);
        show_trace(&m.token);
        return true;
    case reason:
    case reason_tt:
        fputs(what == reason ? "\n  reason: " : "\n  ", o);
        show_term(b, n, ix);
        return true;
    case message:
        if (conf->show_payload) {
            fputs("\n  ", o);
            show_term(b, n, ix);
        }
        return true;
    case mon_from:
        if (decode_pid(b, n, ix, &m.from) == 0)
            show_pid(&m.from, "from:");
        else if (decode_atom(b, n, ix, m.name) == 0)
            fprintf(o, "from: %s", m.name);
        else
            return false;
        return true;
    case mon_to:
        if (decode_pid(b, n, ix, &m.to) == 0)
            show_pid(&m.to, " to:");
        else if (decode_atom(b, n, ix, m.name) == 0)
            fprintf(o, " to: %s", m.name);
        else
            return false;
        return true;
    case mon_ref:
        if (decode_ref(b, n, ix, &m.ref)) return false;
        fputs("\n  ", o);
        fputs(" ref: ", o);
        show_ref(&m.ref);
        return true;
    case end: return true;
    }
    return true;
}

constexpr uint8_t dist_header = 68;
constexpr int max_cache_refs = 128;

// Finds the control tuple after a distribution header: at offset 2 without atom cache
// references, else at the first small tuple tag with an arity of 1 to 5 (the header's
// flags and references are not parsed). -1 when there is none.
int find_control(const char* buf, int buflen) {
    reader r(buf, size_t(buflen));
    uint8_t refs, b, a;
    if (!r.peek(1, refs)) return -1;
    if (refs == 0) return 2;
    if (refs > max_cache_refs || buflen < 16) return -1;
    for (int off = 2; off < buflen - 2; off++)
        if (r.peek(size_t(off), b) && b == TAG_SMALL_TUPLE && r.peek(size_t(off) + 1, a) && a >= 1 && a <= 5)
            return off;
    return -1;
}

}  // namespace

int show_term(const char* buf, int buflen, int* index) { return term(buf, buflen, index, 0); }

void show_pid(const erlang_pid* pid, const char* prefix) {
    if (prefix)
        fprintf(conf->out, "%s #Pid<%s.%u.%u.%u>", prefix, pid->node, pid->num, pid->serial, pid->creation);
    else
        fprintf(conf->out, "#Pid<%s.%u.%u.%u>", pid->node, pid->num, pid->serial, pid->creation);
}

void show_ref(const erlang_ref* ref) {
    FILE* o = conf->out;
    fprintf(o, "#Ref<%s", ref->node);
    int n = ref->len < int(std::size(ref->n)) ? ref->len : int(std::size(ref->n));
    for (int i = 0; i < n; i++) fprintf(o, ".%u", ref->n[i]);
    fprintf(o, ".%u>", ref->creation);
}

void show_trace(const erlang_trace* t) {
    fprintf(conf->out, "Trace: label: %ld, flags: 0x%lx serial: %ld, prev: %ld ", t->label,
            static_cast<unsigned long>(t->flags), t->serial, t->prev);
    show_pid(&t->from, "from:");
}

int show_message(pinfo_t*, const char* buf, int buflen, int* index) {
    message_t m;
    m.to.node[0] = 0;
    m.from.node[0] = 0;
    *index = 0;
    uint8_t first;
    if (!reader(buf, buflen > 0 ? size_t(buflen) : 0).peek(0, first)) return -1;
    if (first == dist_header) {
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
    const op_row* op = op_of(tag);
    if (!op) {
        fprintf(conf->out, "  UNKNOWN (tag=%ld)", tag);
        return 0;
    }
    fputs(op->name, conf->out);
    for (part p : op->parts) {
        if (p == end) break;
        if (!show_part(m, p)) return -1;
    }
    fputc('\n', conf->out);
    if (stream) {
        if (m.to.node[0]) set_nodename(stream->dnode, m.to.node, 0);
        if (m.from.node[0]) set_nodename(stream->snode, m.from.node, 0);
    }
    return 0;
}
