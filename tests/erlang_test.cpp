// Recognition of the distribution protocol: classification of payloads, the hex dump,
// the reading of handshake messages and what a shown handshake does to its stream.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <string>

#include "erlang.h"
#include "handshake.h"
#include "streams.h"
#include "support/expect.h"
#include "support/tables.h"

namespace {

// ---- classification ------------------------------------------------------------

struct type_case {
    // Printed when a case fails, as the loop gives no other hint which row it was.
    const char* what;
    bytes payload;
    int type;
    // The length read from the front of the payload: four bytes for HEADER, two for HANDSHAKE. It
    // does not include the length field itself.
    int msglen;  // checked for HEADER, HANDSHAKE and TICK
};

// Four bytes whatever n says: length, tag and the first letter of the status. Classification has
// to decide from these, without the rest of the text being there.
bytes status_head(int n, char first) { return be16(uint32_t(n)) + str("s") + bytes{uint8_t(first)}; }

// Most rows come in groups around a limit, such as 127 and 128 cache references or lengths 20, 21
// and 22 for a reply. In the row of the reply that passes for a message, the bytes 00 15 72 00 are
// read as a four-byte length, which gives 0x00157200.
const type_case type_cases[] = {
    {"tick", {0, 0, 0, 0}, TICK, 0},
    {"four zeros and more", {0, 0, 0, 0, 0}, UNKNOWN, 0},
    {"three zeros", {0, 0, 0}, UNKNOWN, 0},
    {"7 bytes never a message", {0, 0, 0, 3, 131, 68, 0}, UNKNOWN, 0},
    {"8 bytes suffice", {0, 0, 0, 4, 131, 68, 0, 'x'}, HEADER, 4},
    {"127 cache refs", {0, 0, 1, 0, 131, 68, 127, 0}, HEADER, 256},
    {"128 cache refs", {0, 0, 1, 0, 131, 68, 128, 0}, UNKNOWN, 0},
    {"255 cache refs", {0, 0, 1, 0, 131, 68, 255, 0}, UNKNOWN, 0},
    {"pass-through arity 1", {0, 0, 0, 9, 112, 131, 104, 1}, HEADER, 9},
    {"pass-through arity 5", {0, 0, 0, 9, 112, 131, 104, 5, 0}, HEADER, 9},
    {"pass-through arity 0", {0, 0, 0, 9, 112, 131, 104, 0}, UNKNOWN, 0},
    {"pass-through arity 6", {0, 0, 0, 9, 112, 131, 104, 6}, UNKNOWN, 0},
    {"pass-through no tuple", {0, 0, 0, 9, 112, 131, 105, 1}, UNKNOWN, 0},
    {"pass-through no version", {0, 0, 0, 9, 112, 130, 104, 1}, UNKNOWN, 0},
    {"top bit length", {0x80, 0, 0, 0, 131, 68, 0, 0}, HEADER, int(0x80000000u)},
    // A challenge reply whose challenge reads 131, 68, 10: the message test wins.
    {"reply that looks like a message", be16(21) + str("r") + be32(0x0083440a) + bytes(16, 1), HEADER, 0x00157200},
    {"name N=8", be16(8) + str("n") + be16(5) + be32(0) + str("x"), HANDSHAKE, 8},
    {"name N=7", be16(7) + str("n") + be16(5) + be32(0), UNKNOWN, 0},
    {"name version 6", be16(14) + str("n") + be16(6) + be32(0) + str("a@alpha"), UNKNOWN, 0},
    {"name version 4", be16(14) + str("n") + be16(4) + be32(0) + str("a@alpha"), UNKNOWN, 0},
    {"name, version cut", {0, 14, 'n', 0}, UNKNOWN, 0},
    {"name, version only", {0, 14, 'n', 0, 5}, HANDSHAKE, 14},
    {"reply N=20", be16(20) + str("r") + bytes(19, 1), UNKNOWN, 0},
    {"reply N=21", be16(21) + str("r") + bytes(20, 1), HANDSHAKE, 21},
    {"reply N=22", be16(22) + str("r") + bytes(21, 1), UNKNOWN, 0},
    {"reply N=21, cut", be16(21) + str("r") + bytes(3, 1), HANDSHAKE, 21},
    {"ack N=16", be16(16) + str("a") + bytes(15, 1), UNKNOWN, 0},
    {"ack N=17", be16(17) + str("a") + bytes(16, 1), HANDSHAKE, 17},
    {"ack N=18", be16(18) + str("a") + bytes(17, 1), UNKNOWN, 0},
    {"status ok", status_head(3, 'o'), HANDSHAKE, 3},
    {"status ox", be16(3) + str("sox"), HANDSHAKE, 3},
    {"status N=3 n", status_head(3, 'n'), UNKNOWN, 0},
    {"status nok", status_head(4, 'n'), HANDSHAKE, 4},
    {"status N=4 o", status_head(4, 'o'), UNKNOWN, 0},
    {"status true", status_head(5, 't'), HANDSHAKE, 5},
    {"status alive", status_head(6, 'a'), HANDSHAKE, 6},
    {"status false", status_head(6, 'f'), HANDSHAKE, 6},
    {"status N=6 t", status_head(6, 't'), UNKNOWN, 0},
    {"status not_allowed", status_head(12, 'n'), HANDSHAKE, 12},
    {"status ok_simultaneous", status_head(16, 'o'), HANDSHAKE, 16},
    {"status N=2", status_head(2, 'o'), UNKNOWN, 0},
    {"status N=7", status_head(7, 'o'), UNKNOWN, 0},
    {"status N=11", status_head(11, 'n'), UNKNOWN, 0},
    {"status N=13", status_head(13, 'n'), UNKNOWN, 0},
    {"status N=15", status_head(15, 'o'), UNKNOWN, 0},
    {"status N=17", status_head(17, 'o'), UNKNOWN, 0},
    {"status zero letter", status_head(3, 0), UNKNOWN, 0},
    {"status, no letter", {0, 3, 's'}, UNKNOWN, 0},
    {"length field, not payload", hs_status("ok") + str("more bytes"), HANDSHAKE, 3},
    {"payload shorter than announced", {0, 40, 's', 'o'}, UNKNOWN, 0},
    {"other tag", be16(3) + str("xok"), UNKNOWN, 0},
    {"other tag N", be16(20) + str("N") + bytes(19, 0), UNKNOWN, 0},
    {"empty", {}, UNKNOWN, 0},
};

TEST(Classification, PayloadTypesAndAnnouncedLengths) {
    // The configuration is global, so it is copied here and put back at the end. Only EXPECT is
    // used in between, since a failing ASSERT would return early and leave the change to later
    // tests.
    config_t saved = *conf;
    conf->show_extended = 0;
    for (const auto& c : type_cases) {
        // A value no row expects, so a call that leaves the length unset is noticed.
        int n = -12345;
        bytes p = c.payload;
        // data() of an empty vector may be null. Reserving a byte gives the empty case a real
        // pointer with length 0.
        p.reserve(p.size() + 1);
        int t = get_erlang_type(p.data(), int(p.size()), &n);
        EXPECT_EQ(t, c.type) << c.what;
        // For UNKNOWN the length is left unchecked, and after a wrong type it would merely add a
        // second failure.
        if (t == c.type && t != UNKNOWN) {
            EXPECT_EQ(n, c.msglen) << c.what;
        }
    }
    *conf = saved;
}

// The length counts as much as the content: five zero bytes are no tick, though the first four
// would be.
TEST(Classification, TickNeedsExactlyFourZeroBytes) {
    const unsigned char z[8] = {};
    const unsigned char one[4] = {0, 0, 0, 1};
    EXPECT_EQ(is_erl_tick(z, 4), 1);
    EXPECT_EQ(is_erl_tick(z, 3), 0);
    EXPECT_EQ(is_erl_tick(z, 5), 0);
    EXPECT_EQ(is_erl_tick(one, 4), 0);
}

// The function gets no length and judges four bytes, so each sample has exactly four. Letters,
// digits, @ and _ pass. Dot and hyphen do not, although they are common in the host part of a node
// name.
TEST(Classification, NodeNameCharacters) {
    const char* yes[] = {"a@b_", "AZ09", "@@@@", "____", "zZ9@"};
    const char* no[] = {"a.bc", "a-bc", "a bc", "abc\t", "ab:c", "abc/"};
    for (const char* s : yes) EXPECT_EQ(is_erl_name(reinterpret_cast<const unsigned char*>(s)), 1) << s;
    for (const char* s : no) EXPECT_EQ(is_erl_name(reinterpret_cast<const unsigned char*>(s)), 0) << s;
    // Arrays instead of string literals, because one sample contains a zero byte and the others
    // have the top bit set. These must be refused whatever the locale calls a letter.
    const unsigned char zero[] = {'a', 'b', 0, 'c'}, high[] = {'a', 'b', 'c', 0x80}, latin[] = {0xe9, 'a', 'b', 'c'};
    EXPECT_EQ(is_erl_name(zero), 0);
    EXPECT_EQ(is_erl_name(high), 0);
    EXPECT_EQ(is_erl_name(latin), 0);
}

// ---- hex dump --------------------------------------------------------------------

std::string dump(const bytes& b, size_t obuf_sz, size_t* dumped = nullptr) {
    // Filled with a nonzero byte so that the text ends where the dump wrote its terminator.
    // Left-over filler would show up in the comparison if the terminator were missing.
    std::string obuf(obuf_sz, '\x7f');
    size_t n = format_hexdump(reinterpret_cast<const char*>(b.data()), b.size(), obuf.data(), obuf_sz);
    if (dumped) *dumped = n;
    return std::string(obuf.c_str());
}

TEST(HexDump, OneFullLineAndOnePaddedLine) {
    size_t n = 0;
    std::string d = dump(str("ABCDEFGHIJKLMNOPQRST"), 8192, &n);
    EXPECT_EQ(n, 20u);
    EXPECT_EQ(d,
              "41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50   ABCDEFGHIJKLMNOP\n"
              "51 52 53 54                                        QRST            \n");
}

// 0x20 and 0x7e are the first and last printable bytes; 0x1f and 0x7f lie just outside. Nine bytes
// leave seven places of three columns blank before the text part.
TEST(HexDump, UnprintableBytesAreDots) {
    std::string d = dump({0x00, 0x1f, 0x20, 0x7e, 0x7f, 0x80, 0xff, 'a', 'b'}, 8192);
    EXPECT_EQ(d, "00 1f 20 7e 7f 80 ff 61  62 " + std::string(7 * 3, ' ') + "  .. ~...ab       \n");
    EXPECT_EQ(d.size(), 68u);
}

// A line is two groups of eight bytes at three columns each (48), one space between the groups,
// two before the text, 16 characters of text and the newline: 48 + 1 + 2 + 16 + 1 = 68. The sizes
// lie around the group and line limits.
TEST(HexDump, EveryLineIs68Characters) {
    for (size_t size : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 32u, 33u}) {
        bytes b(size, 'x');
        std::string d = dump(b, 8192);
        size_t lines = (size + 15) / 16;
        ASSERT_EQ(d.size(), lines * 68) << size;
        for (size_t i = 0; i < lines; i++) {
            EXPECT_EQ(d[i * 68 + 67], '\n') << size;
            EXPECT_EQ(d.substr(i * 68 + 24, 1), " ") << size;  // the extra space after byte 8
        }
    }
}

// The count starts at 99 to show that it is set to 0 and not just left alone.
TEST(HexDump, EmptyInputGivesEmptyText) {
    size_t n = 99;
    EXPECT_EQ(dump({}, 8192, &n), "");
    EXPECT_EQ(n, 0u);
}

// The return value is the number of input bytes dumped, so a caller can go on from there. A buffer
// of 8192 holds 120 lines of 68 characters (8160), which is 120 * 16 = 1920 bytes; the remaining
// 32 characters are not used for part of a line.
TEST(HexDump, OnlyWholeLinesThatFitAreDumped) {
    bytes b(2000);
    for (size_t i = 0; i < b.size(); i++) b[i] = uint8_t(i);
    size_t n = 0;
    std::string d = dump(b, 8192, &n);
    EXPECT_EQ(n, 1920u);  // 120 lines
    EXPECT_EQ(d.size(), 120u * 68);
    EXPECT_EQ(d, hexdump(bytes(b.begin(), b.begin() + 1920)));

    // Room for two lines and the terminator, to the byte. The 40 bytes would need three lines, so
    // the dump stops after 32.
    d = dump(bytes(40, 'y'), 2 * 68 + 1, &n);
    EXPECT_EQ(n, 32u);
    EXPECT_EQ(d.size(), 2u * 68);
}

// ---- handshake reading -------------------------------------------------------------

struct hs_case {
    const char* what;
    bytes data;     // the bytes given
    // Cuts the data short of what its length field announces, as a capture with truncated packets
    // does.
    size_t given;   // how many of them (0: all)
    // Null marks the long name, whose expected text is built in the test.
    const char* line;
    const char* learnt;  // the sender's node name afterwards (it starts as "old@name")
    // 1 for a reply or an ack that is there in full, 0 for everything else, including the same
    // messages cut short.
    int result;
};

// Sixteen different bytes, so a digest read from the wrong offset or in the wrong order does not
// match.
bytes digest() {
    bytes d;
    for (int i = 0; i < 16; i++) d.push_back(uint8_t(0xa0 + i));
    return d;
}

// 302 characters, to go beyond the 255 that are kept of a name.
const std::string long_name = "n@" + std::string(300, 'h');

// The cut positions follow from the layout. A name starts after 9 bytes (length 2, tag 1, version
// 2, flags 4), so 14 bytes leave "a@alp" and 12 leave three characters, too few to tell a name
// from a challenge. In a challenge the name starts after 13, so 15 leave "b@". The challenge
// 0x61626364 spells "abcd", four name characters, and is therefore read as the start of a name.
const hs_case hs_cases[] = {
    {"name", hs_name(0x3ffff, "a@alpha"), 0, "  MD5 name: ver=5 flags=0x0003ffff node=a@alpha\n", "a@alpha", 0},
    {"name then another item", hs_name(0x3ffff, "a@alpha") + hs_status("ok"), 0,
     "  MD5 name: ver=5 flags=0x0003ffff node=a@alpha\n", "a@alpha", 0},
    {"name cut by the end", hs_name(0x3ffff, "a@alpha"), 14, "  MD5 name: ver=5 flags=0x0003ffff node=a@alp\n",
     "a@alp", 0},
    {"name cut to four bytes", hs_name(7, "a@alpha"), 13, "  MD5 name: ver=5 flags=0x00000007 node=a@al\n", "a@al",
     0},
    {"name cut before four bytes", hs_name(7, "a@alpha"), 12, "", "old@name", 0},
    {"flags cut", hs_name(7, "a@alpha"), 8, "", "old@name", 0},
    {"version cut", hs_name(7, "a@alpha"), 4, "", "old@name", 0},
    {"challenge", hs_challenge(0x3ffff, 0x01020304, "b@beta"), 0,
     "  MD5 challenge: ver=5 flags=0x0003ffff challenge=0x01020304 node=b@beta\n", "b@beta", 0},
    {"challenge then more", hs_challenge(4, 0xfffefdfc, "b@beta") + hs_status("ok"), 0,
     "  MD5 challenge: ver=5 flags=0x00000004 challenge=0xfffefdfc node=b@beta\n", "b@beta", 0},
    {"challenge cut", hs_challenge(4, 0x01020304, "b@beta"), 11, "", "old@name", 0},
    {"challenge name cut", hs_challenge(4, 0x01020304, "b@beta"), 15,
     "  MD5 challenge: ver=5 flags=0x00000004 challenge=0x01020304 node=b@\n", "b@", 0},
    {"challenge that reads as a name", hs_challenge(4, 0x61626364, "b@beta"), 0,
     "  MD5 name: ver=5 flags=0x00000004 node=abcdb@beta\n", "abcdb@beta", 0},
    {"short name is a name", hs_name(1, "a.b"), 0, "  MD5 name: ver=5 flags=0x00000001 node=a.b\n", "a.b", 0},
    {"one-letter name", hs_name(1, "x"), 0, "  MD5 name: ver=5 flags=0x00000001 node=x\n", "x", 0},
    {"name with a zero byte", hs_name(1, std::string("abcd\0ef", 7)), 0,
     "  MD5 name: ver=5 flags=0x00000001 node=abcd\n", "abcd", 0},
    {"name starting with #", hs_name(1, "#ab"), 0, "  MD5 name: ver=5 flags=0x00000001 node=#ab\n", "old@name", 0},
    {"long name", hs_name(2, long_name), 0, nullptr, nullptr, 0},
    {"reply", hs_reply(0xdeadbeef, digest()), 0,
     "  MD5 reply: challenge=0xdeadbeef digest=a0a1a2a3a4a5a6a7a8a9aaabacadaeaf\n", "old@name", 1},
    {"reply, digest cut", hs_reply(0xdeadbeef, digest()), 22, "", "old@name", 0},
    {"ack", hs_ack(digest()), 0, "  MD5 ack: digest=a0a1a2a3a4a5a6a7a8a9aaabacadaeaf\n", "old@name", 1},
    {"ack, digest cut", hs_ack(digest()), 18, "", "old@name", 0},
    {"status", hs_status("ok"), 0, "  MD5 status: ok\n", "old@name", 0},
    {"status then another", hs_status("ok") + hs_status("ok"), 0, "  MD5 status: ok\n", "old@name", 0},
    {"status fifteen", hs_status("ok_simultaneous"), 0, "  MD5 status: ok_simultaneous\n", "old@name", 0},
    {"status cut", hs_status("ok_simultaneous"), 8, "  MD5 status: ok_si\n", "old@name", 0},
    {"status with zero", be16(3) + str("so") + bytes{0}, 0, "  MD5 status: o\n", "old@name", 0},
};

class HandshakeReading : public TablesFixture {
protected:
    // The base class goes first, as the stream is created in the tables it prepares. The reading
    // functions are not handed a stream; they store names in the one assigned here.
    void SetUp() override {
        TablesFixture::SetUp();
        pinfo_t p = packet(ip4(10, 0, 0, 1), 40000, ip4(10, 0, 0, 2), 4370, 1);
        stream = get_stream(&p);
        ASSERT_NE(stream, nullptr);
    }
};

TEST_F(HandshakeReading, FieldsAreReadWithinTheMessageAndTheBytesGiven) {
    for (const auto& c : hs_cases) {
        size_t given = c.given ? c.given : c.data.size();
        // Copy exactly the bytes given, so that reading past them is caught by tools.
        std::unique_ptr<char[]> buf(new char[given]);
        memcpy(buf.get(), c.data.data(), given);
        // Starts each case from a known name, so the cases that learn nothing can be told from
        // those that do.
        set_nodename(stream->snode, "old@name", 1);
        int index = 0;
        int rc = show_handshake(nullptr, buf.get(), int(given), &index);
        std::string out = take_output();
        EXPECT_EQ(rc, c.result) << c.what;
        // The index is passed by pointer but must come back unchanged: moving past the message is
        // left to the caller.
        EXPECT_EQ(index, 0) << c.what;
        if (c.line) {
            EXPECT_EQ(out, c.line) << c.what;
            EXPECT_STREQ(stream->snode->nname, c.learnt) << c.what;
        } else {
            // Both the printed and the stored name are cut to 255 characters.
            EXPECT_EQ(out, "  MD5 name: ver=5 flags=0x00000002 node=" + long_name.substr(0, 255) + "\n") << c.what;
            EXPECT_EQ(std::string(stream->snode->nname), long_name.substr(0, 255)) << c.what;
        }
        // None of these messages may name the other end of the stream.
        EXPECT_STREQ(stream->dnode->nname, "") << c.what;

        // Learning without showing reads the same way and prints nothing.
        set_nodename(stream->snode, "old@name", 1);
        // Shares the buffer of exact size with the call above, so an overrun in this second reader
        // is caught as well.
        extract_nodename(buf.get(), int(given), &index);
        EXPECT_EQ(take_output(), "") << c.what;
        EXPECT_EQ(index, 0) << c.what;
        EXPECT_STREQ(stream->snode->nname, c.learnt ? c.learnt : long_name.substr(0, 255).c_str()) << c.what;
    }
}

// Three bytes of other data come first. An offset counted from the start of the buffer instead of
// the index would read "xyz" as length and tag.
TEST_F(HandshakeReading, ItemStartsAtTheIndex) {
    bytes data = str("xyz") + hs_name(3, "c@gamma");
    int index = 3;
    EXPECT_EQ(show_handshake(nullptr, reinterpret_cast<const char*>(data.data()), int(data.size()), &index), 0);
    EXPECT_EQ(take_output(), "  MD5 name: ver=5 flags=0x00000003 node=c@gamma\n");
    EXPECT_EQ(index, 3);
    set_nodename(stream->snode, "", 1);
    extract_nodename(reinterpret_cast<const char*>(data.data()), int(data.size()), &index);
    EXPECT_STREQ(stream->snode->nname, "c@gamma");
}

// Showing and learning read the message the same way: the tag decides the form, so a
// reply or an ack whose bytes happen to spell a named status names no node, shown or not.
TEST_F(HandshakeReading, OnlyAStatusMessageNamesTheReceiver) {
    // The named status belongs to the extended decoding, so that is switched on for the case with
    // tag s.
    conf->show_extended = 1;
    struct {
        char tag;
        const char* node;  // 8 bytes make the reply's length, 4 the ack's
        const char* line;
        const char* learnt;
    } cases[] = {
        {'s', "dyn@host", "  MD5 status: named: node=dyn@host creation=0x00000055\n", "dyn@host"},
        {'r', "dyn@host", "  MD5 reply: challenge=0x6e616d65 digest=643a000864796e40686f737400000055\n", ""},
        {'a', "d@hh", "  MD5 ack: digest=6e616d65643a00046440686800000055\n", ""},
    };
    for (const auto& c : cases) {
        std::string node = c.node;
        // 13 is the tag, "named:", the name's length field and the creation (1 + 6 + 2 + 4). With
        // 8 bytes of name this makes 21 and with 4 it makes 17, the exact lengths of a reply and
        // an ack. The same bytes are thus valid in two forms, and 0x6e616d65 in the reply's
        // challenge is "name".
        bytes data = be16(uint32_t(13 + node.size())) + bytes{uint8_t(c.tag)} + str("named:") +
                     be16(uint32_t(node.size())) + str(node) + be32(0x55);
        int index = 0;
        // The receiver's name is cleared before each of the two readers, so the second cannot pass
        // on what the first stored.
        set_nodename(stream->dnode, "", 1);
        (void)show_handshake(nullptr, reinterpret_cast<const char*>(data.data()), int(data.size()), &index);
        EXPECT_EQ(take_output(), c.line) << c.tag;
        EXPECT_STREQ(stream->dnode->nname, c.learnt) << c.tag;
        set_nodename(stream->dnode, "", 1);
        extract_nodename(reinterpret_cast<const char*>(data.data()), int(data.size()), &index);
        EXPECT_STREQ(stream->dnode->nname, c.learnt) << c.tag;
    }
}

// ---- what a handshake does to its stream --------------------------------------------

class HandshakeDispatch : public TablesFixture {
protected:
    pinfo_t ab = packet(ip4(10, 0, 0, 1), 40000, ip4(10, 0, 0, 2), 4370, 1000);
    pinfo_t ba = packet(ip4(10, 0, 0, 2), 4370, ip4(10, 0, 0, 1), 40000, 5000);

    // Moves the sequence number past the payload, so the next call continues the stream without a
    // gap or a repeat. The packets are kept as members for this reason and passed by reference.
    void send(pinfo_t& p, const bytes& payload) {
        show_erlang(&p, payload.data(), int(payload.size()));
        p.seq += uint32_t(payload.size());
    }
};

TEST_F(HandshakeDispatch, ShownReplyAndAckResetOnlyTheirOwnDirection) {
    stream_t* sab = get_stream(&ab);
    stream_t* sba = get_stream(&ba);
    // Both directions get an atom at the same cache index. A reset that reached the opposite
    // stream would remove "other" too early.
    new_atom(sab, "cached", 6, 1);
    new_atom(sba, "other", 5, 1);
    send(ab, hs_reply(0xdeadbeef, digest()));
    EXPECT_EQ(get_atom(sab, 1), nullptr);
    EXPECT_STREQ(get_atom(sba, 1), "other");
    send(ba, hs_ack(digest()));
    EXPECT_EQ(get_atom(sba, 1), nullptr);
    EXPECT_EQ(handcount, 2);
    // The length fields are included: 2 + 21 for the reply and 2 + 17 for the ack.
    EXPECT_EQ(handbytes, 42u);
}

TEST_F(HandshakeDispatch, CutReplyDoesNotReset) {
    stream_t* sab = get_stream(&ab);
    new_atom(sab, "cached", 6, 1);
    bytes reply = hs_reply(0xdeadbeef, digest());
    // Three bytes short of the full 23. The heading shows the 20 bytes present, while the byte
    // counter takes the 23 the message announces. With the digest incomplete, nothing is printed
    // for it and the atom cache survives.
    send(ab, bytes(reply.begin(), reply.begin() + 20));
    EXPECT_EQ(take_output(), "[ 10.0.0.1:40000 > 10.0.0.2:4370 ] 20\n\n");
    EXPECT_STREQ(get_atom(sab, 1), "cached");
    EXPECT_EQ(handcount, 1);
    EXPECT_EQ(handbytes, 23u);
}

// The counterpart of the reset test: with display off, the same reply and ack leave both atom
// caches as they were. Names and counters are still kept up to date.
TEST_F(HandshakeDispatch, HiddenHandshakesLearnNamesAndDoNotReset) {
    conf->show_handshakes = 0;
    stream_t* sab = get_stream(&ab);
    stream_t* sba = get_stream(&ba);
    new_atom(sab, "cached", 6, 1);
    new_atom(sba, "other", 5, 1);
    send(ab, hs_name(0x3ffff, "a@alpha"));
    send(ba, hs_status("ok"));
    send(ba, hs_challenge(0x3ffff, 0x01020304, "b@beta"));
    send(ab, hs_reply(0xdeadbeef, digest()));
    send(ba, hs_ack(digest()));
    EXPECT_EQ(take_output(), "");
    EXPECT_STREQ(sab->snode->nname, "a@alpha");
    // The challenge travels from b to a, yet the name it carries is expected at the receiving end
    // of the opposite stream: node names belong to the end points and are seen from both
    // directions.
    EXPECT_STREQ(sab->dnode->nname, "b@beta");
    EXPECT_STREQ(get_atom(sab, 1), "cached");
    EXPECT_STREQ(get_atom(sba, 1), "other");
    EXPECT_EQ(handcount, 5);
    EXPECT_EQ(handbytes, 16u + 5 + 19 + 23 + 19);
}

// A message announcing more than the reassembly limit is gathered only in count: when
// its last byte has passed, nothing is shown and what follows it is read as usual.
TEST_F(HandshakeDispatch, OversizedMessageIsSkippedToItsEndSilently) {
    conf->show_ticks = 1;
    const uint32_t n = uint32_t(max_pending) + 2;  // body of n - 1 bytes, over the limit
    bytes first = be32(n) + bytes{131, 68, 0} + bytes(33, 'x');  // 40 bytes
    send(ab, first);
    ASSERT_NE(get_stream(&ab)->pending, nullptr);
    // Pending exists, so the stream knows where the message ends, but with skip set its bytes are
    // not gathered.
    EXPECT_TRUE(get_stream(&ab)->pending->skip);
    EXPECT_EQ(paycount, 1);
    // The message is counted in full when its first segment arrives, its four-byte length field
    // included. The counter below must therefore still be 1 after the rest has passed.
    EXPECT_EQ(paybytes, n + 4ul);

    // The rest of the message and a tick, in one (huge) segment of untouched zero pages.
    size_t rest = size_t(n) + 4 - first.size();
    // The four extra bytes are the tick. Anonymous pages read as zero, so the end of the mapping
    // serves as one without being written.
    size_t len = rest + 4;
    void* mem = mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    show_erlang(&ab, mem, int(len));
    munmap(mem, len);
    EXPECT_EQ(get_stream(&ab)->pending, nullptr);
    // The heading says 4 and not the size of the segment: the skipped part leaves no trace, and
    // reading resumes exactly at the first byte after it. One byte off either way would not leave
    // four zeros to be read as a tick.
    EXPECT_EQ(take_output(), "[ 10.0.0.1:40000 > 10.0.0.2:4370 ] 4\n  TICK\n\n");
    EXPECT_EQ(paycount, 1);
    EXPECT_EQ(tickcount, 1);
}

}  // namespace
