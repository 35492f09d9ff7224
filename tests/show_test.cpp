// The term printer and the identifier printers, from tables of byte strings.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "decode.h"
#include "show.h"
#include "support/capture.h"
#include "support/terms.h"
#include "support/tables.h"

namespace {

// Checks the text, return code and end position that the term printer gives for terms built byte
// by byte. Each table row goes through one check function, which prints the term, takes the
// captured output and compares all three results. The rows cover terms that print whole, the forms
// of a string, terms cut short or refused, and nesting at and past max_term_depth. The pid,
// reference and trace printers are called directly on filled records instead. The builders above
// the fixture only compose input bytes and expected text.
bytes fun_with(const bytes& module, const bytes& free, uint32_t nfree) {
    // The count of free variables is written as given and not derived from the bytes in free, so a
    // caller can announce one more variable than follows and test the cut.
    return bytes{117} + be32(nfree) + pid(atom("a@h"), 1, 0, 0) + module + sint(4) + sint(5) + free;
}

// n nested containers; the innermost holds `inner` (open) and each closes with `close`.
bytes nest(size_t n, const bytes& open, const bytes& inner, const bytes& close) {
    bytes b;
    // Reserved once because the deep cases repeat the pieces 200000 times.
    b.reserve(n * (open.size() + close.size()) + inner.size());
    for (size_t i = 0; i < n; i++) b.insert(b.end(), open.begin(), open.end());
    b.insert(b.end(), inner.begin(), inner.end());
    for (size_t i = 0; i < n; i++) b.insert(b.end(), close.begin(), close.end());
    return b;
}
std::string times(size_t n, const std::string& s) {
    std::string out;
    for (size_t i = 0; i < n; i++) out += s;
    return out;
}

// One row: input bytes, the exact text expected, the return code (0 for a whole term, -1 for one
// cut or refused) and where the position must end.
struct print_case {
    std::string what;
    bytes in;
    std::string out;
    int rc;
    int pos;  // -1: the whole input
};

class TermPrinter : public TablesFixture {
protected:
    // Prints the term from an exact-size copy, so reads past the end are caught.
    void check(const print_case& c, int at = 0) {
        // Names the row in a failure message, since every row fails on the same lines below.
        SCOPED_TRACE(c.what);
        std::unique_ptr<char[]> heap(new char[c.in.size() + 1]);
        memcpy(heap.get(), c.in.data(), c.in.size());
        // The position goes in as the start of the term and comes back moved, so it needs a
        // variable of its own for each call.
        int ix = at;
        int rc = show_term(heap.get(), int(c.in.size()), &ix);
        // Taking the output also empties the capture, so the next row is compared with its own
        // text alone.
        EXPECT_EQ(take_output(), c.out);
        EXPECT_EQ(rc, c.rc);
        // After a failure the position is the start of the innermost term that could not be
        // printed, not the end of the bytes looked at.
        EXPECT_EQ(ix, c.pos < 0 ? int(c.in.size()) : c.pos);
    }
};

TEST_F(TermPrinter, WholeTerms) {
    const bytes ab = atom("a") + atom("b");
    // Identifier fields are cut to their widths: the pid with number 0xffffffff, serial 9 and
    // creation 7 prints 32767.1.3, which keeps 15, 3 and 2 bits. A bignum has its low byte first,
    // so 0, 0, 0, 128 with sign 1 is -2147483648. A reference of five words prints the first
    // three, yet the position must still pass all five.
    const print_case cases[] = {
        {"proper list", list(3) + sint(1) + sint(2) + sint(3) + bytes{106}, "[1, 2, 3]", 0, -1},
        {"nil", {106}, "[]", 0, -1},
        {"empty tuple", {104, 0}, "{}", 0, -1},
        {"tuple of atoms", bytes{104, 2} + atom("ok") + atom("done"), "{ok, done}", 0, -1},
        {"large tuple", bytes{105} + be32(2) + sint(1) + sint(2), "{1, 2}", 0, -1},
        {"improper list", list(1) + ab, "[a | b]", 0, -1},
        {"no elements, atom tail", list(0) + atom("b"), "[ | b]", 0, -1},
        {"list tail a list", list(1) + atom("a") + list(1) + atom("b") + bytes{106}, "[a | [b]]", 0, -1},
        {"version byte passed over", bytes{131, 131} + sint(9), "9", 0, -1},
        {"small int", sint(255), "255", 0, -1},
        {"integer", {98, 255, 255, 255, 249}, "-7", 0, -1},
        {"small bignum", {110, 4, 1, 0, 0, 0, 128}, "-2147483648", 0, -1},
        {"large bignum", bytes{111} + be32(3) + bytes{0, 1, 2, 3}, "#Bignum", 0, -1},
        {"float", flt("1.50000000000000000000e+00"), "1.500000", 0, -1},
        {"atom with NUL", bytes{100, 0, 3, 'a', 0, 'b'}, "a", 0, -1},
        {"new cache atom", bytes{78, 4, 0, 2} + str("hi"), "hi", 0, -1},
        {"cached atom, empty slot", {67, 3}, "#A<3>", 0, -1},
        {"binary", bytes{109} + be32(10) + bytes(10, 0xff), "#Bin<10>", 0, -1},
        {"pid", pid(atom("a@h"), 0xffffffff, 9, 7), "#Pid<a@h.32767.1.3>", 0, -1},
        {"port", bytes{102} + atom("n") + be32(5) + bytes{7}, "#Port<n.5.3>", 0, -1},
        {"ref", bytes{101} + atom("n") + be32(77) + bytes{2}, "#Ref<n.77.2>", 0, -1},
        {"new ref", bytes{114, 0, 3} + atom("n") + bytes{0} + be32(1) + be32(2) + be32(3), "#Ref<n.1.2.3.0>", 0, -1},
        {"new ref of 5 words", bytes{114, 0, 5} + atom("n") + bytes{1} + be32(1) + be32(2) + be32(3) + be32(4) + be32(5),
         "#Ref<n.1.2.3.1>", 0, -1},
        {"fun", fun_with(atom("mod"), sint(1) + list(1) + sint(1) + bytes{106}, 2), "#Fun<mod.4.5>", 0, -1},
        {"tuple of mixed", bytes{104, 3} + list(0) + bytes{106} + string({}) + bytes{109, 0, 0, 0, 0}, "{[], \"\", #Bin<0>}", 0,
         -1},
    };
    for (const auto& c : cases) check(c);
}

TEST_F(TermPrinter, StringsInTheirThreeForms) {
    // One byte decides the form of the whole string. Printable bytes and 8 to 13 keep it in
    // quotes, the latter as escapes; a byte such as 0, 7, 31, 127 or 200 turns it into a list of
    // numbers, including the bytes that were text. An empty string stays a pair of quotes.
    const print_case cases[] = {
        {"printable", string(str("abc")), "\"abc\"", 0, -1},
        {"empty", string({}), "\"\"", 0, -1},
        {"quote and backslash unescaped", string(str("a\"b\\")), "\"a\"b\\\"", 0, -1},
        {"tab", string(str("a\tb")), "\"a\\tb\"", 0, -1},
        {"all escapes, quote unescaped", string(bytes{8, 9, 10, 11, 12, 13, '"'}), "\"\\b\\t\\n\\v\\f\\r\"\"", 0, -1},
        {"low bytes", string(bytes{1, 2, 200}), "[1, 2, 200]", 0, -1},
        {"one control byte among text", string(str("ab\x07")), "[97, 98, 7]", 0, -1},
        {"byte 127", string(str("a\x7f")), "[97, 127]", 0, -1},
        {"escape then control", string(bytes{'\t', 31}), "[9, 31]", 0, -1},
        {"a NUL", string(bytes{'a', 0}), "[97, 0]", 0, -1},
    };
    for (const auto& c : cases) check(c);
}

// A failed element prints the mark and ends the term, but the containers already open still get
// their closing brackets. In the first row the position is 15: 5 bytes of list header, 2 of tuple
// header and two atoms of 4 bytes, which is where the cut atom starts. A huge count must not be
// trusted for size: the elements are printed until the bytes run out, here seven of 2 bytes after
// a header of 5, so 19.
TEST_F(TermPrinter, TruncationInsideNestedTerms) {
    // A tuple cut inside its third element, the only element of a list.
    bytes cut = list(1) + bytes{104, 3} + atom("a") + atom("b") + bytes{100, 0, 5, 'x'};
    // A term whose decoder refuses it after the scanner measured it.
    const print_case cases[] = {
        {"cut tuple in a list", cut, "[{a, b, ...}]", -1, 5 + 2 + 8},
        {"cut integer", {98, 0, 0}, "...", -1, 0},
        {"atom cache reference", {82, 1}, "...", -1, 0},
        {"unknown tag", {0, 1}, "...", -1, 0},
        {"pid with an R node", pid(bytes{82, 1}, 1, 2, 3), "...", -1, 0},
        {"list tail cut", list(1) + sint(1), "[1...]", -1, 7},
        {"tuple count 2^32-1 in 20 bytes",
         bytes{105} + be32(0xffffffff) + sint(1) + sint(2) + sint(3) + sint(4) + sint(5) + sint(6) + sint(7) +
             bytes{97},
         "{1, 2, 3, 4, 5, 6, 7, ...}", -1, 19},
        {"list count 2^32-1 in 20 bytes", list(0xffffffff) + sint(1) + sint(2) + sint(3) + sint(4) + sint(5) + sint(6) +
                                              sint(7) + bytes{97},
         "[1, 2, 3, 4, 5, 6, 7, ...]", -1, 19},
        {"bignum of 3 digits", {110, 3, 0, 1, 2, 3}, "...", -1, 0},
        {"bignum too large", {110, 4, 0, 0, 0, 0, 128}, "...", -1, 0},
        {"float that does not scan", bytes{104, 1} + flt("zzz"), "{...}", -1, 2},
        {"fun with a non-atom module", fun_with(sint(1), {}, 0), "...", -1, 0},
        {"pid with a non-atom node", bytes{104, 1} + pid(bytes{104, 0}, 1, 2, 3), "{...}", -1, 2},
        {"binary running past the end", bytes{109} + be32(10) + bytes(9, 0), "...", -1, 0},
        {"fun free variable past the end", fun_with(atom("m"), {}, 1), "...", -1, 0},
    };
    for (const auto& c : cases) check(c);
    // Printing from a position inside the buffer.
    check({"from position 2", sint(1) + atom("zz"), "zz", 0, -1}, 2);
    // With no byte left to read, the mark is printed and the position stays where it was.
    check({"position at the end", sint(1), "...", -1, 2}, 2);
}

TEST_F(TermPrinter, DepthBound) {
    const size_t bound = max_term_depth;
    // Nesting up to the bound prints whole; one level more prints the mark there.
    // The outermost term is the first level: 999 tuples around a nil are 1000 levels.
    check({"tuples at the bound", nest(bound - 1, {104, 1}, {106}, {}),
           times(bound - 1, "{") + "[]" + times(bound - 1, "}"), 0, -1});
    // The tuple one level too deep is refused before its header is passed. Each of the tuples
    // above it took 2 bytes, so the position is twice the bound.
    check({"tuples past the bound", nest(bound + 1, {104, 1}, {106}, {}),
           times(bound, "{") + "..." + times(bound, "}"), -1, int(2 * bound)});
    check({"lists past the bound", nest(bound, list(1), {106}, {106}),
           times(bound, "[") + "..." + times(bound, "]"), -1, int(5 * bound)});
    // Deep inputs end at the bound, quickly and without exhausting the stack.
    const size_t deep = 200000;
    check({"200000 tuples", nest(deep, {104, 1}, {106}, {}), times(bound, "{") + "..." + times(bound, "}"), -1,
           int(2 * bound)});
    check({"200000 lists", nest(deep, list(1), {106}, {106}), times(bound, "[") + "..." + times(bound, "]"), -1,
           int(5 * bound)});
    // A list in the tail counts as one level deeper, like an element. The last list allowed opens,
    // and its first element is already too deep, so the position is 7 bytes for each earlier list
    // plus the 5 of that header.
    check({"200000 improper tails", nest(deep, list(1) + sint(1), {106}, {}),
           times(bound - 1, "[1 | ") + "[..." + times(bound, "]"), -1, int(7 * (bound - 1) + 5)});
    // A fun holding 200000 nested lists cannot be measured past the bound.
    check({"fun over 200000 lists", fun_with(atom("m"), nest(deep, list(1), {106}, {106}), 1), "...", -1, 0});
    // Version bytes are passed over without counting as levels; otherwise this input would end in
    // the mark like the ones above.
    check({"200000 version bytes", bytes(deep, 131) + sint(3), "3", 0, -1});
}

TEST_F(TermPrinter, IdentifierPrinters) {
    erlang_pid p{};
    p.node = "a@h";
    p.num = 1;
    p.serial = 2;
    p.creation = 3;
    // A label is printed before the pid with a space after it, and a null label prints nothing.
    // Neither call ends the line, so the two pids stand side by side.
    show_pid(&p, "from:");
    show_pid(&p, nullptr);
    EXPECT_EQ(take_output(), "from: #Pid<a@h.1.2.3>#Pid<a@h.1.2.3>");
    erlang_ref r{};
    r.node = "n";
    // With no words in the reference, the creation follows the node directly and no empty field is
    // printed.
    r.len = 0;
    r.creation = 1;
    show_ref(&r);
    EXPECT_EQ(take_output(), "#Ref<n.1>");
    erlang_trace t{};
    t.label = 2;
    t.flags = 255;
    t.serial = 3;
    t.prev = -4;
    t.from = p;
    show_trace(&t);
    EXPECT_EQ(take_output(), "Trace: label: 2, flags: 0xff serial: 3, prev: -4 from: #Pid<a@h.1.2.3>");
}

}  // namespace
