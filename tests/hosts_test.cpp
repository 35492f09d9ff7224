// Host names are looked up off the packet path: an address shows as its number until
// its name is known, is asked once, and only a few lookups run at a time. A saved
// capture waits for each answer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "nodes.h"
#include "resolver.h"
#include "support/capture.h"
#include "support/expect.h"
#include "support/tables.h"

namespace {

// A name server the test holds: lookups wait until it opens, and are counted.
struct held_server {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int running = 0, most_running = 0, asked[256] = {};
} server;

// 10.0.0.x is named hx.test, except 10.0.0.0 which has no name.
bool held_lookup(const ipaddr_t& addr, char* name) {
    std::unique_lock lock(server.mu);
    server.asked[addr.v4() & 0xff]++;
    server.running++;
    server.most_running = std::max(server.most_running, server.running);
    server.cv.wait(lock, [] { return server.open; });
    server.running--;
    if ((addr.v4() & 0xff) == 0) return false;
    snprintf(name, 256, "h%u.test", addr.v4() & 0xff);
    return true;
}

class HostNames : public TablesFixture {
protected:
    void SetUp() override {
        TablesFixture::SetUp();
        conf->show_numeric = 0;
        std::lock_guard lock(server.mu);
        server.open = false;
        server.running = server.most_running = 0;
        for (int& n : server.asked) n = 0;
        resolver_set_lookup(held_lookup);
    }
    void TearDown() override {
        open_server();
        while (resolver_in_flight() > 0 || resolver_has_answers()) {
            resolver_wait(nullptr);
            hosts_poll();
        }
        resolver_set_lookup(nullptr);
        TablesFixture::TearDown();
    }
    static void open_server() {
        std::lock_guard lock(server.mu);
        server.open = true;
        server.cv.notify_all();
    }
    // Polls as the packet loop does until cond holds or a few seconds have passed.
    template <class F>
    static bool poll_until(F cond) {
        for (int i = 0; i < 500 && !cond(); i++) {
            hosts_poll();
            if (!cond()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return cond();
    }
};

TEST_F(HostNames, LiveCaptureShowsTheNumberUntilTheNameIsKnown) {
    node_t* a = get_node(ip4(10, 0, 0, 7), 4370);
    node_t* b = get_node(ip4(10, 0, 0, 7), 4371);
    node_t* none = get_node(ip4(10, 0, 0, 0), 1);
    EXPECT_STREQ(a->hname, "10.0.0.7");  // the lookup waits on the held server
    hosts_poll();
    EXPECT_STREQ(b->hname, "10.0.0.7");
    open_server();
    EXPECT_TRUE(poll_until([&] { return std::string(a->hname) == "h7.test"; })) << a->hname;
    EXPECT_STREQ(b->hname, "h7.test");
    EXPECT_TRUE(poll_until([] { return resolver_in_flight() == 0; }));
    EXPECT_STREQ(none->hname, "10.0.0.0");
    get_hostname(ip4(10, 0, 0, 7));
    get_hostname(ip4(10, 0, 0, 0));
    std::lock_guard lock(server.mu);
    EXPECT_EQ(server.asked[7], 1);
    EXPECT_EQ(server.asked[0], 1);
}

TEST_F(HostNames, LookupsInFlightAreBoundedAndEveryAddressIsAnswered) {
    const int n = 3 * max_lookups_in_flight + 1;
    for (int i = 1; i <= n; i++) get_hostname(ip4(10, 0, 0, i));
    ASSERT_TRUE(poll_until([] {
        std::lock_guard lock(server.mu);
        return server.running == max_lookups_in_flight;
    }));
    EXPECT_EQ(resolver_in_flight(), max_lookups_in_flight);
    open_server();
    for (int i = 1; i <= n; i++) {
        const std::string want = "h" + std::to_string(i) + ".test";
        EXPECT_TRUE(poll_until([&] { return get_hostname(ip4(10, 0, 0, i)) == want; })) << want;
    }
    std::lock_guard lock(server.mu);
    EXPECT_EQ(server.most_running, max_lookups_in_flight);
    for (int i = 1; i <= n; i++) EXPECT_EQ(server.asked[i], 1) << i;
}

TEST_F(HostNames, SavedCaptureWaitsForTheAnswer) {
    conf->file = "capture.pcap";
    std::thread opener([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        open_server();
    });
    EXPECT_STREQ(get_hostname(ip4(10, 0, 0, 9)), "h9.test");
    EXPECT_STREQ(get_hostname(ip4(10, 0, 0, 0)), "10.0.0.0");
    opener.join();
}

// The system resolver itself, on a capture: each item shows the name it gives.
TEST(HostNamesEndToEnd, SavedCaptureShowsTheSystemResolversNames) {
    struct in_addr lo;
    lo.s_addr = htonl(ip4(127, 0, 0, 1));
    struct hostent* he = gethostbyaddr(&lo, sizeof lo, AF_INET);
    const std::string name = he && he->h_name ? he->h_name : "127.0.0.1";
    pcap_builder cap;
    const endpoint a{ip4(127, 0, 0, 1), 40000}, b{ip4(127, 0, 0, 1), 4370};
    cap.add(eth_frame(a, b, 1, tick()));
    cap.add(eth_frame(b, a, 1, tick()));
    std::string path = cap.write("names.pcap");
    auto r = run_distpeek({"-t", "-k", "-r", path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, intro_file(path) + "[ " + name + ":40000 > " + name + ":4370 ] 4\n  TICK\n\n" + "[ " + name +
                         ":4370 > " + name + ":40000 ] 4\n  TICK\n\n" + summary(2, 0, 0, 0, 0, 8, 2));
}

}  // namespace
