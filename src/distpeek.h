// The configuration record, the counters and the capture run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <pcap/pcap.h>

#include "layers.h"

struct config_t {
    pcap_t* pcap = nullptr;
    const char* filter = nullptr;
    char device[64] = {};
    int mtu = 0;
    int show_timestamps = 0;
    int show_handshakes = 0;
    int show_payload = 0;
    int show_ticks = 0;
    int show_numeric = 0;
    int show_extended = 0;     // -e: decode the protocol as current releases speak it
    int show_json = 0;         // -j: the report as JSON Lines (turns on -e)
    int show_stats = 0;        // -S: statistics at the end of the run and on SIGUSR1
    int count = 0;
    const char* file = nullptr;  // -r: read a saved capture instead of the interface
};

extern config_t c;
extern config_t* conf;
extern const char* version;
extern const char* build_date;
extern char ebuf[PCAP_ERRBUF_SIZE];
extern volatile int done;

extern int paycount, handcount, tickcount;
extern unsigned long paybytes, handbytes, tickbytes;
// Segments, messages, atoms and records dropped because memory could not be had; any
// makes the run fail.
extern unsigned long memory_drops;

void init_defaults(config_t* cfg);
// The usage text, on standard error unless told otherwise; exits with exitcode.
[[noreturn]] void usage(int exitcode, FILE* to = stderr);
void parse_args(int argc, char** argv);
int distpeek();
// Reads and shows packets until the end, a stop or the count; -1 on a read error, whose
// text the library keeps.
[[nodiscard]] int loop_pcap(int link);
void cancel(int signo);
void show_intro();
void show_summary();
// The statistics (-S), at the end of a run or when SIGUSR1 asked for them.
void show_statistics();
// The whole program: what main runs.
int distpeek_main(int argc, char** argv);
