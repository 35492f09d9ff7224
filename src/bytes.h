// Short runs of bytes copied and compared with a few loads and stores instead of a
// library call: most of what the report writes and compares is a few bytes long.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Longer runs: the library's copy, out of line.
[[gnu::noinline]] void copy_long(char* d, const char* s, size_t n);

// Copies n bytes. Every load lies within the n bytes (two that overlap when n is no
// power of two).
[[gnu::always_inline]] inline void copy_bytes(char* d, const char* s, size_t n) {
    auto pair = [&]<typename W>(W) {  // the first and the last sizeof(W) bytes
        W a, b;
        memcpy(&a, s, sizeof(W)), memcpy(&b, s + n - sizeof(W), sizeof(W));
        memcpy(d, &a, sizeof(W)), memcpy(d + n - sizeof(W), &b, sizeof(W));
    };
    struct w16 {
        uint64_t v[2];
    };
    if (n > 32) {
        copy_long(d, s, n);
    } else if (n > 16) {
        pair(w16{});
    } else if (n >= 8) {
        pair(uint64_t{});
    } else if (n >= 4) {
        pair(uint32_t{});
    } else if (n > 0) {
        d[0] = s[0];
        d[n / 2] = s[n / 2];
        d[n - 1] = s[n - 1];
    }
}

// Whether n bytes at a and b are the same; as above, no load outside them.
[[gnu::always_inline]] inline bool same_bytes(const char* a, const char* b, size_t n) {
    auto pair = [&]<typename W>(W) {
        W a0, a1, b0, b1;
        memcpy(&a0, a, sizeof(W)), memcpy(&a1, a + n - sizeof(W), sizeof(W));
        memcpy(&b0, b, sizeof(W)), memcpy(&b1, b + n - sizeof(W), sizeof(W));
        return ((a0 ^ b0) | (a1 ^ b1)) == 0;
    };
    if (n >= 8 && n <= 16) return pair(uint64_t{});
    if (n >= 4 && n < 8) return pair(uint32_t{});
    return memcmp(a, b, n) == 0;
}
