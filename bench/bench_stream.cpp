// Throughput of the recognition and display path: segments of one TCP stream fed to
// show_erlang, report written to /dev/null.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fcntl.h>
#include <cstring>
#include <string>
#include <vector>

#include "distpeek.h"
#include "erlang.h"
#include "nodes.h"
#include "output.h"
#include "streams.h"

namespace {

using bytes = std::vector<uint8_t>;

void put16(bytes& b, unsigned v) { b.push_back(uint8_t(v >> 8)), b.push_back(uint8_t(v)); }
void put32(bytes& b, uint32_t v) { put16(b, v >> 16), put16(b, v & 0xffff); }
void atom(bytes& b, const char* s) {
    b.push_back(100);
    put16(b, unsigned(strlen(s)));
    b.insert(b.end(), s, s + strlen(s));
}
void pid(bytes& b, const char* node, uint32_t num) {
    b.push_back(103);
    atom(b, node);
    put32(b, num), put32(b, 0), b.push_back(1);
}

// A REG_SEND in the old framing carrying {call, [1..n], "some text", Pid}.
bytes reg_send(int n) {
    bytes m = {112, 131, 104, 4, 97, 6};
    pid(m, "a@bench", 42);
    atom(m, "");
    atom(m, "server");
    m.push_back(131), m.push_back(104), m.push_back(4);
    atom(m, "call");
    m.push_back(108), put32(m, uint32_t(n));
    for (int i = 0; i < n; i++) m.push_back(97), m.push_back(uint8_t(i));
    m.push_back(106);
    m.push_back(107), put16(m, 9);
    for (char ch : std::string("some text")) m.push_back(uint8_t(ch));
    pid(m, "b@bench", 7);
    uint32_t n32 = uint32_t(m.size());
    m.insert(m.begin(), {uint8_t(n32 >> 24), uint8_t(n32 >> 16), uint8_t(n32 >> 8), uint8_t(n32)});
    return m;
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
        show_erlang(&pkt, seg.data(), int(seg.size()));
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
