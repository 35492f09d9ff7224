// Live capture on the loopback interface: a real TCP connection, seen as it happens.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <thread>

#include "support/capture.h"
#include "support/expect.h"
#include "support/live.h"

namespace {

// Runs distpeek on the loopback interface, sends it traffic and compares its whole report, from
// the intro to the closing counts. Both tests keep one order: start the program, wait until it
// captures, send a packet, wait for its item to be printed, and only then send the next or stop it
// with a signal. The first test uses a real TCP connection and is repeated for several signals and
// devices; the second writes raw Ethernet frames. Both need root and are skipped without it.
int lo_mtu() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq ifr = {};
    // The struct is zeroed and one byte is left out of the copy, so the name stays terminated.
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    int r = ioctl(fd, SIOCGIFMTU, &ifr) == 0 ? ifr.ifr_mtu : -1;
    close(fd);
    return r;
}

// Closes its descriptor when the scope ends, which includes the early return of a failed ASSERT.
// The value -1 means nothing to close. It must not be copied, or both copies would close the same
// descriptor.
struct fd_guard {
    int fd = -1;
    ~fd_guard() {
        if (fd >= 0) close(fd);
    }
};

// A short send counts as failure and is not retried; the messages here are a few bytes long.
bool send_all(int fd, const bytes& b) { return send(fd, b.data(), b.size(), 0) == ssize_t(b.size()); }

struct live_case {
    int signo;
    uint16_t port;
    const char* device;  // "any" is a Linux cooked capture: extended decoding reads it
};

class LiveLoopback : public ::testing::TestWithParam<live_case> {};

TEST_P(LiveLoopback, HandshakeAndTickOnARealConnectionThenStop) {
    if (geteuid() != 0) GTEST_SKIP() << "capturing on lo needs root";
    const auto [signo, port, device] = GetParam();
    const std::string ps = std::to_string(port);
    const bool lo = std::string(device) == "lo";

    live_run dp;
    std::vector<std::string> args = {"-n", "-t", "-k", "-i", device, "port", ps};
    if (!lo) args.insert(args.begin(), "-e");
    ASSERT_TRUE(dp.start(args));
    // "any" has no MTU of its own.
    const std::string intro = "Distpeek 1.0 (Mar 18 2010)\nusing interface " + std::string(device) +
                              " (mtu=" + std::to_string(lo ? lo_mtu() : 2048) +
                              ")\nusing filter \"tcp and (port " + ps +
                              ")\"\noption -? gets help\ntype ^C to quit\n\n";
    // The intro goes out with the first packet; wait for the capture itself, then give
    // it a moment to have its filter set.
    ASSERT_TRUE(dp.wait_capturing(10000)) << dp.out << dp.err;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    fd_guard srv, cli, acc;
    srv.fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Lets bind succeed while connections of an earlier run on this port are still in TIME_WAIT.
    setsockopt(srv.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(srv.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << strerror(errno);
    ASSERT_EQ(listen(srv.fd, 1), 0);
    cli.fd = socket(AF_INET, SOCK_STREAM, 0);
    // Sends small writes at once, without holding them back until earlier data is acknowledged.
    setsockopt(cli.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The kernel completes the handshake through the listen backlog, so connect returns before
    // accept is called and one thread can play both sides.
    ASSERT_EQ(connect(cli.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << strerror(errno);
    acc.fd = accept(srv.fd, nullptr, nullptr);
    ASSERT_GE(acc.fd, 0);
    struct sockaddr_in ca = {};
    socklen_t calen = sizeof ca;
    // The client's port is picked by the kernel at connect, so it has to be read back for the
    // expected text.
    getsockname(cli.fd, reinterpret_cast<sockaddr*>(&ca), &calen);
    const std::string client = "127.0.0.1:" + std::to_string(ntohs(ca.sin_port));
    const std::string server = "127.0.0.1:" + ps;

    // The 16 bytes are 2 of length, 1 of tag, 2 of version, 4 of flags and the 7 characters of
    // a@alpha.
    const std::string name_item = "[ " + client + " > " + server +
                                  " ] 16\n  MD5 name: ver=5 flags=0x0003ffff node=a@alpha\n\n";
    // The client now carries the node name learned from its handshake message. The server has sent
    // nothing, so it stays a bare address.
    const std::string tick_item = "[ " + client + " (a@alpha) > " + server + " ] 4\n  TICK\n\n";
    ASSERT_TRUE(send_all(cli.fd, hs_name(0x3ffff, "a@alpha")));
    // Each item is written out as soon as its packet is seen.
    ASSERT_TRUE(dp.wait_for(name_item, 10000)) << dp.out << dp.err;
    // Sent only after the name item is out, so that the two messages travel in separate packets
    // and are reported as separate items.
    ASSERT_TRUE(send_all(cli.fd, tick()));
    ASSERT_TRUE(dp.wait_for(tick_item, 10000)) << dp.out << dp.err;

    // No more traffic comes: the signal alone must end the capture.
    EXPECT_EQ(dp.stop(signo, 5000), 0) << "137 means it was still running 5 s after the signal";
    EXPECT_EQ(dp.err, "");
    const std::string items = intro + name_item + tick_item;
    // This has to be an ASSERT: if the output were shorter than the expected items, the substr
    // below would throw.
    ASSERT_EQ(dp.out.substr(0, items.size()), items);
    std::string rest = dp.out.substr(items.size());
    // The stop newline, then the summary; packet counts depend on the kernel.
    std::regex tail(
        "\n[0-9]+ packets? received by filter\n[0-9]+ packets? dropped by kernel\n"
        "0 bytes in 0 erlang messages received\n"
        "16 bytes in 1 erlang handshake received\n"
        "4 bytes in 1 erlang tick received\n" +
        std::string(std::string(device) == "any" ? stream_summary() : ""));
    EXPECT_TRUE(std::regex_match(rest, tail)) << rest;
}

// Frames written straight onto lo, with and without a VLAN tag: the kernel's filter lets
// the tagged ones through, and the user's filter decides on them without their tags.
TEST(LiveVlan, TaggedFramesMatchedByTheFilterOfTheUntaggedFrame) {
    if (geteuid() != 0) GTEST_SKIP() << "capturing on lo needs root";
    const uint16_t port = 45128;
    fd_guard raw;
    // With SOCK_RAW the link header is part of what is sent, so a frame can carry a VLAN tag of
    // its own.
    raw.fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
    ASSERT_GE(raw.fd, 0) << strerror(errno);
    struct sockaddr_ll to = {};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = int(if_nametoindex("lo"));
    to.sll_halen = 6;
    auto put = [&](const bytes& f) {
        return sendto(raw.fd, f.data(), f.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == ssize_t(f.size());
    };
    // The source ports differ, so an item printed for the wrong frame could not pass for the
    // expected one.
    const endpoint client{ip4(127, 0, 0, 1), 40000}, other{ip4(127, 0, 0, 1), 40001};
    auto tagged = [](endpoint src, uint16_t dport) {
        // Type 0x8100 marks a VLAN tag. The 2 bytes after it hold the VLAN number, 7, and the next
        // 2 hold the real type, 0x0800 for IPv4.
        return eth_wrap(be16(7) + be16(0x0800) + ip_tcp(src, {ip4(127, 0, 0, 1), dport}, 1, tick()), 0x8100);
    };

    live_run dp;
    ASSERT_TRUE(dp.start({"-e", "-n", "-t", "-k", "-i", "lo", "port", std::to_string(port)}));
    ASSERT_TRUE(dp.wait_capturing(10000)) << dp.out << dp.err;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string item = "[ 127.0.0.1:40000 > 127.0.0.1:" + std::to_string(port) + " ] 4\n  TICK\n\n";
    // Goes first, so that it has passed the filter by the time the matching frame's item shows up;
    // the match on the whole output at the end would then reveal it.
    ASSERT_TRUE(put(tagged(other, uint16_t(port + 1))));  // another port: not shown
    ASSERT_TRUE(put(tagged(client, port)));
    ASSERT_TRUE(dp.wait_for(item, 10000)) << dp.out << dp.err;
    // The untagged frame continues the same stream: the first tick took 4 bytes from sequence
    // number 1, so this one starts at 5.
    ASSERT_TRUE(put(eth_frame(client, {ip4(127, 0, 0, 1), port}, 5, tick())));
    ASSERT_TRUE(dp.wait_for(item + item, 10000)) << dp.out << dp.err;
    EXPECT_EQ(dp.stop(SIGINT, 5000), 0);
    EXPECT_EQ(dp.err, "");
    // The intro is the Distpeek line, four more lines and a blank one. The brackets and dots of
    // the items are escaped so that they match literally. The totals count the two ticks shown, 2
    // times 4 bytes; the frame to the other port adds nothing.
    std::regex report(
        "Distpeek[^\n]*\n(.*\n){4}\n" + std::regex_replace(item + item, std::regex("[\\[\\].]"), "\\$&") +
        "\n[0-9]+ packets? received by filter\n[0-9]+ packets? dropped by kernel\n"
        "0 bytes in 0 erlang messages received\n0 bytes in 0 erlang handshakes received\n"
        "8 bytes in 2 erlang ticks received\n" + stream_summary());
    EXPECT_TRUE(std::regex_match(dp.out, report)) << dp.out;
}

// Each case has its own port, so packets left over from one connection do not match the filter of
// another.
INSTANTIATE_TEST_SUITE_P(Signals, LiveLoopback,
                         ::testing::Values(live_case{SIGINT, 45123, "lo"}, live_case{SIGTERM, 45124, "lo"},
                                           live_case{SIGHUP, 45126, "lo"},
                                           live_case{SIGINT, 45125, "any"}),
                         [](const auto& info) {
                             // Test names must be unique and made of letters, digits and
                             // underscores. SIGINT on lo gives "sigint", and the suffix keeps the
                             // second SIGINT case apart. The signal must be a real one, since
                             // sigabbrev_np returns null for others.
                             std::string name = "sig";
                             for (const char* c = sigabbrev_np(info.param.signo); *c; c++) name += char(tolower(*c));
                             return std::string(info.param.device) == "lo" ? name : name + "_any_extended";
                         });

}  // namespace
