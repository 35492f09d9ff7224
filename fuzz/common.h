// What the fuzz targets share: the program set up once for fuzzing (numeric addresses,
// no time stamps, the report to /dev/null, the tables built), each input's switches,
// and the end of a run after each input.
#pragma once

#include <fcntl.h>

#include <cstdint>

#include "distpeek.h"
#include "erlang.h"
#include "framing.h"
#include "nodes.h"
#include "output.h"
#include "stats.h"
#include "streams.h"

inline void fuzz_setup_once() {
    static bool ready = false;
    if (ready) return;
    ready = true;
    init_defaults(conf);
    conf->show_numeric = 1;  // no name resolution
    conf->show_timestamps = 0;
    out_open(open("/dev/null", O_WRONLY));
    // The tables are built once; emptying them leaves them ready for the next input.
    streams_init();
    nodes_init();
    hosts_init();
}

// The switch byte: bit 0 payloads (-p), bit 1 handshakes, bit 2 ticks, bit 3 extended
// decoding (-e) when `extended_allowed`, bit 4 JSON Lines, bit 5 statistics (-S).
inline void fuzz_switches(uint8_t sw, bool extended_allowed) {
    conf->show_payload = sw & 1;
    conf->show_handshakes = (sw >> 1) & 1;
    conf->show_ticks = (sw >> 2) & 1;
    conf->show_extended = extended_allowed ? (sw >> 3) & 1 : 0;
    conf->show_json = conf->show_extended ? (sw >> 4) & 1 : 0;
    conf->show_stats = (sw >> 5) & 1;
    stats_on = conf->show_stats != 0;
}

// The input ends the run as the end of a file does; the tables are emptied, so every
// input starts from fresh streams and nodes.
inline void fuzz_end_run() {
    if (conf->show_extended) end_streams();
    if (conf->show_stats) show_statistics();
    stats_reset();  // the open calls too, which extended decoding keeps without -S
    out_flush();
    streams_cleanup();
    nodes_cleanup();
    stream = nullptr;
}
