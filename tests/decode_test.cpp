// The term decoders and the extent scanner, from tables of byte strings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "decode.h"
#include "support/capture.h"
#include "support/terms.h"

namespace {

using ::pid;  // the shared builder, beside this shorthand
// Serves wherever the tests need some valid pid. It takes 1 + 6 + 4 + 4 + 1 = 16 bytes: tag, node
// atom, number, serial and creation; the offsets in later tests count on that size.
bytes pid(uint32_t num = 1) { return pid(atom("a@h"), num, 2, 3); }

enum dec { VERSION, LONG, DOUBLE, ATOM, TUPLE, LIST, STRING, PID, PORT, REF, TRACE };

// What one call of a decoder left behind: its return code, the position it moved to, and the value
// as text, so that decoders with different output types fit one table.
struct outcome {
    int rc;
    int pos;
    std::string value;  // the delivered value, formatted; empty on failure
};

std::string pid_text(const erlang_pid& p) {
    return std::string(p.node) + "." + std::to_string(p.num) + "." + std::to_string(p.serial) + "." +
           std::to_string(p.creation);
}

// Runs one decoder on an exact-size copy of the bytes, so a read past the end is seen
// by the address sanitizer, from position `at`.
outcome run(dec d, const bytes& in, int at = 0) {
    // An empty input still gets a one-byte block, but n stays 0, so the decoder has to refuse it
    // by its length.
    std::unique_ptr<char[]> heap(new char[in.size() ? in.size() : 1]);
    if (!in.empty()) memcpy(heap.get(), in.data(), in.size());
    const char* b = heap.get();
    int n = int(in.size());
    int ix = at;
    int rc = -1;
    std::string v;
    switch (d) {
    case VERSION: {
        // The starting values here and in the cases below differ from the expected ones, so a
        // decoder that reports success without delivering its value shows up as a mismatch.
        int x = -1;
        rc = decode_version(b, n, &ix, &x);
        v = std::to_string(x);
        break;
    }
    case LONG: {
        long x = 0;
        rc = decode_long(b, n, &ix, &x);
        v = std::to_string(x);
        break;
    }
    case DOUBLE: {
        double x = 0;
        rc = decode_double(b, n, &ix, &x);
        char t[64];
        snprintf(t, sizeof t, "%g", x);
        v = t;
        break;
    }
    case ATOM: {
        // Room for 255 characters and the NUL, the longest text that the decoder delivers; longer
        // atoms are cut to that.
        char x[256] = "unset";
        rc = decode_atom(b, n, &ix, x);
        v = x;
        break;
    }
    case TUPLE:
    case LIST: {
        int x = -7;
        rc = d == TUPLE ? decode_tuple_header(b, n, &ix, &x) : decode_list_header(b, n, &ix, &x);
        v = std::to_string(x);
        break;
    }
    case STRING: {
        // A string with a two-byte length has at most 65535 bytes, so 70000 leaves room for it and
        // its NUL. The buffer is filled with 0x7f to mark where the written part ends.
        std::string x(70000, '\x7f');
        rc = decode_string(b, n, &ix, x.data());
        // The text is taken up to the first untouched byte instead of the first NUL, so a NUL
        // inside the string survives: "a\0c" keeps three characters, and only the closing NUL is
        // dropped. Test strings must therefore not contain 0x7f themselves.
        v = x.substr(0, x.find('\x7f'));
        if (!v.empty() && v.back() == 0) v.pop_back();
        break;
    }
    case PID: {
        erlang_pid x{};
        rc = decode_pid(b, n, &ix, &x);
        v = pid_text(x);
        break;
    }
    case PORT: {
        erlang_port x{};
        rc = decode_port(b, n, &ix, &x);
        v = std::string(x.node) + "." + std::to_string(x.id) + "." + std::to_string(x.creation);
        break;
    }
    case REF: {
        erlang_ref x{};
        rc = decode_ref(b, n, &ix, &x);
        v = std::string(x.node) + " len=" + std::to_string(x.len);
        // Prints three words whatever the length says. Those that the decoder did not fill are
        // still zero from the initialisation, so an old reference with the single word 77 shows as
        // 77.0.0.
        for (int i = 0; i < 3; i++) v += "." + std::to_string(x.n[i]);
        v += "." + std::to_string(x.creation);
        break;
    }
    case TRACE: {
        erlang_trace x{};
        rc = decode_trace(b, n, &ix, &x);
        v = std::to_string(x.flags) + " " + std::to_string(x.label) + " " + std::to_string(x.serial) + " " +
            pid_text(x.from) + " " + std::to_string(x.prev);
        break;
    }
    }
    // A failed decoder may have written part of its output, so that is not compared; only the
    // return code and the position count.
    if (rc) v.clear();
    return {rc, ix, v};
}

struct decode_case {
    const char* what;
    dec d;
    bytes in;
    int rc;
    int pos;  // position after the call (unchanged, 0, on failure)
    std::string value;
};

class Decoders : public ::testing::Test {
protected:
    // The decoders find their atom cache through the global stream pointer. Each test gets a
    // stream of its own, so no entry carries over to the next test, and the pointer is cleared
    // before that stream is destroyed.
    stream_t s;
    void SetUp() override { stream = &s; }
    void TearDown() override { stream = nullptr; }
};

// Longer than the 255 characters that an atom's text may have; used for plain atoms and for cached
// ones.
const std::string long300(300, 'x');

TEST_F(Decoders, TableOfTerms) {
    // Some rows in numbers: the bignum bytes 1, 2, 0, 0 are 1 + 2 * 256 = 513, and a sign byte of
    // 7 makes it -513, as anything but 0 means negative. -2^31 fits but +2^31 does not. A
    // reference of five words moves on by 3 + 4 + 1 + 20 = 28 bytes while delivering three words.
    // A string sent as a list ends at 9, before its tail, which the caller has to skip.
    const decode_case cases[] = {
        {"version", VERSION, {131}, 0, 1, "131"},
        {"wrong version", VERSION, {130}, -1, 0, ""},
        {"small int 255", LONG, sint(255), 0, 2, "255"},
        {"int -1", LONG, {98, 255, 255, 255, 255}, 0, 5, "-1"},
        {"int max", LONG, bytes{98} + be32(0x7fffffff), 0, 5, "2147483647"},
        {"bignum 3 digits", LONG, {110, 3, 0, 1, 2, 3}, -1, 0, ""},
        {"bignum 5 digits", LONG, {110, 5, 0, 1, 2, 3, 4, 5}, -1, 0, ""},
        {"bignum +2^31-1", LONG, {110, 4, 0, 255, 255, 255, 127}, 0, 7, "2147483647"},
        {"bignum +2^31", LONG, {110, 4, 0, 0, 0, 0, 128}, -1, 0, ""},
        {"bignum -2^31", LONG, {110, 4, 1, 0, 0, 0, 128}, 0, 7, "-2147483648"},
        {"bignum -(2^31+1)", LONG, {110, 4, 1, 1, 0, 0, 128}, -1, 0, ""},
        {"bignum -0", LONG, {110, 4, 1, 0, 0, 0, 0}, -1, 0, ""},
        {"bignum +0", LONG, {110, 4, 0, 0, 0, 0, 0}, 0, 7, "0"},
        {"bignum little endian", LONG, {110, 4, 7, 1, 2, 0, 0}, 0, 7, "-513"},
        {"long on atom", LONG, atom("a"), -1, 0, ""},
        {"float 1.5e0", DOUBLE, flt("1.50000000000000000000e+00"), 0, 32, "1.5"},
        {"float leading blanks", DOUBLE, flt("   -2.25xyz"), 0, 32, "-2.25"},
        {"float 31 digits, no NUL", DOUBLE, flt("1234567890123456789012345678901"), 0, 32, "1.23457e+30"},
        {"float of NULs", DOUBLE, flt(""), -1, 0, ""},
        {"float of text", DOUBLE, flt("abc"), -1, 0, ""},
        {"atom", ATOM, atom("hello"), 0, 8, "hello"},
        {"atom empty", ATOM, atom(""), 0, 3, ""},
        {"atom 300 bytes cut to 255", ATOM, atom(long300), 0, 303, std::string(255, 'x')},
        {"atom stops at NUL", ATOM, bytes{100, 0, 3, 'a', 0, 'b'}, 0, 6, "a"},
        {"atom cache ref R", ATOM, {82, 7}, 0, 2, "#A<7>"},
        {"cached atom, empty slot", ATOM, {67, 9}, 0, 2, "#A<9>"},
        {"atom on integer", ATOM, sint(1), -1, 0, ""},
        {"small tuple", TUPLE, {104, 3}, 0, 2, "3"},
        {"large tuple", TUPLE, bytes{105} + be32(0xffffffff), 0, 5, "-1"},
        {"tuple on list", TUPLE, bytes{108} + be32(1), -1, 0, ""},
        {"list header", LIST, bytes{108} + be32(70000), 0, 5, "70000"},
        {"nil header", LIST, {106}, 0, 1, "0"},
        {"list on tuple", LIST, {104, 0}, -1, 0, ""},
        {"string k", STRING, bytes{107, 0, 3} + str("abc"), 0, 6, "abc"},
        {"string k with NUL", STRING, bytes{107, 0, 3, 'a', 0, 'c'}, 0, 6, std::string("a\0c", 3)},
        {"string as list, tail not consumed", STRING, bytes{108} + be32(2) + sint('h') + sint('i'), 0, 9, "hi"},
        {"string as list, bad element", STRING, bytes{108} + be32(2) + sint('h') + atom("x"), -1, 0, ""},
        {"string nil", STRING, {106}, 0, 1, ""},
        {"string on atom", STRING, atom("x"), -1, 0, ""},
        {"pid", PID, pid(atom("a@h"), 5, 6, 1), 0, 16, "a@h.5.6.1"},
        {"pid masks", PID, pid(atom("n"), 0xffffffff, 0xffffffff, 0xff), 0, 14, "n.32767.7.3"},
        {"pid node R", PID, pid(bytes{82, 3}, 1, 2, 3), 0, 12, "#A<3>.1.2.3"},
        {"pid node not atom", PID, pid(sint(1), 1, 2, 3), -1, 0, ""},
        {"pid on port", PID, bytes{102} + atom("n") + be32(1) + bytes{0}, -1, 0, ""},
        {"port", PORT, bytes{102} + atom("n") + be32(0xffffffff) + bytes{0xff}, 0, 10, "n.4294967295.3"},
        {"ref old", REF, bytes{101} + atom("n") + be32(77) + bytes{6}, 0, 10, "n len=1.77.0.0.2"},
        {"new ref 3", REF, bytes{114, 0, 3} + atom("n") + bytes{1} + be32(1) + be32(2) + be32(3), 0, 20,
         "n len=3.1.2.3.1"},
        {"new ref 5 keeps 3", REF, bytes{114, 0, 5} + atom("n") + bytes{7} + be32(1) + be32(2) + be32(3) + be32(4) + be32(5),
         0, 28, "n len=3.1.2.3.3"},
        {"new ref 0", REF, bytes{114, 0, 0} + atom("n") + bytes{0}, 0, 8, "n len=0.0.0.0.0"},
        {"trace", TRACE, bytes{104, 5} + sint(1) + sint(2) + bytes{98, 255, 255, 255, 254} + pid(4) + sint(9), 0,
         2 + 2 + 2 + 5 + 16 + 2, "1 2 -2 a@h.4.2.3 9"},
        {"trace large tuple", TRACE, bytes{105} + be32(5) + sint(1) + sint(2) + sint(3) + pid(4) + sint(5), 0,
         5 + 6 + 16 + 2, "1 2 3 a@h.4.2.3 5"},
        {"trace arity 4", TRACE, bytes{104, 4} + sint(1) + sint(2) + sint(3) + pid(4), -1, 0, ""},
        {"trace bad element", TRACE, bytes{104, 5} + sint(1) + sint(2) + sint(3) + atom("x") + sint(5), -1, 0, ""},
        {"empty buffer", LONG, {}, -1, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        outcome o = run(c.d, c.in);
        EXPECT_EQ(o.rc, c.rc);
        EXPECT_EQ(o.pos, c.pos);
        EXPECT_EQ(o.value, c.value);
        // Every decoder consumes exactly what it read: the term cut anywhere before its
        // end fails, and leaves the position.
        if (c.rc == 0) {
            // A successful row must hold its term and nothing after it, because the loop below
            // relies on each shorter prefix being incomplete.
            EXPECT_EQ(size_t(c.pos), c.in.size());
            for (size_t cut = 0; cut < c.in.size(); cut++) {
                bytes part(c.in.begin(), c.in.begin() + long(cut));
                outcome p = run(c.d, part);
                // Failing at any cut is not enough: the position has to be unchanged too, so that
                // a caller can try another decoder at the same place.
                EXPECT_EQ(p.rc, -1) << "cut at " << cut;
                EXPECT_EQ(p.pos, 0) << "cut at " << cut;
            }
        }
    }
}

TEST_F(Decoders, ReadAtAPositionAndNullOutputsSkip) {
    // The integer takes 2 bytes, the pid 16 and the atom 5, so the terms start at 0, 2 and 18 and
    // the input ends at 23.
    bytes in = sint(1) + pid(9) + atom("xy");
    int ix = 2;
    // A null output still checks the term and moves past it, which is how a caller skips a value
    // that it does not want.
    ASSERT_EQ(decode_pid(reinterpret_cast<const char*>(in.data()), int(in.size()), &ix, nullptr), 0);
    EXPECT_EQ(ix, 18);
    ASSERT_EQ(decode_atom(reinterpret_cast<const char*>(in.data()), int(in.size()), &ix, nullptr), 0);
    EXPECT_EQ(ix, 23);
    // At the end, past it, or before the start: fail without moving.
    for (int at : {23, 24, -1}) {
        ix = at;
        EXPECT_EQ(decode_atom(reinterpret_cast<const char*>(in.data()), int(in.size()), &ix, nullptr), -1);
        EXPECT_EQ(ix, at);
    }
    // A wrong tag fails; the next decoder can try the same term.
    ix = 18;
    // Position 18 holds the atom, so its tag 100 is wrong for a pid, for the version byte and for
    // a trace token alike; ix stays there through these calls.
    EXPECT_EQ(decode_pid(reinterpret_cast<const char*>(in.data()), int(in.size()), &ix, nullptr), -1);
    EXPECT_EQ(ix, 18);
    int v = 0;
    EXPECT_EQ(decode_version(reinterpret_cast<const char*>(in.data()), int(in.size()), &ix, &v), -1);
    EXPECT_EQ(v, 100);  // the wrong byte is still delivered
    EXPECT_EQ(decode_trace(reinterpret_cast<const char*>(in.data()), int(in.size()), &ix, nullptr), -1);
}

TEST_F(Decoders, AtomCacheEntersAndResolvesAcrossCalls) {
    // Tag 78 both carries an atom and enters it in a cache slot: here slot 7 and a length of 5, so
    // the term takes 4 + 5 = 9 bytes. Tag 67 later names the slot alone.
    bytes enter = bytes{78, 7, 0, 5} + str("hello");
    int ix = 0;
    // Skipping a new cache entry still feeds the cache.
    ASSERT_EQ(decode_atom(reinterpret_cast<const char*>(enter.data()), int(enter.size()), &ix, nullptr), 0);
    EXPECT_EQ(ix, 9);
    EXPECT_EQ(run(ATOM, {67, 7}).value, "hello");
    // A tag-82 reference never consults the cache.
    EXPECT_EQ(run(ATOM, {82, 7}).value, "#A<7>");
    // A new entry with an output yields its text and replaces the slot.
    EXPECT_EQ(run(ATOM, bytes{78, 7, 0, 3} + str("bye")).value, "bye");
    EXPECT_EQ(run(ATOM, {67, 7}).value, "bye");
    // A node atom entering the cache inside a skipped pid feeds it too.
    bytes p = pid(bytes{78, 200, 0, 3} + str("x@y"), 1, 2, 3);
    ix = 0;
    ASSERT_EQ(decode_pid(reinterpret_cast<const char*>(p.data()), int(p.size()), &ix, nullptr), 0);
    EXPECT_EQ(run(PID, pid(bytes{67, 200}, 1, 2, 3)).value, "x@y.1.2.3");
    // A long cached text is cut to 255 characters.
    run(ATOM, bytes{78, 1} + be16(300) + str(long300));
    EXPECT_EQ(run(ATOM, {67, 1}).value, std::string(255, 'x'));
    // Without a stream nothing is stored or found.
    stream = nullptr;
    run(ATOM, bytes{78, 5, 0, 1} + str("q"));
    EXPECT_EQ(run(ATOM, {67, 5}).value, "#A<5>");
}

TEST_F(Decoders, GetTypeTellsTagAndSizeWithoutMoving) {
    // For tags with a size field len is the number it holds, bytes or elements: the string's 1, 0
    // is 256. Terms without one give 0, and so does a size field that the buffer cuts short, while
    // the call still succeeds.
    struct {
        bytes in;
        int type, len;
    } cases[] = {
        {sint(5), 97, 0},
        {atom("abc"), 100, 3},
        {bytes{107, 1, 0}, 107, 256},
        {bytes{104, 4}, 104, 4},
        {bytes{105} + be32(70000), 105, 70000},
        {bytes{108} + be32(3), 108, 3},
        {bytes{109} + be32(10), 109, 10},
        {bytes{109, 0, 0}, 109, 0},  // size field cut by the end
        {pid(), 103, 0},
    };
    for (const auto& c : cases) {
        // Both outputs start at -2, which no row expects, so a value left unset is noticed.
        int ix = 0, type = -2, len = -2;
        EXPECT_EQ(get_type(reinterpret_cast<const char*>(c.in.data()), int(c.in.size()), &ix, &type, &len), 0);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(len, c.len);
        EXPECT_EQ(ix, 0);
    }
    int ix = 0, type, len;
    EXPECT_EQ(get_type("", 0, &ix, &type, &len), -1);
}

// ---- extent scanner ----------------------------------------------------------------

int measure(const bytes& b, int buflen = -1) {
    // A result of 0 means that no length could be measured. Passing a smaller buflen makes the
    // scanner see less than the bytes present.
    return get_skip_len(reinterpret_cast<const char*>(b.data()), buflen < 0 ? int(b.size()) : buflen);
}

// A fun with the given free variables; its header terms are a pid, an atom and two
// small integers (16 + 4 + 2 + 2 bytes).
bytes fun(uint32_t nfree, const bytes& free) {
    // The count and the free variables are given apart, so a test can claim more variables than it
    // supplies, up to 2^32-1.
    return bytes{117} + be32(nfree) + pid() + atom("m") + sint(1) + sint(2) + free;
}
// Tag and four-byte count, pid, one-letter atom and two small integers, 29 bytes in all; the free
// variables start right after it.
constexpr int fun_head = 5 + 16 + 4 + 2 + 2;

// One-element tuples around an empty one, two bytes a level: depth 3 gives 104 1 104 1 104 0.
// Writing i + 1 < depth instead of i < depth - 1 keeps a depth of 0 from wrapping round.
bytes nested_tuples(size_t depth) {
    bytes b;
    for (size_t i = 0; i + 1 < depth; i++) b.insert(b.end(), {104, 1});
    b.insert(b.end(), {104, 0});
    return b;
}

TEST(ExtentScanner, TableOfMeasures) {
    const bytes two_ints = bytes{104, 2} + sint(1) + sint(2);
    // Outside a fun the length comes from the header alone, so a body past the end of the buffer
    // still has a length, and tuples and lists count as just their header. Free variables of a fun
    // are measured whole. Sums must fit an int: a binary of 2^31-6 bytes gives 5 + 2147483642 =
    // 2147483647, and one byte more gives 0, as does that same binary inside a fun.
    struct {
        const char* what;
        bytes in;
        int buflen;  // -1: the whole input
        int len;
    } cases[] = {
        {"empty buffer", sint(1), 0, 0},
        {"small int beyond buflen", sint(1), 1, 2},
        {"version", {131}, -1, 1},
        {"nil", {106}, -1, 1},
        {"integer", {98}, -1, 5},
        {"float", {99}, -1, 32},
        {"cached atom", {67}, -1, 2},
        {"atom, length cut", {100, 0}, -1, 0},
        {"atom of 10", {100, 0, 10}, -1, 13},
        {"string", {107, 1, 0}, -1, 259},
        {"new cache atom", {78, 1, 0, 4}, -1, 8},
        {"new cache atom cut", {78, 1, 0}, -1, 0},
        {"binary", bytes{109} + be32(10), -1, 15},
        {"binary 2^32-1", bytes{109} + be32(0xffffffff), -1, 0},
        {"binary 2^31-6", bytes{109} + be32(0x7ffffffa), -1, 0x7fffffff},
        {"binary 2^31-5", bytes{109} + be32(0x7ffffffb), -1, 0},
        {"small bignum", {110, 4}, -1, 7},
        {"large bignum", bytes{111} + be32(8), -1, 14},
        {"large bignum 2^32-1", bytes{111} + be32(0xffffffff), -1, 0},
        {"pid, atom node", pid(), -1, 16},
        {"pid, cached node", pid(bytes{67, 1}, 1, 2, 3), -1, 12},
        {"pid, R node", pid(bytes{82, 1}, 1, 2, 3), -1, 0},
        {"pid, no node", {103}, -1, 0},
        {"port", bytes{102} + atom("n"), -1, 10},
        {"ref", bytes{101} + atom("n"), -1, 10},
        {"new ref", bytes{114, 0, 2} + atom("n"), -1, 4 + 8 + 4},
        {"new ref 65535 words", bytes{114, 255, 255} + atom("n"), -1, 4 + 4 * 65535 + 4},
        {"small tuple header only", two_ints, -1, 2},
        {"large tuple header only", bytes{105} + be32(0xffffffff), -1, 5},
        {"list header only", bytes{108} + be32(0xffffffff), -1, 5},
        {"list header cut", {108, 0, 0, 0}, -1, 0},
        {"fun, no free vars", fun(0, {}), -1, fun_head},
        {"fun, tuple free var measured whole", fun(1, two_ints), -1, fun_head + 6},
        {"fun, list free var with tail", fun(1, bytes{108} + be32(1) + sint(1) + bytes{106}), -1, fun_head + 8},
        {"fun, improper list", fun(1, bytes{108} + be32(1) + sint(1) + atom("t")), -1, fun_head + 7 + 4},
        {"fun, free var past the end", fun(2, sint(1)), -1, 0},
        {"fun, count 2^32-1 in a short buffer", fun(0xffffffff, sint(1) + sint(2)), -1, 0},
        {"fun, list count 2^32-1", fun(1, bytes{108} + be32(0xffffffff) + sint(1)), -1, 0},
        {"fun, last free var runs past the end", fun(1, bytes{109} + be32(100)), -1, fun_head + 105},
        {"fun, binary of 2^31-6 in a free var", fun(1, bytes{109} + be32(0x7ffffffa)), -1, 0},
        {"fun, R atom module", bytes{117} + be32(0) + pid() + bytes{82, 1} + sint(1) + sint(2), -1, 0},
        {"fun, 999 nested tuples", fun(1, nested_tuples(999)), -1, fun_head + 2 * 999},
        {"fun, 1000 nested tuples: depth bound", fun(1, nested_tuples(1000)), -1, 0},
        {"fun, 200000 nested tuples", fun(1, nested_tuples(200000)), -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(measure(c.in, c.buflen), c.len);
    }
    // Tries each possible tag byte, so a tag that the scanner newly accepts or no longer knows
    // shows here. Tag 82 is not among the known ones, although the atom decoder takes it.
    for (int tag = 0; tag < 256; tag++) {
        static const int known[] = {67, 78, 97, 98, 99, 100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 114, 117, 131};
        bool is_known = std::find(std::begin(known), std::end(known), tag) != std::end(known);
        // Node atoms where one is expected (offsets 1 and 3); a fun needs its terms.
        bytes b(40, 0);
        // The two bytes of 100 also fall into other tags' size fields, where they do no harm: a
        // binary then reads a length of 0x64006400, which still fits an int, and a new reference
        // reads 25600 words.
        b[0] = uint8_t(tag);
        b[1] = 100;
        b[3] = 100;
        // With the plain buffer a fun would find 100 where its pid has to be, so it gets a
        // complete term without free variables.
        if (tag == 117) b = fun(0, {});
        EXPECT_EQ(measure(b) != 0, is_known) << "tag " << tag;
    }
}

TEST(ExtentScanner, DeepNestingInFunFreeVariablesEndsAtTheBound) {
    // 200,000 nested one-element lists: fails at the depth bound, without recursing
    // through all of them.
    bytes b = fun(1, {});
    for (int i = 0; i < 200000; i++) b.insert(b.end(), {108, 0, 0, 0, 1});
    // The innermost element; the loop after it adds one closing nil for each list. The term is
    // therefore complete, and only its depth can make the measurement fail.
    b.push_back(106);
    for (int i = 0; i < 200000; i++) b.push_back(106);
    EXPECT_EQ(measure(b), 0);
    // 200,000 nested funs, each the only free variable of the one around it.
    bytes funs;
    // This head claims one free variable and ends exactly where that variable begins, so repeating
    // it puts each fun inside the one before. The final nil closes the innermost, and the whole is
    // 200000 * 29 + 1 bytes.
    const bytes head = fun(1, {});
    for (int i = 0; i < 200000; i++) funs.insert(funs.end(), head.begin(), head.end());
    funs.push_back(106);
    EXPECT_EQ(measure(funs), 0);
}

}  // namespace
