// The command line: option errors, the usage text and the exit statuses.
#include <gtest/gtest.h>

#include <pcap/pcap.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/capture.h"

namespace {

// The capture library's default device, as the usage text shows it.
std::string default_device() {
    char e[PCAP_ERRBUF_SIZE];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    const char* d = pcap_lookupdev(e);
#pragma GCC diagnostic pop
    return d ? std::string(d).substr(0, 63) : "lo";
}

std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> v;
    size_t at = 0;
    while (at < s.size()) {
        size_t nl = s.find('\n', at);
        if (nl == std::string::npos) {
            v.push_back(s.substr(at));  // no newline: shows as a mismatch
            break;
        }
        v.push_back(s.substr(at, nl + 1 - at));
        at = nl + 1;
    }
    return v;
}

// Checks the usage text line by line; the example filter line names example hosts.
void expect_usage(const std::string& text) {
    const std::string dev = default_device();
    std::vector<std::string> want = {
        "Distpeek 1.0 (Mar 18 2010)\n",
        "Usage: distpeek [ -?hpnkte ] [ -c count ] [ -i interface ] [ -r file ] [ filter ]\n",
        "  ?            print this help message\n",
        "  i interface  specify network interface (" + dev + ")\n",
        "  c count      exit after receiving this many messages\n",
        "  r file       read packets from a saved capture file instead of the interface\n",
        "  --max-streams=N  track at most N stream directions, forgetting the least\n",
        "               recently active first (65536)\n",
        "",  // the filter example
        "Specify one or more of the following options\n",
        "to toggle its state on or off (defaults shown):\n",
        "  h            show handshakes (on)\n",
        "  p            show payload (on)\n",
        "  n            show network addresses as numbers (off)\n",
        "  k            show ticks (off)\n",
        "  t            show timestamps (on)\n",
        "  e            extended decoding for current releases (off)\n",
    };
    std::vector<std::string> got = lines(text);
    ASSERT_EQ(got.size(), want.size()) << text;
    for (size_t i = 0; i < want.size(); i++) {
        if (want[i].empty())
            EXPECT_TRUE(std::regex_match(got[i], std::regex("  filter       e\\.g\\. \"host [^ \"]+ and host [^ \"]+\", "
                                                            "see tcpdump\\(1\\)\n")))
                << got[i];
        else
            EXPECT_EQ(got[i], want[i]) << "line " << i + 1;
    }
}

struct cli_case {
    std::vector<std::string> args;
    int status;
    std::string message;  // before the usage text
};

void check_cases(const std::vector<cli_case>& cases) {
    for (const auto& c : cases) {
        std::string what;
        for (const auto& a : c.args) what += a + " ";
        SCOPED_TRACE(what);
        auto r = run_distpeek(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        ASSERT_EQ(r.err.substr(0, c.message.size()), c.message);
        expect_usage(r.err.substr(c.message.size()));
    }
}

TEST(CommandLine, HelpPrintsTheUsageTextAndExitsZero) {
    check_cases({
        {{"-?"}, 0, ""},
        {{"-n", "-?"}, 0, ""},  // the defaults are shown, not the parsed state
        {{"-h", "-e", "-k", "-?"}, 0, ""},
        {{"-?", "-x"}, 0, ""},
    });
}

TEST(CommandLine, OptionErrorsPrintTheirMessageThenTheUsageText) {
    check_cases({
        {{"-c"}, 1, "must specify count for option 'c'\n"},
        {{"-n", "-t", "-c"}, 1, "must specify count for option 'c'\n"},
        {{"-i"}, 1, "must specify interface for option 'i'\n"},
        {{"-r"}, 1, "must specify file for option 'r'\n"},
        {{"-n", "-r"}, 1, "must specify file for option 'r'\n"},
        {{"-x"}, 1, "unknown option 'x'\n"},
        {{"-nZ"}, 1, "unknown option 'Z'\n"},
        {{"-k", "-1"}, 1, "unknown option '1'\n"},
    });
}

// A count that is no whole number from 0 to 2^31-1 is refused rather than read as
// some other limit.
TEST(CommandLine, InvalidCountsAreRefused) {
    std::vector<cli_case> cases;
    for (const char* count : {"abc", "-1", "-5", "99999999999999999999", "2147483648", "", "5x", " 5", "+5", "0x10"})
        cases.push_back({{"-n", "-c", count, "-r", "/nonexistent"}, 1, "invalid count '" + std::string(count) + "'\n"});
    check_cases(cases);
}

TEST(CommandLine, InvalidStreamBoundsAreRefused) {
    std::vector<cli_case> cases;
    for (const char* bound : {"0", "abc", "-1", "", "2147483648", "5x"})
        cases.push_back({{"-n", "--max-streams=" + std::string(bound), "-r", "/nonexistent"}, 1,
                         "invalid stream bound '" + std::string(bound) + "'\n"});
    cases.push_back({{"-n", "--max-streams"}, 1, "must specify count for option 'max-streams'\n"});
    cases.push_back({{"--bogus=5", "-n", "-r", "/nonexistent"}, 1, "unknown option '--bogus=5'\n"});
    check_cases(cases);
}

TEST(CommandLine, LongInterfaceNameIsCutAndUnknownInterfaceFailsAfterTheIntro) {
    std::string name(70, 'q');
    std::string cut = name.substr(0, 63);
    // The library's own text for opening that device.
    char e[PCAP_ERRBUF_SIZE] = "";
    pcap_t* p = pcap_open_live(cut.c_str(), 2048 + 100, 1, 100, e);
    ASSERT_EQ(p, nullptr);
    auto r = run_distpeek({"-n", "-i", name});
    EXPECT_EQ(r.status, 1);
    // An interface whose MTU cannot be read counts as 2048.
    EXPECT_EQ(r.out,
              "Distpeek 1.0 (Mar 18 2010)\nusing interface " + cut +
                  " (mtu=2048)\nusing filter \"tcp\"\noption -? gets help\ntype ^C to quit\n\n");
    EXPECT_EQ(r.err, "can't open " + cut + ": " + e + "\n");
}

TEST(CommandLine, LaterOptionsReplaceEarlierOnesAndFilterWordsAreJoined) {
    pcap_builder cap;
    std::string first = temp_path("never-opened.pcap");
    std::string path = cap.write("later.pcap");
    auto r = run_distpeek({"-r", first, "-c", "5", "-c", "0", "-r", path, "not", "port", "22"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, intro_file(path, "tcp and (not port 22)") + summary(0, 0, 0, 0, 0, 0, 0));
}

}  // namespace
