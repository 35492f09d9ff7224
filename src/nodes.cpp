// The node table: one record per TCP endpoint, with its host name and node name.
#include "nodes.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "hashset.h"

namespace {

hashset_t* nodes = nullptr;

uint32_t hashval(const void* p) {
    auto* n = static_cast<const node_t*>(p);
    return (uint32_t{n->port} << 16) | n->addr;
}
int eq(const void* a, const void* b) {
    auto* x = static_cast<const node_t*>(a);
    auto* y = static_cast<const node_t*>(b);
    return x->port == y->port && x->addr == y->addr;
}

// Stands in for a node record that could not be had, so that callers always get one.
node_t spare_node = {0, 0, "unknown", {}};

}  // namespace

int nodes_init() {
    if (nodes) {  // made before: emptied and used again
        set_cleanup(nodes, free);
        return 0;
    }
    nodes = set_new(2411, hashval, eq);
    return nodes ? 0 : -1;
}

void nodes_cleanup() {
    if (nodes) set_cleanup(nodes, free);
}

node_t* get_node(uint32_t addr, uint16_t port) {
    node_t probe = {};
    probe.addr = addr;
    probe.port = port;
    if (auto* n = static_cast<node_t*>(set_lookup(nodes, &probe))) return n;
    auto* n = static_cast<node_t*>(calloc(1, sizeof(node_t)));
    if (!n) return &spare_node;
    n->addr = addr;
    n->port = port;
    n->hname = get_hostname(addr);
    if (!n->hname) n->hname = "unknown";
    set_insert(nodes, n);
    return n;
}

void set_nodename(node_t* node, const char* nodename, int force) {
    if (!force && node->nname[0]) return;
    if (nodename[0] == '#') return;
    snprintf(node->nname, sizeof node->nname, "%.*s", 255, nodename);
}
