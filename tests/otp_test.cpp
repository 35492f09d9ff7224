// Real Erlang/OTP nodes: the traffic of a scenario run by two nodes on the loopback
// interface, shown by distpeek -e live and from a tcpdump capture, against the lines
// the scenario computed from its own pids, references and terms.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>
#include <sstream>

#include "support/capture.h"
#include "support/live.h"
#include "support/recut.h"

namespace {

long now_ms() {
    using namespace std::chrono;
    return long(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// The items of a report: what stands between the intro's empty line and the summary.
std::string items(const std::string& out) {
    size_t start = out.find("\n\n");
    size_t end = out.find(" received by filter\n");
    if (start == std::string::npos || end == std::string::npos) return out;
    end = out.rfind('\n', end);
    return out.substr(start + 2, end == std::string::npos ? 0 : end - start - 1);
}

// The lines of the control messages: the indented lines of every item that is not a
// handshake message or a tick. The reply lines of calls are left out: their latency is
// the run's timing (tests/otp_calls_test.cpp checks them).
std::string control_lines(const std::string& out) {
    std::istringstream in(items(out));
    std::string line, lines;
    while (std::getline(in, line))
        if (line.rfind("  ", 0) == 0 && line.rfind("  MD5 ", 0) != 0 && line != "  TICK" &&
            line.rfind("  reply after ", 0) != 0)
            lines += line + "\n";
    return lines;
}

// A report without the reply lines of calls, whose latencies depend on which capture
// stamped the packets.
std::string without_replies(const std::string& out) {
    std::istringstream in(out);
    std::string line, kept;
    while (std::getline(in, line))
        if (line.rfind("  reply after ", 0) != 0) kept += line + "\n";
    return kept;
}

const std::vector<std::string> dist_ports = {"port", "9100", "or", "port", "9101"};

std::vector<std::string> args_with(std::vector<std::string> args) {
    args.insert(args.end(), dist_ports.begin(), dist_ports.end());
    return args;
}

}  // namespace

TEST(RealNodes, BundledSampleShowsEveryMessageAsTheNodesSentIt) {
    std::string sample = std::string(SOURCE_DIR) + "/samples/otp25.pcap";
    auto r = run_distpeek(args_with({"-e", "-n", "-t", "-r", sample}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(control_lines(r.out), slurp(std::string(SOURCE_DIR) + "/samples/otp25.expected"));
    EXPECT_EQ(r.out.find("(header truncated"), std::string::npos);
    // Its one call: a spawn request without a monitor, answered 132 us later by the reply.
    size_t reply = r.out.find("  reply after ");
    ASSERT_NE(reply, std::string::npos);
    EXPECT_EQ(r.out.substr(reply, r.out.find('\n', reply) - reply), "  reply after 0.132 ms");
    EXPECT_EQ(r.out.find("  reply after ", reply + 1), std::string::npos);
    size_t prev = r.out.rfind('\n', reply - 2) + 1;
    EXPECT_EQ(r.out.compare(prev, 14, "  SPAWN_REPLY "), 0) << r.out.substr(prev, reply - prev);
}

TEST(RealNodes, Otp25ScenarioLiveAndFromTcpdump) {
    if (geteuid() != 0) GTEST_SKIP() << "capturing on lo needs root";
    if (system("command -v erl >/dev/null && command -v tcpdump >/dev/null") != 0)
        GTEST_SKIP() << "erlang-base and tcpdump are not installed";
    std::string dir = temp_path("otp25");
    live_run live;
    ASSERT_TRUE(live.start(args_with({"-e", "-n", "-t", "-i", "lo"})));
    ASSERT_TRUE(live.wait_capturing(10000)) << live.err;
    std::string cmd = "'" + std::string(SOURCE_DIR) + "/tests/erlang/run_scenario.sh' '" + dir + "' >'" + dir +
                      ".log' 2>&1";
    // The report is read while the scenario runs: a bursty step writes more than a pipe
    // holds, and a capture whose writer blocks would drop packets.
    std::atomic<long> scenario_end{0};
    std::thread reader([&] {
        while (!live.wait_for("\n  stop\n", 200))
            if (scenario_end != 0 && now_ms() > scenario_end + 5000) break;
    });
    int rc = system(cmd.c_str());
    scenario_end = now_ms();
    reader.join();
    usleep(500 * 1000);  // the last segments reach the live capture
    live.stop(SIGINT, 10000);
    ASSERT_EQ(rc, 0) << slurp(dir + ".log");

    std::string expected = slurp(dir + "/expected.txt");
    ASSERT_FALSE(expected.empty());
    auto file = run_distpeek(args_with({"-e", "-n", "-t", "-r", dir + "/capture.pcap"}));
    ASSERT_EQ(file.status, 0) << file.err;
    EXPECT_EQ(control_lines(file.out), expected);
    EXPECT_EQ(control_lines(live.out), expected);
    // The live report has the stop newline before its summary.
    EXPECT_EQ(without_replies(items(live.out)), without_replies(items(file.out) + "\n"));
    EXPECT_EQ(file.out.find("(header truncated"), std::string::npos);
    EXPECT_EQ(live.out.find("(header truncated"), std::string::npos);

    // The same bytes cut into other segments, some of them swapped, show the same items.
    for (const recut_plan& p : {recut_plan{1, 7, 11, false}, recut_plan{1, 1500, 12, true}}) {
        std::string path = recut_capture(dir + "/capture.pcap", "otp25-recut.pcap", p);
        ASSERT_FALSE(path.empty());
        auto recut = run_distpeek(args_with({"-e", "-n", "-t", "-r", path}));
        EXPECT_EQ(without_replies(items(recut.out)), without_replies(items(file.out))) << "segments of " << p.min_seg << ".." << p.max_seg;
    }
}

TEST(RealNodes, Ipv6DistributionOnTheLoopback) {
    if (geteuid() != 0) GTEST_SKIP() << "capturing on lo needs root";
    if (system("command -v erl >/dev/null") != 0) GTEST_SKIP() << "erlang-base is not installed";
    std::string dir = temp_path("ipv6");
    live_run live;
    ASSERT_TRUE(live.start({"-e", "-n", "-t", "-i", "lo", "port", "9501", "or", "port", "9502"}));
    ASSERT_TRUE(live.wait_capturing(10000)) << live.err;
    std::string cmd = "'" + std::string(SOURCE_DIR) + "/tests/erlang/run_ipv6.sh' '" + dir + "' >'" + dir +
                      ".log' 2>&1";
    int rc = system(cmd.c_str());
    usleep(500 * 1000);
    live.stop(SIGINT, 10000);
    ASSERT_EQ(rc, 0) << slurp(dir + ".log") << slurp(dir + "/a6.log") << slurp(dir + "/b6.log");
    std::string expected = slurp(dir + "/expected.txt");
    ASSERT_FALSE(expected.empty());
    // Both handshake names, the addresses in brackets, and the message as node a6 sent it.
    EXPECT_NE(live.out.find("  MD5 name: ver=6 "), std::string::npos) << live.out;
    EXPECT_NE(live.out.find(" node=a6@::1\n"), std::string::npos) << live.out;
    EXPECT_NE(live.out.find(" node=b6@::1\n"), std::string::npos) << live.out;
    EXPECT_TRUE(std::regex_search(live.out, std::regex(R"(\n\[ \[::1\]:[0-9]+ \(a6@::1\) > \[::1\]:9502 \(b6@::1\) \] )")))
        << live.out;
    EXPECT_NE(control_lines(live.out).find(expected), std::string::npos) << live.out;
    EXPECT_EQ(live.out.find("(header truncated"), std::string::npos);
}

namespace {

// A term's text with the separators Erlang's ~p writes: distpeek puts a space after
// each comma and around the bar of an improper list, outside quotes.
std::string erlang_separators(const std::string& t) {
    std::string out;
    char quote = 0;
    for (size_t i = 0; i < t.size(); i++) {
        char c = t[i];
        if (quote) {
            out += c;
            if (c == '\\' && i + 1 < t.size())
                out += t[++i];
            else if (c == quote)
                quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
            out += c;
        } else if (t.compare(i, 2, ", ") == 0) {
            out += ',';
            i++;
        } else if (t.compare(i, 3, " | ") == 0) {
            out += '|';
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

TEST(RealNodes, RandomTermsPrintAsErlangPrintsThem) {
    if (geteuid() != 0) GTEST_SKIP() << "capturing on lo needs root";
    if (system("command -v erl >/dev/null && command -v tcpdump >/dev/null") != 0)
        GTEST_SKIP() << "erlang-base and tcpdump are not installed";
    std::string dir = temp_path("terms");
    std::string cmd = "'" + std::string(SOURCE_DIR) + "/tests/erlang/run_terms.sh' '" + dir + "' 7 >'" + dir +
                      ".log' 2>&1";
    ASSERT_EQ(system(cmd.c_str()), 0) << slurp(dir + ".log");
    auto r = run_distpeek({"-e", "-n", "-t", "-r", dir + "/capture.pcap"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The message line after each REG_SEND to the sink, against the sender's own text.
    std::istringstream out(items(r.out)), want(slurp(dir + "/terms.txt"));
    std::string line, expected;
    int compared = 0;
    bool next_is_term = false;
    while (std::getline(out, line)) {
        if (next_is_term && std::getline(want, expected)) {
            ASSERT_EQ(line.rfind("  ", 0), 0u) << line;
            EXPECT_EQ(erlang_separators(line.substr(2)), expected) << "term " << compared;
            compared++;
        }
        next_is_term = line.rfind("  REG_SEND ", 0) == 0 && line.size() > 9 &&
                       line.compare(line.size() - 9, 9, " to: sink") == 0;
    }
    EXPECT_EQ(compared, 400);
}

TEST(RealNodes, TlsDistributionConnectionShownOnce) {
    if (geteuid() != 0) GTEST_SKIP() << "capturing on lo needs root";
    if (system("command -v erl >/dev/null && command -v tcpdump >/dev/null && command -v openssl >/dev/null && "
               "ls /usr/lib/erlang/lib/ssl-*/ebin/ssl.app >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "erlang-base, erlang-ssl, openssl and tcpdump are not installed";
    std::string dir = temp_path("tls");
    std::string cmd = "'" + std::string(SOURCE_DIR) + "/tests/erlang/run_tls.sh' '" + dir + "' >'" + dir +
                      ".log' 2>&1";
    ASSERT_EQ(system(cmd.c_str()), 0) << slurp(dir + ".log");
    auto r = run_distpeek({"-e", "-n", "-t", "-r", dir + "/capture.pcap"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string got = items(r.out);
    // The one item: the node that connects, from a port of its own, to tlsb's port.
    size_t colon = got.find(':'), gt = got.find(" > ");
    ASSERT_TRUE(colon != std::string::npos && gt != std::string::npos && colon < gt) << got;
    std::string port = got.substr(colon + 1, gt - colon - 1);
    EXPECT_EQ(port.find_first_not_of("0123456789"), std::string::npos) << got;
    EXPECT_EQ(got, "[ 127.0.0.1:" + port + " > 127.0.0.1:9403 ]\n  TLS: encrypted distribution, not decoded\n\n");
    EXPECT_NE(r.out.find("\n0 bytes in 0 erlang messages received\n0 bytes in 0 erlang handshakes received\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("\n0 bytes skipped to regain the stream\n0 stream directions forgotten\n1 TLS connection not decoded\n"), std::string::npos);
}
