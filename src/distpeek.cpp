// The command line, the capture run with its packet loop, the intro and the summary.
#include "distpeek.h"

#include <getopt.h>
#include <grp.h>
#include <signal.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "erlang.h"
#include "nodes.h"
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
    cfg->count = 0;
    cfg->out = stdout;
    cfg->file = nullptr;
}

void usage(int exitcode, FILE* to) {
    config_t d;
    init_defaults(&d);
    fprintf(to,
            "%s %s\n"
            "Usage: distpeek [ -?hpnkte ] [ -c count ] [ -i interface ] [ -r file ] [ filter ]\n"
            "  ?            print this help message\n"
            "  i interface  specify network interface (%s)\n"
            "  c count      exit after receiving this many messages\n"
            "  r file       read packets from a saved capture file instead of the interface\n"
            "  filter       e.g. \"host alpha and host beta\", see tcpdump(1)\n"
            "Specify one or more of the following options\n"
            "to toggle its state on or off (defaults shown):\n"
            "  h            show handshakes (%s)\n"
            "  p            show payload (%s)\n"
            "  n            show network addresses as numbers (%s)\n"
            "  k            show ticks (%s)\n"
            "  t            show timestamps (%s)\n"
            "  e            extended decoding for current releases (%s)\n",
            version, build_date, d.device, onoff(d.show_handshakes), onoff(d.show_payload),
            onoff(d.show_numeric), onoff(d.show_ticks), onoff(d.show_timestamps), onoff(d.show_extended));
    exit(exitcode);
}

static void toggle(int& v) { v = v ? 0 : 1; }

void parse_args(int argc, char** argv) {
    init_defaults(conf);
    opterr = 0;
    int ch, at = optind;
    enum { opt_help = 256, opt_version };
    static const struct option long_options[] = {
        {"help", no_argument, nullptr, opt_help}, {"version", no_argument, nullptr, opt_version}, {}};
    while ((ch = getopt_long(argc, argv, "?hpnktec:i:r:", long_options, nullptr)) != -1) {
        // glibc reports both -? and an unknown long option with optopt 0; only the
        // latter is a whole word starting with two dashes just passed over.
        bool bad_long = ch == '?' && optind > at && strncmp(argv[optind - 1], "--", 2) == 0;
        at = optind;
        switch (ch) {
        case opt_help: usage(0, stdout);
        case opt_version: printf("distpeek %s (%s)\n", DISTPEEK_VERSION, __DATE__); exit(0);
        case 'h': toggle(conf->show_handshakes); break;
        case 'p': toggle(conf->show_payload); break;
        case 'n': toggle(conf->show_numeric); break;
        case 'k': toggle(conf->show_ticks); break;
        case 't': toggle(conf->show_timestamps); break;
        case 'e': toggle(conf->show_extended); break;
        case 'c': conf->count = atoi(optarg); break;
        case 'i': snprintf(conf->device, sizeof conf->device, "%.63s", optarg); break;
        case 'r': conf->file = optarg; break;
        default:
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
    conf->mtu = get_mtu(conf->device);
    if (conf->mtu < 0) conf->mtu = 2048;
    if (conf->show_timestamps) thiszone = int(gmt2local(0));
}

// Safe in a signal handler: both only set flags (the library also wakes a read that
// waits for packets).
void cancel(int) {
    done = 1;
    if (conf->pcap) pcap_breakloop(conf->pcap);
}

void show_intro() {
    fprintf(conf->out, "%s %s\n", version, build_date);
    if (conf->file)
        fprintf(conf->out, "reading file %s\n", conf->file);
    else
        fprintf(conf->out, "using interface %s (mtu=%d)\n", conf->device, conf->mtu);
    fprintf(conf->out, "using filter \"%s\"\n", conf->filter);
    fprintf(conf->out, "option -? gets help\n");
    fprintf(conf->out, "type ^C to quit\n");
    fprintf(conf->out, "\n");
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
    }
    FILE* o = conf->out;
    fprintf(o, "%u packet%s received by filter\n", stat.ps_recv, plural(stat.ps_recv));
    fprintf(o, "%u packet%s dropped by kernel\n", stat.ps_drop, plural(stat.ps_drop));
    fprintf(o, "%lu bytes in %d erlang message%s received\n", paybytes, paycount, plural(paycount));
    fprintf(o, "%lu bytes in %d erlang handshake%s received\n", handbytes, handcount, plural(handcount));
    fprintf(o, "%lu bytes in %d erlang tick%s received\n", tickbytes, tickcount, plural(tickcount));
}

void loop_pcap(int link) {
    const pinfo_t pinfo0{};
    pinfo_t pinfo;
    while (!done) {
        pinfo = pinfo0;
        struct pcap_pkthdr* hdr = nullptr;
        const u_char* data = nullptr;
        int rc = pcap_next_ex(conf->pcap, &hdr, &data);
        if (rc == PCAP_ERROR_BREAK || (rc < 0 && conf->file)) break;  // end of the file
        if (rc == 1) {
            pinfo.ph = *hdr;
            pinfo.p = data;
            if (conf->file) file_packets++;
            show_frame(&pinfo, link, pinfo.p, int(pinfo.ph.caplen));
            // A live report goes out as it happens, so that a pipe sees each item at once
            // (a flush with nothing buffered writes nothing).
            if (!conf->file) fflush(conf->out);
        }
        if (conf->count != 0 && paycount >= conf->count) break;
    }
    if (done) fputc('\n', conf->out);
}

// Gives up every identity but the real one; fails when the old one could be regained.
static int drop_privileges() {
    uid_t uid = getuid(), olduid = geteuid();
    gid_t gid = getgid();
    if (setresgid(gid, gid, gid) != 0) return -1;
    if (setresuid(uid, uid, uid) != 0) return -1;
    if (olduid != uid && (setresuid(uid, olduid, uid) == 0 || geteuid() != uid)) {
        errno = EPERM;
        return -1;
    }
    return 0;
}

int distpeek() {
    // One thread writes the report: its stream needs no locking.
    __fsetlocking(conf->out, FSETLOCKING_BYCALLER);
    show_intro();
    if (conf->file) {
        conf->pcap = pcap_open_offline(conf->file, ebuf);
        if (!conf->pcap) {
            fflush(conf->out);
            fprintf(stderr, "can't open %s: %s\n", conf->file, ebuf);
            return 1;
        }
    } else {
        conf->pcap = pcap_open_live(conf->device, conf->mtu + 100, 1, 100, ebuf);
        if (!conf->pcap) {
            fflush(conf->out);
            fprintf(stderr, "can't open %s: %s\n", conf->device, ebuf);
            return 1;
        }
    }
    if (drop_privileges() != 0) {
        fflush(conf->out);
        fprintf(stderr, "can't drop privileges: %s\n", strerror(errno));
        pcap_close(conf->pcap);
        conf->pcap = nullptr;
        return 1;
    }
    bpf_u_int32 localnet = 0, netmask = PCAP_NETMASK_UNKNOWN;
    if (conf->file || pcap_lookupnet(conf->device, &localnet, &netmask, ebuf) != 0)
        netmask = PCAP_NETMASK_UNKNOWN;
    signal(SIGTERM, cancel);
    signal(SIGINT, cancel);
    if (!conf->file) fflush(conf->out);  // the intro shows before the first packet
    int link = pcap_datalink(conf->pcap);
    // With extended decoding the filter also applies to the frame inside one or two
    // VLAN tags. Each "vlan" moves the offsets of what follows it, so the tagged
    // alternatives nest inside it.
    std::string text = conf->filter;
    if (conf->show_extended && link == DLT_EN10MB)
        text = "(" + text + ") or (vlan and ((" + text + ") or (vlan and (" + text + "))))";
    struct bpf_program filter = {};
    if (pcap_compile(conf->pcap, &filter, text.c_str(), 1, netmask) != 0) {
        fflush(conf->out);
        fprintf(stderr, "can't compile filter: %s\n", pcap_geterr(conf->pcap));
        return -1;
    }
    pcap_setfilter(conf->pcap, &filter);
    pcap_freecode(&filter);
    loop_pcap(link);
    show_summary();
    fclose(conf->out);
    pcap_close(conf->pcap);
    return 0;
}

int distpeek_main(int argc, char** argv) {
    parse_args(argc, argv);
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
