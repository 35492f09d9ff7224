// A hint for users of the classic decoding who watch current releases.
#pragma once

// Called where the classic decoding meets what only Erlang/OTP 23 and later send (a
// version 6 handshake, a fragment header, an operation code above 21). Without -e it
// says once, on standard error, that -e decodes it; with -e it does nothing.
void hint_extended();
