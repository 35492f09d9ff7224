// Host name lookups off the packet path: a few worker threads ask the system resolver
// while the capture goes on, and the packet loop picks up their answers.
#pragma once

#include <cstdint>

#include "distpeek.h"

// Lookups running at once; an address asked while all are busy waits for a free one.
constexpr int max_lookups_in_flight = 4;

// The name of an address into name[256], or false when there is none. Runs on a worker
// thread; the default asks the system resolver.
using lookup_fn = bool (*)(const ipaddr_t& addr, char* name);

// Replaces the lookup (tests). Only while no lookup is in flight.
void resolver_set_lookup(lookup_fn fn);
// Starts a lookup of addr; false when max_lookups_in_flight lookups are running.
[[nodiscard]] bool resolver_ask(const ipaddr_t& addr);
// True when a lookup has finished and is waiting to be collected; costs one atomic read.
bool resolver_has_answers();
// Hands each finished lookup to done(addr, name) on the calling thread; name is null
// when the address has no name.
void resolver_collect(void (*done)(const ipaddr_t& addr, const char* name));
// Waits until a finished lookup can be collected, nothing is in flight, or *stop is set.
void resolver_wait(const volatile int* stop);
// Lookups started and not yet collected.
int resolver_in_flight();
