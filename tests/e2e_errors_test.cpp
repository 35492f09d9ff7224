// Read errors end the run loudly: what was read is shown and summed up, the library's
// reason goes to standard error, and the exit status is 1.
#include <gtest/gtest.h>

#include <pcap/pcap.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "support/capture.h"
#include "support/expect.h"
#include "support/live.h"

namespace {

const endpoint ea{ip4(10, 0, 0, 1), 40000};
const endpoint eb{ip4(10, 0, 0, 2), 4370};
// The length 4 is that of a tick, four zero bytes of message length with no body after them.
const std::string tick_item = "[ 10.0.0.1:40000 > 10.0.0.2:4370 ] 4\n  TICK\n\n";

void le16(bytes& b, uint32_t v) { b.push_back(uint8_t(v)), b.push_back(uint8_t(v >> 8)); }
// The low half goes first: 0x1a2b3c4d becomes 4d 3c 2b 1a.
void le32(bytes& b, uint32_t v) { le16(b, v & 0xffff), le16(b, v >> 16); }

// pcapng blocks, little-endian: section header, interface description, enhanced packet.
bytes ng_block(uint32_t type, const bytes& body) {
    bytes b;
    // The 12 bytes are the type and the two copies of the length. Nothing is padded here, so the
    // body's size must already be a multiple of 4.
    uint32_t len = uint32_t(12 + body.size());
    le32(b, type);
    le32(b, len);
    b = b + body;
    le32(b, len);
    return b;
}
bytes ng_section() {
    bytes body;
    // The byte-order magic; written little-endian, it tells the reader how to take every later
    // number of the section.
    le32(body, 0x1a2b3c4d);
    le16(body, 1), le16(body, 0);
    le32(body, 0xffffffff), le32(body, 0xffffffff);  // section length unknown
    return ng_block(0x0a0d0d0a, body);
}
// Interfaces are numbered from 0 in the order of these blocks, and ng_packet refers to them by
// that number.
bytes ng_interface(uint16_t linktype) {
    bytes body;
    le16(body, linktype), le16(body, 0);
    le32(body, 65535);
    return ng_block(1, body);
}
bytes ng_packet(uint32_t interface, const bytes& frame) {
    bytes body;
    le32(body, interface);
    le32(body, 0), le32(body, 1000000);  // time stamp in microseconds
    // Captured and original length, both taken before the padding, so that the reader can tell the
    // frame from the zeros after it.
    le32(body, uint32_t(frame.size())), le32(body, uint32_t(frame.size()));
    body = body + frame;
    while (body.size() % 4) body.push_back(0);
    return ng_block(6, body);
}

// A tick is 4 bytes long, so sequence numbers 1 and 5 follow each other without a gap.
bytes tick_frame(uint32_t seq) { return eth_frame(ea, eb, seq, tick()); }

std::string write_file(const std::string& name, const bytes& b) {
    std::string path = temp_path(name);
    // The stream is a temporary: it is flushed and closed at the end of this statement, before
    // anyone opens the path.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    return path;
}

// The library's own reason for the file: it must fail after `good` packets.
std::string library_error(const std::string& path, int good) {
    char e[PCAP_ERRBUF_SIZE] = "";
    pcap_t* p = pcap_open_offline(path.c_str(), e);
    if (!p) return std::string("cannot open: ") + e;
    struct pcap_pkthdr* h;
    const u_char* d;
    int n = 0, rc;
    while ((rc = pcap_next_ex(p, &h, &d)) == 1) n++;
    // An end without an error, or an error after another number of packets, returns a text the
    // binary would not print, so the caller's comparison fails. The error text belongs to p and
    // must be copied before pcap_close.
    std::string text = rc == PCAP_ERROR && n == good ? pcap_geterr(p) : "no error after " + std::to_string(good);
    pcap_close(p);
    return text;
}

struct read_error_case {
    const char* what;
    bytes file;
    // The test expects one tick item and 4 tick bytes whatever stands here, so a new case must
    // have good at 1.
    int good;  // packets before the error
    bool from_stdin;
};

TEST(ReadErrors, ShownAfterWhatWasReadWithTheSummaryAndStatusOne) {
    pcap_builder two;
    two.add(tick_frame(1));
    two.add(tick_frame(5));
    const bytes whole = two.file();
    // The second interface has link type 101, raw IP, hence a packet without an Ethernet header.
    // The library refuses a file whose interfaces differ in link type.
    const bytes ng = ng_section() + ng_interface(1) + ng_packet(0, tick_frame(1)) + ng_interface(101) +
                     ng_packet(1, ip_tcp(ea, eb, 5, tick()));
    // Cutting 10 bytes off the end leaves the second frame incomplete. Cutting the whole frame and
    // 6 bytes more leaves 10 of the 16 bytes of its record header.
    const read_error_case cases[] = {
        {"record cut in its data", bytes(whole.begin(), whole.end() - 10), 1, false},
        {"record cut in its header", bytes(whole.begin(), whole.end() - long(tick_frame(5).size()) - 6), 1, false},
        {"record cut, from standard input", bytes(whole.begin(), whole.end() - 10), 1, true},
        {"pcapng with a second link type", ng, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = write_file("cut.pcap", c.file);
        // The reason is read from the file even when the binary gets the same bytes on standard
        // input; both must give the same text.
        std::string error = library_error(path, c.good);
        run_result r = c.from_stdin ? run_distpeek({"-n", "-t", "-k", "-r", "-"},
                                                   std::string(c.file.begin(), c.file.end()))
                                    : run_distpeek({"-n", "-t", "-k", "-r", path});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "distpeek: " + error + "\n");
        EXPECT_EQ(r.out, intro_file(c.from_stdin ? "-" : path) + tick_item + summary(c.good, 0, 0, 0, 0, 4, c.good));
    }
}

// Runs a command of the test; true when it succeeded.
bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

TEST(ReadErrors, InterfaceRemovedDuringALiveCapture) {
    if (geteuid() != 0) GTEST_SKIP() << "making an interface needs root";
    // At most 7 + 5 characters, and one more for the peer's "p", which stays below Linux's limit
    // of 15 for interface names.
    const std::string dev = "dpkgone" + std::to_string(getpid() % 100000);
    if (!sh("ip link add " + dev + " type veth peer name " + dev + "p")) GTEST_SKIP() << "no veth interfaces";
    // The destructor also runs when an ASSERT returns early. After the test's own removal, the
    // second one just fails and its result is ignored.
    struct removed {
        std::string dev;
        ~removed() { sh("ip link del " + dev); }  // when the test fails before it does
    } guard{dev};
    sh("ip link set " + dev + " up");
    sh("ip link set " + dev + "p up");
    live_run dp;
    ASSERT_TRUE(dp.start({"-n", "-i", dev}));
    ASSERT_TRUE(dp.wait_capturing(10000)) << dp.out << dp.err;
    ASSERT_TRUE(dp.wait_polling(10000)) << dp.out << dp.err;
    // The library's reason, seen by a capture of the test's own on the same interface.
    char e[PCAP_ERRBUF_SIZE] = "";
    // Opened before the interface goes away, since it could not be opened afterwards. The 100 ms
    // timeout lets the loop below look at its deadline.
    pcap_t* own = pcap_open_live(dev.c_str(), 2048, 0, 100, e);
    ASSERT_NE(own, nullptr) << e;
    ASSERT_TRUE(sh("ip link del " + dev));
    struct pcap_pkthdr* h;
    const u_char* d;
    int rc;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // A result of 0 is a timeout and 1 a packet; both go on. Reaching the deadline leaves rc at 0
    // or above, which the next assertion reports.
    while ((rc = pcap_next_ex(own, &h, &d)) >= 0 && std::chrono::steady_clock::now() < until) {
    }
    ASSERT_EQ(rc, PCAP_ERROR);
    const std::string error = pcap_geterr(own);
    pcap_close(own);
    // No signal: the error alone ends the run.
    dp.wait_for("ticks received\n", 5000);
    EXPECT_EQ(dp.stop(0, 2000), 1) << "137 means it was still running";
    EXPECT_EQ(dp.err, "distpeek: " + error + "\n");
    // The MTU and the packet counts are left open, as the system may send packets of its own on
    // the new interface; the erlang counts must be 0.
    std::regex report("Distpeek 1.0 \\(Mar 18 2010\\)\nusing interface " + dev +
                      " \\(mtu=[0-9]+\\)\nusing filter \"tcp\"\noption -\\? gets help\ntype \\^C to quit\n\n"
                      "[0-9]+ packets? received by filter\n[0-9]+ packets? dropped by kernel\n"
                      "0 bytes in 0 erlang messages received\n0 bytes in 0 erlang handshakes received\n"
                      "0 bytes in 0 erlang ticks received\n");
    EXPECT_TRUE(std::regex_match(dp.out, report)) << dp.out;
}

}  // namespace
