// The node table and the host name cache.
#include <gtest/gtest.h>

#include <string>

#include "nodes.h"
#include "support/capture.h"
#include "support/tables.h"

namespace {

class Nodes : public TablesFixture {};

TEST_F(Nodes, EndpointIsRecordedOnceWithNumericHostName) {
    node_t* n = get_node(ip4(192, 168, 1, 20), 4369);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->addr, ip4(192, 168, 1, 20));
    EXPECT_EQ(n->port, 4369);
    EXPECT_STREQ(n->hname, "192.168.1.20");
    EXPECT_STREQ(n->nname, "");
    EXPECT_EQ(get_node(ip4(192, 168, 1, 20), 4369), n);
}

TEST_F(Nodes, PortsOfOneAddressShareTheHostEntry) {
    node_t* a = get_node(ip4(10, 1, 2, 3), 1000);
    node_t* b = get_node(ip4(10, 1, 2, 3), 1001);
    node_t* c = get_node(ip4(10, 1, 2, 4), 1000);
    EXPECT_NE(a, b);
    EXPECT_NE(a, c);
    EXPECT_EQ(a->hname, b->hname);  // one cache entry, one text
    EXPECT_NE(a->hname, c->hname);
    EXPECT_EQ(get_hostname(ip4(10, 1, 2, 3)), a->hname);
    EXPECT_STREQ(c->hname, "10.1.2.4");
}

TEST_F(Nodes, HashCollisionsOfPortAndAddressStayDistinct) {
    // (port << 16) | addr collides for these two endpoints.
    node_t* a = get_node(0x00010000u, 0);
    node_t* b = get_node(0x00000000u, 1);
    EXPECT_NE(a, b);
    EXPECT_EQ(get_node(0x00010000u, 0), a);
    EXPECT_EQ(get_node(0x00000000u, 1), b);
}

TEST_F(Nodes, NodeNameRules) {
    struct step {
        const char* name;
        int force;
        const char* want;
    } steps[] = {
        {"a@alpha", 0, "a@alpha"},   // empty: filled
        {"b@beta", 0, "a@alpha"},    // kept without force
        {"c@gamma", 1, "c@gamma"},   // replaced with force
        {"#A<3>", 1, "c@gamma"},     // unresolved cache reference: never a name
        {"", 1, ""},                 // force with an empty name empties it
        {"#x", 0, ""},               // still nothing
        {"d@delta", 0, "d@delta"},
    };
    node_t* n = get_node(ip4(10, 0, 0, 9), 9);
    for (const auto& s : steps) {
        set_nodename(n, s.name, s.force);
        EXPECT_STREQ(n->nname, s.want) << s.name << " force " << s.force;
    }
}

TEST_F(Nodes, LongNodeNameKeepsItsFirst255Characters) {
    node_t* n = get_node(ip4(10, 0, 0, 9), 9);
    std::string name = "n@" + std::string(300, 'h');
    set_nodename(n, name.c_str(), 1);
    EXPECT_EQ(std::string(n->nname), name.substr(0, 255));
}

}  // namespace
