// Real Erlang/OTP nodes: gen_server calls and erpc calls between two nodes on the
// loopback interface, their reply lines and the latency table of the statistics, live
// (asked for with SIGUSR1 while the capture goes on) and from a tcpdump capture.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/capture.h"
#include "support/live.h"

namespace {

struct callee_row {
    std::string name;
    int calls;
    double least_ms;  // the least time a call takes: its reply cannot come sooner
};

// calls.txt: "Callee Count MinMs" per line.
std::vector<callee_row> expected_rows(const std::string& text) {
    std::vector<callee_row> rows;
    std::istringstream in(text);
    callee_row r;
    while (in >> r.name >> r.calls >> r.least_ms) rows.push_back(r);
    return rows;
}

// The rows of the latency table in the report at `from`, in order.
std::vector<std::pair<callee_row, std::vector<double>>> table_rows(const std::string& out, size_t from = 0) {
    std::vector<std::pair<callee_row, std::vector<double>>> rows;
    size_t at = out.find("\ncall latency (ms)\n", from);
    if (at == std::string::npos) return rows;
    std::istringstream in(out.substr(at + 19));
    std::string line;
    std::getline(in, line);  // the column heads
    std::regex row(R"(  (\S+) +([0-9]+) +([0-9.]+) +([0-9.]+) +([0-9.]+) +([0-9.]+))");
    std::smatch m;
    while (std::getline(in, line) && std::regex_match(line, m, row))
        rows.push_back({{m[1], std::stoi(m[2]), 0},
                        {std::stod(m[3]), std::stod(m[4]), std::stod(m[5]), std::stod(m[6])}});
    return rows;
}

void expect_table(const std::string& out, const std::vector<callee_row>& want, size_t from = 0) {
    auto got = table_rows(out, from);
    ASSERT_EQ(got.size(), want.size()) << out.substr(from);
    for (size_t i = 0; i < want.size(); i++) {
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(got[i].first.name, want[i].name);
        EXPECT_EQ(got[i].first.calls, want[i].calls);
        const auto& v = got[i].second;  // p50, p90, p99, max
        EXPECT_GE(v[0], want[i].least_ms);
        EXPECT_TRUE(v[0] <= v[1] && v[1] <= v[2] && v[2] <= v[3]) << v[0] << " " << v[1] << " " << v[2] << " " << v[3];
        EXPECT_LT(v[3], want[i].least_ms + 1000);
    }
    EXPECT_NE(out.find("  open calls 0, forgotten 0\n", from), std::string::npos);
}

// The latency of each reply line, with the operation of the item it ends.
std::vector<std::pair<std::string, double>> reply_lines(const std::string& out) {
    std::vector<std::pair<std::string, double>> lines;
    std::regex item(R"(\n  ([A-Z_]+) [^\n]*(?:\n  [^\n]*)*?\n  reply after ([0-9]+\.[0-9]{3}) ms\n\n)");
    for (std::sregex_iterator i(out.begin(), out.end(), item), end; i != end; ++i)
        lines.push_back({(*i)[1], std::stod((*i)[2])});
    return lines;
}

void expect_replies(const std::string& out, const std::vector<callee_row>& want) {
    auto lines = reply_lines(out);
    ASSERT_EQ(lines.size(), size_t(want[0].calls + want[1].calls)) << out;
    for (size_t i = 0; i < lines.size(); i++) {
        // The gen_server calls come first, answered through their aliases; then the erpc
        // calls, whose results come with the DOWN of the process each spawned.
        bool gen = i < size_t(want[0].calls);
        EXPECT_EQ(lines[i].first, gen ? "ALIAS_SEND" : "PAYLOAD_MONITOR_P_EXIT") << i;
        EXPECT_GE(lines[i].second, gen ? want[0].least_ms : want[1].least_ms) << i;
    }
}

}  // namespace

TEST(RealNodes, CallLatencyOfGenServerAndErpcCalls) {
    if (geteuid() != 0) GTEST_SKIP() << "capturing on lo needs root";
    if (system("command -v erl >/dev/null && command -v tcpdump >/dev/null") != 0)
        GTEST_SKIP() << "erlang-base and tcpdump are not installed";
    std::string dir = temp_path("calls");
    const std::vector<std::string> ports = {"port", "9610", "or", "port", "9611"};
    std::vector<std::string> args = {"-e", "-S", "-n", "-t", "-i", "lo"};
    args.insert(args.end(), ports.begin(), ports.end());
    live_run live;
    ASSERT_TRUE(live.start(args));
    ASSERT_TRUE(live.wait_capturing(10000)) << live.err;
    std::string cmd = "'" + std::string(SOURCE_DIR) + "/tests/erlang/run_calls.sh' '" + dir + "' >'" + dir +
                      ".log' 2>&1";
    int rc = system(cmd.c_str());
    usleep(500 * 1000);  // the last segments reach the live capture
    ASSERT_EQ(rc, 0) << slurp(dir + ".log") << slurp(dir + "/a.log") << slurp(dir + "/b.log");
    std::vector<callee_row> want = expected_rows(slurp(dir + "/calls.txt"));
    ASSERT_EQ(want.size(), 2u);

    // SIGUSR1: the statistics while the capture goes on; it still runs afterwards.
    kill(live.pid, SIGUSR1);
    ASSERT_TRUE(live.wait_for("  open calls ", 10000)) << live.out << live.err;
    size_t asked = live.out.find("\nstatistics\n");
    ASSERT_NE(asked, std::string::npos);
    usleep(200 * 1000);
    EXPECT_EQ(waitpid(live.pid, nullptr, WNOHANG), 0);
    live.stop(SIGINT, 10000);
    EXPECT_EQ(live.status, 0) << live.err;
    expect_table(live.out, want, asked);
    size_t summary = live.out.find(" received by filter\n");
    ASSERT_NE(summary, std::string::npos);
    EXPECT_LT(asked, summary);
    expect_table(live.out, want, summary);
    expect_replies(live.out.substr(0, asked), want);

    // The capture of tcpdump: the same calls, replies and table.
    auto file = run_distpeek({"-e", "-S", "-n", "-t", "-r", dir + "/capture.pcap"});
    ASSERT_EQ(file.status, 0) << file.err;
    expect_replies(file.out, want);
    expect_table(file.out, want, file.out.find(" received by filter\n"));
    EXPECT_NE(file.out.find("\nconnection 127.0.0.1:"), std::string::npos);
    EXPECT_NE(file.out.find(" (ca@127.0.0.1) <> 127.0.0.1:9611 (cb@127.0.0.1)\n"), std::string::npos) << file.out;
}
