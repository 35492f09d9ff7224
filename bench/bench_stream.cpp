// Throughput of the hot paths of recognition and display: segments of one TCP stream
// fed to show_erlang, and the header line alone; the report is written to /dev/null.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fcntl.h>
#include <cstring>
#include <string>
#include <vector>

#include "distpeek.h"
#include "erlang.h"
#include "framing.h"
#include "nodes.h"
#include "output.h"
#include "streams.h"
#include "support/terms.h"
#include "utils.h"

namespace {

// The length field of an item of the connected phase, then the item.
bytes framed(const bytes& m) { return be32(uint32_t(m.size())) + m; }

// A REG_SEND in the old framing carrying {call, [1..n], "some text", Pid}.
bytes reg_send(int n) {
    bytes elements;
    for (int i = 0; i < n; i++) elements = elements + sint(uint8_t(i));
    return framed(bytes{112, 131} + tuple(4) + sint(6) + pid(atom("a@bench"), 42, 0, 1) + atom("") + atom("server") +
                  bytes{131} + tuple(4) + atom("call") + list(uint32_t(n)) + elements + bytes{106} +
                  string(str("some text")) + pid(atom("b@bench"), 7, 0, 1));
}

// A SEND_SENDER of current releases, as a bulk transfer sends it: a distribution header
// with atom cache references, new pids, and {Pid, Ref-ish tuple} as the message.
bytes send_sender() {
    auto node_pid = [](uint8_t node_ref, uint32_t num) { return new_pid(cref(node_ref), num, 0, 1797945476); };
    // Two references, both new entries of the cache (long atoms off).
    bytes m = {131, 68, 2, 0x88, 0x00};
    for (const char* a : {"ba@vm", "bb@vm"}) {
        m.push_back(uint8_t(m.size()));  // any internal slot
        m = m + bytes{uint8_t(strlen(a))} + str(a);
    }
    return framed(m + tuple(3) + sint(22) + node_pid(0, 9) + node_pid(1, 89) + tuple(3) + node_pid(0, 9) +
                  atom("reply") + sint(42));
}

struct stream_fixture {
    pinfo_t pkt{};
    stream_fixture() {
        static bool ready = [] {
            out_open(open("/dev/null", O_WRONLY));
            conf->show_numeric = 1;
            conf->show_payload = 1;
            conf->show_handshakes = 1;
            return streams_init() == 0 && nodes_init() == 0 && hosts_init() == 0;
        }();
        (void)ready;
        pkt.saddr = 0x0a000001, pkt.daddr = 0x0a000002, pkt.dport = 4370;
        static uint16_t next_port = 40000;
        pkt.sport = next_port++;  // a stream of its own for every run
    }
    void feed(const bytes& seg) {
        show_segment(&pkt, seg.data(), seg.size(), 0);
        pkt.seq += uint32_t(seg.size());
    }
};

void BM_WholeMessages(benchmark::State& state) {
    stream_fixture f;
    conf->show_extended = int(state.range(1));
    bytes seg = reg_send(int(state.range(0)));
    for (auto _ : state) f.feed(seg);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(seg.size()));
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_WholeMessages)->Args({4, 0})->Args({200, 0})->Args({4, 1})->Args({200, 1});

// One distribution message of current releases, shown with extended decoding.
void BM_SmallMessage(benchmark::State& state) {
    stream_fixture f;
    conf->show_extended = 1;
    bytes seg = send_sender();
    for (auto _ : state) f.feed(seg);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(seg.size()));
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_SmallMessage);

// A message whose term is a list of n small integers.
void BM_BigList(benchmark::State& state) {
    stream_fixture f;
    conf->show_extended = 1;
    bytes seg = reg_send(int(state.range(0)));
    for (auto _ : state) f.feed(seg);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(seg.size()));
}
BENCHMARK(BM_BigList)->Arg(256)->Arg(8000);

// The time stamp and the header line of one item, both endpoints named.
void BM_HeaderLine(benchmark::State& state) {
    stream_fixture f;
    stream_t* s = get_stream(&f.pkt);
    set_nodename(s->snode, "ba@vm", 1);
    set_nodename(s->dnode, "bb@vm", 1);
    struct timeval tv = {1700000000, 123456};
    for (auto _ : state) {
        show_time(&tv);
        show_sr(s, 74);
        tv.tv_usec = (tv.tv_usec + 7) % 1000000;
    }
    out_flush();
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_HeaderLine);

void BM_ReassembledMessages(benchmark::State& state) {
    stream_fixture f;
    conf->show_extended = 0;
    bytes msg = reg_send(int(state.range(0)));
    size_t half = msg.size() / 2;
    bytes a(msg.begin(), msg.begin() + long(half)), b(msg.begin() + long(half), msg.end());
    for (auto _ : state) f.feed(a), f.feed(b);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(msg.size()));
}
BENCHMARK(BM_ReassembledMessages)->Arg(200)->Arg(2000);

void BM_Ticks(benchmark::State& state) {
    stream_fixture f;
    bytes tick = {0, 0, 0, 0};
    for (auto _ : state) f.feed(tick);
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_Ticks);

}  // namespace

BENCHMARK_MAIN();
