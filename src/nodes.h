// The node table (one record per TCP endpoint) and the host name cache.
#pragma once

#include <cstdint>

struct node_t {
    uint32_t addr;
    uint16_t port;
    const char* hname;
    char nname[256];
};

int nodes_init();
void nodes_cleanup();
node_t* get_node(uint32_t addr, uint16_t port);
void set_nodename(node_t* node, const char* nodename, int force);

int hosts_init();
void hosts_cleanup();
char* get_hostname(uint32_t addr);
// Takes in the host names that have been found since the last call; cheap when none.
void hosts_poll();
