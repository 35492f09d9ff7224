// Recognition of the Erlang distribution protocol: framing, dispatch and reassembly,
// header lines and hex dumps.
#pragma once

#include <cstddef>
#include <cstdint>

#include "distpeek.h"
#include "streams.h"

enum ERL_TYPES { UNKNOWN = 0, HEADER = 1, HANDSHAKE = 2, TICK = 3 };

int get_erlang_type(const void* p, int len, int* msglen);
int is_erl_header(const unsigned char* buf, int buflen, int* msglen);
int is_erl_tick(const unsigned char* buf, int buflen);

// Classic decoding: one TCP segment, classified from its first bytes.
int show_erlang(pinfo_t* pkt, const void* p, int len);
// Extended decoding: counts and shows one whole item that the stream reader found in
// the current direction (`stream`), its length field included. False for a handshake
// item that is no recognised handshake message (nothing is counted or shown then).
bool show_item(int type, pinfo_t* pkt, const uint8_t* item, size_t total);
void show_it_now(int type, pinfo_t* pkt, const void* p, int len, int* index);
int show_sr(const stream_t* stream, int msglen);
size_t format_hexdump(const char* buffer, size_t size, char* obuf, size_t obuf_sz);
