/*
 * Gives each test fresh stream, node and host tables, default settings with numeric names and no
 * time stamps, zeroed counters and a caught report, and puts the saved settings back afterwards.
 */
#include "support/tables.h"

#include <cstdlib>

#include "erlang.h"
#include "nodes.h"
#include "streams.h"

void TablesFixture::SetUp() {
    saved = *conf;
    init_defaults(conf);
    conf->show_numeric = 1;
    conf->show_timestamps = 0;
    report = std::make_unique<caught_report>();
    ASSERT_EQ(streams_init(), 0);
    ASSERT_EQ(nodes_init(), 0);
    ASSERT_EQ(hosts_init(), 0);
    paycount = handcount = tickcount = 0;
    paybytes = handbytes = tickbytes = 0;
    stream = nullptr;
}

void TablesFixture::TearDown() {
    streams_cleanup();
    nodes_cleanup();
    hosts_cleanup();
    stream = nullptr;
    // Released after the tables, so that anything their cleanup printed would still be caught.
    report.reset();
    *conf = saved;
}

std::string TablesFixture::take_output() { return report->take(); }

pinfo_t TablesFixture::packet(uint32_t saddr, uint16_t sport, uint32_t daddr, uint16_t dport, uint32_t seq) {
    pinfo_t p;
    p.saddr = saddr;
    p.daddr = daddr;
    p.sport = sport;
    p.dport = dport;
    p.seq = seq;
    return p;
}
