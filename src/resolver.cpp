// Host name lookups on worker threads. The workers share one small table of lookups
// under a mutex: a lookup is requested, taken by a worker, answered, then collected by
// the packet loop. Its size bounds the lookups in flight, so nothing here grows with
// the traffic. The workers start with the first lookup, block the stop signals (they
// belong to the packet loop), and are left to end with the process: a worker can sit
// in a name server timeout for seconds, and the exit must not wait for it.
#include "resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

bool system_lookup(const ipaddr_t& addr, char* name) {
    struct in_addr in;
    in.s_addr = htonl(addr.v4());
    struct in6_addr in6;
    memcpy(in6.s6_addr, addr.b, 16);
    bool v4 = addr.is_v4();
    struct hostent he, *res = nullptr;
    char buf[8192];
    int err = 0;
    if (gethostbyaddr_r(v4 ? static_cast<const void*>(&in) : &in6, v4 ? sizeof in : sizeof in6, v4 ? AF_INET : AF_INET6,
                        &he, buf, sizeof buf, &res, &err) != 0 ||
        !res || !res->h_name)
        return false;
    snprintf(name, 256, "%.255s", res->h_name);
    return true;
}

enum class slot_state { free, asked, running, answered };

struct lookup_slot {
    slot_state state = slot_state::free;
    ipaddr_t addr;
    bool found = false;
    char name[256] = {};
};

struct resolver_t {
    std::mutex mu;
    std::condition_variable work;      // a slot was asked
    std::condition_variable answered;  // a slot was answered
    lookup_slot slots[max_lookups_in_flight];
    std::atomic<int> answers{0};
    int in_flight = 0;
    bool started = false;
    lookup_fn lookup = system_lookup;
};

// Never freed: detached workers may still use it while the process ends.
resolver_t* const r = new resolver_t;

void worker() {
    std::unique_lock lock(r->mu);
    for (;;) {
        lookup_slot* s = nullptr;
        r->work.wait(lock, [&] {
            for (auto& x : r->slots)
                if (x.state == slot_state::asked) return (s = &x) != nullptr;
            return false;
        });
        s->state = slot_state::running;
        ipaddr_t addr = s->addr;
        lookup_fn fn = r->lookup;
        lock.unlock();
        char name[256] = {};
        bool found = fn(addr, name);
        lock.lock();
        s->found = found;
        snprintf(s->name, sizeof s->name, "%s", name);
        s->state = slot_state::answered;
        r->answers.fetch_add(1, std::memory_order_release);
        r->answered.notify_all();
    }
}

// Called with the lock held.
void start_workers() {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);  // inherited by the workers
    for (int i = 0; i < max_lookups_in_flight; i++) std::thread(worker).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    r->started = true;
}

}  // namespace

void resolver_set_lookup(lookup_fn fn) {
    std::lock_guard lock(r->mu);
    r->lookup = fn ? fn : system_lookup;
}

bool resolver_ask(const ipaddr_t& addr) {
    std::lock_guard lock(r->mu);
    for (auto& s : r->slots) {
        if (s.state != slot_state::free) continue;
        if (!r->started) start_workers();
        s.state = slot_state::asked;
        s.addr = addr;
        r->in_flight++;
        r->work.notify_one();
        return true;
    }
    return false;
}

bool resolver_has_answers() { return r->answers.load(std::memory_order_acquire) > 0; }

void resolver_collect(void (*done)(const ipaddr_t& addr, const char* name)) {
    lookup_slot got[max_lookups_in_flight];
    int n = 0;
    {
        std::lock_guard lock(r->mu);
        for (auto& s : r->slots) {
            if (s.state != slot_state::answered) continue;
            got[n++] = s;
            s.state = slot_state::free;
            r->in_flight--;
            r->answers.fetch_sub(1, std::memory_order_relaxed);
        }
    }
    // Outside the lock: done may ask for more.
    for (int i = 0; i < n; i++) done(got[i].addr, got[i].found ? got[i].name : nullptr);
}

void resolver_wait(const volatile int* stop) {
    std::unique_lock lock(r->mu);
    // A stop signal sets the flag without waking anyone: look again now and then.
    while (r->in_flight > 0 && r->answers.load(std::memory_order_relaxed) == 0 && !(stop && *stop))
        r->answered.wait_for(lock, std::chrono::milliseconds(50));
}

int resolver_in_flight() {
    std::lock_guard lock(r->mu);
    return r->in_flight;
}
