// The hint towards -e, and the closer looks that keep it from firing on bytes that
// only resemble current traffic.
#include "hint.h"

#include <cstdio>

#include "distpeek.h"
#include "reader.h"

void hint_extended() {
    static bool given = false;
    if (given || conf->show_extended) return;
    given = true;
    fputs("distpeek: this looks like Erlang/OTP 23 or later; -e decodes it\n", stderr);
}

namespace {

// Whether the name length of a version 6 message, after `fixed` bytes (the tag and the
// fields before the name, the name length included), accounts for the length n.
bool v6_fits(reader r, size_t fixed, uint16_t n) {
    uint16_t nlen;
    return r.skip(fixed - 3) && r.be16(nlen) && fixed + nlen == n;
}

}  // namespace

void hint_v6_handshake(const uint8_t* payload, size_t len) {
    reader r(payload, len);
    uint16_t n;
    uint8_t tag;
    if (conf->show_extended || !r.be16(n) || !r.u8(tag) || tag != 'N') return;
    // Name: flags 8, creation 4; challenge: flags 8, challenge 4, creation 4.
    if (v6_fits(r, 1 + 8 + 4 + 2, n) || v6_fits(r, 1 + 8 + 4 + 4 + 2, n)) hint_extended();
}

void hint_fragment(const uint8_t* payload, size_t len) {
    reader r(payload, len, 6);  // past the length field, 131 and the fragment tag
    uint64_t seq, frag;
    if (!conf->show_extended && r.be64(seq) && r.be64(frag) && frag >= 1 && frag >> 32 == 0) hint_extended();
}
