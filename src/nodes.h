// The node table (one record per TCP endpoint) and the host name cache. A node record
// lives while streams use it, a host record while nodes use it.
#pragma once

#include <cstdint>

#include "layers.h"

struct node_t {
    ipaddr_t addr;
    uint16_t port;
    int refs;           // the streams that hold it
    const char* hname;  // borrowed from the host cache
    char* nname;        // the node name once learnt, up to 255 characters; "" before
};

// Counts every change of a shown name (a node name learnt, a host name found, a record
// freed whose memory may hold another): text built from names is current while it
// stays the same.
extern unsigned long names_changed;

int nodes_init();
void nodes_cleanup();
// The record of an endpoint, made on first sight; each call is one more holder.
node_t* get_node(const ipaddr_t& addr, uint16_t port);
// One holder fewer: the last one frees the record.
void put_node(node_t* node);
void set_nodename(node_t* node, const char* nodename, int force);

int hosts_init();
void hosts_cleanup();
// The name text of an address, made on first sight; each call is one more holder.
char* get_hostname(const ipaddr_t& addr);
// One holder of the name text that get_hostname(addr) gave fewer: the last one frees it.
void put_hostname(const ipaddr_t& addr, const char* name);
// Takes in the host names that have been found since the last call; cheap when none.
void hosts_poll();
