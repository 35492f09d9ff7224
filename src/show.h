// The term printer and the control message printer.
#pragma once

#include "erlang.h"

int show_term(const char* buf, int buflen, int* index);
void show_pid(const erlang_pid* pid, const char* prefix);
void show_ref(const erlang_ref* ref);
void show_trace(const erlang_trace* t);

// Prints one distribution message body; non-zero when it could not be shown whole.
int show_message(pinfo_t* p, const char* buf, int buflen, int* index);
