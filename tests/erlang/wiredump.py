#!/usr/bin/env python3
"""Small dumper for the scenario captures (tests/erlang/run_scenario.sh).

  wiredump.py FILE.pcap              dump epmd, handshake and dist messages
  wiredump.py --lines FILE.pcap      only the control message lines, in the
                                     format of expected.txt (to diff)
  wiredump.py --unlink-id FILE.pcap  print the id of the first UNLINK_ID
  wiredump.py --setup-order FILE.pcap DIR
                                     put step 0 of DIR/expected.steps (the
                                     four concurrent rpc set-up messages) in
                                     the order of the capture, rewrite
                                     DIR/expected.txt from expected.steps

It is a test helper for checking the Erlang-generated expectations against
the capture and for looking at the wire; it is not distpeek.  Ethernet (lo)
and Linux cooked captures, IPv4, TCP only.
"""
import struct
import sys

EPMD_PORT = 4369

FLAG_NAMES = [
    (0x1, "PUBLISHED"), (0x2, "ATOM_CACHE"), (0x4, "EXTENDED_REFERENCES"),
    (0x8, "DIST_MONITOR"), (0x10, "FUN_TAGS"), (0x20, "DIST_MONITOR_NAME"),
    (0x40, "HIDDEN_ATOM_CACHE"), (0x80, "NEW_FUN_TAGS"),
    (0x100, "EXTENDED_PIDS_PORTS"), (0x200, "EXPORT_PTR_TAG"),
    (0x400, "BIT_BINARIES"), (0x800, "NEW_FLOATS"), (0x1000, "UNICODE_IO"),
    (0x2000, "DIST_HDR_ATOM_CACHE"), (0x4000, "SMALL_ATOM_TAGS"),
    (0x8000, "ETS_COMPRESSED"), (0x10000, "UTF8_ATOMS"), (0x20000, "MAP_TAG"),
    (0x40000, "BIG_CREATION"), (0x80000, "SEND_SENDER"),
    (0x100000, "BIG_SEQTRACE_LABELS"), (0x200000, "PENDING_CONNECT"),
    (0x400000, "EXIT_PAYLOAD"), (0x800000, "FRAGMENTS"), (0x1000000, "HANDSHAKE_23"),
    (0x2000000, "UNLINK_ID"), (0x4000000, "MANDATORY_25_DIGEST"),
    (1 << 32, "SPAWN"), (1 << 33, "NAME_ME"), (1 << 34, "V4_NC"), (1 << 35, "ALIAS"),
]

CTRL_NAMES = {
    1: "LINK", 2: "SEND", 3: "EXIT", 4: "UNLINK", 5: "NODE_LINK", 6: "REG_SEND",
    7: "GROUP_LEADER", 8: "EXIT2", 12: "SEND_TT", 13: "EXIT_TT", 16: "REG_SEND_TT",
    18: "EXIT2_TT", 19: "MONITOR", 20: "DEMONITOR", 21: "MONITOR_P_EXIT",
    22: "SEND_SENDER", 23: "SEND_SENDER_TT", 24: "PAYLOAD_EXIT", 25: "PAYLOAD_EXIT_TT",
    26: "PAYLOAD_EXIT2", 27: "PAYLOAD_EXIT2_TT", 28: "PAYLOAD_MONITOR_P_EXIT",
    29: "SPAWN_REQUEST", 30: "SPAWN_REQUEST_TT", 31: "SPAWN_REPLY", 32: "SPAWN_REPLY_TT",
    33: "ALIAS_SEND", 34: "ALIAS_SEND_TT", 35: "UNLINK_ID", 36: "UNLINK_ID_ACK",
}


def flag_text(f):
    names = [n for b, n in FLAG_NAMES if f & b]
    rest = f & ~sum(b for b, _ in FLAG_NAMES)
    if rest:
        names.append("0x%x" % rest)
    return "0x%x [%s]" % (f, " ".join(names))


# ---------------------------------------------------------------- pcap/tcp

def read_pcap(path):
    data = open(path, "rb").read()
    magic = data[:4]
    if magic in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1"):
        e = "<"
    elif magic in (b"\xa1\xb2\xc3\xd4", b"\xa1\xb2\x3c\x4d"):
        e = ">"
    else:
        raise SystemExit("not a pcap file")
    nano = magic in (b"\x4d\x3c\xb2\xa1", b"\xa1\xb2\x3c\x4d")
    linktype = struct.unpack(e + "I", data[20:24])[0]
    off, n = 24, 0
    while off + 16 <= len(data):
        sec, frac, incl, _orig = struct.unpack(e + "IIII", data[off:off + 16])
        pkt = data[off + 16:off + 16 + incl]
        off += 16 + incl
        n += 1
        yield n, sec + frac / (1e9 if nano else 1e6), linktype, pkt


def tcp_segments(path):
    for n, ts, lt, pkt in read_pcap(path):
        if lt == 1:
            if len(pkt) < 14 or pkt[12:14] != b"\x08\x00":
                continue
            ip = pkt[14:]
        elif lt == 113:
            if pkt[14:16] != b"\x08\x00":
                continue
            ip = pkt[16:]
        elif lt == 101:
            ip = pkt
        else:
            raise SystemExit("unsupported link type %d" % lt)
        if ip[0] >> 4 != 4 or ip[9] != 6:
            continue
        ihl = (ip[0] & 15) * 4
        tot = struct.unpack(">H", ip[2:4])[0]
        src, dst = ip[12:16], ip[16:20]
        tcp = ip[ihl:tot]
        sport, dport, seq = struct.unpack(">HHI", tcp[:8])
        flags = tcp[13]
        doff = (tcp[12] >> 4) * 4
        yield n, ts, (fmt_ip(src), sport, fmt_ip(dst), dport), seq, flags, tcp[doff:]


def fmt_ip(b):
    return ".".join(str(x) for x in b)


class Stream:
    """One direction of a TCP connection, in order (lo: no loss)."""

    def __init__(self):
        self.next = None
        self.buf = b""
        self.frames = []  # (start offset in buf, frame number)

    def add(self, n, seq, flags, payload):
        if flags & 0x02:  # SYN
            self.next = (seq + 1) & 0xffffffff
            return
        if not payload:
            return
        if self.next is None:
            self.next = seq
        if seq != self.next:
            # retransmission or overlap: keep only new bytes
            delta = (self.next - seq) & 0xffffffff
            if delta < len(payload):
                payload = payload[delta:]
            else:
                return
        self.frames.append((len(self.buf), n))
        self.buf += payload
        self.next = (self.next + len(payload)) & 0xffffffff

    def frame_at(self, off):
        f = None
        for start, n in self.frames:
            if start <= off:
                f = n
        return f


def connections(path):
    conns = {}  # key (client, server) -> dict
    order = []
    for n, ts, (sa, sp, da, dp), seq, flags, payload in tcp_segments(path):
        a, b = (sa, sp), (da, dp)
        if (a, b) in conns:
            c, d = conns[(a, b)], "c2s"
        elif (b, a) in conns:
            c, d = conns[(b, a)], "s2c"
        else:
            c = {"client": a, "server": b, "c2s": Stream(), "s2c": Stream()}
            conns[(a, b)] = c
            order.append(c)
            d = "c2s"
        c[d].add(n, seq, flags, payload)
    return order


# ---------------------------------------------------------------- terms

class Dec:
    def __init__(self, data, off=0, cache=None):
        self.d, self.o, self.cache = data, off, cache or []

    def u8(self):
        v = self.d[self.o]
        self.o += 1
        return v

    def take(self, n):
        v = self.d[self.o:self.o + n]
        if len(v) != n:
            raise ValueError("short term")
        self.o += n
        return v

    def u16(self):
        return struct.unpack(">H", self.take(2))[0]

    def u32(self):
        return struct.unpack(">I", self.take(4))[0]

    def term(self):
        t = self.u8()
        if t == 97:
            return ("int", self.u8())
        if t == 98:
            return ("int", struct.unpack(">i", self.take(4))[0])
        if t in (110, 111):
            n = self.u8() if t == 110 else self.u32()
            sign = self.u8()
            v = int.from_bytes(self.take(n), "little")
            return ("int", -v if sign else v)
        if t == 70:
            return ("float", struct.unpack(">d", self.take(8))[0])
        if t == 99:
            return ("float", float(self.take(31).split(b"\0")[0]))
        if t == 118:
            return ("atom", self.take(self.u16()))
        if t == 119:
            return ("atom", self.take(self.u8()))
        if t == 100:
            return ("atom", self.take(self.u16()).decode("latin1").encode())
        if t == 115:
            return ("atom", self.take(self.u8()).decode("latin1").encode())
        if t == 82:
            return ("atom", self.cache[self.u8()])
        if t == 106:
            return ("list", [], None)
        if t == 107:
            return ("string", self.take(self.u16()))
        if t == 108:
            n = self.u32()
            elems = [self.term() for _ in range(n)]
            tail = self.term()
            return ("list", elems, None if tail == ("list", [], None) else tail)
        if t in (104, 105):
            n = self.u8() if t == 104 else self.u32()
            return ("tuple", [self.term() for _ in range(n)])
        if t == 116:
            n = self.u32()
            return ("map", [(self.term(), self.term()) for _ in range(n)])
        if t == 109:
            return ("bin", self.take(self.u32()))
        if t == 77:
            n = self.u32()
            bits = self.u8()
            return ("bits", self.take(n), bits)
        if t == 88:
            node = self.term()
            return ("pid", node, self.u32(), self.u32(), self.u32())
        if t == 89:
            node = self.term()
            return ("port", node, self.u32(), self.u32())
        if t == 120:
            node = self.term()
            pid = struct.unpack(">Q", self.take(8))[0]
            return ("port", node, pid, self.u32())
        if t == 90:
            n = self.u16()
            node = self.term()
            cr = self.u32()
            return ("ref", node, [self.u32() for _ in range(n)], cr)
        if t == 113:
            return ("export", self.term(), self.term(), self.term())
        if t == 112:
            self.u32()
            self.u8()
            self.take(20)
            nfree = self.u32()
            m, oi, ou = self.term(), self.term(), self.term()
            self.term()
            for _ in range(nfree):
                self.term()
            return ("fun", m, oi, ou)
        raise ValueError("unknown term tag %d at %d" % (t, self.o - 1))


def fmt_float(f):
    r = repr(f)
    if "e" in r:
        m, e = r.split("e")
        if "." not in m:
            m += ".0"
        return m + "e" + str(int(e))
    if "." not in r:
        r += ".0"
    return r


RESERVED = set("after and andalso band begin bnot bor bsl bsr bxor case catch cond div else end fun if "
               "let maybe not of or orelse receive rem try when xor".split())
LETTER_ESC = {8: "b", 9: "t", 10: "n", 11: "v", 12: "f", 13: "r", 27: "e"}


def name_char(c, first):
    lower = "a" <= c <= "z" or ("\xdf" <= c <= "\xff" and c != "\xf7")
    if first:
        return lower
    return lower or "A" <= c <= "Z" or ("\xc0" <= c <= "\xde" and c != "\xd7") or "0" <= c <= "9" or c in "_@"


def quoted(text, q):
    """Characters between quotes q with Erlang's escapes."""
    out = []
    for ch in text:
        c = ord(ch)
        if ch == q or ch == "\\":
            out.append("\\" + ch)
        elif 32 <= c <= 126 or c >= 0xA0:
            out.append(ch)
        elif c in LETTER_ESC:
            out.append("\\" + LETTER_ESC[c])
        elif c == 127:
            out.append("\\d")
        else:
            out.append("\\%03o" % c)
    return "".join(out)


def fmt_atom(b):
    try:
        text = b.decode("utf-8")
    except UnicodeDecodeError:
        text = b.decode("latin1")
    if text and all(name_char(c, i == 0) for i, c in enumerate(text)) and text not in RESERVED:
        return text
    return "'" + quoted(text, "'") + "'"


def printable_latin1(c):
    return 32 <= c <= 126 or c >= 0xA0 or c in LETTER_ESC


def printable_char(c):
    return (32 <= c <= 126 or 0xA0 <= c < 0xD800 or 0xDFFF < c < 0xFFFE or 0xFFFF < c <= 0x10FFFF
            or c in LETTER_ESC)


def fmt_bin(b):
    if not b:
        return "<<>>"
    try:
        text = b.decode("utf-8")
        utf8 = all(printable_char(ord(c)) for c in text)
    except UnicodeDecodeError:
        utf8 = False
    shown = b[:64]
    if utf8:
        while len(shown) < len(b) and (b[len(shown)] & 0xC0) == 0x80:
            shown = shown[:-1]
    more = "..." if len(shown) < len(b) else ""
    if utf8:
        suffix = "/utf8" if len(text) < len(b) else ""
        return '<<"' + quoted(shown.decode("utf-8"), '"') + '"' + suffix + more + ">>"
    if all(printable_latin1(c) for c in b):
        return '<<"' + quoted(shown.decode("latin1"), '"') + '"' + more + ">>"
    return "<<" + ",".join(str(c) for c in shown) + more + ">>"


def fmt_node(t):
    return t[1].decode("utf-8", "replace") if t[0] == "atom" else fmt(t)


def fmt(t):
    k = t[0]
    if k == "int":
        return str(t[1])
    if k == "float":
        return fmt_float(t[1])
    if k == "atom":
        return fmt_atom(t[1])
    if k == "string":
        s = t[1]
        if all(printable_latin1(c) for c in s):
            return '"' + quoted(s.decode("latin1"), '"') + '"'
        return "[" + ", ".join(str(c) for c in s) + "]"
    if k == "list":
        body = ", ".join(fmt(e) for e in t[1])
        if t[2] is not None:
            body += " | " + fmt(t[2])
        return "[" + body + "]"
    if k == "tuple":
        return "{" + ", ".join(fmt(e) for e in t[1]) + "}"
    if k == "map":
        return "#{" + ", ".join(fmt(a) + " => " + fmt(b) for a, b in t[1]) + "}"
    if k == "bin":
        return fmt_bin(t[1])
    if k == "bits":
        b, bits = t[1], t[2]
        parts = [str(c) for c in b[:-1]] + ["%d:%d" % (b[-1] >> (8 - bits), bits)]
        return "<<" + ",".join(parts) + ">>"
    if k == "pid":
        return "#Pid<%s.%d.%d.%d>" % (fmt_node(t[1]), t[2], t[3], t[4])
    if k == "port":
        return "#Port<%s.%d.%d>" % (fmt_node(t[1]), t[2], t[3])
    if k == "ref":
        return "#Ref<%s%s.%d>" % (fmt_node(t[1]), "".join(".%d" % w for w in t[2]), t[3])
    if k == "export":
        return "fun %s:%s/%s" % (fmt(t[1]), fmt(t[2]), fmt(t[3]))
    if k == "fun":
        return "#Fun<%s.%s.%s>" % (fmt_node(t[1]), fmt(t[2]), fmt(t[3]))
    return repr(t)


def ctrl_lines(ctrl, msg):
    """The control message lines, as in expected.txt."""
    if ctrl[0] != "tuple" or not ctrl[1] or ctrl[1][0][0] != "int":
        return ["  ? " + fmt(ctrl)] + (["  " + fmt(msg)] if msg else [])
    e = [fmt(x) for x in ctrl[1]]
    code = ctrl[1][0][1]
    name = CTRL_NAMES.get(code, str(code))
    m = ["  " + fmt(msg)] if msg is not None else []
    r = ["  reason: " + fmt(msg)] if msg is not None else []
    if code == 1 or code == 4:
        return ["  %s from: %s to: %s" % (name, e[1], e[2])]
    if code == 2:
        return ["  SEND to: %s" % e[2]] + m
    if code == 6:
        return ["  REG_SEND from: %s to: %s" % (e[1], e[3])] + m
    if code == 22:
        return ["  SEND_SENDER from: %s to: %s" % (e[1], e[2])] + m
    if code in (3, 8):
        return ["  %s from: %s to: %s" % (name, e[1], e[2]), "  reason: " + e[3]]
    if code in (24, 26):
        return ["  %s from: %s to: %s" % (name, e[1], e[2])] + r
    if code in (19, 20):
        return ["  %s from: %s to: %s" % (name, e[1], e[2]), "   ref: " + e[3]]
    if code == 21:
        return ["  MONITOR_P_EXIT from: %s to: %s" % (e[1], e[2]), "   ref: " + e[3],
                "  reason: " + e[4]]
    if code == 28:
        return ["  PAYLOAD_MONITOR_P_EXIT from: %s to: %s" % (e[1], e[2]),
                "   ref: " + e[3]] + r
    if code == 29:
        mfa = ctrl[1][4][1]
        return ["  SPAWN_REQUEST req: %s from: %s gl: %s mfa: %s:%s/%s opts: %s"
                % (e[1], e[2], e[3], fmt(mfa[0]), fmt(mfa[1]), fmt(mfa[2]), e[5]),
                "  args: " + fmt(msg)]
    if code == 31:
        return ["  SPAWN_REPLY req: %s to: %s flags: %s result: %s" % (e[1], e[2], e[3], e[4])]
    if code == 33:
        return ["  ALIAS_SEND from: %s alias: %s" % (e[1], e[2])] + m
    if code in (35, 36):
        return ["  %s id: %s from: %s to: %s" % (name, e[1], e[2], e[3])]
    return ["  %s %s" % (name, fmt(ctrl))] + m


# ---------------------------------------------------------------- dist

def hexline(b, n=64):
    h = b[:n].hex(" ")
    return h + (" ..." if len(b) > n else "")


class DistDir:
    """One direction of a distribution connection."""

    def __init__(self, out, label, is_client):
        self.out, self.label, self.is_client = out, label, is_client
        self.cache = {}          # cache index -> atom text
        self.frags = {}          # sequence id -> [cache refs, data, count]
        self.events = []         # (frame, lines) for --lines

    def parse(self, st):
        buf, off = st.buf, 0
        # handshake: 2-byte length packets
        while off + 2 <= len(buf):
            n = struct.unpack(">H", buf[off:off + 2])[0]
            pkt = buf[off + 2:off + 2 + n]
            if len(pkt) < n:
                return
            self.handshake(st.frame_at(off), pkt)
            off += 2 + n
            if pkt[:1] == (b"r" if self.is_client else b"a"):
                break
        # 4-byte length packets
        while off + 4 <= len(buf):
            n = struct.unpack(">I", buf[off:off + 4])[0]
            pkt = buf[off + 4:off + 4 + n]
            if len(pkt) < n:
                self.out("  [%s] truncated packet" % self.label)
                return
            self.packet(st.frame_at(off), pkt)
            off += 4 + n

    def handshake(self, frame, p):
        o = self.out
        tag = chr(p[0])
        pre = "frame %s %s handshake %r len %d:" % (frame, self.label, tag, len(p))
        if tag == "N" and self.is_client:
            fl, cr, nl = struct.unpack(">QIH", p[1:15])
            o("%s name v6 flags %s creation %d name %s" % (pre, flag_text(fl), cr, p[15:15 + nl].decode()))
        elif tag == "N":
            fl, ch, cr, nl = struct.unpack(">QIIH", p[1:19])
            o("%s challenge v6 flags %s challenge %d creation %d name %s"
              % (pre, flag_text(fl), ch, cr, p[19:19 + nl].decode()))
        elif tag == "n" and self.is_client:
            ver, fl = struct.unpack(">HI", p[1:7])
            o("%s name v5 version %d flags %s name %s" % (pre, ver, flag_text(fl), p[7:].decode()))
        elif tag == "n":
            ver, fl, ch = struct.unpack(">HII", p[1:11])
            o("%s challenge v5 version %d flags %s challenge %d name %s"
              % (pre, ver, flag_text(fl), ch, p[11:].decode()))
        elif tag == "c":
            fh, cr = struct.unpack(">II", p[1:9])
            o("%s complement flags_high 0x%x creation %d" % (pre, fh, cr))
        elif tag == "s":
            o("%s status %r" % (pre, p[1:].decode("latin1")))
        elif tag == "r":
            o("%s reply challenge %d digest %s" % (pre, struct.unpack(">I", p[1:5])[0], p[5:].hex()))
        elif tag == "a":
            o("%s ack digest %s" % (pre, p[1:].hex()))
        else:
            o("%s %s" % (pre, hexline(p)))
        o("    hex: " + hexline(p, 80))

    def atom_cache_header(self, p, off, what):
        n = p[off]
        off += 1
        refs = []
        if n == 0:
            return refs, off, "refs 0"
        flen = n // 2 + 1
        fl = p[off:off + flen]
        off += flen
        nib = lambda i: (fl[i // 2] >> (4 * (i % 2))) & 15
        long_atoms = nib(n) & 1
        desc = []
        for i in range(n):
            f = nib(i)
            seg = f & 7
            idx = p[off]
            off += 1
            ci = seg * 256 + idx
            if f & 8:
                if long_atoms:
                    ln = struct.unpack(">H", p[off:off + 2])[0]
                    off += 2
                else:
                    ln = p[off]
                    off += 1
                self.cache[ci] = p[off:off + ln]
                off += ln
                desc.append("new %d=%s" % (ci, self.cache[ci].decode("utf-8", "replace")))
            else:
                desc.append("old %d=%s" % (ci, self.cache.get(ci, b"?").decode("utf-8", "replace")))
            refs.append(self.cache.get(ci, b"?"))
        return refs, off, "refs %d flags %s long_atoms %d: %s" % (n, fl.hex(), long_atoms, ", ".join(desc))

    def packet(self, frame, p):
        o = self.out
        if not p:
            o("frame %s %s tick" % (frame, self.label))
            return
        if p[:2] == b"\x83\x44":
            refs, off, desc = self.atom_cache_header(p, 2, "normal")
            o("frame %s %s len %d header 131,68 %s" % (frame, self.label, len(p), desc))
            self.message(frame, p[off:], refs, p)
        elif p[:2] == b"\x83\x45":
            seq, fid = struct.unpack(">QQ", p[2:18])
            refs, off, desc = self.atom_cache_header(p, 18, "first fragment")
            o("frame %s %s len %d header 131,69 (first fragment) seq %d frag_id %d %s"
              % (frame, self.label, len(p), seq, fid, desc))
            o("    hex head: " + hexline(p, 48))
            self.frags[seq] = [refs, p[off:], fid]
            if fid == 1:
                self.message(frame, self.frags.pop(seq)[1], refs, p)
        elif p[:2] == b"\x83\x46":
            seq, fid = struct.unpack(">QQ", p[2:18])
            o("frame %s %s len %d header 131,70 (fragment) seq %d frag_id %d"
              % (frame, self.label, len(p), seq, fid))
            o("    hex head: " + hexline(p, 32))
            f = self.frags.get(seq)
            if f is None:
                o("    fragment without start")
                return
            f[1] += p[18:]
            if fid == 1:
                del self.frags[seq]
                o("    reassembled %d bytes" % len(f[1]))
                self.message(frame, f[1], f[0], p)
        elif p[:1] == b"p":
            o("frame %s %s len %d pass-through (no header)" % (frame, self.label, len(p)))
            self.message(frame, p[1:], [], p)
        else:
            o("frame %s %s len %d unknown: %s" % (frame, self.label, len(p), hexline(p)))

    def message(self, frame, data, refs, raw):
        d = Dec(data, 0, refs)
        if data[:1] == b"\x83":   # version magic before each term (pass-through)
            d.o = 1
        ctrl = d.term()
        msg = None
        if d.o < len(data):
            if data[d.o] == 131:
                d.o += 1
            msg = d.term()
        lines = ctrl_lines(ctrl, msg)
        if len(raw) <= 200:
            self.out("    hex: " + hexline(raw, 200))
        for ln in lines:
            self.out("    |" + ln[:300] + ("..." if len(ln) > 300 else ""))
        self.events.append((frame, lines))


def epmd_dump(out, c):
    for d, st in (("c2s", c["c2s"]), ("s2c", c["s2c"])):
        b = st.buf
        if not b:
            continue
        if d == "c2s":
            n = struct.unpack(">H", b[:2])[0]
            r = b[2:2 + n]
            code = r[0]
            if code == 120:
                port, ntype, proto, hi, lo, nl = struct.unpack(">HBBHHH", r[1:11])
                out("  ALIVE2_REQ port %d type %d proto %d versions %d-%d name %s"
                    % (port, ntype, proto, lo, hi, r[11:11 + nl].decode()))
            elif code == 122:
                out("  PORT_PLEASE2_REQ name %s" % r[1:].decode())
            elif code == 110:
                out("  NAMES_REQ")
            else:
                out("  request %d: %s" % (code, hexline(r)))
        else:
            code = b[0]
            if code in (121, 118):
                cr = struct.unpack(">H" if code == 121 else ">I", b[2:4] if code == 121 else b[2:6])[0]
                out("  %s result %d creation %d" % ("ALIVE2_RESP" if code == 121 else "ALIVE2_X_RESP", b[1], cr))
            elif code == 119:
                if b[1] == 0:
                    port, ntype, proto, hi, lo, nl = struct.unpack(">HBBHHH", b[2:12])
                    out("  PORT2_RESP ok port %d type %d proto %d versions %d-%d name %s"
                        % (port, ntype, proto, lo, hi, b[12:12 + nl].decode()))
                else:
                    out("  PORT2_RESP error %d" % b[1])
            else:
                out("  reply: " + hexline(b))


def setup_order(events, outdir):
    """Reorder the messages of step 0 as seen in the capture; the set of
    messages must be the same."""
    path = outdir + "/expected.steps"
    text = open(path, encoding="utf-8").read().split("\n")
    starts = [i for i, ln in enumerate(text) if ln.startswith("# step ")]
    s0, s1 = starts[0], starts[1]
    want = text[s0 + 1:s1]
    msgs = [ls for _, ls in events]
    n = 0
    got = []
    while n < len(want) and msgs:
        got += msgs.pop(0)
        n = len(got)
    pairs = lambda ls: sorted(zip(ls[0::2], ls[1::2]))
    if len(got) != len(want) or pairs(got) != pairs(want):
        print("set-up messages differ from step 0:", *got, sep="\n", file=sys.stderr)
        sys.exit(1)
    text[s0 + 1:s1] = got
    open(path, "w", encoding="utf-8").write("\n".join(text))
    with open(outdir + "/expected.txt", "w", encoding="utf-8") as f:
        f.write("".join(ln + "\n" for ln in text if ln and not ln.startswith("# step ")))


def main(argv):
    mode = "dump"
    if argv and argv[0] in ("--lines", "--unlink-id", "--setup-order"):
        mode = argv.pop(0)
    outdir = argv.pop() if mode == "--setup-order" and len(argv) == 2 else None
    if len(argv) != 1:
        raise SystemExit(__doc__)
    lines_out = []
    out = print if mode == "dump" else (lambda s: None)
    events = []
    for c in connections(argv[0]):
        cl, sv = c["client"], c["server"]
        out("== connection %s:%d > %s:%d" % (cl[0], cl[1], sv[0], sv[1]))
        if sv[1] == EPMD_PORT:
            epmd_dump(out, c)
            continue
        for d, is_client in (("c2s", True), ("s2c", False)):
            lab = ("%s:%d>%s:%d" % (cl + sv)) if is_client else ("%s:%d>%s:%d" % (sv + cl))
            dd = DistDir(out, lab, is_client)
            dd.parse(c[d])
            events += dd.events
    events.sort(key=lambda e: e[0])
    if mode == "--lines":
        for _, ls in events:
            for ln in ls:
                print(ln)
    elif mode == "--setup-order":
        setup_order(events, outdir)
    elif mode == "--unlink-id":
        for _, ls in events:
            if ls[0].startswith("  UNLINK_ID id: "):
                print(ls[0].split()[2])
                return
        sys.exit(1)


if __name__ == "__main__":
    main(sys.argv[1:])
