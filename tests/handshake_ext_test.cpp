// The version 6 handshake of current releases, shown with extended decoding.
#include <gtest/gtest.h>

#include "support/capture.h"
#include "support/expect.h"

namespace {

const endpoint A{ip4(10, 0, 0, 1), 40000};
const endpoint B{ip4(10, 0, 0, 2), 4370};

bytes framed(const bytes& m) { return be16(uint32_t(m.size())) + m; }

bytes named_status(const std::string& node, uint32_t creation) {
    return framed(str("snamed:") + be16(uint32_t(node.size())) + str(node) + be32(creation));
}
bytes complement(uint32_t high, uint32_t creation) { return framed(str("c") + be32(high) + be32(creation)); }

struct session {
    tcp_dir ab{A, B, 1000};
    tcp_dir ba{B, A, 5000};
    pcap_builder cap;
    std::string run(std::vector<std::string> args, const std::string& err = "") {
        std::string path = cap.write("hs6.pcap");
        args.insert(args.end(), {"-n", "-t", "-r", path});
        auto r = run_distpeek(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, err);
        return r.out.substr(std::min(r.out.size(), intro_file(path).size()));
    }
};

}  // namespace

TEST(HandshakeV6, WholeHandshakeNamesBothNodes) {
    session s;
    s.cap.add(s.ab.segment(hs_v6_name(0x000000170f9ffd4ULL, 0x6389a1b2, "a@host")));
    s.cap.add(s.ba.segment(framed(str("sok"))));
    s.cap.add(s.ba.segment(hs_v6_challenge(0x00000007df7fbd4ULL, 0xdeadbeef, 0x11223344, "b@host")));
    s.cap.add(s.ab.segment(complement(0x7, 0x6389a1b2)));
    s.cap.add(s.ab.segment(framed(str("r") + be32(0x01020304) + bytes(16, 0xab))));
    s.cap.add(s.ba.segment(framed(str("a") + bytes(16, 0xcd))));
    s.cap.add(s.ab.segment(be32(0)));
    EXPECT_EQ(s.run({"-e", "-k"}),
              "[ 10.0.0.1:40000 > 10.0.0.2:4370 ] 23\n"
              "  MD5 name: ver=6 flags=0x0000000170f9ffd4 creation=0x6389a1b2 node=a@host\n\n"
              "[ 10.0.0.2:4370 > 10.0.0.1:40000 (a@host) ] 5\n"
              "  MD5 status: ok\n\n"
              "[ 10.0.0.2:4370 > 10.0.0.1:40000 (a@host) ] 27\n"
              "  MD5 challenge: ver=6 flags=0x000000007df7fbd4 challenge=0xdeadbeef creation=0x11223344 node=b@host\n\n"
              "[ 10.0.0.1:40000 (a@host) > 10.0.0.2:4370 (b@host) ] 11\n"
              "  MD5 complement: flags_high=0x00000007 creation=0x6389a1b2\n\n"
              "[ 10.0.0.1:40000 (a@host) > 10.0.0.2:4370 (b@host) ] 23\n"
              "  MD5 reply: challenge=0x01020304 digest=abababababababababababababababab\n\n"
              "[ 10.0.0.2:4370 (b@host) > 10.0.0.1:40000 (a@host) ] 19\n"
              "  MD5 ack: digest=cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd\n\n"
              "[ 10.0.0.1:40000 (a@host) > 10.0.0.2:4370 (b@host) ] 4\n"
              "  TICK\n\n" +
                  summary(7, 0, 0, 23 + 5 + 27 + 11 + 23 + 19, 6, 4, 1) + stream_summary());
}

TEST(HandshakeV6, NamedStatusNamesTheInitiator) {
    session s;
    s.cap.add(s.ab.segment(hs_v6_name(0x200000000ULL, 0, "host")));
    s.cap.add(s.ba.segment(named_status("dyn@host", 0x55)));
    s.cap.add(s.ab.segment(be32(0)));
    EXPECT_EQ(s.run({"-e", "-k"}),
              "[ 10.0.0.1:40000 > 10.0.0.2:4370 ] 21\n"
              "  MD5 name: ver=6 flags=0x0000000200000000 creation=0x00000000 node=host\n\n"
              "[ 10.0.0.2:4370 > 10.0.0.1:40000 (host) ] 23\n"
              "  MD5 status: named: node=dyn@host creation=0x00000055\n\n"
              "[ 10.0.0.1:40000 (dyn@host) > 10.0.0.2:4370 ] 4\n"
              "  TICK\n\n" +
                  summary(3, 0, 0, 44, 2, 4, 1) + stream_summary());
}

TEST(HandshakeV6, NamesAreLearntWithHandshakesHidden) {
    session s;
    s.cap.add(s.ab.segment(hs_v6_name(1, 2, "host")));
    s.cap.add(s.ba.segment(hs_v6_challenge(1, 2, 3, "b@host")));
    s.cap.add(s.ba.segment(named_status("dyn@host", 0x55)));
    s.cap.add(s.ab.segment(be32(0)));
    EXPECT_EQ(s.run({"-e", "-h", "-k"}),
              "[ 10.0.0.1:40000 (dyn@host) > 10.0.0.2:4370 (b@host) ] 4\n  TICK\n\n" +
                  summary(4, 0, 0, 21 + 27 + 23, 3, 4, 1) + stream_summary());
}

TEST(HandshakeV6, WithoutExtendedDecodingTheyAreNotHandshakes) {
    session s;
    s.cap.add(s.ab.segment(hs_v6_name(1, 2, "a@host")));
    s.cap.add(s.ba.segment(named_status("dyn@host", 0x55)));
    s.cap.add(s.ab.segment(complement(0x7, 1)));
    EXPECT_EQ(s.run({}, extended_hint),
              summary(3, 0, 0, 0, 0, 0, 0));
}

TEST(HandshakeV6, MessagesWhoseLayoutDoesNotAddUpShowOnlyTheirHeaderLine) {
    // A name length that fits neither layout, and a named: status whose name runs past
    // its length. (A message whose bytes end inside its fixed fields is never complete,
    // so never shown: the summary counts it as dropped.)
    session s;
    s.cap.add(s.ab.segment(framed(str("N") + be64(1) + be32(2) + be16(99) + str("a@host"))));
    s.cap.add(s.ab.segment(be16(40) + str("N") + be64(1) + be32(2)));
    s.cap.add(s.ba.segment(framed(str("snamed:") + be16(30) + str("x@y") + be32(1))));
    EXPECT_EQ(s.run({"-e"}),
              "[ 10.0.0.1:40000 > 10.0.0.2:4370 ] 23\n\n"
              "[ 10.0.0.2:4370 > 10.0.0.1:40000 ] 18\n  MD5 status: named:\n\n" +
                  summary(3, 0, 0, 23 + 18, 2, 0, 0) + stream_summary(0, 1, 0));
}

TEST(HandshakeV6, NameCutBySegmentsIsShownWholeOnce) {
    // The name's last bytes come with the next segment, and the reply after it.
    session s;
    bytes m = hs_v6_name(1, 2, "alpha@host");
    bytes reply = framed(str("r") + be32(0x01020304) + bytes(16, 0xab));
    s.cap.add(s.ab.segment(bytes(m.begin(), m.end() - 5)));
    s.cap.add(s.ab.segment(bytes(m.end() - 5, m.end()) + reply));
    s.cap.add(s.ab.segment(be32(0)));
    EXPECT_EQ(s.run({"-e", "-k"}),
              "[ 10.0.0.1:40000 > 10.0.0.2:4370 ] 27\n"
              "  MD5 name: ver=6 flags=0x0000000000000001 creation=0x00000002 node=alpha@host\n\n"
              "[ 10.0.0.1:40000 (alpha@host) > 10.0.0.2:4370 ] 23\n"
              "  MD5 reply: challenge=0x01020304 digest=abababababababababababababababab\n\n"
              "[ 10.0.0.1:40000 (alpha@host) > 10.0.0.2:4370 ] 4\n  TICK\n\n" +
                  summary(3, 0, 0, 27 + 23, 2, 4, 1) + stream_summary());
}
