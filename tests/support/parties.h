// The parties of a message as the statistics and the call matching take them: a process
// or a registered name.
#pragma once

#include <cstdint>

#include "stats.h"

inline party_t pid_party(const char* node, uint32_t num, uint32_t serial, uint32_t creation) {
    party_t p;
    p.kind = party_t::pid;
    p.text = node;
    p.num = num;
    p.serial = serial;
    p.creation = creation;
    return p;
}
inline party_t name_party(const char* n) {
    party_t p;
    p.kind = party_t::name;
    p.text = n;
    return p;
}
