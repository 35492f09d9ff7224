// Call latency: a call seen in one direction of a connection is matched with its reply
// in the other, and the wire time between them is measured.
//
// - gen calls: a message {'$gen_call', {FromPid, Tag}, Request}, Tag a reference or
//   [alias | Ref]; it ends with the message {Tag, Reply} (to FromPid, or through the
//   alias), or with the DOWN of the caller's monitor of that reference.
// - spawn requests (erpc): a SPAWN_REQUEST; it ends with its SPAWN_REPLY when the spawn
//   failed or set up no monitor, else with the DOWN of that monitor (the reply of an
//   erpc call is the exit reason of the process it spawned).
//
// At most max_open_calls are remembered; the oldest is forgotten first, and counted.
// With statistics on, every callee (the registered name or pid a call went to, or the
// module and function of a spawn; for erpc, the function it calls) gets a count and a
// log-scale histogram of its latencies, from which the report takes the 50th, 90th and
// 99th percentiles (each the top of its histogram bin, within 1/16 of the value; below
// 32 us exact) and the maximum (exact).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "decode.h"
#include "distpeek.h"
#include "stats.h"

constexpr size_t max_open_calls = 65536;
// Callees with a histogram; beyond the cap a little called one (the least called of a
// window of records) is folded into an "(other callees)" row.
constexpr size_t max_callees = 512;

// The hooks of the message printer. dir is the message's direction, usec its capture
// time in microseconds; each returns the call's latency in microseconds when the message
// ends an open call, else -1.
//
// A message to `to` (a registered name, a pid, or none for an alias), whose term is at
// buf[index], read in the message's scope.
int64_t calls_message(const flow_t& dir, int64_t usec, const party_t& to, const char* buf, int buflen, int index,
                      const msg_scope_t* scope = nullptr);
// A SPAWN_REQUEST of module:function, its argument list at buf[args] (-1: not known).
void calls_spawn(const flow_t& dir, int64_t usec, const erlang_ref& req, std::string_view module,
                 std::string_view function, const char* buf, int buflen, int args,
                 const msg_scope_t* scope = nullptr);
// A SPAWN_REPLY: its flags and whether the spawn failed (its result is no pid).
int64_t calls_spawn_reply(const flow_t& dir, int64_t usec, const erlang_ref& req, long flags, bool failed);
// A monitor's DOWN (MONITOR_P_EXIT, PAYLOAD_MONITOR_P_EXIT) for reference ref.
int64_t calls_down(const flow_t& dir, int64_t usec, const erlang_ref& ref);

// Calls open now, and forgotten at the bound.
size_t calls_open();
uint64_t calls_forgotten();

// "1.204": a latency in milliseconds with three decimals, written to the sink, or into
// t (its length returned).
void out_latency(int64_t usec);
size_t ms_text(uint64_t usec, char (&t)[32]);

// The latency section of the statistics, through the output sink: the table, or the
// members "calls", "open_calls" and "forgotten_calls" of the statistics object.
void calls_print_text();
void calls_print_json();
void calls_reset();
