// Test support: wire bytes and terms of the external format built from values, shared by
// the tests and the benchmark. Header only, so that the benchmark needs nothing else.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using bytes = std::vector<uint8_t>;

// Concatenation helpers for writing wire bytes.
inline bytes operator+(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
inline bytes be16(uint32_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
inline bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
inline bytes be64(uint64_t v) { return be32(uint32_t(v >> 32)) + be32(uint32_t(v)); }
inline bytes str(const std::string& s) { return bytes(s.begin(), s.end()); }  // the characters, no terminator

// Terms of the classic format.
inline bytes atom(const std::string& s) { return bytes{100} + be16(uint32_t(s.size())) + str(s); }  // ATOM_EXT
inline bytes sint(uint8_t v) { return {97, v}; }
inline bytes int32(uint32_t v) { return bytes{98} + be32(v); }
inline bytes tuple(uint8_t n) { return {104, n}; }  // the header; the elements follow
inline bytes list(uint32_t n) { return bytes{108} + be32(n); }  // the header; the elements and the tail follow
inline bytes string(const bytes& chars) { return bytes{107} + be16(uint32_t(chars.size())) + chars; }
inline bytes binary(const bytes& b) { return bytes{109} + be32(uint32_t(b.size())) + b; }
// The pid of the classic format, with its one-byte creation.
inline bytes pid(const bytes& node, uint32_t num, uint32_t serial, uint8_t cr) {
    return bytes{103} + node + be32(num) + be32(serial) + bytes{cr};
}
// A float of the classic format: its text in 31 bytes, zeros after it.
inline bytes flt(const std::string& text) {
    bytes b = bytes{99} + str(text);
    b.resize(32, 0);
    return b;
}

// Terms of current releases.
inline bytes new_pid(const bytes& node, uint32_t id, uint32_t serial, uint32_t cr) {
    return bytes{88} + node + be32(id) + be32(serial) + be32(cr);
}
inline bytes cref(uint8_t i) { return {82, i}; }  // ATOM_CACHE_REF
