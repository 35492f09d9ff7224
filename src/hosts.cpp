// The host name cache: each IPv4 address is resolved at most once per run.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>

#include "distpeek.h"
#include "hashset.h"
#include "nodes.h"

namespace {

struct host_t {
    uint32_t addr;
    char name[256];
};

hashset_t* hosts = nullptr;

uint32_t hashval(const void* h) { return *static_cast<const uint32_t*>(h); }
int eq(const void* h1, const void* addr) {
    return static_cast<const host_t*>(h1)->addr == *static_cast<const uint32_t*>(addr);
}

}  // namespace

int hosts_init() {
    if (hosts) {  // made before: emptied and used again
        set_cleanup(hosts, free);
        return 0;
    }
    hosts = set_new(101, hashval, eq);
    return hosts ? 0 : -1;
}

void hosts_cleanup() {
    if (hosts) set_cleanup(hosts, free);
}

char* get_hostname(uint32_t addr) {
    if (auto* h = static_cast<host_t*>(set_lookup(hosts, &addr))) return h->name;
    auto* h = static_cast<host_t*>(calloc(1, sizeof(host_t)));
    if (!h) return nullptr;
    h->addr = addr;
    struct in_addr in;
    in.s_addr = htonl(addr);
    const char* name = nullptr;
    if (!conf->show_numeric) {
        struct hostent* he = gethostbyaddr(&in, 4, AF_INET);
        if (he && he->h_name) name = he->h_name;
    }
    if (!name) name = inet_ntoa(in);
    snprintf(h->name, sizeof h->name, "%.255s", name);
    set_insert(hosts, h);
    return h->name;
}
