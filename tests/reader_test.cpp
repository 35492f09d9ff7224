// The bounded reader: reads stop at the end without moving, sub-readers see only their bytes.
#include <gtest/gtest.h>

#include "reader.h"

namespace {

const uint8_t bytes6[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};

TEST(Reader, ReadsFailAtTheEndWithoutMoving) {
    struct {
        size_t at;
        size_t want_left_after;  // the position must not move on a failed read
        bool u8, be16, be32, be64;
    } cases[] = {
        {0, 6, true, true, true, false},
        {3, 3, true, true, false, false},
        {5, 1, true, false, false, false},
        {6, 0, false, false, false, false},
        {9, 0, false, false, false, false},  // a position past the end reads nothing
    };
    for (const auto& c : cases) {
        uint8_t a;
        uint16_t b;
        uint32_t d;
        uint64_t e;
        reader r1(bytes6, 6, c.at), r2 = r1, r3 = r1, r4 = r1;
        EXPECT_EQ(r1.u8(a), c.u8) << c.at;
        EXPECT_EQ(r2.be16(b), c.be16) << c.at;
        EXPECT_EQ(r3.be32(d), c.be32) << c.at;
        EXPECT_EQ(r4.be64(e), c.be64) << c.at;
        if (!c.be32) {
            EXPECT_EQ(r3.left(), c.want_left_after) << c.at;
        }
        if (!c.be64) {
            EXPECT_EQ(r4.left(), c.want_left_after) << c.at;
        }
    }
    reader r(bytes6, 6, 1);
    uint32_t v;
    ASSERT_TRUE(r.be32(v));
    EXPECT_EQ(v, 0x02030405u);
}

TEST(Reader, SubReaderSeesOnlyItsBytesAndMovesItsParent) {
    reader r(bytes6, 6);
    ASSERT_TRUE(r.skip(1));
    reader s;
    EXPECT_FALSE(r.sub(6, s));
    EXPECT_EQ(r.left(), 5u);
    ASSERT_TRUE(r.sub(2, s));
    EXPECT_EQ(r.left(), 3u);
    uint8_t a, b, x;
    ASSERT_TRUE(s.u8(a) && s.u8(b));
    EXPECT_EQ(a, 0x02);
    EXPECT_EQ(b, 0x03);
    EXPECT_FALSE(s.u8(x));  // the parent's next byte is out of the sub-reader's reach

    reader rest = r.rest();
    EXPECT_EQ(rest.left(), 3u);
    ASSERT_TRUE(rest.u8(x));
    EXPECT_EQ(x, 0x04);
    EXPECT_EQ(r.left(), 3u);  // rest() does not move its reader
    EXPECT_EQ(reader(bytes6, 6, 8).rest().left(), 0u);
}

}  // namespace
