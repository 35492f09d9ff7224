// The term printer and scanner with extended decoding: forms whose text is easy to get
// subtly wrong (floats), the measures of the new tags, and bounds on nesting.
#include <gtest/gtest.h>
#include <zlib.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "decode.h"
#include "show.h"
#include "support/capture.h"
#include "support/tables.h"
#include "term_text.h"

namespace {

class ExtendedPrinter : public TablesFixture {
protected:
    void SetUp() override {
        TablesFixture::SetUp();
        conf->show_extended = 1;
    }
    // Prints from an exact-size copy, so reads past the end are caught.
    std::string print(const bytes& in, int* rc = nullptr, int* pos = nullptr) {
        std::unique_ptr<char[]> heap(new char[in.size() + 1]);
        memcpy(heap.get(), in.data(), in.size());
        int ix = 0;
        int r = show_term(heap.get(), int(in.size()), &ix);
        if (rc) *rc = r;
        if (pos) *pos = ix;
        return take_output();
    }
};

bytes new_float(uint64_t bits) { return bytes{70} + be64(bits); }

}  // namespace

// The texts are what io:format("~p") of Erlang/OTP 25 prints for these doubles.
TEST_F(ExtendedPrinter, FloatsPrintAsErlangDoes) {
    const struct {
        uint64_t bits;
        const char* text;
    } cases[] = {
        {0x3FF8000000000000, "1.5"},
        {0x3FB999999999999A, "0.1"},
        {0x3DDB7CDFD9D7BDBB, "1.0e-10"},
        {0x4415AF1D78B58C40, "1.0e20"},
        {0x4059000000000000, "100.0"},
        {0x408F400000000000, "1.0e3"},
        {0x3F847AE147AE147B, "0.01"},
        {0x3F50624DD2F1A9FC, "0.001"},
        {0x3F1A36E2EB1C432D, "0.0001"},
        {0x3EE4F8B588E368F1, "1.0e-5"},
        {0x405EDD2F1A9FBE77, "123.456"},
        {0x40F869F000000000, "99999.0"},
        {0x419D6F3454000000, "123456789.0"},
        {0x4484E9CA52EB182A, "1.2345e22"},
        {0x0000000000000001, "5.0e-324"},
        {0x7FEFFFFFFFFFFFFF, "1.7976931348623157e308"},
        {0x0010000000000000, "2.2250738585072014e-308"},
        {0x8000000000000000, "-0.0"},
        {0x0000000000000000, "0.0"},
        {0x400921FB54442D18, "3.141592653589793"},
        {0x3FD5555555555555, "0.3333333333333333"},
        {0x3FD3333333333334, "0.30000000000000004"},
        {0x3E8421F5F40D8376, "1.5e-7"},
        {0x40C81CD6C8B43958, "12345.678"},
        {0x4092C00000000000, "1.2e3"},
        {0x405E000000000000, "120.0"},
        {0x3FA70A3D70A3D70A, "0.045"},
        {0x4340000000000000, "9.007199254740992e15"},
        {0x4132D68700000000, "1234567.0"},
        {0x43118B54F22AEB00, "1234567890123456.0"},
        {0x4330000000000001, "4503599627370497.0"},
        {0x437B69B4BA630F35, "1.2345678901234568e17"},
        {0x3F202E4B6CE5DC68, "1.2345e-4"},
        {0x3F5439DE481F5382, "0.0012345"},
        {0x42D6BCC41E900000, "1.0e14"},
        {0x423CBE991A148000, "123456789012.5"},
        {0xC004000000000000, "-2.5"},
    };
    for (const auto& c : cases) EXPECT_EQ(print(new_float(c.bits)), c.text) << std::hex << c.bits;
}

// The digits found from a multiple of ten must be the standard shortest conversion's, for
// decimals of every length and for doubles that are no short decimal.
TEST(ShortestDigits, AreTheStandardConversions) {
    // "DIGITS e EXP", read from the standard conversion's [-]D[.DDD]e(+|-)XX.
    auto standard = [](double d) {
        char t[40];
        const char* end = std::to_chars(t, t + sizeof t, d, std::chars_format::scientific).ptr;
        std::string digits;
        const char* p = t + (d < 0);
        for (; *p != 'e'; p++)
            if (*p != '.') digits += *p;
        int exp = 0;
        std::from_chars(p + 1 + (p[1] == '+'), end, exp);
        return digits + " e" + std::to_string(exp);
    };
    auto ours = [](double d) {
        const shortest_t s = shortest_digits(d);
        return std::string(s.digits, s.len) + " e" + std::to_string(s.exp10);
    };
    std::mt19937_64 rng(8);
    std::vector<double> values = {1.5, 0.1, 1e-10, 100.0, 0.3, 0.30000000000000004, 1125899906842623.0,
                                  1125899906842624.0, 1125899906842625.0, 9007199254740991.0, 4503599627370497.0,
                                  112589990684262.4, 1e22, 1e23, 5e-324, 2.2250738585072014e-308};
    for (int i = 0; i < 60000; i++) {
        // A decimal of 1 to 17 digits with its point anywhere, as text reads it.
        const int n = 1 + int(rng() % 17);
        std::string text = std::to_string(rng() % 100000000000000000ull).substr(0, size_t(n));
        text += "e" + std::to_string(int(rng() % 40) - 20);
        values.push_back(std::strtod(text.c_str(), nullptr));
        uint64_t bits = rng();
        double d;
        memcpy(&d, &bits, sizeof d);
        values.push_back(d);
        values.push_back(std::nextafter(values[values.size() - 2], 0.0));
    }
    for (double d : values) {
        if (!std::isfinite(d) || d == 0) continue;
        ASSERT_EQ(ours(d), standard(d)) << std::hexfloat << d;
    }
}

// Pids with the same numbers on nodes whose names differ in one byte, of every length
// that the remembered text of recent pids compares differently: each shows its own node.
TEST_F(ExtendedPrinter, PidsOfNodesThatDifferInOneByteShowTheirOwnNode) {
    for (size_t len : {1, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 40, 64, 65}) {
        for (size_t at : {size_t(0), len / 2, len - 1}) {
            std::string a(len, 'n'), b = a;
            b[at] = 'm';
            const bytes term = list(3) + new_pid(atom(a), 7, 1, 2) + new_pid(atom(b), 7, 1, 2) +
                               new_pid(atom(a), 7, 1, 2) + bytes{106};
            EXPECT_EQ(print(term), "[#Pid<" + a + ".7.1.2>, #Pid<" + b + ".7.1.2>, #Pid<" + a + ".7.1.2>]")
                << len << " " << at;
        }
    }
}

TEST_F(ExtendedPrinter, NewTagsAreMeasuredOnlyWithExtendedDecoding) {
    const bytes node = bytes{119, 3} + str("a@h");  // 5 bytes
    const struct {
        const char* what;
        bytes term;
        int measure;
    } cases[] = {
        {"new float", new_float(0), 9},
        {"new pid", bytes{88} + node + be32(1) + be32(2) + be32(3), 18},
        {"new port", bytes{89} + node + be32(1) + be32(2), 14},
        {"v4 port", bytes{120} + node + be64(1) + be32(2), 18},
        {"newer reference of 3 words", bytes{90} + be16(3) + node + be32(1) + be32(1) + be32(2) + be32(3), 24},
        {"small atom", bytes{115, 2} + str("ok"), 4},
        {"utf-8 atom", bytes{118} + be16(2) + str("ok"), 5},
        {"atom cache reference", bytes{82, 3}, 2},
        {"map: its header", bytes{116} + be32(1) + bytes{97, 1, 97, 2}, 5},
        {"bit binary", bytes{77} + be32(2) + bytes{3, 1, 0xe0}, 8},
        {"export", bytes{113} + node + node + bytes{97, 2}, 13},
        {"new fun: its size counts itself", bytes{112} + be32(40) + bytes(36, 0), 41},
    };
    for (const auto& c : cases) {
        std::string buf(c.term.begin(), c.term.end());
        conf->show_extended = 1;
        EXPECT_EQ(get_skip_len(buf.data(), int(buf.size())), c.measure) << c.what;
        conf->show_extended = 0;
        EXPECT_EQ(get_skip_len(buf.data(), int(buf.size())), 0) << c.what;
    }
}

TEST_F(ExtendedPrinter, DeepMapsEndAtTheDepthBound) {
    // 200,000 maps, each the value of the next: printed up to the bound, then "...".
    const size_t n = 200000;
    bytes in;
    in.reserve(n * 7 + 2);
    for (size_t i = 0; i < n; i++) {
        const bytes open = bytes{116} + be32(1) + bytes{97, 1};
        in.insert(in.end(), open.begin(), open.end());
    }
    in.push_back(106);
    int rc, pos;
    std::string out = print(in, &rc, &pos);
    EXPECT_EQ(rc, -1);
    // The outermost map is level 1: the key of map 1000 would be level 1001.
    std::string expected;
    for (int i = 1; i < max_term_depth; i++) expected += "#{1 => ";
    expected += "#{...";
    for (int i = 0; i < max_term_depth; i++) expected += "}";
    EXPECT_TRUE(out == expected) << out.size() << " bytes printed";
}

TEST_F(ExtendedPrinter, CompressedTermsInsideCompressedTermsAreOnlyNamed) {
    auto compress = [](const bytes& term) {
        uLongf n = compressBound(uLong(term.size()));
        bytes z(n);
        compress2(z.data(), &n, term.data(), uLong(term.size()), 9);
        z.resize(n);
        return bytes{131, 80} + be32(uint32_t(term.size())) + z;
    };
    bytes inner = compress(bytes{104, 2, 97, 1, 97, 2});
    EXPECT_EQ(print(compress(inner)), "#Compressed<6>");
    EXPECT_EQ(print(inner), "{1, 2}");
}
