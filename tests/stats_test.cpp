// The statistics: counting per connection and direction, the caps of the connection
// table and of the rankings, and the two printed forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "keyindex.h"
#include "stats.h"
#include "support/capture.h"
#include "support/json_lines.h"
#include "support/parties.h"
#include "support/tables.h"

namespace {

// Feeds the statistics with handshakes, messages, ticks and refusals between made-up endpoints,
// and compares the printed reports. The fixture owns the endpoint records and their name buffers,
// while the counters are global, so it resets them before and after each test. Most tests count
// first and then print once, as text or as one line of JSON. Others overfill the connection table
// and the rankings to see what is folded or estimated. The last one drives the key index alone
// against a plain map.
struct endpoint_names {
    char host[256];
    char node[256];
};

class Stats : public TablesFixture {
protected:
    // The fixture below it is set up first, and counting is switched on last, over empty tables.
    void SetUp() override {
        TablesFixture::SetUp();
        conf->show_extended = 1;
        stats_reset();
        stats_on = true;
    }
    // The counters and the switch are global, so they are put back before the base fixture is torn
    // down; otherwise the next test would start with these counts.
    void TearDown() override {
        stats_reset();
        stats_on = false;
        TablesFixture::TearDown();
    }

    // A node record of an endpoint, its names kept by the fixture.
    node_t* node(uint32_t addr, uint16_t port, const char* host, const char* name) {
        // Entries of a std::map do not move when others are added, so the returned pointer and the
        // two name pointers stay good for the whole test. A second call for the same endpoint
        // rewrites the same record, and a name longer than 255 bytes is cut.
        auto& n = nodes_[{addr, port}];
        auto& t = texts_[{addr, port}];
        snprintf(t.host, sizeof t.host, "%s", host);
        snprintf(t.node, sizeof t.node, "%s", name);
        n.addr = addr;
        n.port = port;
        n.hname = t.host;
        n.nname = t.node;
        return &n;
    }
    // The direction is the order of the arguments: swapping them gives the other direction of the
    // same connection.
    static flow_t flow(const node_t* s, const node_t* d) {
        flow_t f;
        f.saddr = s->addr;
        f.sport = s->port;
        f.daddr = d->addr;
        f.dport = d->port;
        return f;
    }
    // A party left empty is unknown and takes no place in the rankings, though the message still
    // counts for its connection. An op of -1 stands for a message that was not decoded.
    void message(const node_t* s, const node_t* d, long op, uint64_t bytes, party_t from = {}, party_t to = {},
                 bool fragmented = false) {
        msg_stat_t m;
        m.op = op;
        m.bytes = bytes;
        m.fragmented = fragmented;
        m.from = from;
        m.to = to;
        stats_message(flow(s, d), s, d, m);
    }
    std::string text() {
        stats_print_text();
        return take_output();
    }

    std::map<std::pair<uint32_t, uint16_t>, node_t> nodes_;
    std::map<std::pair<uint32_t, uint16_t>, endpoint_names> texts_;
};

// The totals can be followed by hand. From a to b go 100, 50 and 3000 bytes, so 3150 in 3
// messages, but the pid of a has 3100, because the message of 50 names no sender. code_server has
// 110, from 100 on one connection and 10 on the other. Operations are listed by number, not by
// size, with -1 first.
TEST_F(Stats, CountsEachDirectionByOperationAndRanksTheParties) {
    node_t* a = node(ip4(10, 0, 0, 1), 40000, "10.0.0.1", "a@h");
    node_t* b = node(ip4(10, 0, 0, 2), 9100, "10.0.0.2", "");
    node_t* c = node(ip4(10, 0, 0, 3), 5000, "10.0.0.3", "c@h");
    stats_handshake(flow(a, b), a, b, 20);
    stats_handshake(flow(a, b), a, b, 30);
    // The handshakes above were counted while b had no name, and the report must still show b@h.
    // The name is written into the fixture's buffer of 256 bytes, which the record points to.
    snprintf(b->nname, 256, "b@h");  // learnt from the handshake
    names_changed++;                  // as learning a name counts it
    // The outcome arrives on the flow from b to a, but belongs to the connection as a whole. The
    // report keeps a on the left, as the side that was seen sending first.
    stats_outcome(flow(b, a), hs_outcome::ok);
    message(a, b, 6, 100, pid_party("a@h", 1, 0, 1), name_party("code_server"));
    message(a, b, 2, 50, {}, pid_party("b@h", 5, 0, 2));
    message(a, b, 29, 3000, pid_party("a@h", 1, 0, 1), {}, true);
    message(b, a, 33, 40, pid_party("b@h", 7, 0, 2));
    stats_tick(flow(b, a), b, a);
    stats_tick(flow(b, a), b, a);
    message(b, a, -1, 12);
    // A number without a known operation is counted under UNKNOWN, apart from messages that were
    // not decoded.
    message(b, a, 99, 8);
    message(c, b, 6, 10, pid_party("c@h", 3, 0, 1), name_party("code_server"));
    stats_outcome(flow(c, b), hs_outcome::not_allowed);
    stats_refused(ip4(10, 0, 0, 3));
    stats_refused(ip4(10, 0, 0, 3));
    stats_refused(ip4(10, 0, 0, 9));

    EXPECT_EQ(text(),
              "statistics\n"
              "\n"
              "connection 10.0.0.1:40000 (a@h) <> 10.0.0.2:9100 (b@h)\n"
              "  handshake accepted (ok)\n"
              "  > messages 3, bytes 3150, largest 3000, fragmented 1, ticks 0, handshake messages 2\n"
              "      SEND                             1            50\n"
              "      REG_SEND                         1           100\n"
              "      SPAWN_REQUEST                    1          3000\n"
              "  < messages 3, bytes 60, largest 40, fragmented 0, ticks 2, handshake messages 0\n"
              "      (not decoded)                    1            12\n"
              "      ALIAS_SEND                       1            40\n"
              "      UNKNOWN                          1             8\n"
              "\n"
              "connection 10.0.0.3:5000 (c@h) <> 10.0.0.2:9100 (b@h)\n"
              "  handshake refused (not_allowed)\n"
              "  > messages 1, bytes 10, largest 10, fragmented 0, ticks 0, handshake messages 0\n"
              "      REG_SEND                         1            10\n"
              "  < messages 0, bytes 0, largest 0, fragmented 0, ticks 0, handshake messages 0\n"
              "\n"
              "busiest senders by bytes\n"
              "  #Pid<a@h.1.0.1>                                           3100 bytes\n"
              "  #Pid<b@h.7.0.2>                                             40 bytes\n"
              "  #Pid<c@h.3.0.1>                                             10 bytes\n"
              "\n"
              "busiest senders by messages\n"
              "  #Pid<a@h.1.0.1>                                              2 messages\n"
              "  #Pid<b@h.7.0.2>                                              1 messages\n"
              "  #Pid<c@h.3.0.1>                                              1 messages\n"
              "\n"
              "busiest receivers by bytes\n"
              "  code_server                                                110 bytes\n"
              "  #Pid<b@h.5.0.2>                                             50 bytes\n"
              "\n"
              "busiest receivers by messages\n"
              "  code_server                                                  2 messages\n"
              "  #Pid<b@h.5.0.2>                                              1 messages\n"
              "\n"
              "refused handshakes by source address\n"
              "  10.0.0.3                                                     2\n"
              "  10.0.0.9                                                     1\n");
}

// The switch is tested inside the counting calls, so callers need not ask first. With nothing
// counted, the report is its heading and no empty section.
TEST_F(Stats, NothingIsCountedWhileOff) {
    stats_on = false;
    node_t* a = node(ip4(10, 0, 0, 1), 1, "10.0.0.1", "");
    node_t* b = node(ip4(10, 0, 0, 2), 2, "10.0.0.2", "");
    message(a, b, 2, 100, {}, name_party("x"));
    stats_tick(flow(a, b), a, b);
    stats_refused(ip4(1, 2, 3, 4));
    EXPECT_EQ(text(), "statistics\n");
}

// At the cap a new connection folds the one with the fewest bytes into the others.
TEST_F(Stats, ConnectionsBeyondTheCapFoldTheSmallestIntoOthers) {
    node_t* b = node(ip4(10, 0, 0, 2), 9100, "10.0.0.2", "");
    size_t extra = 3;
    for (size_t i = 0; i < max_stat_connections + extra; i++) {
        // Each turn takes a new source address, and so makes a new connection to the same b.
        node_t* a = node(ip4(10, 1, 0, 0) + uint32_t(i), 1000, "x", "");
        // The first connections carry the most; the last ones the least but one byte each.
        message(a, b, 2, i < 10 ? 1000000 : 100 + (i % 7));
        if (i % 2) stats_tick(flow(b, a), b, a);
    }
    std::string t = text();
    size_t shown = 0;
    // The search starts one byte after the last match, so it moves on. The leading newline and the
    // word in the singular keep the line of other connections out of the count.
    for (size_t at = 0; (at = t.find("\nconnection ", at)) != std::string::npos; at++) shown++;
    EXPECT_EQ(shown, max_stat_connections);
    // The connections with a million bytes are all there.
    size_t big = 0;
    for (size_t at = 0; (at = t.find("bytes 1000000,", at)) != std::string::npos; at++) big++;
    EXPECT_EQ(big, 10u);
    // Three connections were folded, with one message each. The least a connection carries is 100
    // bytes, so a total of 300 means that all three had exactly that, with i a multiple of 7. No
    // ticks means that i was even too.
    EXPECT_NE(t.find("\nother connections 3: messages 3, bytes 300, ticks 0,"), std::string::npos) << t.substr(t.size() - 400);
}

// The rankings under more parties than they keep: the heavy ones stay, no count is
// low, and a count is high by at most the estimate it shows.
TEST_F(Stats, RankingsKeepTheHeavyPartiesWhateverTheChurn) {
    node_t* a = node(ip4(10, 0, 0, 1), 1, "10.0.0.1", "");
    node_t* b = node(ip4(10, 0, 0, 2), 2, "10.0.0.2", "");
    // The seed is fixed, so every run sees the same messages in the same order.
    std::mt19937 rng(7);
    std::map<uint32_t, uint64_t> truth;
    static const char* node_name = "n@h";
    for (int i = 0; i < 60000; i++) {
        // Ten heavy senders take a third of the messages; the rest come from 20,000 others.
        uint32_t who = rng() % 3 == 0 ? 1 + rng() % 10 : 1000 + rng() % 20000;
        truth[who]++;
        message(a, b, 22, 100, pid_party(node_name, who, 0, 1), {});
    }
    stats_print_text();
    std::string t = take_output();
    size_t start = t.find("busiest senders by messages\n");
    ASSERT_NE(start, std::string::npos);
    std::istringstream in(t.substr(start));
    std::string line;
    // Passes over the heading, so that the loop starts at the first rank.
    std::getline(in, line);
    for (int rank = 0; rank < 10; rank++) {
        ASSERT_TRUE(std::getline(in, line));
        unsigned num = 0;
        unsigned long count = 0, over = 0;
        // Two fields are enough, because an exact count is printed without the estimate, and over
        // then stays 0.
        ASSERT_GE(sscanf(line.c_str(), "  #Pid<n@h.%u.0.1> %lu messages (over by at most %lu)", &num, &count, &over), 2)
            << line;
        EXPECT_TRUE(num >= 1 && num <= 10) << line;
        // The true count lies between count - over and count. A line with 2005 messages, over by
        // at most 8, would be right for any truth from 1997 to 2005.
        EXPECT_GE(count, truth[num]) << line;
        EXPECT_LE(count - over, truth[num]) << line;
    }
}

// The two forms treat the same bytes differently. The table writes each byte outside printable
// ASCII, and the backslash, as \xNN, so é becomes two escapes and a newline cannot break the
// layout. JSON keeps valid UTF-8 as it is and turns a stray 0xff into the character U+00FF, so the
// line stays valid whatever a node calls itself.
TEST_F(Stats, TextFromTheWireIsEscapedInTheTableAndValidInJson) {
    node_t* a = node(ip4(10, 0, 0, 1), 1, "10.0.0.1", "n\xff\n\"@h");
    node_t* b = node(ip4(10, 0, 0, 2), 2, "10.0.0.2", "caf\xc3\xa9@h");
    message(a, b, 6, 5, pid_party("n\xff@h", 1, 2, 3), name_party("r\\\x01"));
    std::string t = text();
    EXPECT_NE(t.find("connection 10.0.0.1:1 (n\\xff\\x0a\"@h) <> 10.0.0.2:2 (caf\\xc3\\xa9@h)\n"), std::string::npos)
        << t;
    EXPECT_NE(t.find("  #Pid<n\\xff@h.1.2.3> "), std::string::npos) << t;
    EXPECT_NE(t.find("  r\\x5c\\x01 "), std::string::npos) << t;

    stats_print_json();
    std::string j = take_output();
    EXPECT_NE(j.find("{\"a\":{\"addr\":\"10.0.0.1\",\"port\":1,\"node\":\"n\xc3\xbf\\n\\\"@h\"},"
                     "\"b\":{\"addr\":\"10.0.0.2\",\"port\":2,\"node\":\"caf\xc3\xa9@h\"},\"handshake\":\"pending\""),
              std::string::npos)
        << j;
    EXPECT_NE(j.find("\"senders_by_bytes\":[{\"party\":\"#Pid<n\xc3\xbf@h.1.2.3>\",\"bytes\":5,\"over\":0}]"),
              std::string::npos)
        << j;
    EXPECT_NE(j.find("\"receivers_by_messages\":[{\"party\":\"r\\\\\\u0001\",\"messages\":1,\"over\":0}]"),
              std::string::npos)
        << j;
    json_lines_result parsed = parse_json_lines(j);
    EXPECT_TRUE(parsed.ok) << parsed.error;
    // One newline in all, the one that ends the object: the newline inside the name of a must have
    // been escaped.
    EXPECT_EQ(std::count(j.begin(), j.end(), '\n'), 1);
}

// An endpoint without a name has no node member at all, while empty rankings and counters of zero
// are still written, so a reader finds the same keys each time. The two messages give 7 + 9 = 16
// bytes, with 9 as the largest.
TEST_F(Stats, JsonFormOfAConnection) {
    node_t* a = node(ip4(10, 0, 0, 1), 1, "10.0.0.1", "a@h");
    node_t* b = node(ip4(10, 0, 0, 2), 2, "10.0.0.2", "");
    message(a, b, 2, 7);
    message(a, b, 2, 9, {}, {}, true);
    stats_tick(flow(b, a), b, a);
    stats_outcome(flow(a, b), hs_outcome::cookie);
    stats_print_json();
    EXPECT_EQ(take_output(),
              "{\"kind\":\"statistics\",\"connections\":[{\"a\":{\"addr\":\"10.0.0.1\",\"port\":1,\"node\":\"a@h\"},"
              "\"b\":{\"addr\":\"10.0.0.2\",\"port\":2},\"handshake\":\"cookie\","
              "\"a_to_b\":{\"messages\":2,\"bytes\":16,\"largest\":9,\"fragmented\":1,\"ticks\":0,"
              "\"handshake_messages\":0,\"ops\":{\"SEND\":{\"messages\":2,\"bytes\":16}}},"
              "\"b_to_a\":{\"messages\":0,\"bytes\":0,\"largest\":0,\"fragmented\":0,\"ticks\":1,"
              "\"handshake_messages\":0,\"ops\":{}}}],"
              "\"other_connections\":{\"connections\":0,\"messages\":0,\"bytes\":0,\"ticks\":0,\"handshake_messages\":0},"
              "\"senders_by_bytes\":[],\"senders_by_messages\":[],\"receivers_by_bytes\":[],"
              "\"receivers_by_messages\":[],\"refusals\":[],\"calls\":[],\"open_calls\":0,\"forgotten_calls\":0}\n");
}

// The index under the tables, against a map: inserts, finds and removals in any order.
TEST(KeyIndex, FindsWhatIsThereAfterAnyRemovals) {
    // The second mask leaves eight possible hashes for 64 entries, so long runs of entries compete
    // for the same places.
    for (uint64_t mask : {~uint64_t(0), uint64_t(7)}) {  // spread hashes, and hashes that all collide
        SCOPED_TRACE(mask);
        key_index ix;
        ix.init(64);
        std::vector<uint64_t> hash_of(64);
        std::map<uint32_t, bool> in;
        std::mt19937 rng(11);
        // Lets the index ask for the hash of any entry while it removes one. An entry's hash must
        // therefore stay as it was at insertion for as long as the entry is in.
        auto h = [&](uint32_t e) { return hash_of[e]; };
        for (int step = 0; step < 4000; step++) {
            auto e = uint32_t(rng() % 64);
            if (in[e]) {
                ix.erase(hash_of[e], e, h);
                in[e] = false;
            } else {
                // A new hash is drawn only while the entry is out, so the same number comes back
                // in another place.
                hash_of[e] = hash_mix(rng()) & mask;
                ix.insert(hash_of[e], e);
                in[e] = true;
            }
            // All entries are looked up after every step, so a removal that cuts off some other
            // entry is caught at once and not thousands of steps later.
            for (uint32_t k = 0; k < 64; k++) {
                // An entry that is out is looked up under its last hash, or 0 if it was never in.
                // The predicate must then reject the entries that share this hash, and the result
                // must be negative.
                long got = ix.find(hash_of[k], [&](uint32_t x) { return x == k; });
                ASSERT_EQ(got >= 0, in[k]) << "step " << step << " entry " << k;
            }
        }
    }
}

}  // namespace
