// A chained hash set of untyped pointers with a fixed number of buckets.
#pragma once

#include <cstdint>

using hashfun_t = uint32_t (*)(const void*);
using eqfun_t = int (*)(const void* stored, const void* probe);

struct elem_t {
    void* val;
    uint32_t rawhash;
    elem_t* next;
};

struct hashset_t {
    int size;
    hashfun_t hash;
    eqfun_t eq;
    elem_t* freelist;
    elem_t* elems[1];  // really `size` bucket heads, allocated with the header
};

hashset_t* set_new(int size, hashfun_t hash, eqfun_t eq);
void* set_lookup(hashset_t* set, const void* elem);
void* set_insert(hashset_t* set, void* elem);
void* set_remove(hashset_t* set, const void* elem);
// Calls f(element, ctx) on every element; f must not insert or remove.
void set_foreach(hashset_t* set, void (*f)(void*, void*), void* ctx);
void set_cleanup(hashset_t* set, void (*f)(void*));
