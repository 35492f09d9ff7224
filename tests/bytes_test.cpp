// The short-run copy and comparison: every length from empty to past the out-of-line
// limit, from exact-size sources (reads outside them are caught by the sanitizer build).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "bytes.h"

TEST(ShortRuns, CopyWritesExactlyTheBytesGiven) {
    for (size_t n = 0; n <= 70; n++) {
        std::unique_ptr<char[]> src(new char[n ? n : 1]);
        for (size_t i = 0; i < n; i++) src[i] = char('a' + i % 26);
        std::string dst(n + 16, '#');
        copy_bytes(dst.data() + 8, src.get(), n);
        EXPECT_EQ(dst, std::string(8, '#') + std::string(src.get(), n) + std::string(8, '#')) << n;
    }
}

TEST(ShortRuns, ComparisonSeesADifferenceAtEveryPlace) {
    for (size_t n = 0; n <= 40; n++) {
        std::unique_ptr<char[]> a(new char[n ? n : 1]), b(new char[n ? n : 1]);
        for (size_t i = 0; i < n; i++) a[i] = b[i] = char('0' + i % 10);
        EXPECT_TRUE(same_bytes(a.get(), b.get(), n)) << n;
        for (size_t at = 0; at < n; at++) {
            b[at] = 'x';
            EXPECT_FALSE(same_bytes(a.get(), b.get(), n)) << n << " " << at;
            b[at] = a[at];
        }
    }
}
