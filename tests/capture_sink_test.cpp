// Printing into a string: a sink_capture takes what is written while it lives, the
// report keeps what came before and after, in order, whatever the buffer's state.
#include <gtest/gtest.h>

#include <string>

#include "output.h"
#include "show.h"
#include "support/report.h"

namespace {

TEST(SinkCapture, TakesWhatIsWrittenWhileTheReportKeepsItsOrder) {
    const std::string big(100000, 'x');       // more than the buffer holds
    const std::string near_full(65530, 'r');  // leaves the buffer a few bytes of room
    struct {
        const char* what;
        std::string before, inside, after;
    } cases[] = {
        {"small", "a", "{1,2}", "b"},
        {"longer than the buffer", "a", big, "b"},
        {"report almost filling the buffer", near_full, "hello world", "z"},
        {"both", near_full, big, near_full},
    };
    for (const auto& c : cases) {
        caught_report report;
        std::string got;
        out_str(c.before);
        {
            sink_capture cap(got);
            out_str(c.inside.substr(0, 3));
            out_str(c.inside.substr(3));
        }
        out_str(c.after);
        EXPECT_EQ(got, c.inside) << c.what;
        EXPECT_EQ(report.take(), c.before + c.after) << c.what;
    }
}

TEST(SinkCapture, NestsAndPrintsAWholeTerm) {
    caught_report report;
    // {ok, [1,2]} in the external format.
    const char term[] = {'\x83', 'h', 2, 'd', 0, 2, 'o', 'k', 'k', 0, 2, 1, 2};
    std::string outer, inner;
    out_str("<");
    {
        sink_capture a(outer);
        out_str("[");
        {
            sink_capture b(inner);
            int index = 0;
            EXPECT_EQ(show_term(term, int(sizeof term), &index), 0);
            EXPECT_EQ(index, int(sizeof term));
        }
        out_str("]");
    }
    out_str(">");
    EXPECT_EQ(inner, "{ok, [1, 2]}");
    EXPECT_EQ(outer, "[]");
    EXPECT_EQ(report.take(), "<>");
}

}  // namespace
