// A chained hash set with a free list of chain cells. The bucket array starts inside the
// header and is replaced by one twice as large (plus one, so that it stays odd) when the
// records outnumber the buckets; cells keep their full hash, so growing never calls the
// hash function again.
#include "hashset.h"

#include <climits>
#include <cstddef>
#include <cstdlib>

static elem_t* new_elem(hashset_t* set) {
    if (set->freelist) {
        elem_t* e = set->freelist;
        set->freelist = e->next;
        return e;
    }
    return static_cast<elem_t*>(malloc(sizeof(elem_t)));
}

static void free_elem(hashset_t* set, elem_t* e) {
    e->val = nullptr;
    e->next = set->freelist;
    set->freelist = e;
}

hashset_t* set_new(int size, hashfun_t hash, eqfun_t eq) {
    if (size <= 0) return nullptr;
    size_t bytes = offsetof(hashset_t, first_elems) + sizeof(elem_t*) * size_t(size);
    auto* set = static_cast<hashset_t*>(calloc(1, bytes));
    if (!set) return nullptr;
    set->size = size;
    set->first_size = size;
    set->elems = set->first_elems;
    set->hash = hash;
    set->eq = eq;
    return set;
}

static elem_t** bucket(hashset_t* set, uint32_t h) { return &set->elems[h % static_cast<uint32_t>(set->size)]; }

// Moves every cell into a bucket array twice as large. Without memory for it the set
// keeps its buckets: it still works, with longer chains.
static void grow(hashset_t* set) {
    if (set->size > INT_MAX / 2 - 1) return;
    int size = set->size * 2 + 1;
    auto* elems = static_cast<elem_t**>(calloc(size_t(size), sizeof(elem_t*)));
    if (!elems) return;
    for (int i = 0; i < set->size; i++) {
        while (elem_t* e = set->elems[i]) {
            set->elems[i] = e->next;
            elem_t** head = &elems[e->rawhash % static_cast<uint32_t>(size)];
            e->next = *head;
            *head = e;
        }
    }
    if (set->elems != set->first_elems) free(set->elems);
    set->elems = elems;
    set->size = size;
}

void* set_lookup(hashset_t* set, const void* elem) {
    uint32_t h = set->hash(elem);
    for (elem_t* e = *bucket(set, h); e; e = e->next)
        if (e->rawhash == h && set->eq(e->val, elem)) return e->val;
    return nullptr;
}

void* set_insert(hashset_t* set, void* elem) {
    if (void* found = set_lookup(set, elem)) return found;
    elem_t* e = new_elem(set);
    if (!e) return nullptr;
    if (set->count >= set->size) grow(set);
    e->rawhash = set->hash(elem);
    e->val = elem;
    elem_t** head = bucket(set, e->rawhash);
    e->next = *head;
    *head = e;
    set->count++;
    return nullptr;
}

void* set_remove(hashset_t* set, const void* elem) {
    uint32_t h = set->hash(elem);
    for (elem_t** link = bucket(set, h); *link; link = &(*link)->next) {
        elem_t* e = *link;
        if (e->rawhash == h && set->eq(e->val, elem)) {
            *link = e->next;
            void* val = e->val;
            free_elem(set, e);
            set->count--;
            return val;
        }
    }
    return nullptr;
}

void set_foreach(hashset_t* set, void (*f)(void*, void*), void* ctx) {
    for (int i = 0; i < set->size; i++)
        for (elem_t* e = set->elems[i]; e; e = e->next) f(e->val, ctx);
}

void set_cleanup(hashset_t* set, void (*f)(void*)) {
    for (int i = 0; i < set->size; i++) {
        while (elem_t* e = set->elems[i]) {
            set->elems[i] = e->next;
            if (f) f(e->val);
            free(e);
        }
    }
    while (elem_t* e = set->freelist) {
        set->freelist = e->next;
        free(e);
    }
    if (set->elems != set->first_elems) free(set->elems);
    set->elems = set->first_elems;
    set->size = set->first_size;
    set->count = 0;
}
