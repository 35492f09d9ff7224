// Real Erlang/OTP nodes refusing handshakes, as a real cluster shows them: a node with
// a wrong cookie, and a node the acceptor does not allow (tests/erlang/run_refused.sh),
// seen by distpeek -j live on the loopback and by distpeek -e from tcpdump's capture.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "support/capture.h"
#include "support/json_lines.h"
#include "support/live.h"

namespace {

// The indented lines of a text report, handshake lines cut after their kind (their
// challenges, digests and creations differ from run to run) but for the status word.
std::string shape(const std::string& out) {
    std::istringstream in(out);
    std::string line, got;
    while (std::getline(in, line)) {
        if (line.rfind("  MD5 status: ", 0) == 0) {
            got += line + "\n";
        } else if (line.rfind("  MD5 ", 0) == 0) {
            got += line.substr(0, line.find(':')) + "\n";
        } else if (line.rfind("  ", 0) == 0 || line.find(" handshake") != std::string::npos) {
            got += line + "\n";
        }
    }
    return got;
}

// The kind and the type or outcome of each JSON line, with the endpoints' node names.
std::string json_shape(const std::string& canonical) {
    std::istringstream in(canonical);
    std::string line, got;
    auto field = [](const std::string& l, const std::string& key) -> std::string {
        size_t at = l.find("\"" + key + "\": \"");
        if (at == std::string::npos) return "-";
        at += key.size() + 5;
        return l.substr(at, l.find('"', at) - at);
    };
    while (std::getline(in, line)) {
        std::string kind = field(line, "kind");
        if (kind == "summary") {
            size_t r = line.find("\"handshakes_refused\": ");
            got += "summary refused=" + line.substr(r + 22, line.find(',', r) - r - 22) + "\n";
            continue;
        }
        // Each endpoint's object, so that a node name is looked for inside it only.
        auto object = [&line](const std::string& key) {
            size_t at = line.find("\"" + key + "\": {");
            return at == std::string::npos ? std::string() : line.substr(at, line.find('}', at) - at);
        };
        got += kind + " " + (kind == "handshake" ? field(line, "type") + " " + field(line, "status")
                                                 : field(line, "outcome")) +
               " " + field(object("src"), "node") + " > " + field(object("dst"), "node") + "\n";
    }
    return got;
}

}  // namespace

TEST(RealNodes, RefusedHandshakesOfAWrongCookieAndADisallowedNode) {
    if (geteuid() != 0) GTEST_SKIP() << "capturing on lo needs root";
    if (system("command -v erl >/dev/null && command -v tcpdump >/dev/null") != 0)
        GTEST_SKIP() << "erlang-base and tcpdump are not installed";
    std::string dir = temp_path("refused");
    live_run live;
    ASSERT_TRUE(live.start({"-j", "-i", "lo", "port", "9601", "or", "port", "9602", "or", "port", "9603"}));
    ASSERT_TRUE(live.wait_capturing(10000)) << live.err;
    std::string cmd = "'" + std::string(SOURCE_DIR) + "/tests/erlang/run_refused.sh' '" + dir + "' >'" + dir +
                      ".log' 2>&1";
    int rc = system(cmd.c_str());
    usleep(500 * 1000);
    live.stop(SIGINT, 10000);
    ASSERT_EQ(rc, 0) << slurp(dir + ".log") << slurp(dir + "/b.log");
    // The acceptor's own words for the two refusals.
    const std::string b_log = slurp(dir + "/b.log");
    EXPECT_NE(b_log.find("Connection attempt from node 'ra@127.0.0.1' rejected. Invalid challenge reply."),
              std::string::npos) << b_log;
    EXPECT_NE(b_log.find("Connection attempt from disallowed node rc@127.0.0.1"), std::string::npos) << b_log;

    auto r = run_distpeek({"-e", "-n", "-r", dir + "/capture.pcap"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(shape(r.out),
              "  MD5 name\n"
              "  MD5 status: ok\n"
              "  MD5 challenge\n"
              "  MD5 reply\n"
              "  HANDSHAKE FAILED: ra@127.0.0.1 refused by rb@127.0.0.1: challenge reply not accepted (cookie mismatch?)\n"
              "  MD5 name\n"
              "  MD5 status: not_allowed\n"
              "  HANDSHAKE FAILED: rc@127.0.0.1 refused by 127.0.0.1:9602: status not_allowed (not allowed to connect)\n"
              "133 bytes in 6 erlang handshakes received\n"
              "2 handshakes refused, 0 cut off\n");

    // Live, as JSON Lines: every line parses, nothing else is written.
    EXPECT_EQ(live.status, 0) << live.err;
    auto lines = parse_json_lines(live.out);
    ASSERT_TRUE(lines.ok) << lines.error << live.out;
    EXPECT_EQ(json_shape(lines.canonical),
              "handshake name - - > -\n"
              "handshake status ok - > ra@127.0.0.1\n"
              "handshake challenge - - > ra@127.0.0.1\n"
              "handshake reply - ra@127.0.0.1 > rb@127.0.0.1\n"
              "handshake_failed cookie ra@127.0.0.1 > rb@127.0.0.1\n"
              "handshake name - - > -\n"
              "handshake status not_allowed - > rc@127.0.0.1\n"
              "handshake_failed not_allowed rc@127.0.0.1 > -\n"
              "summary refused=2\n");
}
