// Time stamps, the local time offset and the interface MTU.
#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "distpeek.h"
#include "support/report.h"
#include "utils.h"

namespace {

// Returns what show_time prints with the global thiszone set to zone, which is put back before
// returning.
std::string time_text(long sec, long usec, int zone) {
    caught_report report;
    int saved_zone = thiszone;
    thiszone = zone;
    struct timeval tv;
    tv.tv_sec = sec;
    tv.tv_usec = usec;
    show_time(&tv);
    thiszone = saved_zone;
    return report.take();
}

// The zone is added before the day is cut off: 84600 + 3600 = 88200, less 86400 leaves 1800
// seconds, or 00:30:00.
TEST(ShowTime, TimeOfDayShiftedByZone) {
    struct {
        long sec, usec;
        int zone;
        const char* want;
    } cases[] = {
        {86399, 999999, 0, "23:59:59.999999 "},
        {86400, 0, 0, "00:00:00.000000 "},
        {3661, 5, 0, "01:01:01.000005 "},
        {1700000000, 123456, 0, "22:13:20.123456 "},
        {84600, 0, 3600, "00:30:00.000000 "},         // 23:30 UTC, one hour east
        {7200 + 86400, 42, -5 * 3600, "21:00:00.000042 "},  // 02:00 UTC, five hours west
    };
    for (const auto& c : cases) EXPECT_EQ(time_text(c.sec, c.usec, c.zone), c.want) << c.sec << " " << c.zone;
}

// Sets TZ for the enclosing scope and restores it at the end, keeping an unset variable distinct
// from an empty one.
class Zone {
    std::string old;
    bool had;

public:
    explicit Zone(const char* tz) {
        const char* o = getenv("TZ");
        had = o != nullptr;
        // Copied, because the setenv below may invalidate the pointer getenv returned.
        if (had) old = o;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~Zone() {
        if (had)
            setenv("TZ", old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
};

// 2021-06-15 00:00:00 UTC and 2020-12-31 00:00:00 UTC.
constexpr time_t june15 = 1623715200;
constexpr time_t dec31 = 1609372800;

// POSIX zone strings count west as positive, so XXX-1 is one hour east of UTC and XXX5 five hours
// west. Around New Year the day of the year jumps between 366 and 1, so comparing it alone would
// give the wrong sign; the two dec31 cases cover both directions.
TEST(Gmt2Local, OffsetAcrossDayAndYearBoundaries) {
    struct {
        const char* tz;
        time_t t;
        int want;
    } cases[] = {
        {"UTC0", june15 + 12 * 3600, 0},
        {"XXX-1", june15 + 23 * 3600 + 1800, 3600},       // 00:30 local the next day
        {"XXX5", june15 + 2 * 3600, -5 * 3600},           // 21:00 local the day before
        {"XXX-1", dec31 + 23 * 3600 + 1800, 3600},        // local time is already next year
        {"XXX5", dec31 + 86400 + 3600, -5 * 3600},        // 01:00 UTC Jan 1, local still last year
        {"XXX-5:30", june15 + 20 * 3600, 5 * 3600 + 1800},
        {"XXX-1:30:30", june15 + 12 * 3600, 5400},        // seconds of the zone are not counted
    };
    for (const auto& c : cases) {
        Zone z(c.tz);
        EXPECT_EQ(int(gmt2local(c.t)), c.want) << c.tz << " at " << c.t;
    }
}

// The zone has no daylight saving rule, so the result is the same whenever the test runs.
TEST(Gmt2Local, ZeroMeansNow) {
    Zone z("XXX-3");
    EXPECT_EQ(int(gmt2local(0)), 3 * 3600);
}

// Asks the kernel directly for the expected value, -1 when the query fails.
int system_mtu(const char* dev) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq ifr = {};
    // The zeroed struct and the limit of one less than the field keep the name terminated.
    strncpy(ifr.ifr_name, dev, IFNAMSIZ - 1);
    int r = ioctl(fd, SIOCGIFMTU, &ifr) == 0 ? ifr.ifr_mtu : -1;
    close(fd);
    return r;
}

TEST(GetMtu, LoopbackAndMissingInterface) {
    int lo = system_mtu("lo");
    // Without this check, a failed query would let -1 on both sides pass as a match.
    ASSERT_GT(lo, 0);
    EXPECT_EQ(get_mtu("lo"), lo);
    EXPECT_EQ(get_mtu("no-such-if0"), -1);
    EXPECT_EQ(get_mtu(""), -1);
    // Only the first 15 characters name the interface.
    std::string lo_long = "lo" + std::string(20, 'x');
    // The cut leaves "lo" and 13 x, which still differs from the loopback's name.
    EXPECT_EQ(get_mtu(lo_long.c_str()), -1);
}

}  // namespace
