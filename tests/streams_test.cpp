// The stream table: directions, sequence numbers, atom cache and pending messages.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "erlang.h"
#include "framing.h"
#include "streams.h"
#include "support/capture.h"
#include "support/expect.h"
#include "support/tables.h"

namespace {

// Checks the table that keeps one record for each direction of a connection, and what hangs on
// such a record: the next sequence number, the shared endpoint records, the atom caches and the
// message being gathered. Tests build packet descriptions and pass them to the lookup, which finds
// or creates the record. A second fixture sends segments with TCP flags through the reader, to see
// when records are freed, and lowers the bound on streams. Freed records are looked up again by
// their packet and not through the old pointer.
class Streams : public TablesFixture {};

TEST_F(Streams, TwoDirectionsAreTwoRecordsSharingSwappedNodes) {
    pinfo_t ab = packet(ip4(10, 0, 0, 1), 40000, ip4(10, 0, 0, 2), 4370, 100);
    pinfo_t ba = packet(ip4(10, 0, 0, 2), 4370, ip4(10, 0, 0, 1), 40000, 9000);
    // A new record takes its next sequence number from the packet that made it, so the two
    // directions start at 100 and 9000.
    stream_t* s1 = get_stream(&ab);
    stream_t* s2 = get_stream(&ba);
    ASSERT_NE(s1, nullptr);
    ASSERT_NE(s2, nullptr);
    EXPECT_NE(s1, s2);
    EXPECT_EQ(s1->nextseq, 100u);
    EXPECT_EQ(s2->nextseq, 9000u);
    // The two records point to the same two node records with the roles swapped; comparing
    // pointers proves that there is no second copy that could fall out of step.
    EXPECT_EQ(s1->snode, s2->dnode);
    EXPECT_EQ(s1->dnode, s2->snode);
    EXPECT_EQ(s1->snode->addr, ip4(10, 0, 0, 1));
    EXPECT_EQ(s1->snode->port, 40000);
    EXPECT_STREQ(s1->snode->hname, "10.0.0.1");
    EXPECT_STREQ(s1->dnode->hname, "10.0.0.2");
    EXPECT_STREQ(s1->snode->nname, "");
    EXPECT_EQ(s1->sport, 40000);
    EXPECT_EQ(s1->dport, 4370);
    EXPECT_EQ(s1->saddr, ip4(10, 0, 0, 1));
    EXPECT_EQ(s1->daddr, ip4(10, 0, 0, 2));
    EXPECT_EQ(s1->pending, nullptr);
    for (int i = 0; i < 256; i++) EXPECT_EQ(get_atom(s1, unsigned(i)), nullptr);

    // A node name learnt in one direction shows in the other.
    set_nodename(s1->snode, "a@alpha", 1);
    EXPECT_STREQ(s2->dnode->nname, "a@alpha");
}

TEST_F(Streams, SameDirectionIsFoundAgainAndKeepsItsSequenceNumber) {
    pinfo_t p = packet(ip4(10, 0, 0, 1), 1, ip4(10, 0, 0, 2), 2, 500);
    stream_t* s = get_stream(&p);
    s->nextseq = 777;
    p.seq = 12345;
    // For a known direction the packet's own number is ignored. If it were taken over, a repeated
    // or late packet would move the position in the stream.
    EXPECT_EQ(get_stream(&p), s);
    EXPECT_EQ(s->nextseq, 777u);
}

TEST_F(Streams, ConnectionsDifferingOnlyInAddressesAreDistinct) {
    // Same ports, so the same hash: the addresses must still tell them apart.
    pinfo_t p[] = {
        packet(ip4(10, 0, 0, 1), 5000, ip4(10, 0, 0, 2), 4369, 1),
        packet(ip4(10, 0, 0, 3), 5000, ip4(10, 0, 0, 2), 4369, 2),
        packet(ip4(10, 0, 0, 1), 5000, ip4(10, 0, 0, 4), 4369, 3),
    };
    stream_t* s[3];
    for (int i = 0; i < 3; i++) s[i] = get_stream(&p[i]);
    EXPECT_NE(s[0], s[1]);
    EXPECT_NE(s[0], s[2]);
    EXPECT_NE(s[1], s[2]);
    // A second pass, once all three are in the table, shows that no later record took the place of
    // an earlier one. Each still has the sequence number of its own packet.
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(get_stream(&p[i]), s[i]);
        EXPECT_EQ(s[i]->nextseq, uint32_t(i + 1));
    }
    // Two streams from the same endpoint share its node record.
    EXPECT_EQ(s[0]->snode, s[2]->snode);
}

TEST_F(Streams, AtomCacheSlots) {
    pinfo_t p = packet(ip4(10, 0, 0, 1), 1, ip4(10, 0, 0, 2), 2, 0);
    stream_t* s = get_stream(&p);

    // An empty slot reads as a null pointer, and an atom with no text as an empty string. Callers
    // tell the two apart by the pointer.
    new_atom(s, "", 0, 7);  // an empty text is not an empty slot
    ASSERT_NE(get_atom(s, 7), nullptr);
    EXPECT_STREQ(get_atom(s, 7), "");

    new_atom(s, "ab\0cd", 5, 8);  // stops at the zero byte
    EXPECT_STREQ(get_atom(s, 8), "ab");

    // Writing to a used slot replaces its text. 255 is the last slot of this cache.
    new_atom(s, "first", 5, 255);
    new_atom(s, "second", 6, 255);
    EXPECT_STREQ(get_atom(s, 255), "second");

    new_atom(s, "longer text", 6, 0);  // only len bytes
    EXPECT_STREQ(get_atom(s, 0), "longer");

    new_atom(s, "nope", 4, 256);  // outside the cache
    EXPECT_EQ(get_atom(s, 256), nullptr);

    EXPECT_EQ(get_atom(nullptr, 7), nullptr);
    new_atom(nullptr, "x", 1, 7);  // does nothing, does not crash
    // The calls with a null stream touched no other record: slot 7 still has its empty text.
    EXPECT_STREQ(get_atom(s, 7), "");
}

TEST_F(Streams, ResetEmptiesCacheAndPending) {
    pinfo_t p = packet(ip4(10, 0, 0, 1), 1, ip4(10, 0, 0, 2), 2, 0);
    stream_t* s = get_stream(&p);
    // Fills slots 0, 51, 102, 153, 204 and 255, both ends of the cache among them.
    for (unsigned i = 0; i < 256; i += 51) new_atom(s, "atom", 4, i);
    new_pending(s, 10);
    ASSERT_NE(s->pending, nullptr);
    reset_stream(s);
    EXPECT_EQ(s->pending, nullptr);
    for (unsigned i = 0; i < 256; i++) EXPECT_EQ(get_atom(s, i), nullptr);
    // A reset of a stream that is already empty must be harmless.
    reset_stream(s);
    EXPECT_EQ(s->pending, nullptr);
    // The direction itself stays.
    EXPECT_EQ(get_stream(&p), s);
}

struct pending_case {
    const char* what;
    int msglen;
    std::vector<int> parts;  // bytes given to successive add_to_pending calls
    std::vector<int> done;   // result of each call
    int unused;              // *unused after the last call (starts at -1)
};

class PendingMessages : public TablesFixture, public ::testing::WithParamInterface<pending_case> {};

// The result is 0 while bytes are missing and 1 once the message is complete. With 99 bytes
// announced and parts of 35, 40 and 30, the last call needs 24 and reports 6 as unused, which
// belong to the next message.
TEST_P(PendingMessages, GathersExactlyTheAnnouncedBytes) {
    const auto& c = GetParam();
    pinfo_t p = packet(ip4(10, 0, 0, 1), 1, ip4(10, 0, 0, 2), 2, 0);
    stream_t* s = get_stream(&p);
    new_pending(s, c.msglen);
    ASSERT_NE(s->pending, nullptr);
    EXPECT_EQ(s->pending->msglen, c.msglen);
    EXPECT_EQ(s->pending->pos, 0);
    EXPECT_FALSE(s->pending->skip);
    uint8_t data[256];
    // Each byte holds its own offset, so a part copied to the wrong place or taken twice shows in
    // the comparison below. The parts of one case must not add up to more than 256.
    for (int i = 0; i < 256; i++) data[i] = uint8_t(i);
    // unused starts at -1, so the cases without excess show that the call leaves it alone.
    int unused = -1, off = 0;
    for (size_t i = 0; i < c.parts.size(); i++) {
        EXPECT_EQ(add_to_pending(s, data + off, c.parts[i], &unused), c.done[i]) << c.what << " call " << i;
        off += c.parts[i];
    }
    EXPECT_EQ(unused, c.unused) << c.what;
    // Excess bytes are neither counted nor stored: with 105 given and 99 announced, 99 are taken.
    int taken = std::min(off, c.msglen);
    EXPECT_EQ(s->pending->pos, taken);
    ASSERT_EQ(s->pending->buf.size(), size_t(taken));
    EXPECT_EQ(memcmp(s->pending->buf.data(), data, size_t(taken)), 0);
    clear_pending(s);
    EXPECT_EQ(s->pending, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, PendingMessages,
                         ::testing::Values(pending_case{"exact", 10, {10}, {1}, -1},
                                           pending_case{"more", 10, {14}, {1}, 4},
                                           pending_case{"fewer", 10, {9}, {0}, -1},
                                           pending_case{"three parts", 99, {35, 40, 24}, {0, 0, 1}, -1},
                                           pending_case{"three parts, excess", 99, {35, 40, 30}, {0, 0, 1}, 6}));

// The length is announced by the sender and may never arrive. Memory is taken for the bytes
// received, so 40 bytes of an announced 100 million must not cost more than a small buffer.
TEST_F(Streams, PendingBufferGrowsWithArrivingBytesNotTheAnnouncedLength) {
    pinfo_t p = packet(ip4(10, 0, 0, 1), 1, ip4(10, 0, 0, 2), 2, 0);
    stream_t* s = get_stream(&p);
    new_pending(s, 100 * 1000 * 1000);
    ASSERT_NE(s->pending, nullptr);
    EXPECT_FALSE(s->pending->skip);
    EXPECT_LT(s->pending->buf.capacity(), 4096u);
    uint8_t data[40] = {};
    int unused = -1;
    EXPECT_EQ(add_to_pending(s, data, 40, &unused), 0);
    EXPECT_EQ(s->pending->pos, 40);
    EXPECT_LT(s->pending->buf.capacity(), 4096u);
}

// The limit itself is still kept, and one byte more is skipped. A skipped message goes on counting
// its position, because the reader must know where it ends to find the next one.
TEST_F(Streams, MessagesOverTheLimitAreCountedThroughWithoutKeepingBytes) {
    pinfo_t p = packet(ip4(10, 0, 0, 1), 1, ip4(10, 0, 0, 2), 2, 0);
    stream_t* s = get_stream(&p);
    new_pending(s, max_pending);
    EXPECT_FALSE(s->pending->skip);
    clear_pending(s);
    new_pending(s, max_pending + 1);
    ASSERT_NE(s->pending, nullptr);
    EXPECT_TRUE(s->pending->skip);
    uint8_t data[64] = {};
    int unused = -1;
    EXPECT_EQ(add_to_pending(s, data, 64, &unused), 0);
    EXPECT_EQ(s->pending->pos, 64);
    EXPECT_TRUE(s->pending->buf.empty());
}

// ---- bounded state -------------------------------------------------------------------

class StreamBounds : public TablesFixture {
protected:
    // Read when the fixture is constructed, before a test body can change the bound; TearDown puts
    // it back, since the bound is global.
    int saved_max = max_streams;
    void TearDown() override {
        max_streams = saved_max;
        TablesFixture::TearDown();
    }
    static pinfo_t dir(uint32_t from, uint16_t fport, uint32_t to, uint16_t tport) {
        return packet(from, fport, to, tport, 100);
    }
    // One segment through the stream reader of extended decoding.
    static void segment(pinfo_t p, uint8_t flags, const bytes& payload = {}) {
        p.tcpflags = flags;
        show_segment(&p, payload.data(), payload.size(), 0);
    }
    // A fresh record of an endpoint (its node name not learnt) is one whose earlier
    // record was freed.
    static bool node_fresh(uint32_t addr, uint16_t port) {
        // Getting a record creates it if there is none and takes a reference. A count of 1
        // therefore means that no stream holds it. The reference must be given back, or this check
        // would itself keep the record alive and spoil the next one.
        node_t* n = get_node(addr, port);
        bool fresh = n->refs == 1 && n->nname[0] == 0;
        put_node(n);
        return fresh;
    }
};

const uint32_t hA = ip4(10, 0, 0, 1), hB = ip4(10, 0, 0, 2);

// A connection ends with a FIN from each side, in either order, or with a single RST from either.
// One FIN leaves both records in place, because the other side may still send. In the last case a
// SYN follows the FIN of a, so that FIN no longer counts, and the one from b is again the first.
TEST_F(StreamBounds, AConnectionsRecordsAreFreedWhenItEnds) {
    struct ending {
        const char* what;
        std::vector<std::pair<int, uint8_t>> segments;  // direction (0: a -> b) and flags
        bool freed;
    } cases[] = {
        {"FIN both ways", {{0, 0x11}, {1, 0x11}}, true},
        {"FIN both ways, the second with the last data", {{1, 0x11}, {0, 0x19}}, true},
        {"RST from a", {{0, 0x04}}, true},
        {"RST from b", {{1, 0x14}}, true},
        {"FIN one way only", {{0, 0x11}}, false},
        {"FIN one way, then a new connection", {{0, 0x11}, {0, 0x02}, {1, 0x11}}, false},
    };
    conf->show_extended = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pinfo_t d[2] = {dir(hA, 40000, hB, 4370), dir(hB, 4370, hA, 40000)};
        // A tick in each direction creates both records and moves their sequence numbers on by its
        // 4 bytes.
        for (auto& p : d) segment(p, 0x18, tick());
        stream_t* ab = find_stream(&d[0]);
        ASSERT_NE(ab, nullptr);
        set_nodename(ab->snode, "a@h", 1);
        set_nodename(ab->dnode, "b@h", 1);
        // The ending segments must follow the tick, so their numbers go up by the same 4 bytes.
        for (auto& p : d) p.seq += 4;
        for (auto [i, flags] : c.segments) segment(d[i], flags);
        EXPECT_EQ(find_stream(&d[0]) == nullptr, c.freed);
        EXPECT_EQ(find_stream(&d[1]) == nullptr, c.freed);
        EXPECT_EQ(stream_count(), c.freed ? 0 : 2);
        if (c.freed) {
            // The global pointer to the current stream must not go on pointing to a freed record.
            EXPECT_EQ(stream, nullptr);
        }
        // The endpoints' records went with the last streams that used them.
        EXPECT_EQ(node_fresh(hA, 40000), c.freed);
        EXPECT_EQ(node_fresh(hB, 4370), c.freed);
        // Cases that free nothing leave two streams behind, which would be found again by the next
        // case.
        streams_init();
    }
}

TEST_F(StreamBounds, NodeRecordsLiveWhileAnyStreamUsesThem) {
    conf->show_extended = 1;
    pinfo_t a1 = dir(hA, 40001, hB, 4370), a2 = dir(ip4(10, 0, 0, 3), 40002, hB, 4370);
    stream_t* s1 = get_stream(&a1);
    stream_t* s2 = get_stream(&a2);
    // Both connections go to the same endpoint of b, so one node record serves two streams.
    ASSERT_EQ(s1->dnode, s2->dnode);
    set_nodename(s1->dnode, "b@h", 1);
    // A reset ends the first connection. From here on s1 must not be read; the name and host are
    // checked through s2, which still uses the record.
    segment(a1, 0x04);
    EXPECT_EQ(find_stream(&a1), nullptr);
    EXPECT_STREQ(s2->dnode->nname, "b@h");
    EXPECT_STREQ(s2->dnode->hname, "10.0.0.2");
    segment(a2, 0x04);
    EXPECT_TRUE(node_fresh(hB, 4370));
}

// Looking a stream up makes it the most recent. After the second lookup of the first, the order
// from the oldest is 1, 2, 0, so the new directions 3 and 4 push out 1 and then 2, and the return
// of 1 pushes out 0.
TEST_F(StreamBounds, TheBoundForgetsTheLeastRecentlyActiveDirection) {
    max_streams = 3;
    forgotten_streams = 0;
    pinfo_t p[5];
    stream_t* s[5];
    for (int i = 0; i < 5; i++) p[i] = dir(hA, uint16_t(50000 + i), hB, 4370);
    for (int i = 0; i < 3; i++) s[i] = get_stream(&p[i]);
    set_nodename(s[1]->snode, "gone@h", 1);
    EXPECT_EQ(get_stream(&p[0]), s[0]);  // the first is active again: the second is oldest
    // Makes the stream about to be forgotten the current one, to see that the global pointer is
    // cleared with it.
    stream = s[1];
    s[3] = get_stream(&p[3]);
    EXPECT_EQ(find_stream(&p[1]), nullptr);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(forgotten_streams, 1u);
    EXPECT_EQ(stream_count(), 3);
    // No other stream used this endpoint, so its node record, with the name given above, went too.
    EXPECT_TRUE(node_fresh(hA, 50001));
    s[4] = get_stream(&p[4]);
    EXPECT_EQ(find_stream(&p[2]), nullptr);
    EXPECT_EQ(forgotten_streams, 2u);
    for (int i : {0, 3, 4}) EXPECT_EQ(find_stream(&p[i]), s[i]) << i;
    // A forgotten direction that comes back is a new one, and forgets the next oldest.
    stream_t* again = get_stream(&p[1]);
    EXPECT_NE(again, nullptr);
    EXPECT_EQ(find_stream(&p[0]), nullptr);
    EXPECT_EQ(forgotten_streams, 3u);
}

TEST_F(StreamBounds, AtomCachesHoldOnlyTheSlotsInUse) {
    pinfo_t p = dir(hA, 1, hB, 2);
    stream_t* s = get_stream(&p);
    ext_stream_t* ext = get_ext(s);
    ASSERT_NE(ext, nullptr);
    const uint8_t text[] = {'a', 'b'};
    // Five writes fill four slots, since slot 0 comes twice, and their order is neither rising nor
    // falling. Slot 0 gets one byte and the others two.
    for (int slot : {2047, 0, 1792, 255, 0}) cache_atom(ext, slot, text, slot == 0 ? 1 : 2);
    EXPECT_EQ(ext->cache.size(), 4u);
    // The capacity shows that memory follows the slots in use and not the highest slot number,
    // which is 2047 here.
    EXPECT_LE(ext->cache.capacity(), 8u);
    // The text is built from pointer and length; a null pointer means that the slot is empty.
    auto text_of = [&](ext_stream_t* e, int slot) {
        atom_ref_t a = cached_atom(e, slot);
        return a.text ? std::string(a.text, a.len) : std::string("(none)");
    };
    EXPECT_EQ(text_of(ext, 0), "a");
    EXPECT_EQ(text_of(ext, 255), "ab");
    EXPECT_EQ(text_of(ext, 2047), "ab");
    // The neighbours of the filled slots must read as empty: a search that stops at the nearest
    // slot would return the wrong atom.
    for (int slot : {1, 254, 256, 1791, 2046}) EXPECT_EQ(text_of(ext, slot), "(none)") << slot;
    EXPECT_EQ(text_of(ext, atom_cache_slots), "(none)");
    EXPECT_EQ(text_of(nullptr, 0), "(none)");
    // A slot filled again after it was looked up gives its new text (also a slot that
    // shares its place among the recent lookups).
    cache_atom(ext, 0, text + 1, 1);
    EXPECT_EQ(text_of(ext, 0), "b");
    cache_atom(ext, 64, text, 2);
    EXPECT_EQ(text_of(ext, 64), "ab");
    // Slot 0 is read once more after slot 64 was looked up, so a remembered lookup must be matched
    // by its slot number before it is used.
    EXPECT_EQ(text_of(ext, 0), "b");
    // The classic cache likewise.
    for (unsigned slot : {200u, 3u, 100u}) new_atom(s, "x", 1, slot);
    EXPECT_EQ(s->atoms.size(), 3u);
    EXPECT_STREQ(get_atom(s, 3), "x");
    EXPECT_EQ(get_atom(s, 4), nullptr);
}

}  // namespace
