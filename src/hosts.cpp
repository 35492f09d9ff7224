// The host name cache: each address is resolved at most once per run. A new address
// shows as its number text; unless -n is given its name is asked off the
// packet path and replaces the text in place once it is known, so the node records
// that point at it show the name from then on. Reading a saved capture waits for each
// answer instead, so that its report is the same from run to run. A record is freed
// when the last node that uses it goes.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "distpeek.h"
#include "hashset.h"
#include "nodes.h"
#include "resolver.h"

namespace {

struct host_t {
    ipaddr_t addr;
    int refs;                // the nodes that hold its name
    char name[256];
    bool answered;           // the resolver has been asked and has answered
    bool waiting;            // in the queue of addresses not yet handed to the resolver
    host_t* prev_waiting;
    host_t* next_waiting;
};

hashset_t* hosts = nullptr;

// The number text of an address: dotted quad for IPv4; for IPv6 the RFC 5952 form, in
// brackets so that the port after it reads apart.
void numeric_name(const ipaddr_t& addr, char* name) {
    char text[INET6_ADDRSTRLEN];
    if (addr.is_v4()) {
        struct in_addr in;
        in.s_addr = htonl(addr.v4());
        snprintf(name, 256, "%s", inet_ntop(AF_INET, &in, text, sizeof text) ? text : "?");
    } else {
        struct in6_addr in6;
        memcpy(in6.s6_addr, addr.b, 16);
        snprintf(name, 256, "[%s]", inet_ntop(AF_INET6, &in6, text, sizeof text) ? text : "?");
    }
}
// Addresses waiting for a free lookup, oldest first.
host_t* waiting_head = nullptr;
host_t* waiting_tail = nullptr;

// Host records and probes are handed over as their address, the record's first field.
uint32_t hashval(const void* h) {
    uint64_t k = 0;
    for (uint8_t b : static_cast<const ipaddr_t*>(h)->b) k = k * 0x100000001b3ULL ^ b;
    return uint32_t(k ^ (k >> 32));
}
int eq(const void* h1, const void* addr) {
    return static_cast<const host_t*>(h1)->addr == *static_cast<const ipaddr_t*>(addr);
}

host_t* find(const ipaddr_t& addr) { return static_cast<host_t*>(set_lookup(hosts, &addr)); }

void enqueue(host_t* h) {
    h->waiting = true;
    h->prev_waiting = waiting_tail;
    h->next_waiting = nullptr;
    (waiting_tail ? waiting_tail->next_waiting : waiting_head) = h;
    waiting_tail = h;
}

void dequeue(host_t* h) {
    if (!h->waiting) return;
    (h->prev_waiting ? h->prev_waiting->next_waiting : waiting_head) = h->next_waiting;
    (h->next_waiting ? h->next_waiting->prev_waiting : waiting_tail) = h->prev_waiting;
    h->prev_waiting = h->next_waiting = nullptr;
    h->waiting = false;
}

void answer(const ipaddr_t& addr, const char* name) {
    host_t* h = find(addr);
    if (!h) return;
    // The record may have been freed and made again while its lookup ran.
    dequeue(h);
    h->answered = true;
    if (name) {
        snprintf(h->name, sizeof h->name, "%.255s", name);
        names_changed++;
    }
}

// Hands waiting addresses to the resolver while it has room.
void feed() {
    while (waiting_head && resolver_ask(waiting_head->addr)) dequeue(waiting_head);
}

void collect() {
    resolver_collect(answer);
    feed();
}

void clear_waiting() { waiting_head = waiting_tail = nullptr; }

}  // namespace

int hosts_init() {
    clear_waiting();
    if (hosts) {  // made before: emptied and used again
        set_cleanup(hosts, free);
        return 0;
    }
    hosts = set_new(101, hashval, eq);
    return hosts ? 0 : -1;
}

void hosts_cleanup() {
    clear_waiting();
    if (hosts) set_cleanup(hosts, free);
}

void put_hostname(const ipaddr_t& addr, const char* name) {
    host_t* h = find(addr);
    if (!h || h->name != name || --h->refs > 0) return;
    dequeue(h);
    set_remove(hosts, h);
    free(h);
}

void hosts_poll() {
    if (resolver_has_answers()) collect();
}

char* get_hostname(const ipaddr_t& addr) {
    if (host_t* h = find(addr)) {
        h->refs++;
        return h->name;
    }
    auto* h = static_cast<host_t*>(calloc(1, sizeof(host_t)));
    if (!h) {
        memory_drops++;
        return nullptr;
    }
    h->addr = addr;
    h->refs = 1;
    numeric_name(addr, h->name);
    int before = hosts->count;
    set_insert(hosts, h);
    if (hosts->count == before) {  // no memory for the table's cell
        free(h);
        memory_drops++;
        return nullptr;
    }
    if (conf->show_numeric) return h->name;
    enqueue(h);
    feed();
    if (conf->file) {
        // A stop signal gives up waiting: the address stays a number.
        while (!h->answered && !done && (waiting_head || resolver_in_flight() > 0)) {
            resolver_wait(&done);
            collect();
        }
    }
    return h->name;
}
