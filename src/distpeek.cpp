// The command line, the capture run with its packet loop, the intro and the summary.
#include "distpeek.h"

#include <fcntl.h>
#include <getopt.h>
#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "erlang.h"
#include "filter.h"
#include "framing.h"
#include "json.h"
#include "nodes.h"
#include "outcome.h"
#include "output.h"
#include "stats.h"
#include "streams.h"
#include "utils.h"

config_t c;
config_t* conf = &c;
const char* version = "Distpeek 1.0";
const char* build_date = "(Mar 18 2010)";
char ebuf[PCAP_ERRBUF_SIZE];
volatile int done = 0;

int paycount = 0, handcount = 0, tickcount = 0;
unsigned long paybytes = 0, handbytes = 0, tickbytes = 0;
unsigned long memory_drops = 0;

// Extended decoding's live capture: the snapshot length and kernel buffer.
constexpr int live_snaplen = 262144;
constexpr int live_buffer = 32 * 1024 * 1024;

static const char* onoff(int v) { return v == 1 ? "on" : "off"; }

void init_defaults(config_t* cfg) {
    cfg->filter = "tcp";
    pcap_if_t* devs = nullptr;
    // The first device the library would capture on by default.
    if (pcap_findalldevs(&devs, ebuf) == 0 && devs && devs->name && !(devs->flags & PCAP_IF_LOOPBACK)) {
        snprintf(cfg->device, sizeof cfg->device, "%.63s", devs->name);
    } else {
        snprintf(cfg->device, sizeof cfg->device, "lo");
    }
    if (devs) pcap_freealldevs(devs);
    cfg->show_timestamps = 1;
    cfg->show_handshakes = 1;
    cfg->show_payload = 1;
    cfg->show_ticks = 0;
    cfg->show_numeric = 0;
    cfg->show_extended = 0;
    cfg->show_json = 0;
    cfg->show_stats = 0;
    cfg->count = 0;
    cfg->file = nullptr;
}

void usage(int exitcode, FILE* to) {
    config_t d;
    init_defaults(&d);
    fprintf(to,
            "%s %s\n"
            "Usage: distpeek [ -?hpnktejS ] [ -c count ] [ -i interface ] [ -r file ] [ filter ]\n"
            "  ?            print this help message\n"
            "  i interface  specify network interface (%s)\n"
            "  c count      exit after receiving this many messages\n"
            "  r file       read packets from a saved capture file instead of the interface\n"
            "  --max-streams=N  track at most N stream directions, forgetting the least\n"
            "               recently active first (%d)\n"
            "  filter       e.g. \"host alpha and host beta\", see tcpdump(1)\n"
            "Specify one or more of the following options\n"
            "to toggle its state on or off (defaults shown):\n"
            "  h            show handshakes (%s)\n"
            "  p            show payload (%s)\n"
            "  n            show network addresses as numbers (%s)\n"
            "  k            show ticks (%s)\n"
            "  t            show timestamps (%s)\n"
            "  e            extended decoding for current releases (%s)\n"
            "  j            JSON Lines: one object per item, turns on e (%s)\n"
            "  S            statistics at the end and on SIGUSR1 (%s)\n",
            version, build_date, d.device, default_max_streams, onoff(d.show_handshakes), onoff(d.show_payload),
            onoff(d.show_numeric), onoff(d.show_ticks), onoff(d.show_timestamps), onoff(d.show_extended),
            onoff(d.show_json), onoff(d.show_stats));
    exit(exitcode);
}

static void toggle(int& v) { v = v ? 0 : 1; }

// A count is a whole number from 0 to INT_MAX, in decimal digits only.
static bool parse_count(const char* text, int& count) {
    long long v = 0;
    if (!*text) return false;
    for (const char* p = text; *p; p++) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + (*p - '0');
        if (v > INT_MAX) return false;
    }
    count = int(v);
    return true;
}

// Long options have codes above those of the letters.
enum { opt_max_streams = 256, opt_help, opt_version };
constexpr struct option long_options[] = {
    {"max-streams", required_argument, nullptr, opt_max_streams},
    {"help", no_argument, nullptr, opt_help},
    {"version", no_argument, nullptr, opt_version},
    {nullptr, 0, nullptr, 0},
};

void parse_args(int argc, char** argv) {
    init_defaults(conf);
    max_streams = default_max_streams;
    opterr = 0;
    int ch, at = optind;
    while ((ch = getopt_long(argc, argv, "?hpnktejSc:i:r:", long_options, nullptr)) != -1) {
        // glibc reports both -? and an unknown long option with optopt 0; only the
        // latter is a whole word starting with two dashes just passed over.
        bool bad_long = ch == '?' && optind > at && strncmp(argv[optind - 1], "--", 2) == 0;
        at = optind;
        switch (ch) {
        case opt_help: usage(0, stdout);
        case opt_version: printf("distpeek %s (%s)\n", DISTPEEK_VERSION, __DATE__); exit(0);
        case opt_max_streams:
            if (!parse_count(optarg, max_streams) || max_streams == 0) {
                fprintf(stderr, "invalid stream bound '%s'\n", optarg);
                usage(1);
            }
            break;
        case 'h': toggle(conf->show_handshakes); break;
        case 'p': toggle(conf->show_payload); break;
        case 'n': toggle(conf->show_numeric); break;
        case 'k': toggle(conf->show_ticks); break;
        case 't': toggle(conf->show_timestamps); break;
        case 'e': toggle(conf->show_extended); break;
        case 'j': toggle(conf->show_json); break;
        case 'S': toggle(conf->show_stats); break;
        case 'c':
            if (!parse_count(optarg, conf->count)) {
                fprintf(stderr, "invalid count '%s'\n", optarg);
                usage(1);
            }
            break;
        case 'i': snprintf(conf->device, sizeof conf->device, "%.63s", optarg); break;
        case 'r': conf->file = optarg; break;
        default:
            if (optopt == opt_max_streams) {
                fprintf(stderr, "must specify count for option 'max-streams'\n");
                usage(1);
            }
            if (bad_long) {
                fprintf(stderr, "unknown option '%s'\n", argv[optind - 1]);
                usage(1);
            }
            switch (optopt) {
            case 'c': fprintf(stderr, "must specify count for option 'c'\n"); usage(1);
            case 'i': fprintf(stderr, "must specify interface for option 'i'\n"); usage(1);
            case 'r': fprintf(stderr, "must specify file for option 'r'\n"); usage(1);
            case 0:    // glibc reports the valid option -? so
            case '?': usage(0);
            default: fprintf(stderr, "unknown option '%c'\n", optopt); usage(1);
            }
        }
    }
    if (optind < argc) {
        size_t size = 10;
        for (int i = optind; i < argc; i++) size += strlen(argv[i]) + 1;
        char* f = static_cast<char*>(malloc(size));
        if (!f) {
            fprintf(stderr, "can't allocate filter: out of memory?\n");
            exit(1);
        }
        snprintf(f, size, "tcp and (");
        for (int i = optind; i < argc; i++) {
            if (i > optind) strcat(f, " ");
            strcat(f, argv[i]);
        }
        strcat(f, ")");
        conf->filter = f;  // lives until the process ends
    }
    // The JSON form is written from what the extended decoding reads; it gives addresses
    // as numbers, so no names are looked up.
    if (conf->show_json) conf->show_extended = conf->show_numeric = 1;
    conf->mtu = get_mtu(conf->device);
    if (conf->mtu < 0) conf->mtu = 2048;
    if (conf->show_timestamps) thiszone = int(gmt2local(0));
}

// While a saved capture is read, a stop signal puts /dev/null in place of its
// descriptor: a read of a pipe that was about to block finds the end at once.
static int stopper = -1, stopped_fd = -1;

// Safe in a signal handler: it sets flags (the library also wakes a read that waits
// for packets) and swaps a descriptor.
void cancel(int) {
    int saved = errno;
    done = 1;
    if (conf->pcap) pcap_breakloop(conf->pcap);
    if (stopper >= 0 && stopped_fd >= 0) dup2(stopper, stopped_fd);
    errno = saved;
}

// Set by SIGUSR1 with -S: the capture loop prints the statistics and goes on.
static volatile sig_atomic_t stats_wanted = 0;

// A live capture that waits for packets is woken (its read returns a break, which the
// loop takes for this request while no stop signal came).
static void want_stats(int) {
    int saved = errno;
    stats_wanted = 1;
    if (conf->pcap && !conf->file) pcap_breakloop(conf->pcap);
    errno = saved;
}

// With -S, SIGUSR1 asks for the statistics (without -S it ends the program, as it did).
static void install_stats_handler() {
    if (!conf->show_stats) return;
    struct sigaction sa = {};
    sa.sa_handler = want_stats;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &sa, nullptr);
}

void show_statistics() {
    if (conf->show_json)
        stats_print_json();
    else
        stats_print_text();
}

// The signals that end a run the way ^C does.
constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

static sigset_t stop_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : stop_signals) sigaddset(&set, s);
    return set;
}

// Without SA_RESTART, so that a read that blocks (a pipe given as -r -) returns
// when a stop signal comes.
static void install_stop_handlers() {
    struct sigaction sa = {};
    sa.sa_handler = cancel;
    sa.sa_mask = stop_set();
    sa.sa_flags = 0;
    for (int s : stop_signals) sigaction(s, &sa, nullptr);
}

// From here on a stop signal waits: what is being written is not cut.
static void hold_stop_signals() {
    sigset_t set = stop_set();
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

void show_intro() {
    out_str(version);
    out_char(' ');
    out_str(build_date);
    if (conf->file) {
        out_str("\nreading file ");
        out_str(conf->file);
    } else {
        out_str("\nusing interface ");
        out_str(conf->device);
        out_str(" (mtu=");
        out_num(conf->mtu);
        out_char(')');
    }
    out_str("\nusing filter \"");
    out_str(conf->filter);
    out_str("\"\noption -? gets help\ntype ^C to quit\n\n");
}

static const char* plural(long n) { return n == 1 ? "" : "s"; }

// Packets read from a file that passed the filter; the library keeps no statistics there.
static unsigned int file_packets = 0;

void show_summary() {
    struct pcap_stat stat = {};
    if (conf->file) {
        stat.ps_recv = file_packets;
    } else if (pcap_stats(conf->pcap, &stat) != 0) {
        stat = {};
    } else {
        // Tagged frames pass the kernel's filter before distpeek applies the user's.
        unsigned long rejected = filter_rejected();
        stat.ps_recv = stat.ps_recv > rejected ? u_int(stat.ps_recv - rejected) : 0;
    }
    if (conf->show_json) {
        json_begin();
        json_field("kind", "summary");
        json_field("packets_received", stat.ps_recv);
        json_field("packets_dropped", stat.ps_drop);
        json_field("message_bytes", paybytes);
        json_field("messages", paycount);
        json_field("handshake_bytes", handbytes);
        json_field("handshakes", handcount);
        json_field("tick_bytes", tickbytes);
        json_field("ticks", tickcount);
        json_field("gaps", gapcount);
        json_field("partial_items_dropped", lostitems);
        json_field("bytes_skipped", skippedbytes);
        json_field("stream_directions_forgotten", forgotten_streams);
        json_field("tls_connections", tlsconnections);
        json_field("handshakes_refused", refused_handshakes);
        json_field("handshakes_cut_off", cutoff_handshakes);
        json_field("memory_drops", memory_drops);
        json_end();
        return;
    }
    // "<n> <what><s> <rest>"
    auto line = [](long n, const char* what, const char* rest) {
        out_num(n);
        out_char(' ');
        out_str(what);
        out_str(plural(n));
        out_str(rest);
    };
    line(long(stat.ps_recv), "packet", " received by filter\n");
    line(long(stat.ps_drop), "packet", " dropped by kernel\n");
    auto bytes_in = [&line](unsigned long bytes, int count, const char* what) {
        out_num(bytes);
        out_str(" bytes in ");
        line(count, what, " received\n");
    };
    bytes_in(paybytes, paycount, "erlang message");
    bytes_in(handbytes, handcount, "erlang handshake");
    bytes_in(tickbytes, tickcount, "erlang tick");
    if (conf->show_extended) {
        line(long(gapcount), "gap", " in TCP streams, ");
        line(long(lostitems), "partial item", " dropped\n");
        line(long(skippedbytes), "byte", " skipped to regain the stream\n");
        line(long(forgotten_streams), "stream direction", " forgotten\n");
        line(long(tlsconnections), "TLS connection", " not decoded\n");
        line(long(refused_handshakes), "handshake", " refused, ");
        out_num(cutoff_handshakes);
        out_str(" cut off\n");
    }
    if (memory_drops) line(long(memory_drops), "item", " dropped for lack of memory\n");
}

int loop_pcap(int link) {
    int failed = 0;
    pinfo_t pinfo;
    while (!done) {
        if (stats_wanted) {
            stats_wanted = 0;
            show_statistics();
            if (!conf->show_json) out_char('\n');
            if (!conf->file && sink.watched) out_flush();
        }
        struct pcap_pkthdr* hdr = nullptr;
        const u_char* data = nullptr;
        hosts_poll();
        int rc = pcap_next_ex(conf->pcap, &hdr, &data);
        // The end of a file, or a stop signal; in a live capture without a stop, SIGUSR1.
        if (rc == PCAP_ERROR_BREAK && !done && !conf->file && conf->show_stats) continue;
        if (rc == PCAP_ERROR_BREAK) break;
        // A read cut short by a stop signal is no error.
        if (rc < 0) {
            failed = done ? 0 : -1;
            break;
        }
        if (rc == 1 && !filter_passes(hdr, data)) continue;
        if (rc == 1) {
            // The IP and TCP layers write the addresses, ports, sequence and flags before
            // anything reads them; what no header gives is cleared here (clearing the whole
            // record per packet took a slow string instruction).
            pinfo.missing = 0;
            pinfo.wire = {};
            pinfo.ph = *hdr;
            pinfo.p = data;
            if (conf->file) file_packets++;
            show_frame(&pinfo, link, pinfo.p, int(pinfo.ph.caplen));
            // A live report goes out as it happens when a person or a program watches it
            // (a flush with nothing buffered writes nothing).
            if (!conf->file && sink.watched) out_flush();
        }
        if (conf->count != 0 && paycount >= conf->count) break;
    }
    if (done && !conf->show_json) out_char('\n');
    return failed;
}

// The live capture. With extended decoding it keeps whole packets of any size (received
// segments that the interface merged are larger than its MTU, and a cut one would be a
// hole in its stream) and has a large kernel buffer for bursts of traffic.
static pcap_t* open_live() {
    if (conf->show_extended) {
        if (pcap_t* p = pcap_create(conf->device, ebuf)) {
            pcap_set_snaplen(p, live_snaplen);
            pcap_set_promisc(p, 1);
            pcap_set_timeout(p, 100);
            pcap_set_buffer_size(p, live_buffer);
            if (pcap_activate(p) >= 0) return p;
            pcap_close(p);
        }
        // The library's own words for why the interface cannot be opened.
    }
    return pcap_open_live(conf->device, conf->mtu + 100, 1, 100, ebuf);
}

// The raised identity a set-user-ID or set-group-ID file gave the process (the real
// one when there is none). The process runs as its caller except while it opens a live
// interface; it gives the raised identity up for good before it reads any capture.
static uid_t raised_uid;
static gid_t raised_gid;

// Runs as the caller from here on, keeping the raised identity to take back.
static int lower_privileges() {
    uid_t r, s;
    gid_t rg, sg;
    if (getresuid(&r, &raised_uid, &s) != 0 || getresgid(&rg, &raised_gid, &sg) != 0) return -1;
    if (setegid(getgid()) != 0 || seteuid(getuid()) != 0) return -1;
    return 0;
}

static int raise_privileges() {
    if (seteuid(raised_uid) != 0 || setegid(raised_gid) != 0) return -1;
    return 0;
}

// Gives up every identity but the real one; fails when the raised one could be regained.
static int drop_privileges() {
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (setresgid(gid, gid, gid) != 0) return -1;
    if (setresuid(uid, uid, uid) != 0) return -1;
    if (raised_uid != uid && (seteuid(raised_uid) == 0 || geteuid() != uid)) {
        errno = EPERM;
        return -1;
    }
    if (raised_gid != gid && (setegid(raised_gid) == 0 || getegid() != gid)) {
        errno = EPERM;
        return -1;
    }
    return 0;
}

static int privileges_failed() {
    out_flush();
    fprintf(stderr, "can't drop privileges: %s\n", strerror(errno));
    return 1;
}

int distpeek() {
    out_open(STDOUT_FILENO);
    // Whatever way the program ends, what the sink holds goes out (a write error then
    // still makes the status 1).
    static bool flush_registered = false;
    if (!flush_registered) flush_registered = atexit([] { out_flush(); }) == 0;
    if (!conf->show_json) show_intro();
    if (conf->file) {
        // A saved capture is read as the caller, like any file the caller names.
        if (drop_privileges() != 0) return privileges_failed();
        conf->pcap = pcap_open_offline(conf->file, ebuf);
        if (!conf->pcap) {
            out_flush();
            fprintf(stderr, "can't open %s: %s\n", conf->file, ebuf);
            return 1;
        }
        if (FILE* f = pcap_file(conf->pcap)) {
            stopper = open("/dev/null", O_RDONLY | O_CLOEXEC);
            stopped_fd = fileno(f);
        }
    } else {
        if (raise_privileges() != 0) return privileges_failed();
        conf->pcap = open_live();
        if (drop_privileges() != 0) {
            if (conf->pcap) pcap_close(conf->pcap);
            conf->pcap = nullptr;
            return privileges_failed();
        }
        if (!conf->pcap) {
            out_flush();
            fprintf(stderr, "can't open %s: %s\n", conf->device, ebuf);
            return 1;
        }
    }
    bpf_u_int32 localnet = 0, netmask = PCAP_NETMASK_UNKNOWN;
    if (conf->file || pcap_lookupnet(conf->device, &localnet, &netmask, ebuf) != 0)
        netmask = PCAP_NETMASK_UNKNOWN;
    install_stop_handlers();
    install_stats_handler();
    if (!conf->file) out_flush();  // the intro shows before the first packet
    int link = pcap_datalink(conf->pcap);
    if (int rc = filter_set(conf->pcap, link, conf->filter, netmask, conf->show_extended); rc != 0) {
        out_flush();
        fprintf(stderr, "can't %s filter: %s\n", rc == -1 ? "compile" : "set", pcap_geterr(conf->pcap));
        return -1;
    }
    int failed = loop_pcap(link);
    hold_stop_signals();
    // Segments still held are read after their holes, unless the count has been reached.
    if (conf->show_extended && !(conf->count != 0 && paycount >= conf->count)) end_streams();
    if (failed) {
        out_flush();
        fprintf(stderr, "distpeek: %s\n", pcap_geterr(conf->pcap));
    }
    show_summary();
    if (conf->show_stats) {
        if (!conf->show_json) out_char('\n');
        show_statistics();
    }
    out_flush();  // a write error ends the program here with status 1
    pcap_close(conf->pcap);
    filter_free();
    return failed || memory_drops ? 1 : 0;
}

int distpeek_main(int argc, char** argv) {
    // Nothing the caller names is touched with raised rights.
    if (lower_privileges() != 0) {
        fprintf(stderr, "can't drop privileges: %s\n", strerror(errno));
        return 1;
    }
    parse_args(argc, argv);
    stats_on = conf->show_stats != 0;
    if (streams_init() != 0 || nodes_init() != 0 || hosts_init() != 0) {
        fprintf(stderr, "can't initialize tables: out of memory?\n");
        return 1;
    }
    int rc = distpeek();
    streams_cleanup();
    nodes_cleanup();
    hosts_cleanup();
    return rc == 0 ? 0 : 1;
}
