// Recognition of the Erlang distribution protocol: framing, dispatch and reassembly,
// header lines, hex dumps and the handshake; and the decoded term records.
#pragma once

#include <cstddef>
#include <cstdint>

#include "distpeek.h"
#include "streams.h"

enum ERL_TYPES { UNKNOWN = 0, HEADER = 1, HANDSHAKE = 2, TICK = 3 };

struct erlang_pid {
    char node[256];
    uint32_t num;
    uint32_t serial;
    uint32_t creation;
};

struct erlang_port {
    char node[256];
    uint64_t id;
    uint32_t creation;
};

struct erlang_ref {
    char node[256];
    int len;          // identifier words held in n
    uint32_t n[5];
    uint32_t creation;
};

struct erlang_trace {
    long serial;
    long prev;
    erlang_pid from;
    long label;
    long flags;
};

// The direction whose segment is being processed.
extern stream_t* stream;

int get_erlang_type(const void* p, int len, int* msglen);
int is_erl_header(const unsigned char* buf, int buflen, int* msglen);
int is_erl_handshake(const unsigned char* buf, int buflen, int* msglen);
int is_erl_tick(const unsigned char* buf, int buflen);
int is_erl_name(const unsigned char* buf);

int show_erlang(pinfo_t* pkt, const void* p, int len);
void show_it_now(int type, pinfo_t* pkt, const void* p, int len, int* index);
int show_sr(const stream_t* stream, int msglen);
size_t format_hexdump(const char* buffer, size_t size, char* obuf, size_t obuf_sz);

int show_handshake(pinfo_t* p, const char* buf, int buflen, int* index);
void extract_nodename(const char* buf, int buflen, int* index);
