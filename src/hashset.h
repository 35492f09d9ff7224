// A chained hash set of untyped pointers whose bucket array grows with its contents.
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
    int size;  // buckets in use: the initial count, or more once the set has grown
    hashfun_t hash;
    eqfun_t eq;
    elem_t* freelist;
    elem_t** elems;  // `size` bucket heads: first_elems, or a larger array after growing
    int count;       // records stored
    int first_size;
    elem_t* first_elems[1];  // really `first_size` bucket heads, allocated with the header
};

// A set starts with `size` buckets; it doubles them whenever it holds more records than
// buckets, so chains stay short however many records it is given.
hashset_t* set_new(int size, hashfun_t hash, eqfun_t eq);
void* set_lookup(hashset_t* set, const void* elem);
void* set_insert(hashset_t* set, void* elem);
void* set_remove(hashset_t* set, const void* elem);
// Calls f(element, ctx) on every element; f must not insert or remove.
void set_foreach(hashset_t* set, void (*f)(void*, void*), void* ctx);
// Empties the set (back to its initial buckets), handing every record to f unless f is null.
void set_cleanup(hashset_t* set, void (*f)(void*));
