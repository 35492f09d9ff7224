// The bounded reader through which every byte from the network is read.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

// A 32-bit big-endian field in one load: the reader's own, and one for bytes that a
// reader has handed out (bytes()).
inline uint32_t be32_of(const uint8_t* p) {
    uint32_t raw;
    memcpy(&raw, p, 4);
    return std::endian::native == std::endian::little ? __builtin_bswap32(raw) : raw;
}

// A read position over a byte range. Every read checks the end first and fails
// without moving past it, so code that reads wire data carries no length arithmetic.
struct reader {
    const uint8_t* p = nullptr;
    size_t len = 0;
    size_t pos = 0;

    reader() = default;
    reader(const void* data, size_t n, size_t at = 0)
        : p(static_cast<const uint8_t*>(data)), len(n), pos(at) {}

    size_t left() const { return pos <= len ? len - pos : 0; }
    bool has(size_t n) const { return n <= left(); }
    const uint8_t* here() const { return p + pos; }

    // A reader over the next n bytes alone, and this one moved past them; fails, without
    // moving, if fewer are left.
    [[nodiscard]] bool sub(size_t n, reader& out) {
        if (!has(n)) return false;
        out = reader(p + pos, n);
        pos += n;
        return true;
    }
    // A reader over what is left from here; this one does not move.
    [[nodiscard]] reader rest() const { return pos <= len ? reader(p + pos, len - pos) : reader(); }

    [[nodiscard]] bool u8(uint8_t& v) {
        if (!has(1)) return false;
        v = p[pos++];
        return true;
    }
    [[nodiscard]] bool be16(uint16_t& v) {
        if (!has(2)) return false;
        v = static_cast<uint16_t>((p[pos] << 8) | p[pos + 1]);
        pos += 2;
        return true;
    }
    [[nodiscard]] bool be32(uint32_t& v) {
        if (!has(4)) return false;
        v = be32_of(p + pos);
        pos += 4;
        return true;
    }
    [[nodiscard]] bool be64(uint64_t& v) {
        uint32_t hi = 0, lo = 0;
        if (!has(8) || !be32(hi) || !be32(lo)) return false;
        v = (uint64_t{hi} << 32) | lo;
        return true;
    }
    // The next n bytes, in place.
    [[nodiscard]] bool bytes(size_t n, const uint8_t*& out) {
        if (!has(n)) return false;
        out = p + pos;
        pos += n;
        return true;
    }
    [[nodiscard]] bool skip(size_t n) {
        if (!has(n)) return false;
        pos += n;
        return true;
    }
    // Peek at the byte at pos + off without moving.
    [[nodiscard]] bool peek(size_t off, uint8_t& v) const {
        if (off >= left()) return false;
        v = p[pos + off];
        return true;
    }
};

// Copies a text field of the wire into a name buffer of 256 bytes: at most n bytes,
// stopping at a zero byte and at 255 bytes, then a terminating zero.
inline void copy_text(char* dst, const uint8_t* src, size_t n) {
    size_t i = 0;
    for (; i < n && i < 255 && src[i]; i++) dst[i] = char(src[i]);
    dst[i] = 0;
}
