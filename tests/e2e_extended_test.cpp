// End-to-end: extended decoding (-e) of captures built from bytes, through the real
// binary, comparing its whole report: the term forms of current releases, the atom
// cache of the distribution header, fragmented messages, the control messages 19..38,
// node names, truncated messages, and what the classic decoding makes of the same bytes.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "support/capture.h"
#include "support/terms.h"
#include "support/expect.h"

namespace {

// ---- terms ---------------------------------------------------------------------------

bytes satom(const std::string& s) { return bytes{119, uint8_t(s.size())} + str(s); }       // SMALL_ATOM_UTF8_EXT
const bytes NIL{106};
// The eight bytes are the double's own bits, big-endian, so no rounding happens on the way and the
// printed text can be compared exactly.
bytes flt(double d) { return bytes{70} + be64(std::bit_cast<uint64_t>(d)); }
bytes newer_ref(const bytes& node, uint32_t cr, const std::vector<uint32_t>& words) {
    bytes b = bytes{90} + be16(uint32_t(words.size())) + node + be32(cr);
    for (uint32_t w : words) b = b + be32(w);
    return b;
}
bytes big(uint8_t tag, bool negative, const bytes& digits_le) {
    // Tag 110 has a one-byte digit count and tag 111 a four-byte one. More than 255 digits under
    // tag 110 would wrap the count, so larger numbers need 111. The sign byte after it is not
    // counted.
    bytes b = tag == 110 ? bytes{110, uint8_t(digits_le.size())} : bytes{111} + be32(uint32_t(digits_le.size()));
    return b + bytes{uint8_t(negative ? 1 : 0)} + digits_le;
}
// 131, 80, the announced size and the zlib stream of `inner` (a term without version byte).
bytes compressed(const bytes& inner, uint32_t announced) {
    // compressBound gives room for the worst case; compress2 then overwrites n with the size
    // really used, and the buffer is cut to that.
    uLongf n = compressBound(uLong(inner.size()));
    bytes z(n);
    EXPECT_EQ(compress2(z.data(), &n, inner.data(), uLong(inner.size()), 9), Z_OK);
    z.resize(n);
    // The announced size is a parameter apart from the data, so that a case can lie about it. The
    // leading 131 stays in place even where the result is put inside a tuple.
    return bytes{131, 80} + be32(announced) + z;
}
bytes compressed(const bytes& inner) { return compressed(inner, uint32_t(inner.size())); }

// The decimal text of a little-endian magnitude, by long division.
std::string decimal(bytes le) {
    // Each pass divides the number by 10 and puts the remainder in front of the text. For {0x39,
    // 0x30}, which is 12345, the first pass yields 5 and leaves 1234. The loop ends when stripping
    // the zero high bytes leaves nothing.
    std::string out;
    for (;;) {
        while (!le.empty() && le.back() == 0) le.pop_back();
        if (le.empty()) break;
        unsigned rem = 0;
        for (size_t i = le.size(); i-- > 0;) {
            // rem is at most 9, so cur is at most 9 * 256 + 255 = 2559 and the quotient at most
            // 255, which fits the byte it replaces.
            unsigned cur = rem * 256 + le[i];
            le[i] = uint8_t(cur / 10);
            rem = cur % 10;
        }
        out.insert(out.begin(), char('0' + rem));
    }
    // Zero never enters the division, so its digit is supplied here.
    return out.empty() ? "0" : out;
}

std::string repeat(size_t n, const std::string& s) {
    std::string out;
    for (size_t i = 0; i < n; i++) out += s;
    return out;
}

// Parties and parts used by the control messages.
const bytes PA = new_pid(satom("a@h"), 1, 2, 3);
const bytes PB = new_pid(satom("b@h"), 4, 5, 6);
const std::string PA_T = "#Pid<a@h.1.2.3>";
const std::string PB_T = "#Pid<b@h.4.5.6>";
// Classic pids, for the term table: only the term differs from the classic program.
const bytes CA = pid(atom("a@h"), 1, 2, 3);
// These use ATOM_EXT nodes and the older pid form, so a failure in the term table points at the
// term and not at the parties around it.
const bytes CB = pid(atom("b@h"), 4, 5, 0);
const std::string CA_T = "#Pid<a@h.1.2.3>";
const std::string CB_T = "#Pid<b@h.4.5.0>";
// {Flags, Label, Serial, From, Prev}
const bytes TOKEN = tuple(5) + sint(1) + sint(2) + sint(3) + PA + sint(4);
// The text is in another order than the tuple: label 2 comes before flags 1, and prev 4 before the
// pid that precedes it in the bytes.
const std::string TT = "Trace: label: 2, flags: 0x1 serial: 3, prev: 4 from: " + PA_T;
const bytes REF = newer_ref(satom("b@h"), 9, {10, 11, 12});
const std::string REF_T = "#Ref<b@h.10.11.12.9>";
const bytes MSG = tuple(2) + satom("ok") + bytes{107, 0, 2} + str("hi");
const std::string MSG_T = "{ok, \"hi\"}";
// The two atoms use different encodings on purpose of coverage: SMALL_ATOM_UTF8_EXT for shutdown
// and ATOM_EXT for x.
const bytes REASON = tuple(2) + satom("shutdown") + atom("x");
const std::string REASON_T = "{shutdown, x}";

// ---- messages and captures -----------------------------------------------------------

// A message with a distribution header: the length, 131, 68 and `cache` (the reference
// count, flags and references; {0} for none), then the control tuple and the message
// term, neither with a version byte.
bytes dmsg(const bytes& cache, const bytes& rest) {
    bytes body = bytes{131, 68} + cache + rest;
    // The length counts the body with its 131 and 68, but not its own four bytes.
    return be32(uint32_t(body.size())) + body;
}
// A count of zero stands alone: without references there are no flag bytes either.
const bytes NOREFS{0};
// The first fragment of a sequence (with the atom cache part) and a continuation.
bytes frag_first(uint64_t seq, uint64_t id, const bytes& cache, const bytes& data) {
    // The fragment id of the first fragment is the number of fragments in the sequence, and the
    // following ones count down to 1. A sequence of three is therefore frag_first(seq, 3, ...),
    // then frag_cont with 2 and 1.
    bytes body = bytes{131, 69} + be64(seq) + be64(id) + cache + data;
    return be32(uint32_t(body.size())) + body;
}
bytes frag_cont(uint64_t seq, uint64_t id, const bytes& data) {
    // A continuation has no cache part; the references of the first fragment serve the whole
    // sequence.
    bytes body = bytes{131, 70} + be64(seq) + be64(id) + data;
    return be32(uint32_t(body.size())) + body;
}
bytes slice(const bytes& b, size_t from, size_t to = SIZE_MAX) {
    // Only the upper end is limited to the size of b. from must not lie past the end or past to,
    // as the iterators would be out of order.
    return bytes(b.begin() + long(from), b.begin() + long(std::min(to, b.size())));
}

// The values index wire::d, so they must stay 0 and 1.
enum { AB = 0, BA = 1 };

// "[ src (name) > dst (name) ] len\n"; an and bn name the endpoints 10.0.0.1 and 10.0.0.2.
std::string line(int dir, size_t len, const std::string& an = "", const std::string& bn = "") {
    std::string a = "10.0.0.1:40000 " + (an.empty() ? "" : "(" + an + ") ");
    std::string b = "10.0.0.2:4370 " + (bn.empty() ? "" : "(" + bn + ") ");
    return "[ " + (dir == AB ? a + "> " + b : b + "> " + a) + "] " + std::to_string(len) + "\n";
}
// The item of a whole message: header line (the body after 131), the text, the empty line.
std::string item(int dir, const bytes& m, const std::string& text, const std::string& an = "",
                 const std::string& bn = "") {
    // The 5 bytes left out are the four of the length and the 131. text must bring its own last
    // line end, since the one added here makes the empty line after the item.
    return line(dir, m.size() - 5, an, bn) + text + "\n";
}

// Both directions of one connection, the segments sent and what the summary counts.
struct wire {
    // The two directions mirror each other and start at unrelated sequence numbers. No SYN is
    // sent, so the captured connections are seen from their middle.
    tcp_dir d[2] = {{{ip4(10, 0, 0, 1), 40000}, {ip4(10, 0, 0, 2), 4370}, 1000},
                    {{ip4(10, 0, 0, 2), 4370}, {ip4(10, 0, 0, 1), 40000}, 5000}};
    pcap_builder cap;
    int packets = 0, msgs = 0, hands = 0;
    unsigned long msg_bytes = 0, hand_bytes = 0;
    unsigned long gaps = 0, lost = 0, skipped = 0;  // what extended decoding's summary reports lost

    // Adds to the packets only. Tests call it directly for bytes that are not counted as messages,
    // or after counting several messages that share a segment.
    void segment(int dir, const bytes& payload) {
        cap.add(d[dir].segment(payload));
        packets++;
    }
    void count(const bytes& m) {
        msgs++;
        // Reads the big-endian length from the message itself and adds its four bytes, which gives
        // m.size() for a message whose length is right.
        msg_bytes += (unsigned long)m[0] << 24 | m[1] << 16 | m[2] << 8 | m[3];
        msg_bytes += 4;
    }
    // A message in a segment of its own.
    void send(int dir, const bytes& m) {
        count(m);
        segment(dir, m);
    }
    // Messages one after the other, the byte stream cut into segments at `cuts`.
    void stream(int dir, const std::vector<bytes>& ms, const std::vector<size_t>& cuts) {
        // cuts are offsets into the joined stream, in ascending order. n cuts make n + 1 segments,
        // the last one running from the last cut to the end, so {20, 47} gives 0..20, 20..47 and
        // the rest.
        bytes all;
        for (const auto& m : ms) {
            count(m);
            all = all + m;
        }
        size_t from = 0;
        for (size_t c : cuts) {
            segment(dir, slice(all, from, c));
            from = c;
        }
        segment(dir, slice(all, from));
    }
    // A handshake is counted by its whole size as sent and has counters of its own, apart from
    // those of the messages.
    void handshake(int dir, const bytes& h) {
        hands++;
        hand_bytes += h.size();
        segment(dir, h);
    }
    void gap(int dir, uint32_t n) {
        // Moving the sequence number without sending makes the next segment start n bytes late,
        // which looks like lost data. A gap of 0 changes nothing and is not counted, so callers
        // can pass it freely. lost is left alone.
        d[dir].seq += n;
        if (n > 0) gaps++;
    }

    void expect(std::vector<std::string> flags, const std::string& items, const std::string& err = "") {
        std::string path = cap.write("extended.pcap");
        std::vector<std::string> args = {"-n", "-t"};
        args.insert(args.end(), flags.begin(), flags.end());
        args.insert(args.end(), {"-r", path});
        auto r = run_distpeek(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, err);
        // The lines on gaps, lost and skipped bytes belong to the extended report; without -e the
        // expected output ends with the classic summary.
        bool extended = std::find(flags.begin(), flags.end(), "-e") != flags.end();
        EXPECT_EQ(r.out, intro_file(path) + items + summary(packets, msg_bytes, msgs, hand_bytes, hands, 0, 0) +
                             (extended ? stream_summary(gaps, lost, skipped) : ""));
    }
};

// ---- term forms ----------------------------------------------------------------------

struct term_case {
    std::string what;
    bytes term;
    std::string text;
};

// Each term is the message of a SEND_SENDER without cache references.
void check_terms(const std::vector<term_case>& cases) {
    // Each case gets a capture and a run of its own, so no cache entry or node name carries over
    // and the header line never shows names.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The term follows the control tuple directly, as a message with a distribution header has
        // no version byte between them.
        const bytes m = dmsg(NOREFS, tuple(3) + sint(22) + CA + CB + c.term);
        wire w;
        w.send(AB, m);
        // The text stands on a line of its own, indented by two spaces. A truncation mark inside
        // it is part of the expected text, so a malformed term still gives a complete item here.
        w.expect({"-e"}, item(AB, m, "  SEND_SENDER from: " + CA_T + " to: " + CB_T + "\n  " + c.text + "\n"));
    }
}

// Several fields have their top bit set: 0xdeadbeef must print as 3735928559 and not as a negative
// number. Ports print id before creation. The atom cases mix the encodings 100, 115, 118 and 119,
// which must all give the same kind of text.
TEST(ExtendedTerms, IdentifiersAndAtoms) {
    check_terms({
        {"NEW_PID_EXT, full 32-bit fields", new_pid(satom("n@h"), 0xffffffff, 0x80000000, 0xdeadbeef),
         "#Pid<n@h.4294967295.2147483648.3735928559>"},
        {"NEW_PID_EXT, node as ATOM_EXT", new_pid(atom("n@h"), 40, 0, 1), "#Pid<n@h.40.0.1>"},
        {"NEW_PORT_EXT", bytes{89} + satom("n@h") + be32(0xfffffffe) + be32(0x12345678),
         "#Port<n@h.4294967294.305419896>"},
        {"V4_PORT_EXT, 64-bit id", bytes{120} + satom("n@h") + be64(0x123456789abcdef0ULL) + be32(7),
         "#Port<n@h.1311768467463790320.7>"},
        {"NEWER_REFERENCE_EXT, 3 words", newer_ref(satom("n@h"), 0xfedcba98, {1, 0xffffffff, 3}),
         "#Ref<n@h.1.4294967295.3.4275878552>"},
        {"NEWER_REFERENCE_EXT, 5 words", newer_ref(atom("n@h"), 9, {1, 2, 3, 4, 5}), "#Ref<n@h.1.2.3.4.5.9>"},
        {"NEWER_REFERENCE_EXT, 1 word", newer_ref(satom("n@h"), 9, {77}), "#Ref<n@h.77.9>"},
        {"identifiers in a tuple", tuple(3) + new_pid(satom("n"), 1, 0, 2) + newer_ref(satom("n"), 2, {5, 6, 7}) +
                                       bytes{89} + satom("n") + be32(8) + be32(2),
         "{#Pid<n.1.0.2>, #Ref<n.5.6.7.2>, #Port<n.8.2>}"},
        {"ATOM_UTF8_EXT", bytes{118, 0, 6} + str("h\xc3\xa9llo"), "h\xc3\xa9llo"},
        {"SMALL_ATOM_UTF8_EXT", satom("\xe2\x82\xac" "uro"), "'\xe2\x82\xac" "uro'"},
        {"SMALL_ATOM_EXT", bytes{115, 3} + str("old"), "old"},
        {"atoms in a list", list(3) + satom("a") + bytes{115, 1, 'b'} + bytes{118, 0, 1, 'c'} + NIL, "[a, b, c]"},
    });
}

// Decimal notation is used unless the exponent form is shorter. 100.0 ties with 1.0e2 at five
// characters and stays, 1000.0 gives way to 1.0e3, and 123456789.0 with 11 characters beats
// 1.23456789e8 with 12.
TEST(ExtendedTerms, FloatsShortestRoundTrip) {
    // The texts are those Erlang's ~p gives for the same doubles.
    check_terms({
        {"1.5", flt(1.5), "1.5"},
        {"0.1", flt(0.1), "0.1"},
        {"1.0e-10", flt(1.0e-10), "1.0e-10"},
        {"1.0e20", flt(1.0e20), "1.0e20"},
        {"100.0", flt(100.0), "100.0"},
        {"1000.0", flt(1000.0), "1.0e3"},
        {"0.01", flt(0.01), "0.01"},
        {"-2.5", flt(-2.5), "-2.5"},
        {"0.0", flt(0.0), "0.0"},
        {"123.456", flt(123.456), "123.456"},
        {"1.0e5", flt(1.0e5), "1.0e5"},
        {"0.001", flt(0.001), "0.001"},
        {"123456789.0", flt(123456789.0), "123456789.0"},
        {"pi", flt(3.141592653589793), "3.141592653589793"},
        {"smallest subnormal", flt(5.0e-324), "5.0e-324"},
        {"largest double", flt(1.7976931348623157e308), "1.7976931348623157e308"},
        {"floats in a tuple", tuple(2) + flt(0.5) + flt(-1.0), "{0.5, -1.0}"},
    });
}

TEST(ExtendedTerms, MapsAndFuns) {
    // NEW_FUN_EXT: Size (counting itself), Arity, Uniq, Index, NumFree, Module, OldIndex,
    // OldUniq, Pid, then the free variables.
    const bytes fun_rest = bytes{2} + bytes(16, 0xaa) + be32(3) + be32(1) + satom("mod") + sint(7) +
                           int32(123456789) + PA + tuple(2) + satom("free") + sint(1);
    // The size counts its own four bytes and what follows, but not the tag 112, hence the 4 added
    // to the rest.
    const bytes fun = bytes{112} + be32(uint32_t(4 + fun_rest.size())) + fun_rest;
    // The fun prints module, OldIndex and OldUniq: mod, 7 and 123456789. The elements placed after
    // maps and funs check that the whole form was consumed, as a reader that stops early would
    // take the rest for the next element.
    check_terms({
        {"map", bytes{116} + be32(2) + satom("a") + sint(1) + atom("b") + list(1) + satom("x") + NIL,
         "#{a => 1, b => [x]}"},
        {"empty map", bytes{116} + be32(0), "#{}"},
        {"map in a map, then a tuple element",
         tuple(2) + bytes{116} + be32(1) + satom("k") + bytes{116} + be32(0) + satom("z"), "{#{k => #{}}, z}"},
        {"EXPORT_EXT", bytes{113} + atom("lists") + atom("seq") + sint(2), "fun lists:seq/2"},
        {"EXPORT_EXT, small atoms", bytes{113} + satom("m") + satom("f") + sint(0), "fun m:f/0"},
        {"NEW_FUN_EXT with a free variable, then a tuple element", tuple(2) + fun + satom("after"),
         "{#Fun<mod.7.123456789>, 'after'}"},
    });
}

TEST(ExtendedTerms, Binaries) {
    bytes count70, print64, print65;
    // The values 0 to 69 contain control bytes, so this binary prints as numbers; six of its bytes
    // lie past the 64 that are shown.
    for (int i = 0; i < 70; i++) count70.push_back(uint8_t(i));
    for (int i = 0; i < 65; i++) print65.push_back(uint8_t('A' + i % 26));
    // Exactly the number of bytes shown, so this one must print without the dots that the 65-byte
    // one gets.
    print64 = slice(print65, 0, 64);
    std::string nums64;
    for (int i = 0; i < 64; i++) nums64 += (i ? "," : "") + std::to_string(i);
    const std::string text64(print64.begin(), print64.end());
    std::string codes64;
    // The numeric form of the same 64 letters, starting 65,66,67. It is expected when a single
    // control byte follows them: the choice between text and numbers looks at the whole binary,
    // though only 64 bytes are shown.
    for (uint8_t b : print64) codes64 += (codes64.empty() ? "" : ",") + std::to_string(b);
    // In the bitstrings the byte after the length tells how many high bits of the last byte count.
    // 0x20 with 3 bits is 001, so 1:3; 0xfe with 7 is 127:7; 0xf0 with 4 is 15:4.
    check_terms({
        {"printable", binary(str("hello world")), "<<\"hello world\">>"},
        {"space and tilde are printable", binary(str(" ~")), "<<\" ~\">>"},
        {"numeric", binary({1, 2, 3}), "<<1,2,3>>"},
        {"a newline is escaped", binary(str("hi\n")), "<<\"hi\\n\">>"},
        {"byte 127 makes it numeric", binary(str("a\x7f")), "<<97,127>>"},
        {"byte 200 alone is Latin-1", binary({200, 'a'}), "<<\"\xc3\x88" "a\">>"},
        {"empty", binary({}), "<<>>"},
        {"64 printable bytes, all shown", binary(print64), "<<\"" + text64 + "\">>"},
        {"65 printable bytes, 64 shown", binary(print65), "<<\"" + text64 + "\"...>>"},
        {"70 numeric bytes, 64 shown", binary(count70), "<<" + nums64 + "...>>"},
        {"64 numeric bytes, all shown", binary(slice(count70, 0, 64)), "<<" + nums64 + ">>"},
        // Printable as far as it is shown, but not every byte is.
        {"a control byte past the 64 shown", binary(print64 + bytes{1}), "<<" + codes64 + "...>>"},
        {"binary in a tuple", tuple(2) + binary(str("x")) + binary({0}), "{<<\"x\">>, <<0>>}"},
        {"bits <<1:3>>", bytes{77, 0, 0, 0, 1, 3, 0x20}, "<<1:3>>"},
        {"bits <<255,1:3>>", bytes{77, 0, 0, 0, 2, 3, 255, 0x20}, "<<255,1:3>>"},
        {"bits <<1:1>>", bytes{77, 0, 0, 0, 1, 1, 0x80}, "<<1:1>>"},
        {"bits <<127:7>>", bytes{77, 0, 0, 0, 1, 7, 0xfe}, "<<127:7>>"},
        {"printable bytes of a bitstring stay numeric", bytes{77, 0, 0, 0, 3, 4, 'h', 'i', 0xf0}, "<<104,105,15:4>>"},
    });
}

// Atoms, strings and binaries as Erlang's ~tp writes them.
TEST(ExtendedTerms, AtomsQuotedAsErlangQuotesThem) {
    // An atom goes without quotes when it starts with a lower-case letter, goes on with letters,
    // digits, _ or @, and is no reserved word; Latin-1 letters count, others do not. Inside
    // quotes, control characters without a short escape are written in octal: 0x85 becomes \205.
    // Invalid UTF-8 is read as Latin-1, so 0xff gives the two bytes c3 bf.
    check_terms({
        {"plain", satom("ok"), "ok"},
        {"letters, digits, _ and @", satom("a_B9@h"), "a_B9@h"},
        {"empty", satom(""), "''"},
        {"leading $", satom("$gen_cast"), "'$gen_cast'"},
        {"upper case first", satom("EXIT"), "'EXIT'"},
        {"dot", satom("Elixir.Foo"), "'Elixir.Foo'"},
        {"digit first", satom("1a"), "'1a'"},
        {"underscore first", satom("_a"), "'_a'"},
        {"space", satom("a b"), "'a b'"},
        {"reserved word", satom("receive"), "'receive'"},
        {"reserved words of recent releases", tuple(2) + satom("maybe") + satom("else"), "{'maybe', 'else'}"},
        {"a word that merely starts like one", satom("andy"), "andy"},
        {"quote and backslash escaped", satom("it's\\"), "'it\\'s\\\\'"},
        {"control characters", satom("a\nb\x1b\x7f\x01"), "'a\\nb\\e\\d\\001'"},
        {"Latin-1 lower-case letters need no quotes", satom("\xc3\xa6r\xc3\xb8"), "\xc3\xa6r\xc3\xb8"},
        {"Latin-1 upper case first", satom("\xc3\x86r"), "'\xc3\x86r'"},
        {"ATOM_EXT bytes are Latin-1, written as UTF-8", atom("\xe9t\xe9"), "\xc3\xa9t\xc3\xa9"},
        {"ATOM_EXT C1 control as octal", atom("a\x85"), "'a\\205'"},
        {"beyond Latin-1", bytes{118, 0, 3} + str("\xe6\x97\xa5"), "'\xe6\x97\xa5'"},
        {"invalid UTF-8 shown byte by byte", bytes{119, 2, 'a', 0xff}, "a\xc3\xbf"},
        {"export fun", bytes{113} + satom("Elixir.A") + satom("b c") + sint(1), "fun 'Elixir.A':'b c'/1"},
    });
}

TEST(ExtendedTerms, AtomsKeptWholeUpTo255Characters) {
    // The limit is in characters, not bytes: 255 characters are 510 bytes here and 765 there. The
    // third case sends 341 three-byte characters, 1023 bytes; 340 of them make 1020, and the last
    // one would cross the limit.
    const std::string e255 = repeat(255, "\xc3\xa9"), y255 = repeat(255, "\xe6\x97\xa5");
    check_terms({
        {"255 two-byte characters", bytes{118} + be16(510) + str(e255), e255},
        {"255 three-byte characters", bytes{118} + be16(765) + str(y255), "'" + y255 + "'"},
        // More than Erlang allows: cut before the character that crosses 1020 bytes.
        {"cut between characters", bytes{118} + be16(1023) + str(repeat(341, "\xe6\x97\xa5")),
         "'" + repeat(340, "\xe6\x97\xa5") + "'"},
    });
}

TEST(ExtendedTerms, StringsAndBinariesAsText) {
    // Binaries show at most 64 bytes and never half a character: of these 40 two-byte characters
    // 32 fit. In the other cut case 1 + 21 * 3 is just 64, so the 22nd character is left out.
    const std::string e40 = repeat(40, "\xc3\xa9");  // 80 bytes
    // A string or binary with a control character that has no escape turns into numbers as a
    // whole. Strings then print as a list with spaces after the commas, binaries without. The
    // bytes c3 85 85 are no valid UTF-8, and 0x85 is a control in Latin-1, so they too end as
    // numbers.
    check_terms({
        {"string", bytes{107, 0, 2} + str("hi"), "\"hi\""},
        {"string escapes", bytes{107, 0, 6} + str("q\"\\\n\t\x1b"), "\"q\\\"\\\\\\n\\t\\e\""},
        {"string of Latin-1", bytes{107, 0, 2} + bytes{0xe9, 0xff}, "\"\xc3\xa9\xc3\xbf\""},
        {"string with DEL is numbers", bytes{107, 0, 2} + bytes{'a', 127}, "[97, 127]"},
        {"string with C1 control is numbers", bytes{107, 0, 2} + bytes{'a', 0x85}, "[97, 133]"},
        {"empty string", bytes{107, 0, 0}, "[]"},
        {"binary of UTF-8", binary(str("Zo\xc3\xab")), "<<\"Zo\xc3\xab\"/utf8>>"},
        {"binary of UTF-8 beyond Latin-1", binary(str("\xe2\x82\xac")), "<<\"\xe2\x82\xac\"/utf8>>"},
        {"binary escapes", binary(str("q\"q\\")), "<<\"q\\\"q\\\\\">>"},
        {"binary of Latin-1", binary({0xe9, '\n'}), "<<\"\xc3\xa9\\n\">>"},
        {"binary with DEL is numbers", binary({27, 127}), "<<27,127>>"},
        {"binary, invalid UTF-8 and a C1 byte", binary({0xc3, 0x85, 0x85}), "<<195,133,133>>"},
        {"UTF-8 binary cut between characters", binary(str(e40)),
         "<<\"" + repeat(32, "\xc3\xa9") + "\"/utf8...>>"},
        {"UTF-8 binary cut before a character that crosses 64 bytes",
         binary(str("a" + repeat(30, "\xe6\x97\xa5"))), "<<\"a" + repeat(21, "\xe6\x97\xa5") + "\"/utf8...>>"},
    });
}

// Native records (tag 67 after a distribution header): NumFields, Flags, the module,
// the name, the field names, then the values.
bytes record(uint8_t flags, const bytes& module, const bytes& name, const std::vector<bytes>& fields,
             const std::vector<bytes>& values) {
    // The field count comes from fields alone. values is not checked against it, and names come
    // first, then the values in the same order.
    bytes b = bytes{67} + be32(uint32_t(fields.size())) + bytes{flags} + module + name;
    for (const auto& f : fields) b = b + f;
    for (const auto& v : values) b = b + v;
    return b;
}

TEST(ExtendedTerms, NativeRecords) {
    // Written out by hand instead of through record(), so that a mistake in that helper would show
    // up here.
    const bytes worked = {67, 0, 0, 0, 2, 1, 119, 3, 'g', 'e', 'o', 119, 5, 'p', 'o', 'i', 'n', 't',
                          119, 1, 'x', 119, 1, 'y', 97, 1, 97, 2};
    // 1100 records nested in each other, against an expected text of 1000 levels around the mark
    // "...". The innermost integer lies past the bound and must not appear.
    bytes deep = sint(0);
    std::string deep_text = "...";
    for (int i = 0; i < 1100; i++) deep = record(0, satom("r"), satom("r"), {satom("f")}, {deep});
    for (int i = 0; i < 1000; i++) deep_text = "#r:r{f = " + deep_text + "}";
    // The flag 1, set here and in the worked bytes, marks the record as exported and leaves no
    // trace in the text.
    const bytes many = record(1, satom("m"), satom("r"), {satom("a"), satom("b"), satom("c")},
                              {NIL, list(1) + satom("x") + NIL, bytes{107, 0, 2} + str("hi")});
    std::vector<bytes> names20, values20, dup20;
    std::string text20;
    for (int i = 0; i < 20; i++) {
        names20.push_back(satom("f" + std::to_string(i)));
        values20.push_back(sint(uint8_t(i)));
        text20 += (i ? ", f" : "f") + std::to_string(i) + " = " + std::to_string(i);
    }
    dup20 = names20;
    // Index 19 repeats the name at index 3, far enough apart that comparing neighbours or a short
    // prefix would miss it.
    dup20[19] = satom("f3");  // a duplicate found past the first few names
    // A bad header, that is flags, module, name or field names, spoils the whole record and prints
    // just "...". A missing value does not: cutting the last two bytes off the worked record
    // removes the value of y, and the fields before it are still shown.
    check_terms({
        {"two fields, exported", worked, "#geo:point{x = 1, y = 2}"},
        {"no fields", record(0, satom("geo"), satom("point"), {}, {}), "#geo:point{}"},
        {"one field, module as ATOM_EXT", record(0, atom("geo"), satom("p"), {satom("x")}, {flt(1.5)}),
         "#geo:p{x = 1.5}"},
        {"several fields", many, "#m:r{a = [], b = [x], c = \"hi\"}"},
        {"twenty fields", record(0, satom("m"), satom("r"), names20, values20), "#m:r{" + text20 + "}"},
        {"quoted module, name and field", record(0, satom("Elixir.Geo"), satom("a b"), {satom("after")}, {satom("ok")}),
         "#'Elixir.Geo':'a b'{'after' = ok}"},
        {"in a tuple, with a record as a value",
         tuple(2) + record(0, satom("m"), satom("o"), {satom("i")}, {record(0, satom("m"), satom("i"), {}, {})}) +
             satom("z"),
         "{#m:o{i = #m:i{}}, z}"},
        {"nested past the depth bound", deep, deep_text},
        // Malformed records print the truncation mark, as any term that cannot be read.
        {"a flag bit beyond bit 0", record(2, satom("m"), satom("r"), {}, {}), "..."},
        {"a field name that is no atom", record(0, satom("m"), satom("r"), {sint(1)}, {sint(2)}), "..."},
        {"a module that is no atom", record(0, sint(1), satom("r"), {}, {}), "..."},
        {"a duplicate field name", record(0, satom("m"), satom("r"), {satom("x"), satom("x")}, {sint(1), sint(2)}),
         "..."},
        {"a duplicate among twenty field names", record(0, satom("m"), satom("r"), dup20, values20), "..."},
        {"more fields announced than sent", slice(worked, 0, worked.size() - 2), "#geo:point{x = 1, y = ...}"},
    });
}

TEST(ExtendedTerms, NativeRecordAtomsFromTheCacheAndTag67WithoutAHeader) {
    // The module and a field name refer to the atom cache of the distribution header.
    const bytes cached = dmsg(bytes{2, 0x88, 0x00, 1, 3} + str("geo") + bytes{2, 1} + str("x"),
                              tuple(3) + sint(22) + CA + CB + record(0, cref(0), satom("point"), {cref(1)}, {sint(7)}));
    // Without a distribution header tag 67 is the cached atom of the classic format.
    const bytes ctrl = tuple(3) + sint(22) + CA + CB;
    // 112 instead of 131 68 means no header and so no list of references. Tag 67 must then be read
    // as the classic cached atom with its index 9, and not as a record.
    bytes body = bytes{112, 131} + ctrl + bytes{131, 67, 9};
    const bytes plain = be32(uint32_t(body.size())) + body;
    wire w;
    w.send(AB, cached);
    w.send(AB, plain);
    const std::string parties = "  SEND_SENDER from: " + CA_T + " to: " + CB_T + "\n  ";
    // The second item already carries both names, learned from the pids of the first. The same tag
    // thus gives a record in one message and #A<9> in the next, on the same connection.
    w.expect({"-e"}, item(AB, cached, parties + "#geo:point{x = 7}\n") + item(AB, plain, parties + "#A<9>\n", "a@h", "b@h"));
}

// The name starts with $, so it needs quotes in the control line just as it would inside a term.
TEST(ExtendedControl, RegisteredNamesQuoted) {
    const bytes m = dmsg(NOREFS, tuple(4) + sint(6) + PA + satom("") + satom("$reg") + MSG);
    wire w;
    w.send(AB, m);
    w.expect({"-e"}, item(AB, m, "  REG_SEND from: " + PA_T + " to: '$reg'\n  " + MSG_T + "\n"));
}

TEST(ExtendedTerms, BigIntegers) {
    // Digits are little-endian bytes: the ninth one is worth 256^8, which is 2^64.
    const bytes two64 = {0, 0, 0, 0, 0, 0, 0, 0, 1};
    const bytes two63 = {0, 0, 0, 0, 0, 0, 0, 0x80};
    // decimal() provides the expected texts below, so it is checked first against a known number;
    // ASSERT stops the test if it is wrong.
    ASSERT_EQ(decimal(two64), "18446744073709551616");  // the oracle itself
    const bytes ff255(255, 0xff), ff1024(1024, 0xff), ff1025(1025, 0xff);
    // Up to 1024 bytes the number is printed in full, from 1025 on as #Bignum. The case with a
    // second tuple element checks that the digits are still skipped by their count, so that z is
    // found.
    check_terms({
        {"SMALL_BIG 2^64", big(110, false, two64), "18446744073709551616"},
        {"SMALL_BIG -2^64", big(110, true, two64), "-18446744073709551616"},
        {"SMALL_BIG 2^63, past a signed 64-bit", big(110, false, two63), "9223372036854775808"},
        {"SMALL_BIG -2^63", big(110, true, two63), "-9223372036854775808"},
        {"SMALL_BIG of one byte", big(110, false, {5}), "5"},
        {"SMALL_BIG of 255 bytes", big(110, false, ff255), decimal(ff255)},
        {"LARGE_BIG 12345", big(111, false, {0x39, 0x30}), "12345"},
        {"LARGE_BIG of 1024 bytes, negative", big(111, true, ff1024), "-" + decimal(ff1024)},
        {"LARGE_BIG of 1025 bytes", big(111, false, ff1025), "#Bignum"},
        {"LARGE_BIG of 1025 bytes, then a tuple element", tuple(2) + big(111, false, ff1025) + satom("z"),
         "{#Bignum, z}"},
        {"bignum as a map key", bytes{116} + be32(1) + big(110, false, two64) + satom("v"),
         "#{18446744073709551616 => v}"},
    });
}

TEST(ExtendedTerms, CompressedTerms) {
    // Made by term_to_binary(lists:duplicate(30, hello), [compressed]).
    const bytes from_erlang = {131, 80,  0,  0,   0,   246, 120, 156, 203, 97, 96,  96, 144, 75, 97,
                               96,  205, 72, 205, 201, 201, 31,  41,  116, 22, 0,   191, 69, 75, 155};
    // 30 atoms of 8 bytes, the list's header of 5 and its tail of 1 make 246, the size announced
    // in the bytes above.
    std::string hellos;
    for (int i = 0; i < 30; i++) hellos += (i ? ", " : "") + std::string("hello");
    const size_t mib16 = 16 * 1024 * 1024;
    // BINARY_EXT: tag and 4-byte length, then the bytes.
    const bytes zeros_at_limit = binary(bytes(mib16 - 5, 0));
    // With its five bytes of tag and length this is 16 MiB + 1 = 16777217 bytes, the number in the
    // expected #Compressed text. The other binary, one byte shorter, must be unpacked.
    const bytes zeros_over = binary(bytes(mib16 - 4, 0));
    std::string zeros64 = "<<0" + repeat(63, ",0") + "...>>";
    // The last but one case announces 4 GiB while the data unpacks to a small atom: the announced
    // size alone decides. Data that zlib rejects gives the truncation mark.
    check_terms({
        {"as the message term", from_erlang, "[" + hellos + "]"},
        {"inside a tuple", tuple(2) + satom("ok") + compressed(tuple(2) + atom("a") + bytes{107, 0, 1, 'x'}),
         "{ok, {a, \"x\"}}"},
        {"16 MiB exactly", compressed(zeros_at_limit), zeros64},
        {"over 16 MiB", compressed(zeros_over), "#Compressed<16777217>"},
        {"announced 4 GiB", compressed(atom("a"), 0xffffffff), "#Compressed<4294967295>"},
        {"corrupt zlib data", bytes{131, 80} + be32(10) + bytes{0x78, 0x9c, 0xff, 0xff, 0xff, 0xff, 0xff}, "..."},
    });
}

TEST(ExtendedTerms, TraceTokenLabelIsAnyTerm) {
    struct token_case {
        std::string what;
        bytes token;
        std::string text;
    };
    // The fields other than the label are integers of either width. Flags print in hexadecimal,
    // and prev is signed, so 0xffffffff reads -1. The label may be a tuple, an atom or a float,
    // with the fields after it still read at the right place.
    const token_case cases[] = {
        {"tuple label", tuple(5) + sint(1) + tuple(2) + satom("lbl") + sint(7) + sint(3) + PA + sint(4),
         "Trace: label: {lbl, 7}, flags: 0x1 serial: 3, prev: 4 from: " + PA_T},
        {"atom label, wide fields", tuple(5) + int32(0x12345) + atom("x") + int32(100000) + PA + int32(0xffffffff),
         "Trace: label: x, flags: 0x12345 serial: 100000, prev: -1 from: " + PA_T},
        {"float label, classic pid", tuple(5) + sint(0) + flt(1.5) + sint(0) + CA + sint(0),
         "Trace: label: 1.5, flags: 0x0 serial: 0, prev: 0 from: " + CA_T},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Operation 23 takes the token as the fourth element of the control tuple; the message
        // follows it.
        const bytes m = dmsg(NOREFS, tuple(4) + sint(23) + PA + PB + c.token + MSG);
        wire w;
        w.send(AB, m);
        w.expect({"-e"}, item(AB, m, "  SEND_SENDER_TT from: " + PA_T + " to: " + PB_T + "\n  " + c.text + "\n  " +
                                         MSG_T + "\n"));
    }
}

// ---- control messages ----------------------------------------------------------------

struct control_case {
    std::string what;
    bytes ctrl;          // the control tuple
    bytes payload;       // the message, reason or arguments after it
    std::string always;  // the lines shown with payloads on and off
    std::string shown;   // the lines that follow only with payloads on
};

TEST(ExtendedControl, EveryControlMessageWithPayloadsOnAndOff) {
    // Module, function and arity; the control line joins them as lists:seq/2.
    const bytes MFA = tuple(3) + satom("lists") + satom("seq") + sint(2);
    const bytes OPTS = list(2) + satom("link") + tuple(2) + satom("priority") + satom("high") + NIL;
    const bytes ARGS = list(2) + sint(1) + satom("z") + NIL;
    const std::string pp = "from: " + PA_T + " to: " + PB_T;
    // The beginning shared by the spawn request lines, up to the options, which differ between the
    // cases.
    const std::string spawn = "req: " + REF_T + " from: " + PA_T + " gl: " + PB_T + " mfa: lists:seq/2 opts: ";
    const std::string opts = "[link, {priority, high}]";
    const std::string reply = "req: " + REF_T + " to: " + PB_T + " flags: 0 result: ";
    const std::string tt = "  " + TT + "\n";
    const std::string msg = "  " + MSG_T + "\n";
    const std::string reason = "  reason: " + REASON_T + "\n";
    const std::string ref = "   ref: " + REF_T + "\n";
    // The reason of an exit stands in always, as it is shown even with -p, while messages and
    // spawn arguments stand in shown. Cases without a payload leave it empty. The token line
    // follows the control line at once, before reason, args or message.
    const control_case cases[] = {
        {"22 SEND_SENDER", tuple(3) + sint(22) + PA + PB, MSG, "  SEND_SENDER " + pp + "\n", msg},
        {"23 SEND_SENDER_TT", tuple(4) + sint(23) + PA + PB + TOKEN, MSG, "  SEND_SENDER_TT " + pp + "\n" + tt, msg},
        {"24 PAYLOAD_EXIT", tuple(3) + sint(24) + PA + PB, REASON, "  PAYLOAD_EXIT " + pp + "\n" + reason, ""},
        {"25 PAYLOAD_EXIT_TT", tuple(4) + sint(25) + PA + PB + TOKEN, REASON,
         "  PAYLOAD_EXIT_TT " + pp + "\n" + tt + reason, ""},
        {"26 PAYLOAD_EXIT2", tuple(3) + sint(26) + PA + PB, REASON, "  PAYLOAD_EXIT2 " + pp + "\n" + reason, ""},
        {"27 PAYLOAD_EXIT2_TT", tuple(4) + sint(27) + PA + PB + TOKEN, REASON,
         "  PAYLOAD_EXIT2_TT " + pp + "\n" + tt + reason, ""},
        {"28 PAYLOAD_MONITOR_P_EXIT from a pid", tuple(4) + sint(28) + PA + PB + REF, REASON,
         "  PAYLOAD_MONITOR_P_EXIT " + pp + "\n" + ref + reason, ""},
        {"28 PAYLOAD_MONITOR_P_EXIT from a name", tuple(4) + sint(28) + satom("server") + PB + REF, satom("noproc"),
         "  PAYLOAD_MONITOR_P_EXIT from: server to: " + PB_T + "\n" + ref + "  reason: noproc\n", ""},
        {"29 SPAWN_REQUEST", tuple(6) + sint(29) + REF + PA + PB + MFA + OPTS, ARGS,
         "  SPAWN_REQUEST " + spawn + opts + "\n", "  args: [1, z]\n"},
        {"29 SPAWN_REQUEST, no options or arguments", tuple(6) + sint(29) + REF + PA + PB + MFA + NIL, NIL,
         "  SPAWN_REQUEST " + spawn + "[]\n", "  args: []\n"},
        {"30 SPAWN_REQUEST_TT", tuple(7) + sint(30) + REF + PA + PB + MFA + OPTS + TOKEN, ARGS,
         "  SPAWN_REQUEST_TT " + spawn + opts + "\n" + tt, "  args: [1, z]\n"},
        {"31 SPAWN_REPLY", tuple(5) + sint(31) + REF + PB + sint(0) + PA, {}, "  SPAWN_REPLY " + reply + PA_T + "\n",
         ""},
        {"31 SPAWN_REPLY, an error", tuple(5) + sint(31) + REF + PB + sint(0) + satom("badarg"), {},
         "  SPAWN_REPLY " + reply + "badarg\n", ""},
        {"32 SPAWN_REPLY_TT", tuple(6) + sint(32) + REF + PB + sint(0) + PA + TOKEN, {},
         "  SPAWN_REPLY_TT " + reply + PA_T + "\n" + tt, ""},
        {"33 ALIAS_SEND", tuple(3) + sint(33) + PA + REF, MSG, "  ALIAS_SEND from: " + PA_T + " alias: " + REF_T + "\n",
         msg},
        {"34 ALIAS_SEND_TT", tuple(4) + sint(34) + PA + REF + TOKEN, MSG,
         "  ALIAS_SEND_TT from: " + PA_T + " alias: " + REF_T + "\n" + tt, msg},
        {"35 UNLINK_ID", tuple(4) + sint(35) + int32(123456) + PA + PB, {}, "  UNLINK_ID id: 123456 " + pp + "\n", ""},
        {"36 UNLINK_ID_ACK", tuple(4) + sint(36) + sint(1) + PB + PA, {},
         "  UNLINK_ID_ACK id: 1 from: " + PB_T + " to: " + PA_T + "\n", ""},
        {"19 MONITOR", tuple(4) + sint(19) + PA + PB + REF, {}, "  MONITOR " + pp + "\n" + ref, ""},
        {"20 DEMONITOR of a name", tuple(4) + sint(20) + PA + satom("server") + REF, {},
         "  DEMONITOR from: " + PA_T + " to: server\n" + ref, ""},
        {"21 MONITOR_EXIT", tuple(5) + sint(21) + PB + PA + REF + REASON, {},
         "  MONITOR_EXIT from: " + PB_T + " to: " + PA_T + "\n" + ref + reason, ""},
        {"1 LINK of new pids", tuple(3) + sint(1) + PA + PB, {}, "  LINK " + pp + "\n", ""},
        {"6 REG_SEND with small atoms", tuple(4) + sint(6) + PA + satom("") + satom("server"), MSG,
         "  REG_SEND from: " + PA_T + " to: server\n", msg},
        {"2 SEND to a new pid", tuple(3) + sint(2) + satom("") + PB, MSG, "  SEND to: " + PB_T + "\n", msg},
        // No line end of its own: the item's empty line follows at once.
        {"38 unknown", tuple(1) + sint(38), {}, "  UNKNOWN (tag=38)", ""},
    };
    for (const auto& c : cases) {
        // -p must hide nothing but the lines in shown. The header line keeps the full length of
        // the message either way.
        for (bool payloads : {true, false}) {
            SCOPED_TRACE(c.what + (payloads ? "" : ", -p"));
            const bytes m = dmsg(NOREFS, c.ctrl + c.payload);
            wire w;
            w.send(AB, m);
            std::vector<std::string> flags = {"-e"};
            if (!payloads) flags.push_back("-p");
            w.expect(flags, item(AB, m, payloads ? c.always + c.shown : c.always));
        }
    }
}

TEST(ExtendedControl, AltactSigSendWithAndWithoutToken) {
    // Shown with payloads on: the data line follows the token line when there is one.
    const control_case cases[] = {
        {"to an alias", tuple(4) + sint(37) + sint(3) + PA + REF, MSG,
         "  ALTACT_SIG_SEND flags: 3 from: " + PA_T + " to: " + REF_T + "\n", "  " + MSG_T + "\n"},
        {"to a pid, with a token", tuple(5) + sint(37) + int32(0x10003) + PA + PB + TOKEN, MSG,
         "  ALTACT_SIG_SEND flags: 65539 from: " + PA_T + " to: " + PB_T + "\n  " + TT + "\n", "  " + MSG_T + "\n"},
    };
    // The token is optional for this operation: four elements go without one, five have it at the
    // end. Flags print in decimal, so 0x10003 reads 65539. The receiver is a reference for an
    // alias and a pid otherwise.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bytes m = dmsg(NOREFS, c.ctrl + c.payload);
        wire w;
        w.send(AB, m);
        w.expect({"-e"}, item(AB, m, c.always + c.shown));
    }
}

TEST(ExtendedControl, NodeNamesFromNewPidsInLaterHeaderLinesBothWays) {
    // The sender names the source endpoint and the receiver the destination, each only
    // while it has no name yet.
    const bytes n1 = dmsg(NOREFS, tuple(3) + sint(33) + PA + REF + satom("one"));
    const bytes n2 = dmsg(NOREFS, tuple(5) + sint(31) + REF + new_pid(satom("c@h"), 7, 0, 1) + sint(0) + satom("ok"));
    const bytes n3 = dmsg(NOREFS, tuple(3) + sint(22) + new_pid(satom("d@h"), 8, 0, 1) + PB + satom("two"));
    const bytes n4 = dmsg(NOREFS, tuple(4) + sint(35) + sint(1) + PB + PA);
    const bytes n5 = dmsg(NOREFS, tuple(3) + sint(1) + PA + PB);
    wire w;
    w.send(AB, n1);
    w.send(BA, n2);
    w.send(AB, n3);
    w.send(BA, n4);
    w.send(AB, n5);
    // A header line shows the names known before its own message: none for n1, a@h alone for n2
    // and n3, and both from n4 on.
    w.expect({"-e"}, item(AB, n1, "  ALIAS_SEND from: " + PA_T + " alias: " + REF_T + "\n  one\n") +
                         item(BA, n2, "  SPAWN_REPLY req: " + REF_T + " to: #Pid<c@h.7.0.1> flags: 0 result: ok\n",
                              "a@h") +
                         item(AB, n3, "  SEND_SENDER from: #Pid<d@h.8.0.1> to: " + PB_T + "\n  two\n", "a@h") +
                         item(BA, n4, "  UNLINK_ID id: 1 from: " + PB_T + " to: " + PA_T + "\n", "a@h", "b@h") +
                         item(AB, n5, "  LINK from: " + PA_T + " to: " + PB_T + "\n", "a@h", "b@h"));
}

// ---- truncated messages --------------------------------------------------------------

TEST(ExtendedControl, TruncatedMessagesShowPositionFromTheControlTupleAndTheDump) {
    // SEND_SENDER needs a pid as its receiver, so decoding stops after the sender has been read
    // and printed.
    const bytes to_atom = tuple(3) + sint(22) + PA + satom("b");
    // 2 + 2 + 18: after the tuple header, the operation and the sender.
    const int after_sender = 22;
    const std::string sender_only = "  SEND_SENDER from: " + PA_T;
    {
        SCOPED_TRACE("SEND_SENDER to an atom");
        const bytes m = dmsg(NOREFS, to_atom);
        wire w;
        w.send(AB, m);
        w.expect({"-e"}, line(AB, m.size() - 5) + undecoded_item(sender_only, dist_body(m), after_sender));
    }
    {
        SCOPED_TRACE("the same after two cache references");
        // The cache part takes more bytes here, yet the expected position stays 22, as it is
        // counted from the control tuple and not from the start of the message.
        const bytes m = dmsg(bytes{2, 0x88, 0x00, 1, 3} + str("x@h") + bytes{2, 3} + str("y@h"), to_atom);
        wire w;
        w.send(AB, m);
        w.expect({"-e"}, line(AB, m.size() - 5) + undecoded_item(sender_only, dist_body(m), after_sender));
    }
    {
        SCOPED_TRACE("operation code not an integer");
        const bytes m = dmsg(NOREFS, tuple(2) + satom("link") + PA);
        wire w;
        w.send(AB, m);
        // The text before the dump is empty, since no operation was recognised; position 2 is just
        // after the tuple header.
        w.expect({"-e"}, line(AB, m.size() - 5) + undecoded_item("", dist_body(m), 2));
    }
    {
        // The reference is cut by the message's own length; the bytes after it in the
        // segment belong to the next message, which is shown.
        SCOPED_TRACE("MONITOR cut inside its reference, another message in the segment");
        const bytes monitor = tuple(4) + sint(19) + PA + PB + REF;
        // dmsg computes the length after the cut, so the message is consistent in its framing and
        // only its content ends too soon.
        const bytes m = dmsg(NOREFS, slice(monitor, 0, monitor.size() - 3));
        const bytes link = dmsg(NOREFS, tuple(3) + sint(1) + PA + PB);
        wire w;
        w.count(m);
        w.count(link);
        w.segment(AB, m + link);
        // Position 40 is 2 + 2 + 18 + 18: tuple header, operation and both pids, with the
        // reference not read. The LINK after it has no names in its header line, so a message that
        // fails to decode names nobody, although its pids were readable.
        w.expect({"-e"}, line(AB, m.size() - 5) +
                             undecoded_item("  MONITOR from: " + PA_T + " to: " + PB_T, dist_body(m), 40) +
                             item(AB, link, "  LINK from: " + PA_T + " to: " + PB_T + "\n"));
    }
    {
        // The dump is of the reassembled body, 68 standing for the 69.
        SCOPED_TRACE("a reassembled message");
        // The cut after 12 bytes falls inside the sender's pid, so the dump can be right only if
        // the pieces were joined before decoding.
        const bytes f2 = frag_first(9, 2, NOREFS, slice(to_atom, 0, 12));
        const bytes f1 = frag_cont(9, 1, slice(to_atom, 12));
        const bytes body = bytes{68} + NOREFS + to_atom;
        wire w;
        w.send(AB, f2);
        w.send(AB, f1);
        // The header line gives the size of the joined body with its 68. Both fragments still
        // count as messages in the summary, through send().
        w.expect({"-e"}, line(AB, body.size()) + undecoded_item(sender_only, body, after_sender));
    }
}

TEST(ExtendedControl, WithoutExtendedDecodingNewFormsFailAsClassic) {
    {
        SCOPED_TRACE("LINK of new pids");
        const bytes m = dmsg(NOREFS, tuple(3) + sint(1) + PA + PB);
        wire w;
        w.send(AB, m);
        // Position 4 is after the tuple header and the operation: the classic decoding does not
        // know the pid's tag 88. The text keeps what was printed until then.
        w.expect({}, line(AB, m.size() - 5) + undecoded_item("  LINK ", dist_body(m), 4));
    }
    {
        SCOPED_TRACE("SEND to a new pid");
        const bytes m = dmsg(NOREFS, tuple(3) + sint(2) + atom("") + PB + MSG);
        wire w;
        w.send(AB, m);
        // The cookie before the pid is an ATOM_EXT of three bytes, so the failure lies at 2 + 2 +
        // 3 = 7.
        w.expect({}, line(AB, m.size() - 5) + undecoded_item("  SEND ", dist_body(m), 7));
    }
    {
        // Fragments are no messages of the classic framing: nothing shown or counted, only
        // the hint towards -e.
        SCOPED_TRACE("fragments");
        const bytes data = tuple(3) + sint(1) + CA + CB;
        wire w;
        // segment() and not send(), so that the expected summary counts two packets but no
        // message.
        w.segment(AB, frag_first(1, 2, NOREFS, slice(data, 0, 10)));
        w.segment(AB, frag_cont(1, 1, slice(data, 10)));
        w.expect({}, "", extended_hint);
    }
}

// ---- the atom cache ------------------------------------------------------------------

TEST(ExtendedAtomCache, FlagLayouts) {
    // Flags: a half-byte per reference, even references in the low half; then one
    // half-byte whose bit 0 makes atom lengths 2 bytes. Bit 3: a new entry; bits 0-2: the
    // segment.
    struct layout_case {
        std::string what;
        bytes cache;
        bytes rest;
        std::string text;
    };
    const std::string ab = "  SEND_SENDER from: " + PA_T + " to: " + PB_T + "\n  ";
    // 202 new entries in segment i % 8 at internal index i / 8: r0 .. r199, a@h, b@h.
    bytes many_refs = {202}, many_flags, many_entries;
    // The number of references is even and large enough to reach far into the flag bytes, with all
    // eight segments in use. The last two entries are the nodes of the two parties, so the control
    // tuple needs references 200 and 201.
    for (int i = 0; i < 202; i++) {
        std::string text = i == 200 ? "a@h" : i == 201 ? "b@h" : "r" + std::to_string(i);
        // For i = 0 and 1 the flags are 8 and 9, which share the byte 0x98: the even reference
        // sits in the low half.
        int flag = 8 | (i % 8);
        if (i % 2 == 0)
            many_flags.push_back(uint8_t(flag));
        else
            many_flags.back() |= uint8_t(flag << 4);
        many_entries = many_entries + bytes{uint8_t(i / 8), uint8_t(text.size())} + str(text);
    }
    // 202 half-bytes fill 101 bytes, so the half-byte for the atom length starts a byte of its
    // own. With an odd count it shares the last one, as 0x18 does for a single reference with long
    // atoms.
    many_flags.push_back(0);  // short atoms
    many_refs = many_refs + many_flags + many_entries;
    // The list picks references out of order and from both ends. r7 and r8 are neighbours in the
    // header but lie in segments 7 and 0.
    const bytes many_rest = tuple(3) + sint(22) + new_pid(cref(200), 1, 2, 3) + new_pid(cref(201), 4, 5, 6) + list(5) +
                            cref(199) + cref(100) + cref(0) + cref(7) + cref(8) + NIL;
    const bytes two_parties = tuple(3) + sint(22) + new_pid(cref(0), 1, 2, 3) + new_pid(cref(1), 4, 5, 6);
    // In the case of segments 1 to 7, 0xa9 holds the flags 9 and a: new entries in segments 1 and
    // 2. All seven use internal index 0, so a reader that ignored the segment would overwrite one
    // with the next. The length 0x01, 0x2c is 300.
    const layout_case cases[] = {
        {"one reference", bytes{1, 0x08, 10, 3} + str("a@h"),
         tuple(3) + sint(22) + new_pid(cref(0), 1, 2, 3) + PB + cref(0), ab + "a@h"},
        {"one reference, long atoms", bytes{1, 0x18, 10, 0, 3} + str("a@h"),
         tuple(3) + sint(22) + new_pid(cref(0), 1, 2, 3) + PB + cref(0), ab + "a@h"},
        {"two references", bytes{2, 0x88, 0x00, 10, 3} + str("a@h") + bytes{11, 3} + str("b@h"),
         two_parties + tuple(2) + cref(1) + cref(0), ab + "{b@h, a@h}"},
        {"two references, long atoms", bytes{2, 0x88, 0x01, 10, 0, 3} + str("a@h") + bytes{11, 0, 3} + str("b@h"),
         two_parties + tuple(2) + cref(1) + cref(0), ab + "{b@h, a@h}"},
        {"three references",
         bytes{3, 0x88, 0x08, 10, 3} + str("a@h") + bytes{11, 3} + str("b@h") + bytes{12, 5} + str("hello"),
         two_parties + tuple(2) + cref(2) + cref(1), ab + "{hello, b@h}"},
        {"three references, long atoms",
         bytes{3, 0x88, 0x18, 10, 0, 3} + str("a@h") + bytes{11, 0, 3} + str("b@h") + bytes{12, 0, 5} + str("hello"),
         two_parties + tuple(2) + cref(2) + cref(1), ab + "{hello, b@h}"},
        {"a 300-byte atom with a 2-byte length",
         bytes{3, 0x88, 0x18, 10, 0, 3} + str("a@h") + bytes{11, 0x01, 0x2c} + bytes(300, 'q') + bytes{12, 0, 3} +
             str("b@h"),
         tuple(3) + sint(22) + new_pid(cref(0), 1, 2, 3) + new_pid(cref(2), 4, 5, 6) + satom("x"), ab + "x"},
        {"segments 1 to 7",
         bytes{7, 0xa9, 0xcb, 0xed, 0x0f} + bytes{0, 3} + str("s@1") + bytes{0, 3} + str("a@h") + bytes{0, 3} +
             str("s@3") + bytes{0, 3} + str("b@h") + bytes{0, 3} + str("s@5") + bytes{0, 3} + str("s@6") + bytes{0, 3} +
             str("s@7"),
         tuple(3) + sint(22) + new_pid(cref(1), 1, 2, 3) + new_pid(cref(3), 4, 5, 6) + list(5) + cref(0) + cref(2) +
             cref(4) + cref(5) + cref(6) + NIL,
         ab + "[s@1, s@3, s@5, s@6, s@7]"},
        {"cookie and registered name from the cache", bytes{2, 0x88, 0x00, 0, 0, 1, 6} + str("server"),
         tuple(4) + sint(6) + PA + cref(0) + cref(1) + MSG, "  REG_SEND from: " + PA_T + " to: server\n  " + MSG_T},
        {"references inside the message term", bytes{2, 0x88, 0x00, 10, 3} + str("a@h") + bytes{11, 1} + str("k"),
         tuple(3) + sint(22) + PA + PB + bytes{116} + be32(1) + cref(1) + new_pid(cref(0), 7, 8, 9),
         ab + "#{k => #Pid<a@h.7.8.9>}"},
        {"202 references", many_refs, many_rest, ab + "[r199, r100, r0, r7, r8]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bytes m = dmsg(c.cache, c.rest);
        wire w;
        w.send(AB, m);
        // The texts in the table leave out their last line end, which is added here.
        w.expect({"-e"}, item(AB, m, c.text + "\n"));
    }
}

// Entries made in one message and referred to in later ones, per segment and per
// direction; a shown challenge reply (or ack) empties the cache of its direction.
struct cache_capture {
    wire w;
    bytes m1, m2, m3, m4, m6, m7;
    const bytes reply = hs_reply(0x01020304, bytes(16, 0xab));
    const bytes ack = hs_ack(bytes(16, 0xcd));
    cache_capture() {
        // New: a@h at 0/10, b@h at 3/10, hello at 7/255.
        m1 = dmsg(bytes{3, 0xb8, 0x0f, 10, 3} + str("a@h") + bytes{10, 3} + str("b@h") + bytes{255, 5} + str("hello"),
                  tuple(3) + sint(22) + new_pid(cref(0), 1, 2, 3) + new_pid(cref(1), 4, 5, 6) + tuple(1) + cref(2));
        // Cached: 7/255, 3/10, 0/10, and 3/11 which was never filled.
        m2 = dmsg(bytes{4, 0x37, 0x30, 0x00, 255, 10, 10, 11},
                  tuple(3) + sint(22) + new_pid(cref(2), 1, 2, 3) + new_pid(cref(1), 4, 5, 6) + tuple(2) + cref(0) +
                      cref(1));
        // References without text: an empty slot and an index past the count.
        m3 = dmsg(bytes{2, 0x03, 0x00, 11, 10},
                  tuple(3) + sint(22) + new_pid(cref(0), 1, 2, 3) + new_pid(cref(5), 4, 5, 6) + cref(1));
        // The other direction: 7/255 is empty there; bee enters at 7/254.
        m4 = dmsg(bytes{2, 0xf7, 0x00, 255, 254, 3} + str("bee"),
                  tuple(3) + sint(22) + new_pid(cref(1), 1, 2, 3) + new_pid(cref(0), 4, 5, 6) + cref(1));
        // m6 refers to hello at 7/255, entered by m1 in its own direction, and m7 to bee at 7/254,
        // entered by m4 in the other. Neither carries text, so what they print tells whether the
        // entry survived.
        m6 = dmsg(bytes{1, 0x07, 255}, tuple(3) + sint(22) + PA + new_pid(cref(0), 4, 5, 6) + satom("ok"));
        m7 = dmsg(bytes{1, 0x07, 254}, tuple(3) + sint(22) + new_pid(cref(0), 1, 2, 3) + PA + satom("ok"));
        // The order matters: m6 comes after the reply in its direction. m7 is sent twice, before
        // and after the ack in its own, so the first shows that the other direction's reply left
        // this cache alone.
        w.send(AB, m1);
        w.send(AB, m2);
        w.send(AB, m3);
        w.send(BA, m4);
        w.handshake(AB, reply);
        w.send(AB, m6);
        w.send(BA, m7);
        w.handshake(BA, ack);
        w.send(BA, m7);
    }
};

TEST(ExtendedAtomCache, AcrossMessagesSegmentsDirectionsAndItsReset) {
    cache_capture c;
    const std::string a = "a@h", b = "b@h";
    // A reference without text prints its number in the message, not its place in the cache: #A<0>
    // for the empty slot 3/11 and #A<5> for a reference past the count of 2. After the reply m6
    // loses hello; m7 still finds bee and loses it only after the ack.
    c.w.expect({"-e"},
               item(AB, c.m1, "  SEND_SENDER from: #Pid<a@h.1.2.3> to: #Pid<b@h.4.5.6>\n  {hello}\n") +
                   item(AB, c.m2, "  SEND_SENDER from: #Pid<a@h.1.2.3> to: #Pid<b@h.4.5.6>\n  {hello, b@h}\n", a, b) +
                   item(AB, c.m3, "  SEND_SENDER from: #Pid<#A<0>.1.2.3> to: #Pid<#A<5>.4.5.6>\n  a@h\n", a, b) +
                   item(BA, c.m4, "  SEND_SENDER from: #Pid<bee.1.2.3> to: #Pid<#A<0>.4.5.6>\n  bee\n", a, b) +
                   line(AB, c.reply.size(), a, b) +
                   "  MD5 reply: challenge=0x01020304 digest=abababababababababababababababab\n\n" +
                   item(AB, c.m6, "  SEND_SENDER from: " + PA_T + " to: #Pid<#A<0>.4.5.6>\n  ok\n", a, b) +
                   item(BA, c.m7, "  SEND_SENDER from: #Pid<bee.1.2.3> to: " + PA_T + "\n  ok\n", a, b) +
                   line(BA, c.ack.size(), a, b) + "  MD5 ack: digest=cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd\n\n" +
                   item(BA, c.m7, "  SEND_SENDER from: #Pid<#A<0>.1.2.3> to: " + PA_T + "\n  ok\n", a, b));
}

TEST(ExtendedAtomCache, HiddenHandshakesKeepTheCache) {
    cache_capture c;
    const std::string a = "a@h", b = "b@h";
    // The capture is the same, but with -h the handshakes are not shown and the caches are not
    // emptied: m6 still finds hello, and the second m7 still finds bee. The summary goes on
    // counting both handshakes.
    c.w.expect({"-e", "-h"},
               item(AB, c.m1, "  SEND_SENDER from: #Pid<a@h.1.2.3> to: #Pid<b@h.4.5.6>\n  {hello}\n") +
                   item(AB, c.m2, "  SEND_SENDER from: #Pid<a@h.1.2.3> to: #Pid<b@h.4.5.6>\n  {hello, b@h}\n", a, b) +
                   item(AB, c.m3, "  SEND_SENDER from: #Pid<#A<0>.1.2.3> to: #Pid<#A<5>.4.5.6>\n  a@h\n", a, b) +
                   item(BA, c.m4, "  SEND_SENDER from: #Pid<bee.1.2.3> to: #Pid<#A<0>.4.5.6>\n  bee\n", a, b) +
                   item(AB, c.m6, "  SEND_SENDER from: " + PA_T + " to: #Pid<hello.4.5.6>\n  ok\n", a, b) +
                   item(BA, c.m7, "  SEND_SENDER from: #Pid<bee.1.2.3> to: " + PA_T + "\n  ok\n", a, b) +
                   item(BA, c.m7, "  SEND_SENDER from: #Pid<bee.1.2.3> to: " + PA_T + "\n  ok\n", a, b));
}

// ---- fragments -----------------------------------------------------------------------

// The message the fragment tests send: a SEND_SENDER from a@h to b@h (or back).
const bytes FRAG_AB = tuple(3) + sint(22) + PA + PB + satom("frag");
// The same message with the parties exchanged, so that items of the two directions can be told
// apart.
const bytes FRAG_BA = tuple(3) + sint(22) + PB + PA + satom("frag");
const std::string FRAG_AB_T = "  SEND_SENDER from: " + PA_T + " to: " + PB_T + "\n  frag\n";
const std::string FRAG_BA_T = "  SEND_SENDER from: " + PB_T + " to: " + PA_T + "\n  frag\n";
// The body of FRAG_AB/FRAG_BA reassembled: 68, no references, the data.
const size_t FRAG_LEN = 2 + FRAG_AB.size();
// A whole message, sent after or among fragments to show that the stream is still read properly
// and which names are known by then.
const bytes LINK = dmsg(NOREFS, tuple(3) + sint(1) + PA + PB);
const std::string LINK_T = "  LINK from: " + PA_T + " to: " + PB_T + "\n";

TEST(ExtendedFragments, ThreeFragmentsSplitOverSegments) {
    // The first fragment carries a new cache entry used by the sender's pid.
    const uint64_t seq = 0x0102030405060708ULL;
    const bytes cache = bytes{1, 0x08, 0, 3} + str("a@h");
    const bytes data = tuple(3) + sint(22) + new_pid(cref(0), 1, 2, 3) + PB + tuple(2) + cref(0) +
                       binary(str("hello world"));
    // The first piece ends inside the sender's pid, after the tuple header, the operation and part
    // of the pid, so it cannot be decoded by itself.
    const bytes f3 = frag_first(seq, 3, cache, slice(data, 0, 10));
    const bytes f2 = frag_cont(seq, 2, slice(data, 10, 25));
    const bytes f1 = frag_cont(seq, 1, slice(data, 25));
    // The cuts below lie 10 bytes into f2 and 9 bytes into f1; these checks make sure that both
    // fall inside their fragment and not past its end.
    ASSERT_GT(f2.size(), 10u);
    ASSERT_GT(f1.size(), 9u);
    // Segments: f3 cut inside its sequence id; the rest of f3 and 10 bytes of f2; the
    // rest of f2 and 9 bytes of f1; the rest of f1.
    // A whole message after them, in the last segment, refers to the entry as cached.
    const bytes after = dmsg(bytes{1, 0x00, 0}, tuple(3) + sint(1) + new_pid(cref(0), 7, 0, 1) + PB);
    wire w;
    w.stream(AB, {f3, f2, f1, after}, {20, f3.size() + 10, f3.size() + f2.size() + 9});
    // Three cuts make four segments, although four messages are sent as well; no segment holds
    // exactly one message.
    ASSERT_EQ(w.packets, 4);
    // The same length as the message unfragmented.
    const size_t len = 1 + cache.size() + data.size();
    ASSERT_EQ(len, dmsg(cache, data).size() - 5);
    // The length is that of the joined message and not of any fragment. The entry sent with the
    // first fragment also stays in the cache, since the LINK refers to index 0 without text and
    // still prints a@h.
    w.expect({"-e"}, line(AB, len) + "  SEND_SENDER from: " + PA_T + " to: " + PB_T +
                         "\n  {a@h, <<\"hello world\">>}\n\n" +
                         item(AB, after, "  LINK from: #Pid<a@h.7.0.1> to: " + PB_T + "\n", "a@h", "b@h"));
}

TEST(ExtendedFragments, InterleavedSequencesAndAPlainMessage) {
    // Sequence 7 of three fragments and sequence 8 of two, in one direction, and
    // sequence 7 of the other direction, with a whole message among them.
    const bytes data7 = tuple(3) + sint(22) + PA + PB + binary(str("one-two-three"));
    const bytes data8 = tuple(3) + sint(33) + PA + REF + satom("two");
    const bytes s7f3 = frag_first(7, 3, NOREFS, slice(data7, 0, 8));
    const bytes s7f2 = frag_cont(7, 2, slice(data7, 8, 30));
    const bytes s7f1 = frag_cont(7, 1, slice(data7, 30));
    const bytes s8f2 = frag_first(8, 2, NOREFS, slice(data8, 0, 10));
    const bytes s8f1 = frag_cont(8, 1, slice(data8, 10));
    // The same sequence id 7 as in the other direction, started while that one is unfinished: the
    // two must not be mixed.
    const bytes b7f2 = frag_first(7, 2, NOREFS, slice(FRAG_BA, 0, 5));
    const bytes b7f1 = frag_cont(7, 1, slice(FRAG_BA, 5));
    wire w;
    w.send(AB, s7f3);
    w.send(BA, b7f2);
    w.send(AB, s8f2);
    w.send(AB, s7f2);
    w.send(AB, LINK);
    w.send(AB, s8f1);
    w.send(BA, b7f1);
    w.send(AB, s7f1);
    const std::string a = "a@h", b = "b@h";
    // Items come in the order in which messages are completed, not begun: LINK first, then
    // sequence 8, then the other direction's 7 and last this direction's 7, though it was the
    // first to start. The 2 in the lengths is the 68 and the zero count.
    w.expect({"-e"}, item(AB, LINK, LINK_T) + line(AB, 2 + data8.size(), a, b) + "  ALIAS_SEND from: " + PA_T +
                         " alias: " + REF_T + "\n  two\n\n" + line(BA, FRAG_LEN, a, b) + FRAG_BA_T + "\n" +
                         line(AB, 2 + data7.size(), a, b) + "  SEND_SENDER from: " + PA_T + " to: " + PB_T +
                         "\n  <<\"one-two-three\">>\n\n");
}

TEST(ExtendedFragments, DroppedSequences) {
    struct step {
        int dir;
        bytes m;
        // Bytes missing from the direction's stream just before this message; 0 for none.
        uint32_t gap_before = 0;
    };
    struct drop_case {
        std::string what;
        std::vector<step> steps;
        std::string items;
    };
    // Three pieces that together give back the whole message, so a sequence that was wrongly kept
    // would show a complete item and fail the comparison.
    const bytes d1 = slice(FRAG_AB, 0, 10), d2 = slice(FRAG_AB, 10, 20), d3 = slice(FRAG_AB, 20);
    const bytes e1 = slice(FRAG_BA, 0, 10), e2 = slice(FRAG_BA, 10);
    const std::string a = "a@h", b = "b@h";
    // A LINK at the end shows whether anything was learned before it: it has no names in its
    // header line when the sequence was dropped, and both when a message was shown. In the gap
    // case the names come from the other direction's message, which is completed in spite of the
    // gap.
    const drop_case cases[] = {
        {"a single fragment is shown at once",
         {{AB, frag_first(5, 1, NOREFS, FRAG_AB)}, {AB, LINK}},
         line(AB, FRAG_LEN) + FRAG_AB_T + "\n" + item(AB, LINK, LINK_T, a, b)},
        // Fragment 1 before 2 drops the sequence: 2 and 1 after it belong to none.
        {"a fragment out of order drops its sequence",
         {{AB, frag_first(5, 3, NOREFS, d1)},
          {AB, frag_cont(5, 1, d3)},
          {AB, frag_cont(5, 2, d2)},
          {AB, frag_cont(5, 1, d3)},
          {AB, LINK}},
         item(AB, LINK, LINK_T)},
        {"a repeated fragment id drops its sequence",
         {{AB, frag_first(5, 3, NOREFS, d1)},
          {AB, frag_cont(5, 3, d2)},
          {AB, frag_cont(5, 2, d2)},
          {AB, frag_cont(5, 1, d3)},
          {AB, LINK}},
         item(AB, LINK, LINK_T)},
        {"continuations of an unknown sequence",
         {{AB, frag_cont(99, 2, d1)}, {AB, frag_cont(99, 1, d2)}, {AB, LINK}},
         item(AB, LINK, LINK_T)},
        // Sequences belong to their direction: the other direction's continuation of the
        // same id is unknown there, and leaves this one alone.
        {"a continuation from the other direction",
         {{AB, frag_first(5, 2, NOREFS, d1)}, {BA, frag_cont(5, 1, e2)}, {AB, frag_cont(5, 1, slice(FRAG_AB, 10))}},
         line(AB, FRAG_LEN) + FRAG_AB_T + "\n"},
        // A gap in one direction drops its unfinished sequences, not the other's.
        {"a gap",
         {{AB, frag_first(5, 2, NOREFS, d1)},
          {BA, frag_first(6, 2, NOREFS, e1)},
          {AB, frag_cont(5, 1, slice(FRAG_AB, 10)), 10},
          {BA, frag_cont(6, 1, e2)},
          {AB, LINK}},
         line(BA, FRAG_LEN) + FRAG_BA_T + "\n" + item(AB, LINK, LINK_T, a, b)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        wire w;
        for (const auto& s : c.steps) {
            // The gap goes before the step's message, so it is this message that arrives past the
            // missing bytes.
            w.gap(s.dir, s.gap_before);
            // Counts every fragment, including those of dropped sequences: the summary counts what
            // arrived, not what was shown.
            w.send(s.dir, s.m);
        }
        w.expect({"-e"}, c.items);
    }
}

}  // namespace
