// An index from 64-bit key hashes to the entries of a table of fixed capacity: open
// addressing with linear probing over twice as many slots as entries, so a probe stays
// short. The tables under it (statistics, open calls) are capped, so the index is sized
// once, when the table is first used, and never grows.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

// A 64-bit hash of bytes, seeded once per run, so that traffic cannot be written to
// collide in the index.
inline uint64_t hash_seed() {
    static const uint64_t seed = [] {
        std::random_device rd;
        return (uint64_t(rd()) << 32) ^ rd() ^ 0x9e3779b97f4a7c15ull;
    }();
    return seed;
}

inline uint64_t hash_mix(uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return h;
}

// Folds a word into a running hash.
inline uint64_t hash_word(uint64_t h, uint64_t v) { return hash_mix(h ^ (v + 0x9e3779b97f4a7c15ull + (h << 6))); }

inline uint64_t hash_bytes(uint64_t h, const void* data, size_t n) {
    auto* p = static_cast<const uint8_t*>(data);
    while (n >= 8) {
        uint64_t v;
        std::memcpy(&v, p, 8);  // the host's order: the hash only has to be the same within a run
        h = hash_word(h, v);
        p += 8;
        n -= 8;
    }
    uint64_t v = n;
    for (size_t i = 0; i < n; i++) v |= uint64_t(p[i]) << (8 * (i + 1));
    return hash_word(h, v);
}

struct key_index {
    std::vector<uint32_t> slots;  // entry number + 1, or 0 for an empty slot
    size_t mask = 0;

    bool ready() const { return !slots.empty(); }
    // Room for `entries` entries (at least one).
    void init(size_t entries) {
        size_t n = std::bit_ceil(entries < 1 ? size_t(2) : entries * 2);
        slots.assign(n, 0);
        mask = n - 1;
    }
    void clear() { std::fill(slots.begin(), slots.end(), 0); }

    // The entry whose key hash is h and that same(entry) accepts, or -1.
    template <class Same>
    long find(uint64_t h, Same same) const {
        if (slots.empty()) return -1;
        for (size_t i = h & mask;; i = (i + 1) & mask) {
            uint32_t s = slots[i];
            if (s == 0) return -1;
            if (same(s - 1)) return long(s - 1);
        }
    }
    // Adds an entry that is not there; the table's cap keeps the index half empty.
    void insert(uint64_t h, uint32_t entry) {
        size_t i = h & mask;
        while (slots[i]) i = (i + 1) & mask;
        slots[i] = entry + 1;
    }
    // Removes an entry, moving back the ones after it that probed past its slot, so that
    // no search stops early. hash_of(entry) is the key hash of a stored entry.
    template <class HashOf>
    void erase(uint64_t h, uint32_t entry, HashOf hash_of) {
        size_t i = h & mask;
        while (slots[i] != entry + 1) {
            if (slots[i] == 0) return;
            i = (i + 1) & mask;
        }
        for (size_t j = (i + 1) & mask; slots[j]; j = (j + 1) & mask) {
            size_t home = hash_of(slots[j] - 1) & mask;
            // The entry at j may fill the hole at i when its home is not within (i, j].
            bool stays = i <= j ? (home > i && home <= j) : (home > i || home <= j);
            if (!stays) {
                slots[i] = slots[j];
                i = j;
            }
        }
        slots[i] = 0;
    }
};
