// The JSON writer: the string escaper over hostile bytes, the separators and nesting,
// and the times, every line checked by an outside JSON parser as well; and the fields
// every JSON item has.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "json.h"
#include "json_items.h"
#include "support/json_lines.h"
#include "support/report.h"

namespace {

// Compares what the JSON writer puts out with literal expected bytes. The writing calls hand back
// no text: a caught_report, set up before the first of them, gathers it, and take() returns it.
// The escape tests first call the escaper alone, then feed it random bytes through whole lines.
// Nesting and separator state stays in the writer between calls, so the table tests of the writer
// call json_reset before each case. The random and the nesting tests also pass their lines through
// parse_json_lines, so a line that is not JSON fails even where the literal comparison is loose.
std::string escaped(const std::string& in, bool latin1) {
    caught_report report;
    auto* p = reinterpret_cast<const uint8_t*>(in.data());
    if (latin1)
        json_escape_latin1(p, in.size());
    else
        json_escape(p, in.size());
    return report.take();
}

// Both texts are std::string so that they can hold a zero byte. A row with one must give its
// length, as in std::string("\x00\"\n", 3), because a bare literal would end at the zero.
struct escape_case {
    const char* what;
    std::string in;
    std::string out;
};

TEST(JsonEscape, AnyBytesBecomeValidUtf8) {
    // A sequence that is not valid UTF-8 is read byte by byte as Latin-1. The overlong c0 80
    // becomes U+00C0 and U+0080, that is c3 80 c2 80. In the sequence cut by ASCII, e2 and 82 are
    // converted this way and the quote after them is still escaped, so a broken sequence cannot
    // swallow the end of a string.
    const escape_case cases[] = {
        {"plain ASCII", "n1@host_0.x y~", "n1@host_0.x y~"},
        {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
        {"short escapes", "\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
        {"other controls", std::string("\x00\x01\x1b\x1f", 4), "\\u0000\\u0001\\u001b\\u001f"},
        {"DEL is plain", "\x7f", "\x7f"},
        {"UTF-8 of two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"highest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        {"a Latin-1 byte alone", "caf\xe9!", "caf\xc3\xa9!"},
        {"overlong form", "\xc0\x80", "\xc3\x80\xc2\x80"},
        {"overlong three bytes", "\xe0\x80\xaf", "\xc3\xa0\xc2\x80\xc2\xaf"},
        {"surrogate", "\xed\xa0\x80", "\xc3\xad\xc2\xa0\xc2\x80"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\xc3\xb4\xc2\x90\xc2\x80\xc2\x80"},
        {"sequence cut by the end", "x\xe2\x82", "x\xc3\xa2\xc2\x82"},
        {"sequence cut by ASCII", "\xe2\x82\"", "\xc3\xa2\xc2\x82\\\""},
        {"continuation byte alone", "\x80\xbf", "\xc2\x80\xc2\xbf"},
        {"bytes no UTF-8 has", "\xf5\xff\xfe", "\xc3\xb5\xc3\xbf\xc3\xbe"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(escaped(c.in, false), c.out);
    }
}

TEST(JsonEscape, Latin1TextIsConvertedByteByByte) {
    // Here valid UTF-8 gets no special treatment: c3 a9 is the two characters U+00C3 and U+00A9,
    // so it comes out as c3 83 c2 a9, where json_escape would leave it alone.
    const escape_case cases[] = {
        {"ASCII", "ok", "ok"},
        {"a Latin-1 letter", "\xe9t\xe9", "\xc3\xa9t\xc3\xa9"},
        {"bytes that would be UTF-8", "\xc3\xa9", "\xc3\x83\xc2\xa9"},
        {"the high ends", "\x80\xff", "\xc2\x80\xc3\xbf"},
        {"controls and quotes", std::string("\x00\"\n", 3), "\\u0000\\\"\\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(escaped(c.in, true), c.out);
    }
}

// Random bytes in both readings: every line parses, and a Latin-1 text comes back
// as the characters of its bytes.
TEST(JsonEscape, RandomBytesParseAndLatin1RoundTrips) {
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 rng(11);
    std::string expected;
    caught_report report;
    for (int i = 0; i < 300; i++) {
        std::string s(rng() % 40, '\0');
        // About a quarter of the bytes are drawn from the controls below 0x20, which would be rare
        // in an even draw; the rest take any value. Lengths run from 0 to 39, so empty strings
        // occur too.
        for (auto& ch : s) ch = char(rng() % 4 == 0 ? rng() % 32 : rng() % 256);
        json_begin();
        json_field("any", s);
        json_key("latin1");
        json_str_latin1(s);
        json_end();
        // The expected text follows the parser's canonical form, with a space after each colon and
        // comma, not the writer's compact one. The value of "any" is left empty to match the
        // blanking below.
        expected += "{\"any\": \"\", \"latin1\": \"";
        for (unsigned char ch : s) {
            static constexpr char hex[] = "0123456789abcdef";
            switch (ch) {
            case '"': expected += "\\\""; break;
            case '\\': expected += "\\\\"; break;
            case '\n': expected += "\\n"; break;
            case '\r': expected += "\\r"; break;
            case '\t': expected += "\\t"; break;
            case '\b': expected += "\\b"; break;
            case '\f': expected += "\\f"; break;
            default:
                if (ch >= 0x20 && ch < 0x7f)
                    expected += char(ch);
                else
                    expected += std::string("\\u00") + hex[ch >> 4] + hex[ch & 15];
            }
        }
        expected += "\"}\n";
    }
    const auto r = parse_json_lines(report.take());
    ASSERT_TRUE(r.ok) << r.error;
    // The "any" reading is checked for validity only: blank it in the canonical form.
    std::string got;
    // The step to the next line relies on a newline after each line, the last one included.
    for (size_t at = 0; at < r.canonical.size();) {
        size_t end = r.canonical.find('\n', at);
        std::string line = r.canonical.substr(at, end - at);
        // The 8 is the length of the searched text, so a is the first character of the value and b
        // its closing quote. The value cannot contain the second pattern itself, because a quote
        // inside it carries a backslash.
        size_t a = line.find("\"any\": \"") + 8, b = line.find("\", \"latin1\"");
        got += line.substr(0, a) + line.substr(b) + "\n";
        at = end + 1;
    }
    EXPECT_EQ(got, expected);
}

struct shape_case {
    const char* what;
    // The calls are wrapped in a function so that they run inside the loop, once the report is in
    // place and the writer reset, and not while the table is built.
    std::function<void()> write;
    std::string out;
};

TEST(JsonWriter, SeparatorsNestingAndValues) {
    const shape_case cases[] = {
        {"empty object", [] { json_begin(); json_end(); }, "{}\n"},
        {"fields of every kind",
         [] {
             json_begin();
             json_field("a", 1);
             // A string literal converts to bool more readily than to std::string_view, so the
             // expected "x" also shows that it does not end up as true.
             json_field("b", "x");
             json_field("c", true);
             json_key("d");
             json_null();
             json_field("e", std::string_view("y\"z"));
             // The two integer extremes must come out digit for digit; a detour through double
             // would round them.
             json_field("u", UINT64_MAX);
             json_field("i", INT64_MIN);
             json_key("raw");
             json_raw("[1,2]");
             json_end();
         },
         "{\"a\":1,\"b\":\"x\",\"c\":true,\"d\":null,\"e\":\"y\\\"z\",\"u\":18446744073709551615,"
         "\"i\":-9223372036854775808,\"raw\":[1,2]}\n"},
        {"nested objects and arrays",
         [] {
             json_begin();
             json_key("src");
             json_begin();
             json_field("addr", "10.0.0.1");
             json_field("port", 4370);
             json_end();
             json_key("list");
             json_begin_array();
             json_num(1);
             json_str("two");
             json_begin();
             json_end();
             json_begin_array();
             json_end_array();
             json_end_array();
             // The comma before this key depends on the outer object remembering, after the inner
             // containers close, that it already has members.
             json_field("after", 0);
             json_end();
         },
         "{\"src\":{\"addr\":\"10.0.0.1\",\"port\":4370},\"list\":[1,\"two\",{},[]],\"after\":0}\n"},
        {"lines after lines",
         [] {
             for (int i = 0; i < 2; i++) {
                 json_begin();
                 json_field("n", i);
                 json_end();
             }
         },
         "{\"n\":0}\n{\"n\":1}\n"},
        {"a hostile key", [] { json_begin(); json_field("k\xff\n", 1); json_end(); }, "{\"k\xc3\xbf\\n\":1}\n"},
        {"closing what is not open writes nothing", [] { json_end(); json_end_array(); }, ""},
        {"too deep: null, and what is inside it dropped",
         [] {
             json_begin();
             json_key("deep");
             // The outer object takes one level, so json_max_depth - 1 arrays fit and the next one
             // becomes null. With a depth of 4 the line would be
             // {"deep":[0,"s",[1,"s",[2,"s",null]]],"after":1}.
             for (int i = 0; i < json_max_depth + 3; i++) {
                 json_begin_array();
                 json_num(i);
                 json_str("s");
             }
             // There is one close for each begin, dropped ones included. The dropped levels must
             // be counted, or the surplus closes would end real arrays too early and "after" would
             // land in the wrong place.
             for (int i = 0; i < json_max_depth + 3; i++) json_end_array();
             json_field("after", 1);
             json_end();
         },
         [] {
             std::string s = "{\"deep\":";
             for (int i = 0; i < json_max_depth - 1; i++) s += (i ? ",[" : "[") + std::to_string(i) + ",\"s\"";
             s += ",null";
             for (int i = 0; i < json_max_depth - 1; i++) s += "]";
             return s + ",\"after\":1}\n";
         }()},
    };
    // Output of all cases is joined so that the outside parser runs once over everything.
    std::string all;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        caught_report report;
        json_reset();
        c.write();
        const std::string got = report.take();
        EXPECT_EQ(got, c.out);
        all += got;
    }
    const auto r = parse_json_lines(all);
    EXPECT_TRUE(r.ok) << r.error;
}

struct time_case {
    long sec;
    long usec;
    const char* out;
};

TEST(JsonWriter, TimesInUtcWithMicroseconds) {
    // Microseconds outside 0 to 999999 are carried into the seconds: 0 s and -1 µs is the last
    // microsecond of 1969, and 1500000 µs is 1.5 s. From the year 10000 on, the year has five
    // digits and a plus sign.
    const time_case cases[] = {
        {0, 0, "1970-01-01T00:00:00.000000Z"},
        {951782400, 5, "2000-02-29T00:00:00.000005Z"},
        {1798000000, 123456, "2026-12-23T04:26:40.123456Z"},
        {4294967295, 999999, "2106-02-07T06:28:15.999999Z"},
        {-1, 0, "1969-12-31T23:59:59.000000Z"},
        {0, -1, "1969-12-31T23:59:59.999999Z"},
        {0, 1500000, "1970-01-01T00:00:01.500000Z"},
        {253402300799, 0, "9999-12-31T23:59:59.000000Z"},
        {253402300800, 0, "+10000-01-01T00:00:00.000000Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        caught_report report;
        json_reset();
        struct timeval tv = {c.sec, c.usec};
        json_time(tv);
        EXPECT_EQ(report.take(), "\"" + std::string(c.out) + "\"");
    }
    // The extremes of a forged time stamp are written, not overflowed.
    caught_report report;
    // 999999999 µs holds 999 whole seconds, so a plain carry would leave the 64-bit range at both
    // ends. No exact text is expected, only that something is written.
    for (struct timeval tv : {timeval{INT64_MAX, 999999999}, timeval{INT64_MIN, -999999999}}) json_time(tv);
    EXPECT_NE(report.take(), "");
}

}  // namespace

namespace {

// Endpoints as every item carries them: IPv4 and IPv6 (RFC 5952, no brackets), the
// node name only when known; and bytes in hex.
TEST(JsonItems, EndpointsAndHex) {
    ipaddr_t v6;
    const uint8_t b6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    memcpy(v6.b, b6, 16);
    char named[] = "n1@h\xff";
    char unnamed[] = "";
    // The host names given here, "host-a" and the bracketed IPv6 text, do not appear in the
    // expected line: "addr" is formed from the address itself. 0xc0a80001 reads as 192.168.0.1.
    node_t a{ipaddr_t(uint32_t(0xc0a80001)), 4370, 1, "host-a", named};
    node_t b{v6, 65535, 1, "[2001:db8::1]", unnamed};
    const uint8_t bytes[] = {0x00, 0x0f, 0xf0, 0xff};
    caught_report report;
    json_reset();
    json_begin();
    json_endpoint("src", &a);
    json_endpoint("dst", &b);
    // A null endpoint still yields a key with an empty object, so the line stays valid JSON.
    json_endpoint("none", nullptr);
    json_hex_field("hex", bytes, sizeof bytes);
    json_hex_field("empty", bytes, 0);
    json_end();
    EXPECT_EQ(report.take(),
              "{\"src\":{\"addr\":\"192.168.0.1\",\"port\":4370,\"node\":\"n1@h\xc3\xbf\"},"
              "\"dst\":{\"addr\":\"2001:db8::1\",\"port\":65535},\"none\":{},\"hex\":\"000ff0ff\",\"empty\":\"\"}\n");
}

}  // namespace
