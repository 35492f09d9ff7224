// The node table: one record per TCP endpoint, with its host name and node name. A
// record is freed when the last stream that uses it goes.
#include "nodes.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "distpeek.h"
#include "hashset.h"

unsigned long names_changed = 0;

namespace {

hashset_t* nodes = nullptr;

// The name of a node that has none yet; never written.
char no_name[1] = "";

uint32_t hashval(const void* p) {
    auto* n = static_cast<const node_t*>(p);
    uint64_t k = n->port;
    for (uint8_t b : n->addr.b) k = k * 0x100000001b3ULL ^ b;
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    return uint32_t(k);
}
int eq(const void* a, const void* b) {
    auto* x = static_cast<const node_t*>(a);
    auto* y = static_cast<const node_t*>(b);
    return x->port == y->port && x->addr == y->addr;
}

// Stands in for a node record that could not be had, so that callers always get one.
node_t spare_node = {ipaddr_t{}, 0, 0, "unknown", no_name};

void free_nname(node_t* n) {
    names_changed++;
    if (n->nname != no_name) free(n->nname);
    n->nname = no_name;
}

// At the end of the run: the host cache is emptied after this table.
void node_free(void* p) {
    auto* n = static_cast<node_t*>(p);
    free_nname(n);
    free(n);
}

}  // namespace

int nodes_init() {
    if (nodes) {  // made before: emptied and used again
        set_cleanup(nodes, node_free);
        return 0;
    }
    nodes = set_new(2411, hashval, eq);
    return nodes ? 0 : -1;
}

void nodes_cleanup() {
    if (nodes) set_cleanup(nodes, node_free);
    free_nname(&spare_node);
}

node_t* get_node(const ipaddr_t& addr, uint16_t port) {
    node_t probe = {};
    probe.addr = addr;
    probe.port = port;
    if (auto* n = static_cast<node_t*>(set_lookup(nodes, &probe))) {
        n->refs++;
        return n;
    }
    auto* n = static_cast<node_t*>(calloc(1, sizeof(node_t)));
    if (!n) {
        memory_drops++;
        return &spare_node;
    }
    n->addr = addr;
    n->port = port;
    n->refs = 1;
    n->nname = no_name;
    int before = nodes->count;
    set_insert(nodes, n);
    if (nodes->count == before) {  // no memory for the table's cell
        free(n);
        memory_drops++;
        return &spare_node;
    }
    n->hname = get_hostname(addr);
    if (!n->hname) n->hname = "unknown";
    return n;
}

void put_node(node_t* n) {
    if (!n || n == &spare_node || --n->refs > 0) return;
    set_remove(nodes, n);
    put_hostname(n->addr, n->hname);
    node_free(n);
}

void set_nodename(node_t* node, const char* nodename, int force) {
    if (!force && node->nname[0]) return;
    if (nodename[0] == '#') return;
    size_t len = strnlen(nodename, 255);
    if (strlen(node->nname) == len && memcmp(node->nname, nodename, len) == 0) return;
    char* name = static_cast<char*>(malloc(len + 1));
    if (!name) {
        memory_drops++;
        return;
    }
    memcpy(name, nodename, len);
    name[len] = 0;
    free_nname(node);  // counts the change
    node->nname = name;
}
