/*
 * Runs the real program on a two-packet capture, a version 5 name message and then a tick, and
 * compares exit status, error text and output in full.
 */
#include <gtest/gtest.h>

#include "support/capture.h"

TEST(EndToEnd, HandshakeNameMessageAndTick) {
    tcp_dir a{{ip4(10, 0, 0, 1), 40000}, {ip4(10, 0, 0, 2), 4370}, 100};
    pcap_builder cap;
    // The length 13 counts tag, version, flags and name (1 + 2 + 4 + 6); its own two bytes make
    // the 15 shown.
    cap.add_at(3661, 5, a.segment(be16(13) + str("n") + be16(5) + be32(0x3ffff) + str("a@host")));
    cap.add_at(3662, 0, a.segment(be32(0)));
    std::string path = cap.write("smoke.pcap");
    auto r = run_distpeek({"-n", "-k", "-r", path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, intro_file(path) +
                         "01:01:01.000005 [ 10.0.0.1:40000 > 10.0.0.2:4370 ] 15\n"
                         "  MD5 name: ver=5 flags=0x0003ffff node=a@host\n\n"
                         "01:01:02.000000 [ 10.0.0.1:40000 (a@host) > 10.0.0.2:4370 ] 4\n"
                         "  TICK\n\n" +
                         summary(2, 0, 0, 15, 1, 4, 1));
}
