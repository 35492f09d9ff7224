// Readers for the external term format. Each reads one term at buf[*index], never
// past buf[buflen - 1]; on success it returns 0 and moves *index past the term, on
// failure it returns -1 and leaves *index where it was. A null output skips the term.
#pragma once

#include "erlang.h"

int decode_version(const char* buf, int buflen, int* index, int* version);
int decode_long(const char* buf, int buflen, int* index, long* p);
int decode_double(const char* buf, int buflen, int* index, double* p);
int decode_atom(const char* buf, int buflen, int* index, char* p);
int decode_tuple_header(const char* buf, int buflen, int* index, int* arity);
int decode_list_header(const char* buf, int buflen, int* index, int* arity);
int decode_string(const char* buf, int buflen, int* index, char* p);
int decode_pid(const char* buf, int buflen, int* index, erlang_pid* p);
int decode_port(const char* buf, int buflen, int* index, erlang_port* p);
int decode_ref(const char* buf, int buflen, int* index, erlang_ref* p);
int decode_trace(const char* buf, int buflen, int* index, erlang_trace* p);
int get_type(const char* buf, int buflen, const int* index, int* type, int* len);

// The number of bytes the term at buf occupies (tuples and lists: their header), or 0.
int get_skip_len(const char* buf, int buflen);
