// The stream table: directions, sequence numbers, atom cache and pending messages.
#include <gtest/gtest.h>

#include <cstring>

#include "streams.h"
#include "support/capture.h"
#include "support/tables.h"

namespace {

class Streams : public TablesFixture {};

TEST_F(Streams, TwoDirectionsAreTwoRecordsSharingSwappedNodes) {
    pinfo_t ab = packet(ip4(10, 0, 0, 1), 40000, ip4(10, 0, 0, 2), 4370, 100);
    pinfo_t ba = packet(ip4(10, 0, 0, 2), 4370, ip4(10, 0, 0, 1), 40000, 9000);
    stream_t* s1 = get_stream(&ab);
    stream_t* s2 = get_stream(&ba);
    ASSERT_NE(s1, nullptr);
    ASSERT_NE(s2, nullptr);
    EXPECT_NE(s1, s2);
    EXPECT_EQ(s1->nextseq, 100u);
    EXPECT_EQ(s2->nextseq, 9000u);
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

    new_atom(s, "", 0, 7);  // an empty text is not an empty slot
    ASSERT_NE(get_atom(s, 7), nullptr);
    EXPECT_STREQ(get_atom(s, 7), "");

    new_atom(s, "ab\0cd", 5, 8);  // stops at the zero byte
    EXPECT_STREQ(get_atom(s, 8), "ab");

    new_atom(s, "first", 5, 255);
    new_atom(s, "second", 6, 255);
    EXPECT_STREQ(get_atom(s, 255), "second");

    new_atom(s, "longer text", 6, 0);  // only len bytes
    EXPECT_STREQ(get_atom(s, 0), "longer");

    new_atom(s, "nope", 4, 256);  // outside the cache
    EXPECT_EQ(get_atom(s, 256), nullptr);

    EXPECT_EQ(get_atom(nullptr, 7), nullptr);
    new_atom(nullptr, "x", 1, 7);  // does nothing, does not crash
    EXPECT_STREQ(get_atom(s, 7), "");
}

TEST_F(Streams, ResetEmptiesCacheAndPending) {
    pinfo_t p = packet(ip4(10, 0, 0, 1), 1, ip4(10, 0, 0, 2), 2, 0);
    stream_t* s = get_stream(&p);
    for (unsigned i = 0; i < 256; i += 51) new_atom(s, "atom", 4, i);
    new_pending(s, 10);
    ASSERT_NE(s->pending, nullptr);
    reset_stream(s);
    EXPECT_EQ(s->pending, nullptr);
    for (unsigned i = 0; i < 256; i++) EXPECT_EQ(get_atom(s, i), nullptr);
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
    for (int i = 0; i < 256; i++) data[i] = uint8_t(i);
    int unused = -1, off = 0;
    for (size_t i = 0; i < c.parts.size(); i++) {
        EXPECT_EQ(add_to_pending(s, data + off, c.parts[i], &unused), c.done[i]) << c.what << " call " << i;
        off += c.parts[i];
    }
    EXPECT_EQ(unused, c.unused) << c.what;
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

}  // namespace
