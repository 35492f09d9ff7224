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

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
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
// handshake message or a tick.
std::string control_lines(const std::string& out) {
    std::istringstream in(items(out));
    std::string line, lines;
    while (std::getline(in, line))
        if (line.rfind("  ", 0) == 0 && line.rfind("  MD5 ", 0) != 0 && line != "  TICK") lines += line + "\n";
    return lines;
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
    EXPECT_EQ(items(live.out), items(file.out) + "\n");
    EXPECT_EQ(file.out.find("(header truncated"), std::string::npos);
    EXPECT_EQ(live.out.find("(header truncated"), std::string::npos);

    // The same bytes cut into other segments, some of them swapped, show the same items.
    for (const recut_plan& p : {recut_plan{1, 7, 11, false}, recut_plan{1, 1500, 12, true}}) {
        std::string path = recut_capture(dir + "/capture.pcap", "otp25-recut.pcap", p);
        ASSERT_FALSE(path.empty());
        auto recut = run_distpeek(args_with({"-e", "-n", "-t", "-r", path}));
        EXPECT_EQ(items(recut.out), items(file.out)) << "segments of " << p.min_seg << ".." << p.max_seg;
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
