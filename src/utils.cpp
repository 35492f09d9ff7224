// Time stamps, the local time offset and the interface MTU.
#include "utils.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "distpeek.h"
#include "output.h"

// Seconds that show_time adds to a time stamp before it takes the time of day; at 0 the stamps
// show UTC.
int thiszone = 0;

// A t of 0 stands for now. An offset west of UTC comes back modulo 2^32: five hours, -18000, is
// returned as 4294949296, so the result has to go into a signed int to get its sign back.
unsigned int gmt2local(time_t t) {
    if (t == 0) t = time(nullptr);
    struct tm gmt, loc;
    gmtime_r(&t, &gmt);
    localtime_r(&t, &loc);
    int dt = (loc.tm_hour - gmt.tm_hour) * 3600 + (loc.tm_min - gmt.tm_min) * 60;
    // The hour difference alone is wrong when the two clocks show different dates, so a day is
    // added or taken. The year decides first because tm_yday restarts at New Year: 23:30 UTC on 31
    // December is 00:30 on 1 January an hour to the east, which gives -82800 + 86400 = 3600.
    int dir = loc.tm_year - gmt.tm_year;
    if (dir == 0) dir = loc.tm_yday - gmt.tm_yday;
    dt += dir * 86400;
    return static_cast<unsigned int>(dt);
}

void show_time(const struct timeval* tv) {
    long s = (long(tv->tv_sec) + thiszone) % 86400;
    auto usec = static_cast<unsigned long>(tv->tv_usec);
    if (s < 0) {  // a time before the epoch in local time: as printf lays out negative fields
        char t[64];
        int n = snprintf(t, sizeof t, "%02d:%02d:%02d.%06lu ", int(s / 3600), int((s % 3600) / 60), int(s % 60),
                         usec);
        out_write(t, size_t(n));
        return;
    }
    // Packets come many to a second: its "HH:MM:SS." is made once.
    static long last_s = -1;
    // Nine characters without a terminating NUL, valid for the second in last_s. Negative seconds
    // have returned above, so the initial -1 matches no s and the first call fills the text.
    static char last_text[9];
    if (s != last_s) {
        put_two(last_text, unsigned(s / 3600));
        last_text[2] = ':';
        put_two(last_text + 3, unsigned((s % 3600) / 60));
        last_text[5] = ':';
        put_two(last_text + 6, unsigned(s % 60));
        last_text[8] = '.';
        last_s = s;
    }
    char* p = out_room(16);
    memcpy(p, last_text, 9);
    // Six digits go out as three pairs, 123456 as 12, 34 and 56; a larger value does not fit them
    // and goes through out_dec.
    if (usec < 1000000) {
        put_two(p + 9, unsigned(usec / 10000));
        put_two(p + 11, unsigned(usec / 100 % 100));
        put_two(p + 13, unsigned(usec % 100));
        p[15] = ' ';
        out_done(p + 16);
        return;
    }
    out_done(p + 9);
    out_dec(usec, 6);
    out_char(' ');
}

// Returns -1 when the socket cannot be made or the request fails. The socket is never connected;
// it only gives ioctl a descriptor to ask through.
int get_mtu(const char* device) {
    int mtu = -1;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    // The name field holds 16 bytes, so 15 characters are kept beside the NUL.
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%.15s", device);
    if (ioctl(fd, SIOCGIFMTU, &ifr) == 0) mtu = ifr.ifr_mtu;
    close(fd);
    return mtu;
}
