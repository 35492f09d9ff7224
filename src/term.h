// The term printer: a term of the external format in readable syntax, on the current
// output sink (output.h; a sink_capture there prints it into a string instead).
#pragma once

#include "decode.h"

// Prints the term at buf[*index] (a leading version byte is passed over), its atoms read
// against the message's scope (null: a message with no distribution header). Returns 0
// with *index past the term when it was printed whole; -1 when a truncation mark
// ("...") or an unknown tag was printed at some level, *index then being at the start
// of the innermost term not printed. Nesting deeper than max_term_depth (decode.h)
// prints the truncation mark.
int show_term(const char* buf, int buflen, int* index, const msg_scope_t* scope = nullptr);
// "#Pid<node.num.serial.creation>", after "prefix " when a prefix is given.
void show_pid(const erlang_pid* pid, const char* prefix);
void show_ref(const erlang_ref* ref);
// A trace token; a label of any term is printed in the scope given.
void show_trace(const erlang_trace* t, const msg_scope_t* scope = nullptr);
