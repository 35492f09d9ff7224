// The command line: option errors, the usage text and the exit statuses.
#include <gtest/gtest.h>

#include <pcap/pcap.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/capture.h"
#include "support/expect.h"

namespace {

// The capture library's default device, as the usage text shows it.
std::string default_device() {
    char e[PCAP_ERRBUF_SIZE];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    const char* d = pcap_lookupdev(e);
#pragma GCC diagnostic pop
    // The name is cut to 63 characters, the same limit that the test of a long interface name
    // expects from the program. Without a device the usage text is expected to show lo.
    return d ? std::string(d).substr(0, 63) : "lo";
}

// Keeps the newline in each element, so a missing one at the end of the text shows as a
// difference: "a\nb" gives "a\n" and "b", and the second does not equal "b\n".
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
        "Usage: distpeek [ -?hpnktejS ] [ -c count ] [ -i interface ] [ -r file ] [ filter ]\n",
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
        "  j            JSON Lines: one object per item, turns on e (off)\n",
        "  S            statistics at the end and on SIGUSR1 (off)\n",
    };
    std::vector<std::string> got = lines(text);
    // The loop indexes got by the positions of want, so the sizes have to agree first. A failed
    // assertion here leaves this helper only; the calling test goes on.
    ASSERT_EQ(got.size(), want.size()) << text;
    for (size_t i = 0; i < want.size(); i++) {
        // An empty entry stands for the filter example, whose two host names are not fixed; a
        // pattern checks the text around them and that neither name holds a space or a quote.
        if (want[i].empty())
            EXPECT_TRUE(std::regex_match(got[i], std::regex("  filter       e\\.g\\. \"host [^ \"]+ and host [^ \"]+\", "
                                                            "see tcpdump\\(1\\)\n")))
                << got[i];
        else
            EXPECT_EQ(got[i], want[i]) << "line " << i + 1;
    }
}

// One run of the program: its arguments, the exit status, and the text that has to come first on
// standard error.
struct cli_case {
    std::vector<std::string> args;
    int status;
    std::string message;  // before the usage text
};

// Standard output has to stay empty in each case, and standard error has to be the message
// followed directly by the full usage text and nothing else.
void check_cases(const std::vector<cli_case>& cases) {
    for (const auto& c : cases) {
        std::string what;
        for (const auto& a : c.args) what += a + " ";
        SCOPED_TRACE(what);
        auto r = run_distpeek(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        // The assertion also guards the next line: substr throws when it is given a start past the
        // end, which would happen with an error text shorter than the message.
        ASSERT_EQ(r.err.substr(0, c.message.size()), c.message);
        expect_usage(r.err.substr(c.message.size()));
    }
}

// Parsing stops at the first -?, so the unknown -x after it is never reported and the status stays
// 0. The help text goes to standard error here, unlike that of --help.
TEST(CommandLine, HelpPrintsTheUsageTextAndExitsZero) {
    check_cases({
        {{"-?"}, 0, ""},
        {{"-n", "-?"}, 0, ""},  // the defaults are shown, not the parsed state
        {{"-h", "-e", "-k", "-?"}, 0, ""},
        {{"-?", "-x"}, 0, ""},
    });
}

// Letters can share one dash, and the message names just the one that failed: -nZ complains about
// Z. Long options are reported whole, and they are still recognised after filter words, as the row
// with port 22 shows.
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
        {{"--foo"}, 1, "unknown option '--foo'\n"},
        {{"-n", "--help=1"}, 1, "unknown option '--help=1'\n"},
        {{"port", "22", "--versions"}, 1, "unknown option '--versions'\n"},
    });
}

// A count that is no whole number from 0 to 2^31-1 is refused rather than read as
// some other limit.
TEST(CommandLine, InvalidCountsAreRefused) {
    std::vector<cli_case> cases;
    // 2147483648 is one past the largest count. A leading blank, a plus sign or trailing text,
    // which strtol would let through, has to be refused as well. The file does not exist, so the
    // expected message also shows that the count is checked before any file is opened.
    for (const char* count : {"abc", "-1", "-5", "99999999999999999999", "2147483648", "", "5x", " 5", "+5", "0x10"})
        cases.push_back({{"-n", "-c", count, "-r", "/nonexistent"}, 1, "invalid count '" + std::string(count) + "'\n"});
    check_cases(cases);
}

TEST(CommandLine, LongHelpAndVersionPrintOnStandardOutputAndExitZero) {
    // --he is accepted as a shortened --help. The -x after it is not reached, since the first help
    // option ends the run.
    for (const char* arg : {"--help", "--he"}) {
        SCOPED_TRACE(arg);
        auto r = run_distpeek({"-n", arg, "-x"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        expect_usage(r.out);
    }
    // The first of the two options wins, so only the version line is printed and no usage text
    // follows.
    auto r = run_distpeek({"--version", "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The dots of the version are escaped so that each matches only a dot. The day is allowed a
    // leading blank, because a single-digit day is padded to two characters.
    EXPECT_TRUE(std::regex_match(
        r.out, std::regex("distpeek " + std::regex_replace(DISTPEEK_VERSION, std::regex("\\."), "\\.") +
                          " \\((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 1-3][0-9] 20[0-9]{2}\\)\n")))
        << r.out;
}

TEST(CommandLine, InvalidStreamBoundsAreRefused) {
    std::vector<cli_case> cases;
    // Zero is refused here although -c accepts it: the bound has to be at least 1. The upper limit
    // is the same, 2147483647.
    for (const char* bound : {"0", "abc", "-1", "", "2147483648", "5x"})
        cases.push_back({{"-n", "--max-streams=" + std::string(bound), "-r", "/nonexistent"}, 1,
                         "invalid stream bound '" + std::string(bound) + "'\n"});
    // Without an equals sign the option has no value, and the message differs from the one for an
    // empty value after the sign, which is an invalid bound.
    cases.push_back({{"-n", "--max-streams"}, 1, "must specify count for option 'max-streams'\n"});
    cases.push_back({{"--bogus=5", "-n", "-r", "/nonexistent"}, 1, "unknown option '--bogus=5'\n"});
    check_cases(cases);
}

TEST(CommandLine, LongInterfaceNameIsCutAndUnknownInterfaceFailsAfterTheIntro) {
    // Seventy characters, longer than the 63 that the program keeps, so the cut name has to appear
    // both in the intro and in the error message.
    std::string name(70, 'q');
    std::string cut = name.substr(0, 63);
    // The library's own text for opening that device.
    char e[PCAP_ERRBUF_SIZE] = "";
    // The same open call is made here to learn the error text, which depends on the library and
    // the rights of the user. It has to fail: if the device opened there would be no message to
    // compare.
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
    // The first file is never written, so opening it would make the run fail; success shows that
    // only the last -r counts. The words after the options are joined by blanks and put in
    // parentheses behind "tcp and", so that an "or" among them cannot let other traffic in.
    auto r = run_distpeek({"-r", first, "-c", "5", "-c", "0", "-r", path, "not", "port", "22"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, intro_file(path, "tcp and (not port 22)") + summary(0, 0, 0, 0, 0, 0, 0));
}

// ---- the hint towards -e ------------------------------------------------------------

bytes fragment(uint8_t tag, uint64_t frag_id) {
    // Version byte, fragment tag, an eight-byte sequence id and an eight-byte fragment id, then a
    // short payload: 2 + 8 + 8 + 5 = 23 bytes behind a four-byte length.
    bytes body = bytes{131, tag} + be64(0x1234) + be64(frag_id) + bytes{0, 104, 1, 97, 2};
    return be32(uint32_t(body.size())) + body;
}

// hinted says whether the run without -e has to print the hint; classic is what its report must
// show in either case, so the hint may not change the items.
struct hint_case {
    std::string name;
    std::vector<bytes> payloads;  // a -> b, one segment each
    std::string classic;          // the items distpeek shows without -e
    bool hinted;
};

TEST(CommandLine, TrafficOfCurrentReleasesHintsAtExtendedDecodingOnceOnStandardError) {
    const bytes op22 = dist_msg(bytes{104, 1, 97, 22});
    const std::string op22_item = "[ 10.0.0.1:40000 > 10.0.0.2:4370 ] 6\n  UNKNOWN (tag=22)\n";
    // The packet length says 40, but the tag, flags, creation, name length and a three-byte name
    // make 1 + 8 + 4 + 2 + 3 = 18, so this must not be taken for a version 6 name.
    const bytes v6_bad_length = be16(40) + str("N") + be64(1) + be32(2) + be16(3) + str("a@h");
    const std::vector<hint_case> cases = {
        {"version 6 name", {hs_v6_name(1, 2, "a@host")}, "", true},
        {"version 6 challenge", {hs_v6_challenge(1, 2, 3, "b@host")}, "", true},
        {"fragment start", {fragment(69, 2)}, "", true},
        {"fragment continuation", {fragment(70, 1)}, "", true},
        {"operation code 22", {op22}, op22_item, true},
        {"all of them: said once",
         {hs_v6_name(1, 2, "a@host"), fragment(69, 2), op22, op22},
         op22_item + op22_item,
         true},
        // Bytes that only look alike at first.
        {"N whose name length does not add up", {v6_bad_length}, "", false},
        {"fragment id 0", {fragment(69, 0)}, "", false},
        {"fragment id past 32 bits", {fragment(70, 1ULL << 32)}, "", false},
        {"version 5 name and operation code 21",
         {hs_name(1, "a@host"), dist_msg(bytes{104, 1, 97, 21})},
         "[ 10.0.0.1:40000 > 10.0.0.2:4370 ] 15\n  MD5 name: ver=5 flags=0x00000001 node=a@host\n\n"
         "[ 10.0.0.1:40000 (a@host) > 10.0.0.2:4370 ] 6\n  MONITOR_EXIT  (header truncated at pos 4)\ndump\n" +
             hexdump({68, 0, 104, 1, 97, 21}) + "\n\n",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tcp_dir ab{{ip4(10, 0, 0, 1), 40000}, {ip4(10, 0, 0, 2), 4370}, 1000};
        pcap_builder cap;
        for (const auto& p : c.payloads) cap.add(ab.segment(p));
        std::string path = cap.write("hint.pcap");
        // -t switches the time stamps off, since they are on by default, which keeps the expected
        // items free of times.
        auto classic = run_distpeek({"-n", "-t", "-r", path});
        EXPECT_EQ(classic.status, 0);
        // The whole of standard error is compared, so a hint printed twice would fail, also in the
        // row where four payloads in a row call for it.
        EXPECT_EQ(classic.err, c.hinted ? extended_hint : "");
        // The report is the classic one: the intro, the items, the summary.
        ASSERT_EQ(classic.out.substr(0, intro_file(path).size()), intro_file(path));
        std::string items = classic.out.substr(intro_file(path).size());
        // Each payload is one packet, so the summary starts with their number and the word packet;
        // what stands before that is the items.
        EXPECT_EQ(items.substr(0, items.find(std::to_string(c.payloads.size()) + " packet")), c.classic);
        // With extended decoding already on there is nothing to hint at, so standard error stays
        // empty for the same capture.
        auto extended = run_distpeek({"-e", "-n", "-t", "-r", path});
        EXPECT_EQ(extended.status, 0);
        EXPECT_EQ(extended.err, "");
    }
}

}  // namespace
