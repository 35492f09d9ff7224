// A hint for users of the classic decoding who watch current releases.
#pragma once

#include <cstddef>
#include <cstdint>

// Without -e, says once on standard error that -e decodes what only Erlang/OTP 23 and
// later send; with -e does nothing. Called where the classic decoding meets a version 6
// handshake, a fragment header or an operation code above 21.
void hint_extended();

// The same for a payload beginning with an 'N' handshake message, when it is laid out
// as a version 6 name or challenge message.
void hint_v6_handshake(const uint8_t* payload, size_t len);
// The same for a payload beginning with a fragment header, when its fragment id is one
// a sender counts down from (1 to 2^32 - 1), which random bytes hardly ever are.
void hint_fragment(const uint8_t* payload, size_t len);
